// The distance helpers every geo measure rests on: great-circle distance, chain length, the
// position test of doors and breadcrumbs, and the km/miles pair in which distances are answered.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql/db.h"

namespace canvass::geo {

using Json = nlohmann::json;

struct LatLng {
    double lat = 0.0;
    double lng = 0.0;
};

// A kilometre figure that remembers whether it is a whole-number zero: a chain of fewer than
// two points and an empty compensated sum are the integer 0, and they are answered as such.
struct Km {
    double km = 0.0;
    bool integer_zero = false;
    operator double() const { return km; }
};

// Great-circle distance in km (EARTH_KM). The haversine term is clamped to [0, 1], so exactly
// antipodal points give half the circumference instead of NaN.
double haversine_km(double lat1, double lng1, double lat2, double lng2);
inline double haversine_km(const LatLng& a, const LatLng& b) { return haversine_km(a.lat, a.lng, b.lat, b.lng); }

// Compensated (Neumaier) sum in list order; an empty list is the integer 0.
Km neumaier_sum(const std::vector<double>& terms);

// Length of the open path through the points in order, legs summed as above; fewer than two
// points give the integer 0. Points are used as given (no position test).
Km chain_km(const std::vector<LatLng>& pts);

// One coordinate read as the position test reads it: a finite number as it is, text by its
// decimal reading after trimming; anything else (null, a word, a list, NaN) is unreadable.
std::optional<double> read_coord(const Json& value);
std::optional<double> read_coord(const sql::Value& value);

// The position test on coordinates already read: both readable and farther than 1e-9 degrees
// from 0.
std::optional<LatLng> fix_of(std::optional<double> lat, std::optional<double> lng);
// has_fix on a JSON object's `lat`/`lng` members, or on a row's `lat`/`lng` columns.
bool has_fix(const Json& point);
bool has_fix(const sql::Row& row);
std::optional<LatLng> fix_of(const Json& point);
std::optional<LatLng> fix_of(const sql::Row& row);

// {"km": round(km, 3), "miles": round(km * MI_PER_KM, 3)}; an integer zero stays an integer in
// `km`, `miles` is always a real.
Json both_units(Km km);
inline Json both_units(double km) { return both_units(Km{km, false}); }

// round_half_even on a value that is a whole-number zero stays that integer.
Json rounded(Km km, int digits);

// The signature of a walklist's mapped doors: "count:sum:hash", hash being the first 16 hex
// digits of SHA-256 over "id,lat,lng" (lat and lng with 6 decimals) of the doors sorted by id,
// joined by ";". Count and sum alone miss a moved door or two swapped ids.
struct SignedDoor {
    std::int64_t id;
    LatLng pos;
};
std::string door_set_signature(std::vector<SignedDoor> doors);

}  // namespace canvass::geo
