// What the field API uses of other modules, handed in by the start-up so that this module links
// none of them. Each member is filled from a module that stands; an empty member means a
// database without that feature: the region rule allows, the lock and the knock extras are
// skipped, sign-in gives no registration hint, walklists carry no survey or safety extras.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>
#include <optional>
#include <string>
#include <tuple>
#include <vector>
#include <nlohmann/json.hpp>

#include "sql/db.h"

namespace canvass::field {

using Json = nlohmann::json;

struct Neighbours {
    // Regions: none when the canvasser may work the walklist, else the refusal code.
    std::function<std::optional<std::string>(sql::Db&, std::int64_t canvasser_id, std::int64_t walklist_id)>
        check_canvasser_for_walklist;
    // Regions: locks the canvasser's region after a stored knock (in the caller's transaction).
    std::function<void(sql::Db&, std::int64_t canvasser_id)> lock_region;
    // Campaign: the visit log, door survey and do-not-contact flag of one knock.
    std::function<void(sql::Db&, const Json& rec, std::int64_t voter_id, std::int64_t walklist_id,
                       std::int64_t canvasser_id, const std::string& result, const std::string& when,
                       const std::string& outcome)>
        record_extras;
    // Volunteer registration: why a registration cannot sign in yet, or none. The username is
    // handed over as the value of its lookup (a sign-in's username may be megabytes long: it is
    // not copied again).
    std::function<std::optional<std::string>(sql::Db&, sql::Value username, const std::string& password)>
        login_block;
    // Regions: adds scope_label (and eligibility for a canvasser) to walklist rows.
    std::function<void(sql::Db&, Json& rows, std::optional<std::int64_t> canvasser_id)> annotate_walklists;
    // Campaign: survey, do_not_contact and attempts on the voters of each walklist, given as
    // (walklist id, that walklist's array of voter objects) in the caller's order.
    std::function<void(sql::Db&, const std::vector<std::pair<std::int64_t, Json*>>& voters_by_walklist)>
        attach_surveys;
    // Campaign: recent safety warnings on the doors of one walklist.
    std::function<void(sql::Db&, std::int64_t walklist_id, Json& addresses)> attach_safety;
    // Routes: doors in walking order and the planned km.
    std::function<std::pair<Json, double>(const Json& doors, const std::optional<Json>& origin)> optimise_route;
    // Routes: covered km with its source ("gps", "visits", "none") and detail.
    std::function<std::tuple<double, std::string, Json>(sql::Db&, std::optional<std::int64_t> walklist_id,
                                                        std::optional<std::int64_t> canvasser_id)>
        covered_km;
};

// True for the failures that mean "this database predates that feature": a missing table or
// column. Every other failure (busy, locked, I/O, constraints) must reach the caller.
inline bool predates_feature(const sql::Error& e) {
    return e.kind == sql::ErrorKind::no_such_table || e.kind == sql::ErrorKind::no_such_column;
}

}  // namespace canvass::field
