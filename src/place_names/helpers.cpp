/*
 * Helpers for place search and its request handlers, covering text folding, distances, checked
 * input, the caller's identity and audit rows. norm reduces a name to plain words with single
 * spaces between them, and words_of splits that form again. hav_m measures between two points on a
 * sphere, while nearest_on_line works on a flat local plane. _num and _me turn request data into a
 * checked value, or into an empty result that the handler must test for.
 */
#include "place_names/helpers.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json_text.h"
#include "core/numbers.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "runtime/local_db.h"

namespace canvass::places {
namespace {

constexpr double kPlaceRad = 3.141592653589793 / 180.0;
// The diameter, since the haversine formula multiplies the arcsine by twice the radius.
constexpr double kEarthDiameterM = 12742017.6;
constexpr double kLatMetres = 110574.0;
constexpr double kLngMetres = 111320.0;

// The text without the characters whose canonical combining class is not 0.
std::string drop_combining(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // cannot happen on the valid text nfkd gives; skip the byte all the same
            ++p;
            --left;
            continue;
        }
        // After decomposition "é" is "e" plus U+0301, whose class is 230, so only the "e" is kept.
        if (utf8proc_get_property(cp)->combining_class == 0) out.append(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
    }
    return out;
}

// A JSON value as a number: numbers as they are, a text reading as a decimal number.
std::optional<double> number_of(const web::Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return core::parse_decimal_strict(core::trim(v.get_ref<const std::string&>()));
    return std::nullopt;
}

}  // namespace

std::optional<double> weight_of(std::string_view key) {
    for (const auto& [k, w] : WEIGHT) {
        if (k == key) return w;
    }
    return std::nullopt;
}

bool is_walk_detail(std::string_view detail) {
    return std::find(WALK_DETAILS.begin(), WALK_DETAILS.end(), detail) != WALK_DETAILS.end();
}

bool is_skipped_place_kind(std::string_view kind) {
    return std::find(SKIP_PLACE_KINDS.begin(), SKIP_PLACE_KINDS.end(), kind) != SKIP_PLACE_KINDS.end();
}

PlaceSettings read_place_settings() {
    // When the variable is unset or empty, the default declared in PlaceSettings stays.
    PlaceSettings s;
    // An empty value counts as unset; everything else must read as a whole number.
    if (auto raw = core::env_get("AREAS_PER_DAY"); raw && !raw->empty()) {
        s.MAX_PER_DAY = core::setting_int_strict("AREAS_PER_DAY", 5, std::numeric_limits<std::int64_t>::min(),
                                                 std::numeric_limits<std::int64_t>::max());
    }
    return s;
}

// "Café Ng'ombe-2" becomes "cafe ng ombe 2". Characters outside a-z and 0-9 only separate words,
// so a text without any kept character gives an empty result.
std::string norm(std::string_view s) {
    if (s.empty()) return {};
    const std::string folded = core::unicode_lower(drop_combining(core::nfkd(s)));
    std::string out;
    out.reserve(folded.size());
    bool gap = false;
    for (const char c : folded) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            // The space is written only once another kept character follows, which rules out
            // leading, trailing and double spaces.
            if (gap && !out.empty()) out.push_back(' ');
            gap = false;
            out.push_back(c);
        } else {
            gap = true;
        }
    }
    return out;
}

std::vector<std::string> words_of(std::string_view search_form) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < search_form.size()) {
        auto end = search_form.find(' ', start);
        if (end == std::string_view::npos) end = search_form.size();
        if (end > start) words.emplace_back(search_form.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Takes degrees and returns metres; one degree of latitude gives about 111,195.
double hav_m(double lat1, double lng1, double lat2, double lng2) {
    const double p1 = lat1 * kPlaceRad, p2 = lat2 * kPlaceRad;
    const double dl = (lng2 - lng1) * kPlaceRad;
    const double s1 = std::sin((p2 - p1) / 2), s2 = std::sin(dl / 2);
    // Rounding can lift the term a hair above 1 for nearly antipodal points.
    const double a = std::min(1.0, s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2);
    return kEarthDiameterM * std::asin(std::sqrt(a));
}

// Points are [lat, lng]. An empty list throws std::out_of_range, and a single point has no segment
// to measure, so metres stays 1e18.
NearestPoint nearest_on_line(double lat, double lng, const std::vector<std::array<double, 2>>& pts) {
    // Degrees of longitude shrink with the cosine of the latitude. The 0.01 floor keeps kx, a
    // divisor below, away from zero near the poles.
    const double kx = kLngMetres * std::max(std::cos(lat * kPlaceRad), 0.01);
    NearestPoint best{1e18, pts.at(0)[0], pts.at(0)[1]};
    for (std::size_t i = 1; i < pts.size(); ++i) {
        const double ax = (pts[i - 1][1] - lng) * kx, ay = (pts[i - 1][0] - lat) * kLatMetres;
        const double bx = (pts[i][1] - lng) * kx, by = (pts[i][0] - lat) * kLatMetres;
        const double dx = bx - ax, dy = by - ay;
        double t = 0;
        // The queried point is the origin, and t is the foot of its perpendicular, clamped to the
        // segment's ends. From (-30, 40) to (70, 40), t = 3000 / 10000 = 0.3, giving (0, 40) and
        // 40 m. Repeated points keep t at 0, avoiding a division by zero.
        if (dx != 0 || dy != 0) t = std::clamp(-(ax * dx + ay * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        const double px = ax + t * dx, py = ay + t * dy;
        const double d = std::sqrt(px * px + py * py);
        if (d < best.metres) best = {d, lat + py / kLatMetres, lng + px / kx};
    }
    return best;
}

bool in_kenya(double lat, double lng) {
    return KENYA.south <= lat && lat <= KENYA.north && KENYA.west <= lng && lng <= KENYA.east;
}

// GET reads the query argument, other methods the JSON body. Missing, unreadable, non-finite and
// out-of-range values all give nullopt, so the caller can't tell them apart.
std::optional<double> _num(const web::Request& request, const std::string& name, double lo, double hi) {
    std::optional<double> value;
    if (request.method == "GET") {
        if (auto raw = request.arg(name)) value = core::parse_decimal_strict(core::trim(*raw));
    } else if (auto body = request.json_silent(); body && body->is_object()) {
        if (auto it = body->find(name); it != body->end()) value = number_of(*it);
    }
    if (!value || !std::isfinite(*value) || !core::in_range(*value, lo, hi)) return std::nullopt;
    return value;
}

Caller _me(const web::Request& request) {
    if (!request.session) return {};
    const auto uid = request.session->get("user_id");
    const auto id = uid ? core::json_int64(*uid) : std::nullopt;
    if (!id) return {};
    // A role outside these two is treated like having no session.
    const auto role = request.session->get_text("role");
    if (role != "canvasser" && role != "admin") return {};
    return {role, id};
}

sql::Db _db(const runtime::Context& ctx) { return runtime::get_db(ctx.db_path()); }

void _audit(sql::Db& db, const core::Clock& clock, std::int64_t uid, std::string_view action,
            std::string_view detail) {
    try {
        db.execute("INSERT INTO campaign_audit(at,admin_id,action,detail) VALUES(?,?,?,?)",
                   {core::format_sql_utc(clock.now()), uid, std::string(action), core::cut_code_points(detail, 500)});
    } catch (const sql::Error& e) {
        // An operational database error loses the audit row but not the caller's action; other
        // errors still propagate.
        if (!sql::is_operational(e)) throw;
    }
}

}  // namespace canvass::places
