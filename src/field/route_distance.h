// Walking distances between doors from their latitude and longitude: the great-circle distance
// on a 12742.0 km diameter, miles, the greedy nearest-neighbour order and the rounded mile
// totals of a walklist. Pure functions; station mode measures with the same ones.
#pragma once
#include <cstdint>
#include <set>
#include <vector>
#include <nlohmann/json.hpp>

namespace canvass::field {

inline constexpr double EARTH_DIAMETER_KM = 12742.0;
inline constexpr double MILES_PER_KM = 0.621371;

double haversine_km(double lat1, double lng1, double lat2, double lng2);
double km_to_miles(double km);
// Doors (objects with numeric `lat` and `lng`) in greedy walking order from the most southerly.
std::vector<nlohmann::json> _nearest_neighbour(const std::vector<nlohmann::json>& points);
// Length of the walk through the doors in the given order, km (compensated sum).
double _chain_km(const std::vector<nlohmann::json>& points);
// Miles of the greedy walk over the doors with a latitude (missing, null or 0 left out), 4
// places; 0.0 for fewer than two. A kept door without a numeric longitude raises.
double compute_route_distance(const nlohmann::json& addrs);
// The same over only the doors whose `id` is in done_ids.
double compute_canvassed_distance(const nlohmann::json& addrs, const std::set<std::int64_t>& done_ids);

}  // namespace canvass::field
