#include "field/route_distance.h"

#include <algorithm>
#include <cmath>
#include <functional>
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

struct Position {
    double lat, lng;
    double cos_lat = 0;  // std::cos of the latitude in radians, as haversine_km computes it
};

// The compensated sum of _chain_km over positions already read.
double chain_km_of(const std::vector<Position>& tour);

// The term under the root of haversine_km, clamped as there; the distance grows with it.
double haversine_term(const Position& p, const Position& q) {
    const double dlat = rad(q.lat - p.lat), dlng = rad(q.lng - p.lng);
    const double a = std::pow(std::sin(dlat / 2), 2) + p.cos_lat * q.cos_lat * std::pow(std::sin(dlng / 2), 2);
    return std::clamp(a, 0.0, 1.0);
}

double km_of_term(double a) { return EARTH_DIAMETER_KM * std::atan2(std::sqrt(a), std::sqrt(1 - a)); }

// A lower bound of the unclamped term without its sines (sin x >= x - x^3/6 >= 0 for x from 0
// to 2.4), a little under it again for the rounding of both: a door whose bound already exceeds
// the best term is farther, and is passed over unmeasured. Latitudes past the poles (a negative
// product of cosines) get no bound.
double haversine_term_floor(const Position& p, const Position& q) {
    const double cosines = p.cos_lat * q.cos_lat;
    if (!(cosines >= 0)) return 0.0;
    auto sin_floor = [](double x) { return x <= 2.4 ? x - x * x * x / 6 : 0.0; };
    const double slat = sin_floor(std::fabs(rad(q.lat - p.lat)) / 2), slng = sin_floor(std::fabs(rad(q.lng - p.lng)) / 2);
    return (slat * slat + cosines * slng * slng) * (1 - 1e-10);
}

// The walk of _nearest_neighbour and _chain_km on the positions read once: every latitude, then
// every longitude (so a door without a number fails as there), the same start, the same first
// nearest door in the order left, the same sum. A door whose term is clearly larger than the best
// one's cannot be nearer, so only the others are measured in full.
double rounded_miles(const std::vector<const Json*>& kept) {
    if (kept.size() < 2) return 0.0;
    std::vector<Position> unvisited(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) unvisited[i].lat = coordinate(*kept[i], "lat");
    for (std::size_t i = 0; i < kept.size(); ++i) unvisited[i].lng = coordinate(*kept[i], "lng");
    for (auto& p : unvisited) p.cos_lat = std::cos(rad(p.lat));
    std::size_t start = 0;
    for (std::size_t i = 1; i < unvisited.size(); ++i)
        if (unvisited[i].lat < unvisited[start].lat) start = i;
    std::vector<Position> tour;
    tour.reserve(unvisited.size());
    tour.push_back(unvisited[start]);
    unvisited.erase(unvisited.begin() + static_cast<std::ptrdiff_t>(start));
    while (!unvisited.empty()) {
        const Position here = tour.back();
        std::size_t best = 0;
        double best_term = haversine_term(here, unvisited[0]);
        double best_km = km_of_term(best_term);
        for (std::size_t i = 1; i < unvisited.size(); ++i) {
            // Below the clamp at 1 the floor's test is the one below, decided without the sines.
            const double floor = haversine_term_floor(here, unvisited[i]);
            if (floor > best_term * (1 + 1e-9) && floor < 1) continue;
            const double term = haversine_term(here, unvisited[i]);
            if (term > best_term * (1 + 1e-9)) continue;  // clearly farther; near ties are measured
            const double d = km_of_term(term);
            if (d < best_km) {
                best = i;
                best_km = d;
                best_term = term;
            }
        }
        tour.push_back(unvisited[best]);
        unvisited.erase(unvisited.begin() + static_cast<std::ptrdiff_t>(best));
    }
    return core::round_half_even(km_to_miles(chain_km_of(tour)), 4);
}

// Neumaier's compensated sum of the legs, from zero, in walking order.
double neumaier_legs(std::size_t n, const std::function<double(std::size_t)>& leg_after);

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
    return neumaier_legs(points.size(), [&](std::size_t i) {
        return haversine_km(coordinate(points[i], "lat"), coordinate(points[i], "lng"), coordinate(points[i + 1], "lat"),
                            coordinate(points[i + 1], "lng"));
    });
}

namespace {

double chain_km_of(const std::vector<Position>& tour) {
    return neumaier_legs(tour.size(), [&](std::size_t i) {
        return haversine_km(tour[i].lat, tour[i].lng, tour[i + 1].lat, tour[i + 1].lng);
    });
}

double neumaier_legs(std::size_t n, const std::function<double(std::size_t)>& leg_after) {
    double sum = 0.0, compensation = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double leg = leg_after(i);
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

}  // namespace

double compute_route_distance(const Json& addrs) {
    std::vector<const Json*> kept;
    for (const auto& door : addrs) {
        if (has_latitude(door)) kept.push_back(&door);
    }
    return rounded_miles(kept);
}

double compute_canvassed_distance(const Json& addrs, const std::set<std::int64_t>& done_ids) {
    std::vector<const Json*> kept;
    for (const auto& door : addrs) {
        if (!has_latitude(door)) continue;
        auto id = door.find("id");
        if (id != door.end() && id->is_number_integer() && done_ids.count(id->get<std::int64_t>())) {
            kept.push_back(&door);
        }
    }
    return rounded_miles(kept);
}

}  // namespace canvass::field
