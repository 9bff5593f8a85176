// GET /api/campaigns, GET /api/walklists, GET /api/walklists/<wid_str> and the offline shift
// bundle GET /api/offline/bundle.
#include <string>

#include "core/numbers.h"
#include "core/timefmt.h"
#include "field/field.h"
#include "field/route_distance.h"
#include "field/rows.h"
#include "field/walklist_detail.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::field {
namespace {

// The fallback stands in only for an absent argument. One reported as present but empty comes back
// as empty text, so an empty tab does not become "assigned" in get_walklists and matches none of
// its tab branches.
std::string arg_or(const web::Request& request, const char* name, const char* fallback = "") {
    auto v = request.arg(name);
    return v ? *v : fallback;
}

// The session's canvasser as an integer row id, when the session is a canvasser's.
std::optional<std::int64_t> session_canvasser(const web::Request& request) {
    // The session holds the id as JSON, so its type is tested before it is read; an id stored as
    // text counts as no canvasser here.
    auto id = runtime::_session_canvasser_id(request);
    if (!id || !id->is_number_integer()) return std::nullopt;
    return id->get<std::int64_t>();
}

}  // namespace

web::Response get_campaigns(runtime::Context& ctx, web::Request&) {
    auto db = runtime::get_db(ctx.state<FieldState>().db_path);
    auto rows = db.query("SELECT * FROM campaigns ORDER BY name");
    db.close();
    return web::Response::json(row_objects(rows));
}

web::Response get_walklists(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    auto& state = ctx.state<FieldState>();
    const std::string campaign_id = arg_or(request, "campaign_id"), canvasser_id = arg_or(request, "canvasser_id"),
                      tab = arg_or(request, "tab", "assigned");
    // completed_doors counts distinct voters with a result on this walklist whose address still
    // belongs to it; two such voters at one address add two. The LEFT JOIN keeps walklists nobody
    // is assigned to, and WHERE 1=1 lets each filter below start with AND.
    std::string sql =
        "SELECT w.*, c.full_name AS canvasser_name, c.canvasser_tid AS canvasser_typed_id, "
        "(SELECT COUNT(DISTINCT cr.voter_id) FROM canvass_results cr JOIN voters v ON v.id=cr.voter_id "
        "JOIN addresses a ON a.id=v.address_id WHERE cr.walklist_id=w.id AND a.walklist_id=w.id) AS completed_doors "
        "FROM walklists w LEFT JOIN canvassers c ON c.id=w.assigned_to WHERE 1=1";
    sql::Params params;
    if (!campaign_id.empty()) {
        sql += " AND w.campaign_id=?";
        params.push_back(campaign_id);
    }
    // The default tab without a canvasser_id falls through every branch, so walklists are listed
    // whoever holds them. The offline tab lists assigned walklists, leaving out the given
    // canvasser's own. Each appended "?" must be matched by a push in the same order, since the
    // values are bound by position.
    if (tab == "assigned" && !canvasser_id.empty()) {
        sql += " AND w.assigned_to=?";
        params.push_back(canvasser_id);
    } else if (tab == "unassigned") {
        sql += " AND w.assigned_to IS NULL";
    } else if (tab == "offline") {
        sql += " AND w.assigned_to IS NOT NULL";
        if (!canvasser_id.empty()) {
            sql += " AND w.assigned_to!=?";
            params.push_back(canvasser_id);
        }
    }
    sql += " ORDER BY w.name";

    auto db = runtime::get_db(state.db_path);
    Json rows = Json::array();
    for (const auto& row : db.query(sql, params)) {
        Json w = row_object(row);
        const std::int64_t done = w["completed_doors"].is_number_integer() ? w["completed_doors"].get<std::int64_t>() : 0;
        const std::int64_t total = w["total_doors"].is_number_integer() ? w["total_doors"].get<std::int64_t>() : 0;
        // Held at zero because the two counts come from different places: 10 total doors with 12
        // counted voters gives 0, not -2.
        w["remaining"] = std::max<std::int64_t>(0, total - done);
        w["distance_miles"] = real_or_zero(w["distance_miles"]);
        rows.push_back(std::move(w));
    }
    // Both ways of filling in eligibility read the database, so they run before it is closed.
    const auto me = session_canvasser(request);
    if (state.neighbours.annotate_walklists) {
        state.neighbours.annotate_walklists(db, rows, me);
    } else {
        // Without the region columns every walklist is national and every canvasser may work it.
        const bool known = me && db.one("SELECT 1 FROM canvassers WHERE id=?", {*me});
        // A session without a known canvasser gets no eligibility member at all, rather than a
        // negative one.
        for (auto& w : rows) {
            w["scope_label"] = "National";
            if (known) w["eligibility"] = "eligible";
        }
    }
    db.close();
    // The eligible filter needs a canvasser to judge for; without one in the session the argument
    // is ignored and the whole list is sent. A walklist that lacks the eligibility member reads as
    // null and is dropped.
    if (me && arg_or(request, "eligible") == "1") {
        Json kept = Json::array();
        for (auto& w : rows) {
            if (w.value("eligibility", Json()) == "eligible") kept.push_back(std::move(w));
        }
        rows = std::move(kept);
    }
    return web::Response::json(rows);
}

web::Response get_walklist(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    auto& state = ctx.state<FieldState>();
    const std::string segment = request.view_args.at("wid_str");
    auto db = runtime::get_db(state.db_path);
    std::optional<sql::Row> row;
    // The prefix picks the column: "walklist_ab12" is looked up by walklist_tid and "12" by row
    // id. Text that is neither runs no query and ends in the 404.
    if (segment.starts_with("walklist_")) {
        row = db.one(std::string(kWalklistSelect) + "WHERE w.walklist_tid=?", {segment});
    } else if (auto id = core::parse_int_trimmed(segment)) {
        row = db.one(std::string(kWalklistSelect) + "WHERE w.id=?", {*id});
    }
    if (!row) return web::Response::error(404, "Not found");
    Json detail = std::move(walklist_details(db, {*row})[0]);
    const Json assigned = detail["assigned_to"];
    const auto me = runtime::_session_canvasser_id(request);
    // Any signed-in caller gets the detail, but only an admin or the assigned canvasser gets the
    // extras. The null test keeps a null session id from matching an unassigned walklist.
    if (runtime::_is_admin(request) || (me && !assigned.is_null() && *me == assigned)) {
        attach_extras(state.neighbours, db, detail);
    }
    db.close();
    // The distance is worked out on copies of the doors without their voters, so the detail that
    // is sent keeps its voter lists.
    Json plain = Json::array();
    for (const auto& door : detail["addresses"]) {
        Json d = door;
        d.erase("voters");
        plain.push_back(std::move(d));
    }
    detail["computed_distance_miles"] = compute_route_distance(plain);
    return web::Response::json(detail);
}

web::Response bundle(runtime::Context& ctx, web::Request& request) {
    const Me me = _me(request);
    if (!me.signed_in) return runtime::_deny();
    auto& state = ctx.state<FieldState>();
    std::optional<std::int64_t> asked;
    // A canvasser_id that does not parse counts as not given: an admin gets the 400, a canvasser
    // gets their own bundle.
    if (auto v = request.arg("canvasser_id")) asked = core::parse_int_trimmed(*v);
    std::int64_t cid = 0;
    if (me.admin) {
        if (!asked) return web::Response::error(400, "canvasser_id required");
        cid = *asked;
    } else {
        const auto own = session_canvasser(request);
        // A canvasser may name their own id or none; naming another is refused, not silently
        // replaced.
        if (!own || (asked && *asked != *own)) return runtime::_deny("not your canvasser id");
        cid = *own;
    }

    auto db = state.open_worker_db();
    auto details = walklist_details(
        db, db.query(std::string(kWalklistSelect) + "WHERE w.assigned_to=? ORDER BY w.id", {cid}));
    for (auto& detail : details) {
        try {
            attach_extras(state.neighbours, db, detail);
        } catch (const sql::Error& e) {
            // A database without the campaign tables sends the bundle without extras; a busy or
            // failing one fails it, so the phone keeps the bundle it has.
            if (!predates_feature(e)) throw;
            // Missing tables would fail for each remaining walklist too, so the loop stops at the
            // first such error while the bundle is still sent.
            break;
        }
    }
    db.close();
    Json walklists = Json::array();
    for (auto& d : details) walklists.push_back(std::move(d));
    return web::Response::json(Json{{"canvasser_id", cid},
                                    {"generated_at", core::format_utc_z(state.clock.now())},
                                    {"walklists", std::move(walklists)}});
}

}  // namespace canvass::field
