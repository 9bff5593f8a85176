/*
 * Turns one walklist row, its door positions and a done count into an ordered record of rounded
 * figures, then sorts such records for a canvasser. The row is read strictly: a missing member or
 * a value of the wrong kind throws before any figure is worked out. The positions go through a
 * flat projection, a hull and a polygon sum to give the area, which in turn feeds the door
 * density. The sort reads back only the remaining doors and the doors per mile from the finished
 * records, so it compares rounded values. No state is kept between calls.
 */
#include "assist/facts.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/numbers.h"
#include "geo/hull.h"

namespace canvass::assist {
namespace {

constexpr double kFactsDegToRad = 3.141592653589793 / 180.0;
constexpr double kKmPerDegLng = 111.32;  // at the equator, scaled by the cosine of the latitude
constexpr double kKmPerDegLat = 110.574;

// Returns a reference into `w`, so the row must outlive the result. A member that is present but
// null passes; the converters below decide what null means.
const nlohmann::json& member(const nlohmann::json& w, const char* key) {
    if (!w.is_object()) throw std::invalid_argument("a walklist row must be an object");
    const auto it = w.find(key);
    if (it == w.end()) throw std::invalid_argument(std::string("the walklist row has no ") + key);
    return *it;
}

// total_doors as a whole number: null is 0, a fraction is cut toward zero.
std::int64_t door_count(const nlohmann::json& v) {
    if (v.is_null()) return 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Casting a double outside the 64-bit range is undefined; the bound sits just under 2^63
        // (about 9.22e18). The cast cuts 12.9 to 12.
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    throw std::invalid_argument("total_doors is not a number of doors");
}

// distance_miles as a real: null is 0.0, text is read as a number; a value that is not finite
// is no route.
double route_miles(const nlohmann::json& v) {
    double d = 0;
    if (v.is_null()) return 0.0;
    if (v.is_number() && !v.is_boolean()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        const auto parsed = core::parse_float(v.get_ref<const std::string&>());
        if (!parsed) throw std::invalid_argument("distance_miles is not a number");
        d = *parsed;
    } else {
        throw std::invalid_argument("distance_miles is not a number");
    }
    return std::isfinite(d) ? d : 0.0;
}

}  // namespace

std::vector<PlanePoint> _hull(std::vector<PlanePoint> pts) {
    // The turf outlines' monotone chain, on (x, y) in place of (longitude, latitude); its closed
    // ring comes back without the closing corner.
    std::vector<geo::LngLat> xy;
    xy.reserve(pts.size());
    for (const auto& p : pts) xy.push_back({p.x, p.y});
    auto ring = geo::convex_hull(std::move(xy));
    // A lone point is both front and back of its ring, so the size test keeps it from being
    // dropped.
    if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
    std::vector<PlanePoint> corners;
    corners.reserve(ring.size());
    for (const auto& [x, y] : ring) corners.push_back({x, y});
    return corners;
}

double area_km2(const std::vector<LatLng>& latlng) {
    if (latlng.size() < 3) return 0.0;
    double lat_sum = 0;
    for (const auto& [lat, lng] : latlng) lat_sum += lat;
    const double lat0 = lat_sum / static_cast<double>(latlng.size());
    // A degree of longitude narrows away from the equator: at latitude 60 the cosine is 0.5,
    // giving 55.66 km instead of 111.32.
    const double kx = kKmPerDegLng * std::cos(lat0 * kFactsDegToRad);
    std::vector<PlanePoint> plane;
    plane.reserve(latlng.size());
    for (const auto& [lat, lng] : latlng) plane.push_back({lng * kx, lat * kKmPerDegLat});
    const auto corners = _hull(std::move(plane));
    if (corners.size() < 3) return 0.0;
    double twice = 0;
    // Shoelace sum; the modulo joins the last corner to the first, as _hull leaves out the closing
    // corner. The unit square gives 0 + 1 + 1 + 0 = 2, halved to 1.
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const auto& a = corners[i];
        const auto& b = corners[(i + 1) % corners.size()];
        twice += a.x * b.y - b.x * a.y;
    }
    return std::fabs(twice) / 2;
}

core::OrderedJson facts_from(const nlohmann::json& w, const std::vector<LatLng>& pts, std::int64_t done) {
    const nlohmann::json& id = member(w, "id");
    const nlohmann::json& name = member(w, "name");
    const std::int64_t total = door_count(member(w, "total_doors"));
    const double miles = route_miles(member(w, "distance_miles"));
    // `done` may exceed the total: 12 done of 10 doors leaves 0 remaining, while the record still
    // shows 12.
    const std::int64_t remaining = std::max<std::int64_t>(0, total - done);
    const double area = area_km2(pts);

    std::string region = "National";
    if (const auto it = w.find("scope_label"); it != w.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        region = it->get<std::string>();

    core::OrderedJson per_km2 = nullptr;
    // Divides the number of positions, not total_doors, by the unrounded area: 50 positions on
    // 0.25 km² give 200.
    if (area > 0.01)
        per_km2 = static_cast<std::int64_t>(core::round_half_even(static_cast<double>(pts.size()) / area, 0));
    core::OrderedJson per_mile = nullptr;
    // 25 doors left on 2 miles give 12.5. A finished walklist gets null rather than 0.0.
    if (miles > 0.05 && remaining != 0) per_mile = core::round_half_even(static_cast<double>(remaining) / miles, 1);

    core::OrderedJson f = core::OrderedJson::object();
    f["id"] = id;
    f["name"] = name;
    f["region"] = region;
    f["doors"] = total;
    f["done"] = done;
    f["remaining"] = remaining;
    f["route_miles"] = core::round_half_even(miles, 1);
    f["area_km2"] = core::round_half_even(area, 2);
    f["doors_per_km2"] = per_km2;
    f["doors_per_mile"] = per_mile;
    return f;
}

core::OrderedJson rank(const core::OrderedJson& facts) {
    const auto per_mile = [](const core::OrderedJson& f) {
        const auto it = f.find("doors_per_mile");
        return it != f.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    // Pointers into `facts` spare copying whole records while sorting; they hold because `facts`
    // is not changed here.
    std::vector<const core::OrderedJson*> left;
    for (const auto& f : facts)
        if (f.at("remaining").get<std::int64_t>() > 0) left.push_back(&f);
    std::stable_sort(left.begin(), left.end(), [&](const core::OrderedJson* a, const core::OrderedJson* b) {
        const double da = per_mile(*a), db = per_mile(*b);
        // Densities of 12.51 and 12.54 were both stored as 12.5, so they tie and the larger
        // remaining count goes first.
        if (da != db) return da > db;
        return a->at("remaining").get<std::int64_t>() > b->at("remaining").get<std::int64_t>();
    });
    core::OrderedJson out = core::OrderedJson::array();
    for (const auto* f : left) out.push_back(*f);
    return out;
}

}  // namespace canvass::assist
