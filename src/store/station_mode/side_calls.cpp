// The phone page's side calls: the sync pill, "send now", the door-step scripts and whether language-model texts are on.
#include "store/station_mode/compat.h"

#include "assist/model.h"
#include "runtime/context.h"
#include "store/field/frame.h"
#include "store/field/knocks.h"
#include "store/platform/platform_db.h"
#include "store/scripts/scripts.h"

namespace canvass::store::station_mode {

web::Response sync_status(runtime::Context& ctx, web::Request& request, PathId) {
    std::optional<Caller> caller;
    try {
        caller.emplace(_me(ctx, request));
    } catch (const field::Deny&) {
        // The pill reads "not configured" for anyone who is not a signed-in canvasser.
        return web::Response::json(Json{{"configured", false}});
    }
    bool online = true;
    try {
        if (!ctx.platform) throw std::runtime_error("no platform database");
        ctx.platform->q1("SELECT 1 AS ok");
    } catch (const std::exception&) {
        online = false;
    }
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
    _me(ctx, request);
    const bool on = assist::enabled();
    return web::Response::json(Json{{"enabled", on}, {"model", on ? Json(assist::_model()) : Json(nullptr)}});
}

}  // namespace canvass::store::station_mode
