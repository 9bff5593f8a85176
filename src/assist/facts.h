// The numbers of a walklist that the briefing and the progress note are built from, and the
// order in which a canvasser's unfinished walklists are best started. Door positions serve the
// area only and are never part of the facts, so the facts can go to the model as they are.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace canvass::assist {

// A door position in decimal degrees: latitude, longitude.
using LatLng = std::pair<double, double>;

// A point on the local plane in km, x eastward and y northward.
struct PlanePoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const PlanePoint&, const PlanePoint&) = default;
};

// The convex hull by the monotone chain: exact repeats dropped, corners counter-clockwise from
// the smallest point (by x, then y), points on a straight stretch of the boundary left out.
// Fewer than three distinct points come back sorted; points all on one line give the two ends.
std::vector<PlanePoint> _hull(std::vector<PlanePoint> pts);

// The area in km² of the hull of the positions, projected on a plane scaled at their mean
// latitude (every position given counts, repeats included); 0 for fewer than three positions,
// fewer than three hull corners or positions on one line.
double area_km2(const std::vector<LatLng>& latlng);

// The walklist facts, members in this order: id, name, region (scope_label, "National" when
// absent or empty), doors (total_doors, 0 for null), done, remaining (never below 0),
// route_miles (distance_miles to 1 decimal, 0.0 for null), area_km2 (2 decimals), doors_per_km2
// (positions per km², whole, null unless the area is above 0.01) and doors_per_mile (remaining
// per route mile to 1 decimal, null unless the route is above 0.05 miles and something remains).
// Every rounding is half to even on the exact binary value. Throws std::invalid_argument for a
// row without id, name, total_doors or distance_miles, or with a value of the wrong kind.
core::OrderedJson facts_from(const nlohmann::json& w, const std::vector<LatLng>& pts, std::int64_t done);

// The facts with something remaining, most doors per mile first (null counts as 0), then most
// remaining; equal walklists keep their given order.
core::OrderedJson rank(const core::OrderedJson& facts);

}  // namespace canvass::assist
