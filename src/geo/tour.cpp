/*
 * Builds open walking tours and shortens them. Two templates hold the algorithms and take the
 * distance as a callable; the exported functions pair each with either great-circle legs or a
 * lookup in a planar table. In the table form _planar_matrix comes first, and its result must
 * serve both the nearest-neighbour and the 2-opt step, because tours are indexes into the same
 * points.
 */
#include "geo/tour.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "geo/constants.h"

namespace canvass::geo {
namespace {

// Without a margin, rounding errors could make two equally long orders each look shorter than the
// other, and the passes would swap them back and forth until the deadline.
constexpr double kMargin = 1e-12;  // a 2-opt move must gain more than this, in km

// Nearest neighbour over any distance: among equal distances the lowest index wins.
template <class Dist>
Tour nearest_neighbour(std::size_t n, std::size_t start, Dist dist) {
    // Also catches an empty point list, where even start 0 is out of range.
    if (start >= n) throw std::out_of_range("start of a tour outside the points");
    // Braces make a list holding the one element start; parentheses would make start zeros.
    Tour tour{start};
    tour.reserve(n);
    std::vector<char> visited(n, 0);
    visited[start] = 1;
    for (std::size_t step = 1; step < n; ++step) {
        const std::size_t last = tour.back();
        // n stands for "none yet", so the first unvisited point is taken whatever its distance.
        std::size_t best = n;
        double best_d = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (visited[i]) continue;
            const double d = dist(last, i);
            if (best == n || d < best_d) {
                best = i;
                best_d = d;
            }
        }
        visited[best] = 1;
        tour.push_back(best);
    }
    return tour;
}

// 2-opt with first improvement: passes until one makes no move or the deadline passes. `dist`
// measures two point indices.
template <class Dist>
void two_opt(Tour& tour, double max_seconds, const core::Clock& clock, Dist dist) {
    const double deadline = clock.monotonic() + max_seconds;
    const std::size_t n = tour.size();
    bool improved = true;
    while (improved && clock.monotonic() < deadline) {
        improved = false;
        // The bounds add to i and k rather than subtract from n, which is unsigned and would wrap
        // for short tours.
        for (std::size_t i = 0; i + 3 <= n; ++i) {
            if (clock.monotonic() > deadline) break;
            const std::size_t a = tour[i];
            std::size_t b = tour[i + 1];
            double dab = dist(a, b);
            for (std::size_t k = i + 2; k + 2 <= n; ++k) {
                const std::size_t c = tour[k], e = tour[k + 1];
                if (dab + dist(c, e) > dist(a, c) + dist(b, e) + kMargin) {
                    std::reverse(tour.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                 tour.begin() + static_cast<std::ptrdiff_t>(k + 1));
                    improved = true;
                    // The reversal put the former c right after a. Without this refresh, later
                    // values of k would be weighed against a leg that is no longer in the tour.
                    b = tour[i + 1];
                    dab = dist(a, b);
                }
            }
        }
    }
}

}  // namespace

Tour _nearest_neighbour(const std::vector<LatLng>& pts, std::size_t start_idx) {
    return nearest_neighbour(pts.size(), start_idx,
                             [&](std::size_t i, std::size_t j) { return haversine_km(pts[i], pts[j]); });
}

Tour& _two_opt(const std::vector<LatLng>& pts, Tour& tour, double max_seconds, const core::Clock& clock) {
    two_opt(tour, max_seconds, clock, [&](std::size_t i, std::size_t j) { return haversine_km(pts[i], pts[j]); });
    return tour;
}

// Flattens the points around their mean latitude, which suits doors lying close together. Each
// pair is computed once and written to both halves, giving the symmetry that two_opt needs; the
// diagonal stays 0.
Matrix _planar_matrix(const std::vector<LatLng>& pts) {
    const std::size_t n = pts.size();
    if (n == 0) throw std::invalid_argument("a distance table needs at least one point");
    double lat_sum = 0.0;
    for (const auto& p : pts) lat_sum += p.lat;
    const double lat0 = lat_sum / static_cast<double>(n);
    const double ky = std::numbers::pi / 180.0 * EARTH_KM;
    const double kx = ky * std::cos(lat0 * std::numbers::pi / 180.0);
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = pts[i].lng * kx;
        y[i] = pts[i].lat * ky;
    }
    Matrix D{n, std::vector<double>(n * n, 0.0)};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double d = std::hypot(x[i] - x[j], y[i] - y[j]);
            D.d[i * n + j] = d;
            D.d[j * n + i] = d;
        }
    }
    return D;
}

Tour _nn_matrix(const Matrix& D, std::size_t start) {
    return nearest_neighbour(D.n, start, [&](std::size_t i, std::size_t j) { return D.at(i, j); });
}

Tour& _two_opt_matrix(const Matrix& D, Tour& tour, double max_seconds, const core::Clock& clock) {
    two_opt(tour, max_seconds, clock, [&](std::size_t i, std::size_t j) { return D.d[i * D.n + j]; });
    return tour;
}

}  // namespace canvass::geo
