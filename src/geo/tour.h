// Building blocks of the route optimiser: nearest-neighbour tours and 2-opt, in a list form that
// measures every leg on the great circle and a table form that reads a planar distance matrix.
// Tours are index lists into the points; the walk is an open path. Only the optimiser (and its
// tests) call these.
#pragma once
#include <cstddef>
#include <vector>

#include "core/clock.h"
#include "geo/distance.h"

namespace canvass::geo {

using Tour = std::vector<std::size_t>;

// n x n planar distances in km, row by row in one flat array.
struct Matrix {
    std::size_t n = 0;
    std::vector<double> d;
    double at(std::size_t i, std::size_t j) const { return d[i * n + j]; }
    const double* row(std::size_t i) const { return d.data() + i * n; }
};

// The time boxes are measured on `clock.monotonic()`: read when 2-opt starts, before each pass
// and before each value of i, never inside the k loop.
Tour _nearest_neighbour(const std::vector<LatLng>& pts, std::size_t start_idx = 0);
Tour& _two_opt(const std::vector<LatLng>& pts, Tour& tour, double max_seconds = 2.0,
               const core::Clock& clock = core::system_clock());
Matrix _planar_matrix(const std::vector<LatLng>& pts);
Tour _nn_matrix(const Matrix& D, std::size_t start);
Tour& _two_opt_matrix(const Matrix& D, Tour& tour, double max_seconds,
                      const core::Clock& clock = core::system_clock());

}  // namespace canvass::geo
