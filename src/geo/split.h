// Cutting an oversized turf into compact walklists: k-means on a flat projection of the mapped
// doors, one optimised route per part.
#pragma once
#include <optional>
#include <vector>

#include "geo/distance.h"

namespace canvass::geo {

// Cluster numbers (0 .. k-1) of the points in input order. k <= 1 or n <= k gives one cluster.
// Seeds are the points at min(c * max(1, n / k), n - 1); ties go to the lower cluster; at most
// `iters` passes, stopping after the first pass that moves no point.
std::vector<int> _kmeans(const std::vector<LatLng>& pts, long long k, int iters = 40);

// The number of parts for n mapped doors whose whole route is `whole_km`: enough for both
// bounds, at least 1 and at most n; nothing when a quotient is not finite.
std::optional<long long> _split_k(std::size_t n, double whole_km, double max_km, long long max_doors);

}  // namespace canvass::geo
