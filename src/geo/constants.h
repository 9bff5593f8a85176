// The named constants of the geo layer: distances, route-table limits and the GPS filters.
#pragma once
#include <cstddef>

namespace canvass::geo {

inline constexpr double EARTH_KM = 6371.0088;      // mean Earth radius, km
inline constexpr double MI_PER_KM = 0.621371;      // miles per km
inline constexpr std::size_t _MATRIX_MAX = 800;    // above this many doors the solver skips the table
inline constexpr std::size_t _ROUTE_CACHE_MAX = 256;  // solved orders kept in memory
inline constexpr double MAX_ACCURACY_M = 60;       // fixes less accurate than this are not walked
inline constexpr double MIN_LEG_M = 6;             // shorter legs are GPS jitter
inline constexpr double MAX_LEG_M = 400;           // longer legs are jumps, not walking

}  // namespace canvass::geo
