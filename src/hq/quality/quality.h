// Quality flags: six fixed rules over one canvasser's knocks and GPS fixes that point an admin at
// canvassing which does not look as if it was done at the door (doors reached faster than anyone
// travels, bursts of knocks, night work, nearly every door with one result, no GPS fix near the
// knocks, a phone far from the door it recorded), and GET /quality on the admin group, which
// runs them over the admin copy. A flag is a prompt for a person to look at, not proof.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/app.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store::quality {

// Thresholds, fixed for the life of the program.
inline constexpr double SPEED_KMH = 25.0;        // above this between two knocks: impossible
inline constexpr double SPEED_MIN_KM = 0.15;     // doors closer than this are not examined
inline constexpr int SPEED_MAX_GAP_S = 1800;     // knocks further apart in time are not examined
inline constexpr int BURST_N = 6;                // knocks that make a burst...
inline constexpr int BURST_WINDOW_S = 60;        // ...within this many seconds of the first
inline constexpr int NIGHT_FROM = 20;            // first night hour, East Africa Time
inline constexpr int NIGHT_TO = 6;               // first hour after the night
inline constexpr int NIGHT_MIN = 3;              // night knocks needed for a finding
inline constexpr std::int64_t EAT_S = 3 * 3600;  // East Africa Time is UTC + 3 h, all year
inline constexpr int UNIFORM_MIN = 25;           // knocks needed before the uniform rule is tried
inline constexpr double UNIFORM_SHARE = 0.95;
inline constexpr int GPS_MIN_FIXES = 10;         // fixes before the two GPS rules run
inline constexpr int NOGPS_MIN_KNOCKS = 20;
inline constexpr int NOGPS_GAP_S = 900;
inline constexpr double NOGPS_SHARE = 0.5;
inline constexpr double FAR_KM = 0.25;
inline constexpr int FAR_MATCH_S = 120;
inline constexpr int FAR_MIN_MATCHED = 15;
inline constexpr double FAR_SHARE = 0.3;
inline constexpr int MAX_ACCURACY_M = 60;        // fixes less accurate than this are left out
inline constexpr std::size_t SAMPLES = 3;        // examples kept per rule

// Times are whole microseconds since 1970 (UTC), so that differences are exact.
using Micros = std::int64_t;

// One knock: its time, result and door position ((0, 0) or a missing value: no position).
struct Knock {
    Micros t = 0;
    std::string result;
    std::optional<double> lat, lng;
    std::string result_tid;  // carried for the caller
};

struct Fix {
    Micros t = 0;
    double lat = 0, lng = 0;
};

struct Finding {
    std::string rule;
    long long count = 0;
    std::string why;
    std::vector<std::string> samples;
    bool operator==(const Finding&) const = default;
};

// Great-circle km between two (latitude, longitude) pairs in degrees.
double _km(std::pair<double, double> a, std::pair<double, double> b);
// The door has a position: both coordinates present and not both (almost) zero.
bool _located(const Knock& k);
// The findings of one canvasser, in rule order; both lists sorted by time, neither changed.
std::vector<Finding> analyse(const std::vector<Knock>& knocks, const std::vector<Fix>& fixes);

// GET /quality on the admin group.
web::Response quality(runtime::Context& ctx, web::Request& request);
void add_quality_route(web::RouteGroup& admin_bp, runtime::Context& ctx);

}  // namespace canvass::store::quality
