// The phone page's side calls: the sync pill, "send now", the door-step scripts, whether
// language-model texts are on and the "where to start" briefing.
#include "hq/station_mode/compat.h"

#include "assist/briefing.h"
#include "assist/facts.h"
#include "assist/model.h"
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "hq/field/knocks.h"
#include "platform/database/platform_db.h"
#include "hq/scripts/scripts.h"

namespace canvass::store::station_mode {

web::Response sync_status(runtime::Context& ctx, web::Request& request, PathId) {
    std::optional<Caller> caller;
    try {
        caller.emplace(_me(ctx, request));
    } catch (const field::Deny&) {
        // The pill reads "not configured" for anyone who is not a signed-in canvasser.
        return web::Response::json(Json{{"configured", false}});
    }
    // Online means the platform database answered a trivial query just now. A context without a
    // platform throws into the same catch as a failing query, so both cases give false and the
    // pill still gets a normal answer.
    bool online = true;
    try {
        if (!ctx.platform) throw std::runtime_error("no platform database");
        ctx.platform->q1("SELECT 1 AS ok");
    } catch (const std::exception&) {
        online = false;
    }
    // This read sits outside the try, so an error in the station's own database is not reported as
    // being offline. A result that is not an integer counts as 0 pending.
    const auto n = caller->db->scalar("SELECT COUNT(*) FROM sync_outbox WHERE admin_synced_at IS NULL");
    const std::int64_t pending = n && n->is_int() ? n->as_int() : 0;
    return web::Response::json(
        Json{{"configured", configured()}, {"online", online}, {"pending", pending}, {"mode", "station"}});
}

web::Response sync_now(runtime::Context& ctx, web::Request& request, PathId) {
    std::optional<Caller> caller;
    try {
        caller.emplace(_me(ctx, request));
    } catch (const field::Deny&) {
        return web::Response::json(Json{{"ok", false}});
    }
    // A best-effort start of the station's copy for the admins; the answer is the same either way.
    field::_tell_admins(ctx, caller->station);
    return web::Response::json(Json{{"ok", true}, {"started", true}});
}

web::Response scripts_get(runtime::Context& ctx, web::Request& request, PathId) {
    const Caller caller = _me(ctx, request);
    return web::Response::json(Json{{"scripts", scripts::read(*caller.db)}});
}

web::Response ai_status(runtime::Context& ctx, web::Request& request, PathId) {
    // The account is not used. The call matters because it throws field::Deny for a caller who is
    // not a signed-in canvasser, before anything about the model is told.
    _me(ctx, request);
    const bool on = assist::enabled();
    return web::Response::json(Json{{"enabled", on}, {"model", on ? Json(assist::_model()) : Json(nullptr)}});
}

namespace {

// Only an integer counts as progress. Null, a missing count, a fraction or text all give 0, so the
// walklist is treated as not started.
std::int64_t brief_done(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return 0;
}

}  // namespace

web::Response ai_briefing(runtime::Context& ctx, web::Request& request, PathId) {
    const Caller caller = _me(ctx, request);
    StationDB& db = *caller.db;
    const std::string me = field::text_of(caller.me, "canvasser_tid").value_or("");
    Json rows = Json::array();
    for (const auto& r : db.query(_LIST_SQL + " WHERE w.assigned_to_tid = ? ORDER BY w.name", {me}))
        rows.push_back(r.to_json());
    // Must run before the loop below, which reads the eligibility set here. Without codes for the
    // caller no row gets one, so every row is skipped and the briefing has no facts.
    _annotate(ctx, rows, field::_cv_codes(caller.me));

    assist::OrderedJson facts = assist::OrderedJson::array();
    for (const Json& w : rows) {
        if (w.value("eligibility", "") != "eligible") continue;  // neither ranked nor counted as finished
        std::vector<assist::LatLng> pts;
        // Only a door at exactly (0, 0) is left out as unplaced. One with a single zero
        // coordinate, such as lat 51.5 and lng 0, stays.
        for (const auto& a : db.query("SELECT lat, lng FROM addresses WHERE walklist_id = ? AND lat IS NOT NULL "
                                      "AND lng IS NOT NULL AND NOT (lat = 0 AND lng = 0)",
                                      {w["id"].get<std::int64_t>()}))
            pts.emplace_back(a["lat"].as_double(), a["lng"].as_double());
        facts.push_back(assist::facts_from(w, pts, brief_done(w.value("completed_doors", Json(nullptr)))));
    }
    const assist::OrderedJson ranked = assist::rank(facts);
    // The ranking holds the walklists still to do, so the difference is the finished ones: 5 facts
    // with 3 ranked give 2.
    const auto finished = static_cast<long long>(facts.size() - ranked.size());
    const assist::Sourced text = assist::brief(ctx, me, ranked, finished);
    return web::Response::json(
        Json{{"source", text.source}, {"text", text.text}, {"ranked", ranked}, {"finished", finished}});
}

}  // namespace canvass::store::station_mode
