// GET /api/v2/walklists (a station's walklists by tab, with progress and the assigned
// canvasser's name) and GET /api/v2/walklists/<tid> (one walklist with doors, voters, results).
#include "hq/field/walklists.h"

#include <map>

#include "regions/eligibility.h"
#include "hq/field/canvasser_accounts.h"
#include "web/session.h"

namespace canvass::store::field {
namespace {

// A missing key, a null and a value of another type all give nullopt, so callers can compare or
// look up without a type check of their own.
std::optional<std::string> json_text(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The result is null both for an unassigned walklist and for a tid that has no entry in `names`;
// the row's own assigned_to_tid still tells the two apart.
Json name_of(const std::map<std::string, std::string>& names, const Json& row) {
    const auto tid = json_text(row, "assigned_to_tid");
    if (!tid) return nullptr;
    auto it = names.find(*tid);
    return it == names.end() ? Json(nullptr) : Json(it->second);
}

}  // namespace

// The caller's own account when he is a canvasser (a gone or switched-off one is refused).
std::optional<Account> caller_account(const web::Request& request, StationDB& db) {
    if (_role(request) != "canvasser") return std::nullopt;
    return _account(request, db);
}

web::Response walklists(runtime::Context& ctx, web::Request& request) {
    _need(request, {"admin", "canvasser"});
    auto [station, db] = _station(ctx, request);
    // Runs before the walklist query so that a refused canvasser gets no list; the account itself
    // is needed only for the region codes further down.
    const auto account = caller_account(request, *db);
    const std::string tab = request.arg("tab").value_or("assigned");
    const std::string me = _session_text(request, "canvasser_tid");
    std::vector<std::string> where;
    sql::Params args;
    // For a canvasser, "assigned" gives his own walklists and "offline" those held by others; with
    // an empty `me` both give every assigned walklist. An unknown tab adds no condition, so it
    // lists assigned and unassigned walklists together.
    if (tab == "assigned") {
        if (!me.empty()) {
            where.push_back("w.assigned_to_tid = ?");
            args.emplace_back(me);
        } else {
            where.push_back("w.assigned_to_tid IS NOT NULL");
        }
    } else if (tab == "unassigned") {
        where.push_back("w.assigned_to_tid IS NULL");
    } else if (tab == "offline") {
        if (!me.empty()) {
            where.push_back("w.assigned_to_tid IS NOT NULL AND w.assigned_to_tid <> ?");
            args.emplace_back(me);
        } else {
            where.push_back("w.assigned_to_tid IS NOT NULL");
        }
    }
    // An empty campaign_tid counts as none given. Each condition with a placeholder is pushed
    // together with its argument, which keeps `args` in the order of the question marks.
    if (const auto campaign = request.arg("campaign_tid"); campaign && !campaign->empty()) {
        where.push_back("w.campaign_tid = ?");
        args.emplace_back(*campaign);
    }
    // Counting distinct voters makes a voter with several results in one walklist count once.
    std::string sql =
        "SELECT w.*, (SELECT COUNT(DISTINCT r.voter_id) FROM canvass_results r WHERE r.walklist_id = w.id) "
        "AS completed_doors FROM walklists w";
    // The first condition opens the WHERE and later ones are joined with AND; with no condition
    // the query reads the whole table.
    for (std::size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
    sql += " ORDER BY w.name";
    const auto rows = db->query(sql, args);

    std::vector<std::string> tids;
    for (const auto& r : rows)
        if (auto t = r["assigned_to_tid"].opt_text()) tids.push_back(*t);
    // One lookup for all rows, made before the loop, saves a query per walklist.
    const auto names = _names(*db, tids);

    // Only the exact text "1" turns the filter on, and only for a session that carries a canvasser
    // tid.
    const bool filter = !me.empty() && request.arg("eligible") == std::optional<std::string>("1");
    regions::Codes mine;
    if (filter && account)
        mine = {text_of(*account, "county_code"), text_of(*account, "constituency_code"), text_of(*account, "ward_code")};
    Json out = Json::array();
    for (const auto& r : rows) {
        Json item = r.to_json();
        const auto total = item["total_doors"].is_number_integer() ? item["total_doors"].get<long long>() : 0;
        const auto done = item["completed_doors"].is_number_integer() ? item["completed_doors"].get<long long>() : 0;
        // The floor keeps the figure from going negative: a total of 10 with 12 done gives 0, not
        // -2.
        item["remaining"] = std::max<long long>(0, total - done);
        item["canvasser_name"] = name_of(names, item);
        if (filter) {
            const regions::Codes wl{json_text(item, "county_code"), json_text(item, "constituency_code"),
                                    json_text(item, "ward_code")};
            // Any answer other than "eligible" drops the walklist from the list. The test runs
            // here, on rows already read, because the SQL knows nothing of the rule.
            if (regions::eligibility(json_text(item, "scope_level"), wl, mine) != "eligible") continue;
        }
        out.push_back(std::move(item));
    }
    return web::Response::json(out);
}

web::Response walklist(runtime::Context& ctx, web::Request& request, const std::string& tid) {
    _need(request, {"admin", "canvasser"});
    auto [station, db] = _station(ctx, request);
    // The returned account is not needed; the call is made for its refusal, before any walklist
    // data is read.
    caller_account(request, *db);
    const auto wl = db->one("SELECT * FROM walklists WHERE walklist_tid = ?", {tid});
    if (!wl) throw Deny("Not found", 404);
    const sql::Value id = (*wl)["id"];
    const auto doors = db->query("SELECT * FROM addresses WHERE walklist_id = ? ORDER BY seq_num", {id});
    // The walklist test on results stands in the ON clause, so a voter without a result here still
    // comes back, with null result fields. In the WHERE clause it would drop him. The id is bound
    // twice, once for the results and once for the doors.
    const auto voters = db->query(
        "SELECT v.*, r.result AS canvass_result, r.notes AS canvass_notes, r.result_tid AS result_tid, "
        "r.canvasser_tid AS canvassed_by FROM voters v JOIN addresses a ON a.id = v.address_id "
        "LEFT JOIN canvass_results r ON r.voter_id = v.id AND r.walklist_id = ? "
        "WHERE a.walklist_id = ? ORDER BY v.id",
        {id, id});
    // Grouping the voters by door in one pass avoids a query per door, and each door's list keeps
    // the query's order by voter id.
    std::map<std::int64_t, Json> by_door;
    for (const auto& v : voters) {
        Json& list = by_door[v["address_id"].as_int()];
        if (list.is_null()) list = Json::array();
        list.push_back(v.to_json());
    }
    Json out = wl->to_json();
    std::vector<std::string> tids;
    if (auto t = (*wl)["assigned_to_tid"].opt_text()) tids.push_back(*t);
    out["canvasser_name"] = name_of(_names(*db, tids), out);
    Json list = Json::array();
    for (const auto& d : doors) {
        Json door = d.to_json();
        auto it = by_door.find(d["id"].as_int());
        // A door without voters gets an empty array, so clients find the key on every door.
        door["voters"] = it == by_door.end() ? Json::array() : it->second;
        list.push_back(std::move(door));
    }
    out["addresses"] = std::move(list);
    return web::Response::json(out);
}

}  // namespace canvass::store::field
