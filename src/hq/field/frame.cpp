/*
 * Holds what the field routes share: finding the caller's role, station and account, reading the
 * body, and turning errors into JSON answers. A route typically calls _need first, then _station
 * for the database, and _account when it needs the canvasser's row. Each refuses by throwing Deny,
 * which the handlers registered in make_field_bp turn into a response, so routes need no error
 * paths of their own for these cases.
 */
#include "hq/field/frame.h"

#include "core/log.h"
#include "identity/typed_id.h"
#include "runtime/context.h"
#include "hq/field/canvasser_accounts.h"
#include "hq/field/knocks.h"
#include "hq/field/routes.h"
#include "hq/field/sign_in.h"
#include "platform/database/platform_db.h"
#include "web/session.h"

namespace canvass::store::field {
namespace {

// Lets a station be sent as a JSON number: 12 reads as "12". Values that are neither text nor
// number read as "", which counts as not named.
std::string text_value(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return {};
}

web::Response error_body(int status, const std::string& message) {
    return web::Response::json(status, Json{{"error", message}});
}

}  // namespace

namespace {

// The session's role read in place (null when there is none or it is no text).
const std::string* role_text(const web::Request& request) {
    if (!request.session) return nullptr;
    const Json* role = request.session->find("role");
    return role && role->is_string() ? &role->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<std::string> _role(const web::Request& request) {
    const std::string* role = role_text(request);
    if (!role) return std::nullopt;
    return *role;
}

// The view returned points into the session, not at `roles`, so copy it before changing the
// session. With {"admin"} required, a session role of "canvasser" gets 403.
std::string_view _need(const web::Request& request, std::initializer_list<std::string_view> roles) {
    const std::string* role = role_text(request);
    if (role)
        for (auto r : roles)
            if (*role == r) return *role;
    // An empty role counts as not signed in and gets 401, like a missing one.
    if (role && !role->empty()) throw Deny("Not allowed", 403);
    throw Deny("Sign in required", 401);
}

StationPair _station(runtime::Context& ctx, const web::Request& request) {
    auto& reg = ctx.state<Registry>();
    const auto role = _role(request);
    const bool admin = role && *role == "admin";
    std::optional<StationRow> row;
    if (admin) {
        std::string ref = request.arg("station").value_or("");
        if (ref.empty()) {
            // The body is looked at only when the query names no station, so the query wins when
            // both do.
            const auto body = request.json_silent();
            if (body && body->is_object())
                if (auto it = body->find("station"); it != body->end()) ref = text_value(*it);
        }
        if (ref.empty()) throw Deny("Name the station (?station=<code>).", 400);
        row = reg.resolve(ref);
    } else {
        std::string tid;
        // Outside the admin role the station comes from the session alone; a station named in the
        // request is not read, so a canvasser cannot switch stations that way.
        if (request.session)
            if (auto t = request.session->get("station_tid"); t && t->is_string()) tid = t->get<std::string>();
        row = reg.get_by_tid(tid);
    }
    // For an admin the station named was not found (404); for others the session itself holds no
    // usable station (409).
    if (!row) throw Deny("No polling station for this account.", admin ? 404 : 409);
    auto db = reg.db_for(*row);
    return {std::move(*row), std::move(db)};
}

std::string _session_text(const web::Request& request, const char* key) {
    if (!request.session) return {};
    const Json* v = request.session->find(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

Account _account(const web::Request& request, StationDB& db, AccountColumns columns) {
    auto account = get(db, _session_text(request, "canvasser_tid"), columns);
    if (!account || !is_active(*account)) {
        // Cleared before the refusal, so later requests start signed out. It also ends the role
        // view obtained from _need.
        if (request.session) request.session->clear();
        throw Deny("Account no longer exists", 401);
    }
    return std::move(*account);
}

Json _object_body(const web::Request& request) {
    Json body = request.json_silent().value_or(Json::object());
    // Must come before the object test: a body of null or false then counts as empty, while a list
    // such as [1] is refused.
    if (::canvass::field::is_blank(body)) return Json::object();
    if (!body.is_object()) throw Deny("Send the request as a JSON object.", 400);
    return body;
}

std::map<std::string, std::string> _names(StationDB& db, const std::vector<std::string>& tids) { return names(db, tids); }

IdMakers _tid() {
    return {identity::new_result_id, identity::new_walklist_id, identity::new_canvasser_id, identity::new_address_id,
            identity::new_voter_id};
}

// The first member is a reference to the shared list, not a copy of it.
std::pair<const std::array<std::string_view, 11>&, std::string (*)(const Json&, const core::Clock&)> _types() {
    return {::canvass::field::RESULT_TYPES, &::canvass::field::_when};
}

bool _verify(const std::string& stored, const std::string& given) { return verify(stored, given); }

// Sets up the shared state before the routes are added, so it is in place when the first request
// arrives.
web::RouteGroup make_field_bp(runtime::Context& ctx) {
    accounts_state(ctx);  // the dummy hash waits for the first sign-in that needs it
    admin_copy_slot(ctx);  // empty until the admin copy is loaded
    registration_hint_slot(ctx);  // empty until the volunteer registrations are loaded
    web::RouteGroup bp("field_v2", "/api/v2");
    bp.errorhandler<Deny>([](web::Request&, const Deny& d) -> std::optional<web::Response> {
        Json body{{"error", d.what()}};
        if (d.extra.is_object())
            for (const auto& [k, v] : d.extra.items()) body[k] = v;
        return web::Response::json(d.code, body);
    });
    bp.errorhandler<StationSuspended>([](web::Request&, const StationSuspended& e) -> std::optional<web::Response> {
        return error_body(409, e.what());
    });
    bp.errorhandler<StationError>([](web::Request&, const StationError& e) -> std::optional<web::Response> {
        return error_body(400, e.what());
    });
    bp.errorhandler<StationUnavailable>([](web::Request&, const StationUnavailable& e) -> std::optional<web::Response> {
        return error_body(503, e.what());
    });
    bp.errorhandler<std::exception>([](web::Request&, const std::exception& e) -> std::optional<web::Response> {
        if (auto sentence = platform_outage_answer(e, "field")) return error_body(503, *sentence);
        // Not a platform outage: returning nothing means this handler gives no answer for the
        // error.
        return std::nullopt;
    });
    add_routes(bp, ctx);
    return bp;
}

}  // namespace canvass::store::field
