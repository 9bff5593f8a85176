/*
 * Holds the geometry and coordinate reading that the other distance code builds on. Values from
 * JSON or database rows pass through read_coord and then fix_of, which yields a position or
 * nothing; chain_km turns positions into haversine legs and adds them with neumaier_sum. The Km
 * result carries its whole-number-zero mark along until rounded writes it out. door_set_signature
 * condenses a set of doors into a text that can be compared later.
 */
#include "geo/distance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "core/crypto.h"
#include "core/numbers.h"
#include "core/text.h"
#include "geo/constants.h"

namespace canvass::geo {
namespace {

constexpr double kRad = std::numbers::pi / 180.0;
constexpr double kNoFix = 1e-9;

std::optional<double> read_text(std::string_view text) {
    auto v = core::parse_decimal_strict(core::trim(text));
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

}  // namespace

double haversine_km(double lat1, double lng1, double lat2, double lng2) {
    const double p1 = lat1 * kRad, p2 = lat2 * kRad;
    const double dp = (lat2 - lat1) * kRad, dl = (lng2 - lng1) * kRad;
    const double s1 = std::sin(dp / 2), s2 = std::sin(dl / 2);
    double a = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
    // Rounding can push the term slightly above 1, and the square root of 1 - a would then be NaN.
    a = std::clamp(a, 0.0, 1.0);
    return 2 * EARTH_KM * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

// The running sum s loses the low digits of the smaller operand at each step, and c collects them.
// For 1e16, 1, -1e16 a plain sum gives 0; here the second step puts 1 into c, s ends at 0 and the
// result is 1.
Km neumaier_sum(const std::vector<double>& terms) {
    if (terms.empty()) return Km{0.0, true};
    double s = 0.0, c = 0.0;
    for (double x : terms) {
        const double t = s + x;
        if (std::fabs(s) >= std::fabs(x)) c += (s - t) + x;
        else c += (x - t) + s;
        s = t;
    }
    // An infinite term makes c NaN through inf - inf; returning s alone then keeps the infinity.
    return Km{(std::isfinite(c) && c != 0.0) ? s + c : s, false};
}

Km chain_km(const std::vector<LatLng>& pts) {
    if (pts.size() < 2) return Km{0.0, true};
    std::vector<double> legs;
    legs.reserve(pts.size() - 1);
    for (std::size_t i = 1; i < pts.size(); ++i) legs.push_back(haversine_km(pts[i - 1], pts[i]));
    return neumaier_sum(legs);
}

std::optional<double> read_coord(const Json& value) {
    if (value.is_number()) {
        const double v = value.get<double>();
        return std::isfinite(v) ? std::optional(v) : std::nullopt;
    }
    if (value.is_string()) return read_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> read_coord(const sql::Value& value) {
    if (value.is_int() || value.is_real()) {
        const double v = value.as_double();
        return std::isfinite(v) ? std::optional(v) : std::nullopt;
    }
    if (value.is_text()) return read_text(value.as_text());
    return std::nullopt;
}

std::optional<LatLng> fix_of(std::optional<double> lat, std::optional<double> lng) {
    // The negated comparisons reject NaN as well. One coordinate near 0 is enough to refuse the
    // pair, so 0, 12.5 is no position.
    if (!lat || !lng || !(std::fabs(*lat) > kNoFix) || !(std::fabs(*lng) > kNoFix)) return std::nullopt;
    return LatLng{*lat, *lng};
}

std::optional<LatLng> fix_of(const Json& point) {
    if (!point.is_object()) return std::nullopt;
    const auto lat = point.find("lat"), lng = point.find("lng");
    if (lat == point.end() || lng == point.end()) return std::nullopt;
    return fix_of(read_coord(*lat), read_coord(*lng));
}

std::optional<LatLng> fix_of(const sql::Row& row) {
    const auto* lat = row.find("lat");
    const auto* lng = row.find("lng");
    if (!lat || !lng) return std::nullopt;
    return fix_of(read_coord(*lat), read_coord(*lng));
}

bool has_fix(const Json& point) { return fix_of(point).has_value(); }
bool has_fix(const sql::Row& row) { return fix_of(row).has_value(); }

Json rounded(Km km, int digits) {
    if (km.integer_zero) return 0;
    return core::round_half_even(km.km, digits);
}

Json both_units(Km km) {
    return Json{{"km", rounded(km, 3)}, {"miles", core::round_half_even(km.km * MI_PER_KM, 3)}};
}

std::string door_set_signature(std::vector<SignedDoor> doors) {
    // Sorting the function's own copy makes the signature independent of the caller's order. Ids
    // should be distinct, since the sort leaves the order of equal ids open.
    std::sort(doors.begin(), doors.end(), [](const SignedDoor& a, const SignedDoor& b) { return a.id < b.id; });
    std::int64_t sum = 0;
    std::string text;
    for (std::size_t i = 0; i < doors.size(); ++i) {
        sum += doors[i].id;
        if (i) text += ';';
        text += std::to_string(doors[i].id);
        text += ',';
        // Six fixed decimals decide what counts as moved: a change that vanishes in that rounding
        // keeps the signature. Doors 7 and 3 give a text starting with "3," and a signature
        // starting with "2:10:".
        core::append_fixed(text, doors[i].pos.lat, 6);
        text += ',';
        core::append_fixed(text, doors[i].pos.lng, 6);
    }
    return std::to_string(doors.size()) + ":" + std::to_string(sum) + ":" + core::sha256_hex(text).substr(0, 16);
}

}  // namespace canvass::geo
