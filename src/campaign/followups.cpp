/*
 * Answers the follow-up list and closes its entries. The list runs one query on door_surveys for
 * each survey kind asked for, then adds the re-knock rows, and tallies the merged items by kind.
 * The two handlers meet in followup_done_at: closing stamps it, and the list's survey queries take
 * only rows where it is null. A canvasser is held to walklists assigned to them, in the list by an
 * extra condition and in closing by a check before the update.
 */
#include "campaign/followups.h"

#include <map>
#include <string>

#include "campaign/access.h"
#include "campaign/retry.h"
#include "sql/row_json.h"
#include "campaign/tables.h"

namespace canvass::campaign {
namespace {

using Json = nlohmann::json;

// The limit applies to each survey kind separately, so "all" can return up to 1500 survey rows
// besides the re-knocks.
constexpr int kPerKind = 500;

struct SurveyKind {
    const char* name;
    const char* condition;  // a constant on the survey alias ds
};
// Each name must also be in KINDS: the request check knows only those words and "all", and the
// tally reads a count seeded from KINDS, where a missing name would make get<int> throw.
constexpr SurveyKind kSurveyKinds[] = {
    {"callback", "ds.callback=1"}, {"volunteer", "ds.volunteer=1"}, {"register", "ds.registered='no'"}};

}  // namespace

web::Response followups(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request)) return *refusal;
    const std::string kind = request.arg("kind").value_or("all");
    bool known = kind == "all";
    for (const char* k : KINDS) known = known || kind == k;
    if (!known) return web::Response::error(400, "unknown kind");
    std::optional<std::int64_t> viewer;
    if (_role(request) == "canvasser") viewer = _user_id(request);
    const WalklistScope scope = _wl_filter(_cid(request));

    auto db = _db(ctx);
    Json items = Json::array();
    for (const auto& sk : kSurveyKinds) {
        if (kind != "all" && kind != sk.name) continue;
        std::string sql =
            "SELECT ds.voter_id, ds.walklist_id, ds.followup_due, ds.phone, ds.consent_contact, ds.language,"
            " ds.updated_at, v.full_name, a.street, a.city, a.lat, a.lng, w.name AS walklist FROM door_surveys ds"
            " JOIN voters v ON v.id=ds.voter_id JOIN addresses a ON a.id=v.address_id"
            " JOIN walklists w ON w.id=ds.walklist_id WHERE " +
            std::string(sk.condition) + " AND ds.followup_done_at IS NULL" + scope.cond;
        // Values must be pushed in the order of their question marks: the scope's first, then the
        // viewer, then the limit.
        sql::Params params = scope.params;
        if (viewer) {
            sql += " AND w.assigned_to=?";
            params.push_back(*viewer);
        }
        // A missing due date is compared as '9999', so it sorts behind dated rows; rows with equal
        // dates go by oldest update first.
        sql +=
            " AND NOT EXISTS (SELECT 1 FROM voter_flags f WHERE f.voter_id=ds.voter_id AND f.do_not_contact=1)"
            " ORDER BY COALESCE(ds.followup_due,'9999'), ds.updated_at LIMIT ?";
        params.push_back(kPerKind);
        for (const auto& r : db.query(sql, params)) {
            Json item = sql::row_json(r);
            // The phone goes out only when consent_contact is a non-zero integer; null or text
            // counts as no consent.
            if (!r["consent_contact"].is_int() || r["consent_contact"].as_int() == 0) item["phone"] = nullptr;
            item["kind"] = sk.name;
            items.push_back(std::move(item));
        }
    }
    if (kind == "all" || kind == "retry") {
        for (auto& item : _retry_rows(db, ctx.clock(), scope, viewer)) {
            item["kind"] = "retry";
            item["followup_due"] = nullptr;
            items.push_back(std::move(item));
        }
    }
    db.close();
    Json counts = Json::object();
    for (const char* k : KINDS) counts[k] = 0;
    // Counted from the items actually returned, so a survey kind never shows more than kPerKind. A
    // survey marked both callback and volunteer is two items and adds to both counts.
    for (const auto& item : items) counts[item["kind"].get<std::string>()] = counts[item["kind"].get<std::string>()].get<int>() + 1;
    return web::Response::json(200, {{"counts", counts},
                                     {"items", items},
                                     {"retry_rule", "Not Home, under " + std::to_string(RETRY_MAX_ATTEMPTS) +
                                                        " visits, last visit over " + std::to_string(RETRY_AFTER_HOURS) +
                                                        " hours ago"}});
}

web::Response followup_done(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request)) return *refusal;
    const std::int64_t voter_id = request.int_arg("voter_id");
    const std::int64_t wl_id = request.int_arg("wl_id");
    auto db = _db(ctx);
    const auto wl = db.one("SELECT assigned_to FROM walklists WHERE id=?", {wl_id});
    if (!wl) return web::Response::error(404, "not found");
    if (_role(request) == "canvasser" && (*wl)["assigned_to"].opt_int() != _user_id(request)) {
        return web::Response::error(403, "not your walklist");
    }
    // The row is found by voter and walklist, not by kind, so closing a survey that is both
    // callback and volunteer takes it off both lists at once.
    const auto done = db.execute(
        "UPDATE door_surveys SET followup_done_at=?, followup_done_by=? WHERE voter_id=? AND walklist_id=?",
        {_now(ctx.clock()), _user_id(request), voter_id, wl_id});
    db.commit();
    // No row changed means there is no survey for this voter on this walklist.
    if (done.rowcount == 0) return web::Response::error(404, "nothing to close");
    return web::Response::json(200, {{"ok", true}});
}

}  // namespace canvass::campaign
