/*
 * Turns HTTP requests under /api/stations into calls on Registry and on the provider account
 * functions, and their results into JSON. Each handler except the lookup checks the admin role
 * before it does anything else. Handlers run inside a wrapper that answers a body of the wrong
 * shape, while failures of the registry and the databases travel as exceptions to the error
 * handlers registered at the end of the group. Registry and StationCache are fetched from the
 * context while a request runs, so the context must outlive the group and hold both by then.
 */
#include "platform/registry/routes.h"

#include <iostream>

#include "core/json_text.h"
#include "core/text.h"
#include "runtime/context.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "platform/registry/turso_platform.h"
#include "platform/security/admin_group.h"
#include "platform/security/common.h"
#include "platform/stations/station_cache.h"

namespace canvass::store {

namespace {

using core::OrderedJson;
using web::Request;
using web::Response;

// A JSON body that is not an object (an array, a text, a number) is refused.
struct NotAnObject {};

// The body as an object: a missing, non-JSON or unparsable body and a JSON null are empty.
OrderedJson body_object(const Request& request) {
    // Nothing and a JSON null both become an empty object, so handlers can look up members without
    // a further test. NotAnObject is not derived from std::exception, so the group's error
    // handlers do not see it; the wrapper in make_stations_bp must catch it.
    auto body = security::json_body(request);
    if (!body || body->is_null()) return OrderedJson::object();
    if (!body->is_object()) throw NotAnObject{};
    return std::move(*body);
}

// A missing or null member gives the default, but an empty text is returned as it is. Other types
// become their JSON text, so the number 47 reads as "47" and true as "true".
std::string text_of(const OrderedJson& body, const char* key, const std::string& def = "") {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return def;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Converts between the two JSON types by writing the value out and parsing it again.
Response json_of(int status, const OrderedJson& value) { return Response::json(status, web::Json::parse(value.dump())); }

Response ok() { return Response::json(200, web::Json{{"ok", true}}); }

}  // namespace

web::RouteGroup make_stations_bp(runtime::Context& ctx) {
    web::RouteGroup bp("stations", "/api/stations");
    // Looks the registry up at each call, not when the group is built, so the group can be made
    // before the registry state exists.
    auto reg = [&ctx]() -> Registry& { return ctx.state<Registry>(); };
    auto admin = [](const Request& r) { return security::_admin(r); };
    // Every handler runs inside this, so a body that is not an object is answered alike.
    auto guarded = [](std::function<Response(Request&)> fn) {
        return [fn = std::move(fn)](Request& r) -> Response {
            try {
                return fn(r);
            } catch (const NotAnObject&) {
                return Response::error(400, "Send the request as a JSON object.");
            }
        };
    };

    // Needs no admin role, so the status is fixed to "active" here instead of being read from the
    // request, and just three harmless fields of each row are copied out.
    bp.get("/lookup", guarded([reg](Request& r) {
        auto rows = reg().list_stations(
            {.ward_code = r.arg("ward_code").value_or(""), .constituency_code = r.arg("constituency_code").value_or(""), .status = "active"});
        web::Json out = web::Json::array();
        for (const auto& row : rows) out.push_back({{"code", row.code}, {"name", row.name}, {"ward_code", row.ward_code}});
        return Response::json(200, out);
    }));

    bp.route("", {"GET"}, guarded([reg, admin](Request& r) {
        if (!admin(r)) return security::_deny();
        auto rows = reg().list_stations({.ward_code = r.arg("ward_code").value_or(""),
                                         .constituency_code = r.arg("constituency_code").value_or(""),
                                         .county_code = r.arg("county_code").value_or(""),
                                         .campaign_tid = r.arg("campaign_tid").value_or(""),
                                         .status = r.arg("status").value_or("")});
        OrderedJson out = OrderedJson::array();
        for (const auto& row : rows) out.push_back(Registry::public_form(row));
        return json_of(200, out);
    }), "list_");

    bp.route("", {"POST"}, guarded([reg, admin](Request& r) {
        if (!admin(r)) return security::_deny();
        const OrderedJson body = body_object(r);
        RegisterArgs a;
        a.code = text_of(body, "code");
        a.name = text_of(body, "name");
        a.county_code = text_of(body, "county_code");
        a.constituency_code = text_of(body, "constituency_code");
        a.ward_code = text_of(body, "ward_code");
        // An empty campaign leaves the optional unset, so the registry sees "no campaign" and not
        // a campaign with an empty identifier.
        if (auto campaign = text_of(body, "campaign_tid"); !campaign.empty()) a.campaign_tid = campaign;
        // The creator comes from the session and not from the body, so a request cannot name
        // somebody else. Without a user_id it stays empty.
        if (auto user = r.session ? r.session->get("user_id") : std::nullopt; user && !user->is_null())
            a.created_by = user->is_string() ? user->get<std::string>() : user->dump();
        a.turso_url = text_of(body, "turso_url");
        a.turso_token = text_of(body, "turso_token");
        // A refused registration leaves as a StationError and is answered by the handlers at the
        // end of the group; nothing is caught here.
        return json_of(201, Registry::public_form(reg().register_station(a)));
    }), "register");

    // Answers an admin with 200 even when something is down, since the problems are the content of
    // the report. Stations are opened one after another, so the answer takes longer with each slow
    // station.
    bp.get("/health", guarded([&ctx, reg, admin](Request& r) {
        if (!admin(r)) return security::_deny();
        OrderedJson report = OrderedJson::object();
        const auto platform = ctx.platform ? ctx.platform->platform_health() : web::Json{{"ok", false}, {"ms", 0}, {"error", "DATABASE_URL is not set."}};
        report["platform"] = OrderedJson::parse(platform.dump());
        report["cache"] = OrderedJson::parse(ctx.state<StationCache>().stats().dump());
        report["stations"] = OrderedJson::array();
        // With the platform database down the station list stays empty, because list_stations
        // needs that database or its copy and could fail the whole report.
        if (platform.value("ok", false))
            for (const auto& row : reg().list_stations()) report["stations"].push_back(reg().station_health(row));
        return json_of(200, report);
    }));

    bp.get("/turso", guarded([&ctx, admin](Request& r) {
        if (!admin(r)) return security::_deny();
        auto loaded = load_setup(*ctx.platform);
        if (!loaded) return Response::json(200, web::Json{{"configured", false}});
        OrderedJson view = OrderedJson::object();
        view["configured"] = true;
        // The source is "admin" or "env", which tells whether a DELETE on this route can remove
        // the account. The token is left out of the view on purpose of the route's contract.
        view["source"] = loaded->second;
        view["org"] = loaded->first.org;
        view["group"] = loaded->first.group;
        return json_of(200, view);
    }));

    bp.post("/turso", guarded([&ctx, admin](Request& r) {
        if (!admin(r)) return security::_deny();
        const OrderedJson body = body_object(r);
        TursoSetup s;
        s.org = core::trim(text_of(body, "org"));
        s.token = core::trim(text_of(body, "token"));
        s.group = core::trim(text_of(body, "group", "default"));
        // The default passed to text_of covers a missing or null group; this covers one that was
        // sent empty or as blanks, which trim reduces to nothing.
        if (s.group.empty()) s.group = "default";
        if (s.org.empty() || s.token.empty()) return Response::error(400, "Organization and API token are required.");
        try {
            // The account is tried at the provider before it is saved, so a refused one never
            // replaces the account already stored. Two catches are needed because TursoError is a
            // runtime_error and the naming rule throws invalid_argument.
            verify_setup(s);
        } catch (const TursoError& e) {
            return Response::error(400, e.what());
        } catch (const std::invalid_argument& e) {
            return Response::error(400, e.what());
        }
        save_setup(*ctx.platform, s);
        return ok();
    }));

    bp.route("/turso", {"DELETE"}, guarded([&ctx, admin](Request& r) {
        if (!admin(r)) return security::_deny();
        // Removes just the stored account. If the environment names one, load_setup finds it next
        // and the GET route still answers configured, with source "env".
        clear_setup(*ctx.platform);
        return ok();
    }), "turso_clear");

    bp.get("/<ref>", guarded([reg, admin](Request& r) {
        if (!admin(r)) return security::_deny();
        auto row = reg().resolve(r.view_args.at("ref"));
        if (!row) return Response::error(404, "Not found");
        return json_of(200, Registry::public_form(*row));
    }));

    // One handler serves both routes and tells them apart by the end of the path, so a third route
    // given to it would count as a resume. It looks stations up by identifier, not by code.
    auto lifecycle = guarded([reg, admin](Request& r) {
        if (!admin(r)) return security::_deny();
        const std::string tid = r.view_args.at("tid");
        if (!reg().get_by_tid(tid)) return Response::error(404, "Not found");
        reg().set_status(tid, core::ends_with(r.path, "/suspend") ? "suspended" : "active");
        return ok();
    });
    bp.route("/<tid>/suspend", {"POST"}, lifecycle, "lifecycle");
    bp.route("/<tid>/resume", {"POST"}, lifecycle, "lifecycle");

    bp.route("/<tid>", {"DELETE"}, guarded([reg, admin](Request& r) {
        if (!admin(r)) return security::_deny();
        const std::string tid = r.view_args.at("tid");
        auto row = reg().get_by_tid(tid);
        if (!row) return Response::error(404, "Not found");
        const OrderedJson body = body_object(r);
        // The confirmation must be a JSON text equal to the code, letter case included: for the
        // code "A47", "a47" is refused. text_of is not used, so for the code "47" the number 47 is
        // refused too.
        auto confirm = body.find("confirm");
        if (confirm == body.end() || !confirm->is_string() || confirm->get<std::string>() != row->code)
            return Response::error(400, "Type the station code in 'confirm' to remove it.");
        auto flag = body.find("delete_database");
        // Without the flag the database is kept and just the registration goes.
        reg().unregister_station(tid, flag != body.end() && core::truthy(*flag));
        return ok();
    }), "remove");

    // StationSuspended derives from StationError, so this one handler receives both and the cast
    // picks 409 for the suspended case.
    bp.errorhandler<StationError>([](Request&, const StationError& e) -> std::optional<Response> {
        return Response::error(dynamic_cast<const StationSuspended*>(&e) ? 409 : 400, e.what());
    });
    bp.errorhandler<StationUnavailable>(
        [](Request&, const StationUnavailable& e) -> std::optional<Response> { return Response::error(503, e.what()); });
    // Answers only what platform_outage_answer recognises as an outage; nullopt means this handler
    // has no answer for the exception.
    bp.errorhandler<std::exception>([](Request&, const std::exception& e) -> std::optional<Response> {
        if (auto sentence = platform_outage_answer(e, "stations")) return Response::error(503, *sentence);
        return std::nullopt;
    });
    return bp;
}

}  // namespace canvass::store
