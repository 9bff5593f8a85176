// What the place search, the "my area" walklists and the field landmarks share: the fixed limits
// of the places feature, the search form of names, distances on the ground, the Kenya box, and the
// small request, database and audit helpers their handlers begin with.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::places {

// The tag that begins the note of every walklist built from a place name.
inline constexpr std::string_view FIELD_TAG = "FIELD-BUILT";
inline constexpr std::string_view FIELD_NOTE =
    "FIELD-BUILT: stops along the streets from the map, not verified households. Use \"Add a door here\" for "
    "real doors, or ask HQ to import the voter list for this area.";

// The Kenya box: south, west, north, east edges in degrees.
struct KenyaBox {
    double south, west, north, east;
};
inline constexpr KenyaBox KENYA{-5.2, 33.8, 5.6, 42.2};

inline constexpr double MIN_R = 200;       // smallest area radius, metres
inline constexpr double MAX_R = 2000;      // largest area radius, metres
inline constexpr double DEFAULT_R = 800;   // area radius when the request gives none that reads
inline constexpr double SPACING_M = 35;    // metres between generated stops
inline constexpr int MAX_STOPS = 150;      // most generated stops in one area
inline constexpr int MAX_DOORS = 400;      // most doors of a field-built walklist
inline constexpr double SAME_DOOR_M = 5;   // an added door this near an existing one is that door
inline constexpr double STREET_SEARCH_DEG = 0.02;  // half the side of the street-search box

// Road details whose roads get stops.
inline constexpr std::array<std::string_view, 8> WALK_DETAILS = {
    "track", "residential", "service", "tertiary", "living_street", "unclassified", "secondary", "road"};
// Weight of a place by its detail or kind.
inline constexpr std::array<std::pair<std::string_view, double>, 14> WEIGHT = {{
    {"city", 9},    {"town", 8},    {"county", 7},     {"region", 7},       {"suburb", 6},
    {"village", 6}, {"neighbourhood", 5}, {"neighborhood", 5}, {"quarter", 5}, {"macrohood", 5},
    {"borough", 5}, {"locality", 4}, {"hamlet", 3},    {"isolated_dwelling", 1},
}};
// Place kinds the index leaves out.
inline constexpr std::array<std::string_view, 4> SKIP_PLACE_KINDS = {"continent", "ocean", "sea", "country"};

// The weight of `key` in WEIGHT, or nothing when it has none.
std::optional<double> weight_of(std::string_view key);
bool is_walk_detail(std::string_view detail);
bool is_skipped_place_kind(std::string_view kind);

// The settings read once when the module loads.
struct PlaceSettings {
    // Most field-built walklists one canvasser may make in one UTC day; 0 or less: no limit.
    std::int64_t MAX_PER_DAY = 5;
};
// AREAS_PER_DAY: unset or empty gives 5; otherwise a whole decimal number (blanks around it and a
// sign allowed, no range). Anything else throws core::SettingError, which stops the start.
PlaceSettings read_place_settings();

// The search form of a text: compatibility decomposition, combining marks dropped, lower case,
// each run of characters other than a-z and 0-9 made one blank, trimmed. Names and queries are
// compared only in this form.
std::string norm(std::string_view s);
// The words of a search form (its parts between blanks).
std::vector<std::string> words_of(std::string_view search_form);

// Great-circle metres between two points in degrees (haversine, earth diameter 12742017.6 m).
double hav_m(double lat1, double lng1, double lat2, double lng2);

struct NearestPoint {
    double metres;
    double lat, lng;
};
// The point of the polyline `pts` ([lat, lng] pairs, at least one) closest to (lat, lng), worked
// in a flat frame around the position; of equally near segments the earliest wins. One point alone
// gives (1e18, that point).
NearestPoint nearest_on_line(double lat, double lng, const std::vector<std::array<double, 2>>& pts);

// True when the point lies in KENYA, edges included.
bool in_kenya(double lat, double lng);

// The request's value under `name` as a number within [lo, hi], or nothing: the query string of a
// GET, the JSON body (read leniently) of any other method. A JSON number, or a text reading as a
// decimal number with blanks around it allowed.
std::optional<double> _num(const web::Request& request, const std::string& name, double lo, double hi);

// The caller's role and user id: both only when the session's role is "canvasser" or "admin" and
// its user_id is a JSON integer; (nothing, nothing) otherwise.
struct Caller {
    std::optional<std::string> role;
    std::optional<std::int64_t> uid;
};
Caller _me(const web::Request& request);

// A new connection to canvassing.db (rows by name, foreign keys on), owned by the caller.
sql::Db _db(const runtime::Context& ctx);

// One campaign_audit line through `db`, inside the caller's transaction (never committed here):
// now in UTC, the acting user id, the action and the detail cut to 500 characters. An operational
// database error (a missing table, a busy or read-only file, ...) is swallowed; others pass.
void _audit(sql::Db& db, const core::Clock& clock, std::int64_t uid, std::string_view action,
            std::string_view detail);

}  // namespace canvass::places
