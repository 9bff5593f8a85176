#include "field/route_distance.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "core/numbers.h"

namespace canvass::field {
namespace {

using Json = nlohmann::json;

double coordinate(const Json& door, const char* name) {
    auto it = door.find(name);
    if (it == door.end() || !it->is_number()) {
        throw std::runtime_error(std::string("a door has no numeric ") + name);
    }
    return it->get<double>();
}

// The shared rule for a usable position: a latitude that is present, not null and not zero.
bool has_latitude(const Json& door) {
    auto it = door.find("lat");
    if (it == door.end() || it->is_null()) return false;
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    return !it->empty();
}

double rad(double degrees) { return degrees * (std::numbers::pi / 180.0); }  // as math.radians

double rounded_miles(std::vector<Json> kept) {
    if (kept.size() < 2) return 0.0;
    return core::round_half_even(km_to_miles(_chain_km(_nearest_neighbour(kept))), 4);
}

}  // namespace

double haversine_km(double lat1, double lng1, double lat2, double lng2) {
    const double p1 = rad(lat1), p2 = rad(lat2);
    const double dlat = rad(lat2 - lat1), dlng = rad(lng2 - lng1);
    double a = std::pow(std::sin(dlat / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dlng / 2), 2);
    a = std::clamp(a, 0.0, 1.0);  // rounding can leave it a hair outside near antipodes
    return EARTH_DIAMETER_KM * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

double km_to_miles(double km) { return km * MILES_PER_KM; }

std::vector<Json> _nearest_neighbour(const std::vector<Json>& points) {
    if (points.size() < 2) return points;
    std::vector<Json> unvisited = points;
    std::size_t start = 0;
    for (std::size_t i = 1; i < unvisited.size(); ++i) {
        if (coordinate(unvisited[i], "lat") < coordinate(unvisited[start], "lat")) start = i;
    }
    std::vector<Json> tour;
    tour.reserve(points.size());
    tour.push_back(unvisited[start]);
    unvisited.erase(unvisited.begin() + static_cast<std::ptrdiff_t>(start));
    while (!unvisited.empty()) {
        const double lat = coordinate(tour.back(), "lat"), lng = coordinate(tour.back(), "lng");
        std::size_t best = 0;
        double best_km = 0;
        for (std::size_t i = 0; i < unvisited.size(); ++i) {
            const double d = haversine_km(lat, lng, coordinate(unvisited[i], "lat"), coordinate(unvisited[i], "lng"));
            if (i == 0 || d < best_km) {
                best = i;
                best_km = d;
            }
        }
        tour.push_back(std::move(unvisited[best]));
        unvisited.erase(unvisited.begin() + static_cast<std::ptrdiff_t>(best));
    }
    return tour;
}

double _chain_km(const std::vector<Json>& points) {
    // Neumaier's compensated sum, from zero, in walking order.
    double sum = 0.0, compensation = 0.0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const double leg = haversine_km(coordinate(points[i], "lat"), coordinate(points[i], "lng"),
                                        coordinate(points[i + 1], "lat"), coordinate(points[i + 1], "lng"));
        const double t = sum + leg;
        if (std::fabs(sum) >= std::fabs(leg)) {
            compensation += (sum - t) + leg;
        } else {
            compensation += (leg - t) + sum;
        }
        sum = t;
    }
    return sum + compensation;
}

double compute_route_distance(const Json& addrs) {
    std::vector<Json> kept;
    for (const auto& door : addrs) {
        if (has_latitude(door)) kept.push_back(door);
    }
    return rounded_miles(std::move(kept));
}

double compute_canvassed_distance(const Json& addrs, const std::set<std::int64_t>& done_ids) {
    std::vector<Json> kept;
    for (const auto& door : addrs) {
        if (!has_latitude(door)) continue;
        auto id = door.find("id");
        if (id != door.end() && id->is_number_integer() && done_ids.count(id->get<std::int64_t>())) {
            kept.push_back(door);
        }
    }
    return rounded_miles(std::move(kept));
}

}  // namespace canvass::field
