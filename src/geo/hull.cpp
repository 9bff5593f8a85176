/*
 * Builds turf outlines from door positions. convex_hull gives the outline, hull_area_km2 measures
 * it, and drawable_ring uses that area to decide whether the outline can be drawn or a small box
 * must replace it.
 */
#include "geo/hull.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace canvass::geo {
namespace {

// Positive when o, a, b turn left: (0,0), (1,0), (1,1) gives 1. Zero means the three lie on one
// line.
double cross(const LngLat& o, const LngLat& a, const LngLat& b) {
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

constexpr double kPad = 0.0001;  // degrees, about 11 m

}  // namespace

Ring convex_hull(std::vector<LngLat> points) {
    std::sort(points.begin(), points.end());
    // Doors sharing a position must collapse first, since the size test below counts distinct
    // points.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (points.size() < 3) return points;
    Ring lower, upper;
    for (const auto& p : points) {
        while (lower.size() >= 2 && cross(lower[lower.size() - 2], lower.back(), p) <= 0) lower.pop_back();
        lower.push_back(p);
    }
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        while (upper.size() >= 2 && cross(upper[upper.size() - 2], upper.back(), *it) <= 0) upper.pop_back();
        upper.push_back(*it);
    }
    // Each chain ends where the other begins, so both last points are dropped before closing.
    // Points all on one line, such as (0,0), (1,1), (2,2), leave a ring of three positions without
    // area, which drawable_ring replaces.
    Ring ring(lower.begin(), lower.end() - 1);
    ring.insert(ring.end(), upper.begin(), upper.end() - 1);
    ring.push_back(ring.front());
    return ring;
}

double hull_area_km2(const Ring& ring) {
    if (ring.size() < 4) return 0.0;
    double lat_sum = 0.0;
    for (const auto& p : ring) lat_sum += p[1];
    const double lat0 = lat_sum / static_cast<double>(ring.size());
    // A degree of longitude shrinks with the cosine of the latitude, hence the separate scales for
    // the two axes.
    const double kx = 111.32 * std::cos(lat0 * std::numbers::pi / 180.0), ky = 110.574;
    double s = 0.0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        s += ring[i][0] * kx * ring[i + 1][1] * ky - ring[i + 1][0] * kx * ring[i][1] * ky;
    }
    return std::fabs(s) / 2.0;
}

Ring drawable_ring(const Ring& hull) {
    if (hull.empty()) return {};
    if (hull.size() >= 4 && hull_area_km2(hull) > 0.0) return hull;
    double w = hull[0][0], e = w, s = hull[0][1], n = s;
    for (const auto& p : hull) {
        w = std::min(w, p[0]);
        e = std::max(e, p[0]);
        s = std::min(s, p[1]);
        n = std::max(n, p[1]);
    }
    // Without the padding a single door would give a box of no width or height.
    w -= kPad, e += kPad, s -= kPad, n += kPad;
    return {{w, s}, {e, s}, {e, n}, {w, n}, {w, s}};
}

nlohmann::json ring_json(const Ring& ring) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : ring) out.push_back({p[0], p[1]});
    return out;
}

}  // namespace canvass::geo
