// The bulk tools of one polling station: automatic assignment of its movable walklists by
// door-weighted regions, an explicit list of assignments applied all or nothing, deleting a
// walklist nobody has started, and many canvasser accounts made from a list of names.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/registry/registry.h"
#include "platform/stations/station_db.h"
#include "web/app.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store::planning {

inline constexpr std::size_t MAX_ASSIGN = 2000;  // assignment pairs of one bulk-assign request
inline constexpr std::size_t MAX_PEOPLE = 200;   // canvassers of one auto-assign, people of one creation
inline constexpr std::size_t PW_LEN = 8;
inline constexpr std::string_view _PW_CHARS = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
inline constexpr std::size_t WRITE_SLICE = 500;  // statements of one atomic write

// The station a bulk request names (the body's `station`, else `?station=`), known and active,
// with its open database. Deny 400 / 404 / 409; reads nothing of the station before it is known.
struct BulkStation {
    StationRow row;
    std::shared_ptr<StationDB> db;
};
BulkStation _station(runtime::Context& ctx, const web::Request& request, const nlohmann::json& body);

// ---- Plan ---------------------------------------------------------------------------------

// One walklist as the plan sees it.
struct PlanRecord {
    long long id = 0;
    std::string walklist_tid;
    std::string name;
    long long doors = 0;
    std::optional<std::string> assigned_to_tid;
    std::optional<double> lat, lng;  // the mean of its located doors; none when no door is located
    long long done = 0;              // distinct voters with a result
    long long knocks = 0;            // result rows
};

using Share = std::vector<std::pair<std::string, double>>;                      // canvasser -> doors
using Lists = std::vector<std::pair<std::string, std::vector<const PlanRecord*>>>;  // canvasser -> walklists

// got points into pool: a plan moves, never copies.
struct AutoPlan {
    AutoPlan() = default;
    AutoPlan(const AutoPlan&) = delete;
    AutoPlan& operator=(const AutoPlan&) = delete;
    AutoPlan(AutoPlan&&) = default;
    AutoPlan& operator=(AutoPlan&&) = default;
    Lists got;                                              // every chosen canvasser, in the given order
    std::vector<std::pair<std::string, long long>> existing;  // unfinished doors already held
    std::vector<PlanRecord> pool;                           // the movable walklists, ascending id
};

// Reads the station once and plans; writes nothing. Deny 400 when nothing can be moved.
AutoPlan plan_auto_assign(StationDB& db, const std::vector<std::string>& cv_tids, bool include_unstarted);
// The located items cut among the canvassers of `quotas` by repeated halving.
Lists _partition(const std::vector<const PlanRecord*>& items, const Share& quotas);

// ---- Routes -------------------------------------------------------------------------------

nlohmann::json _summary(const Lists& got, const std::vector<std::pair<std::string, long long>>& existing,
                        const std::map<std::string, std::string>& names);
// The statements in consecutive atomic slices of WRITE_SLICE; a failing slice ends the run.
void _write_slices(StationDB& db, const std::vector<Statement>& stmts);

web::Response auto_assign(runtime::Context& ctx, web::Request& request);
web::Response bulk_assign(runtime::Context& ctx, web::Request& request);
web::Response delete_walklist(runtime::Context& ctx, web::Request& request, const std::string& tid);
web::Response canvassers_bulk(runtime::Context& ctx, web::Request& request);

// The names of a creation request, cleaned; Deny 400 / 413.
std::vector<std::string> _people(const nlohmann::json& body);
// One username per name, unique against the station's usernames (read once) and each other.
std::vector<std::string> _usernames(StationDB& db, const std::vector<std::string>& names);

// Adds the four routes to the field group.
void add_bulk_routes(web::RouteGroup& field_bp, runtime::Context& ctx);

}  // namespace canvass::store::planning
