// The campaign tables of canvassing.db (settings, door surveys, do-not-contact flags, the knock
// log, the audit lines, incidents and shared positions), their start-up migration, and the three
// small services every campaign operation uses: a connection, the time text and an audit line.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::campaign {

// The one knock result that counts as a conversation and keeps a door survey.
inline constexpr const char* CONVERSATION = "Canvassed";
inline constexpr int NEAR_DOOR_M = 150;
inline constexpr int GPS_MIN_CHECKED = 15;
inline constexpr double GPS_MIN_NEAR = 0.5;
inline constexpr int CELL_SIZES[] = {250, 500, 1000, 2000};

// A COUNT or SUM column: NULL (a sum over no rows) reads as 0.
inline std::int64_t count_of(const sql::Value& v) { return v.is_null() ? 0 : v.as_int(); }
inline constexpr int MIN_CELL_PEOPLE = 5;
inline constexpr int PRESENCE_TTL_MIN = 10;
struct IncidentKind {
    const char* key;
    const char* label;
};
inline constexpr IncidentKind INCIDENT_KINDS[] = {{"hostile", "Hostile or threatened"},
                                                  {"dog", "Dangerous dog"},
                                                  {"injury", "Injury or accident"},
                                                  {"blocked", "Told to leave / blocked"},
                                                  {"other", "Other problem"}};
inline constexpr const char* WARN_KINDS[] = {"hostile", "dog"};
inline constexpr int WARN_DAYS = 14;
inline constexpr int MAX_INCIDENTS_PER_DAY = 20;
inline constexpr const char* KINDS[] = {"callback", "volunteer", "register", "retry"};
// A "Not Home" door is offered again while it has had fewer visits than this, and only once its
// last visit is at least this many hours old.
inline constexpr int RETRY_MAX_ATTEMPTS = 3;
inline constexpr int RETRY_AFTER_HOURS = 4;

// Creates the seven tables and their indexes when missing and adds the late columns that the
// file lacks. Safe at every start. Any failure (a busy database included) raises, so the start
// stops instead of running with a knock log that cannot take its GPS columns.
void apply_campaign_migration(const std::filesystem::path& db_path);
// The same on a connection the caller holds (foreign keys off), committing at its end.
void apply_campaign_migration(sql::Db& db);

// A new connection to canvassing.db (rows by name, foreign keys on), owned by the caller.
sql::Db _db(const runtime::Context& ctx);

// The current UTC time as "YYYY-MM-DD HH:MM:SS".
std::string _now(const core::Clock& clock);

// The UTC time `seconds` before now, in the same form: the lower bound of a time window.
std::string _before(const core::Clock& clock, double seconds);

// One campaign_audit line on the caller's connection, inside its transaction: the session's
// user id (null when there is none), the action, and the detail cut to 500 code points.
void _audit(sql::Db& db, const runtime::Context& ctx, const web::Request& request, std::string_view action,
            std::string_view detail = "");

}  // namespace canvass::campaign
