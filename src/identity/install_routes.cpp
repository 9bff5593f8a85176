/*
 * Serves the phone-install endpoints and the admin lookup that turns a typed or install identifier
 * into its database row. A hook run before each request validates the X-Install-Id header and
 * leaves it in the request's slots, where registration and the phone's self-check read it; a
 * second hook records use afterwards. Hooks and handlers share one Installs state held by the
 * context. Blocking a phone goes to the remote server first and reaches the local table only once
 * that server has accepted it.
 */
#include <optional>
#include <string>

#include "core/http_client.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "identity/installs.h"
#include "identity/typed_id.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"
#include "sql/row_json.h"

namespace canvass::identity {
namespace {

using web::Json;
using web::Response;


// The body as an object: nothing usable, or a false value, counts as an empty object; any other
// value that is not an object is refused (nullopt) before anything is written.
std::optional<Json> body_object(const web::Request& r) {
    auto body = r.json_silent();
    // No body and an unusable one look the same to callers, so each handler's defaults decide the
    // outcome: registration stores empty texts, while revoke blocks the phone.
    if (!body || !core::truthy(*body)) return Json::object();
    if (!body->is_object()) return std::nullopt;
    return body;
}

Response not_an_object() {
    return Response::error(400, "Send the details as a JSON object, such as {\"label\": \"Phone 7\"}, and try again.");
}

// A member as stored text: a text as it is, absent or null as empty, anything else as its
// compact JSON text; cut to `limit` code points.
std::string text_member(const Json& body, const char* name, std::size_t limit) {
    const auto it = body.find(name);
    std::string text;
    // A label sent as the number 7 is stored as "7", and false as "false"; only null and an absent
    // member become empty.
    if (it != body.end() && !it->is_null()) text = it->is_string() ? it->get<std::string>() : it->dump();
    return core::cut_code_points(text, limit);
}

// A session may hold a typed identifier instead of a row id, as station mode does; that gives
// nullopt here, stored as NULL in last_canvasser_id.
std::optional<std::int64_t> row_canvasser(const web::Request& r) {
    const auto who = runtime::_session_canvasser_id(r);
    if (who && who->is_number_integer()) return who->get<std::int64_t>();
    return std::nullopt;
}

// Depends on identify_install having run, since the identifier comes from the request's slot and
// not from the header. A blocked phone is refused by that hook and never gets here.
Response register_install(Installs& st, web::Request& r) {
    const auto tid = current_install(r);
    if (!tid) return Response::error(400, "Missing or malformed X-Install-Id");
    // Tests only that a session identity exists, so a station session without an integer row id
    // may register too.
    if (!runtime::_session_canvasser_id(r)) return Response::error(403, "Sign in as a canvasser to register this phone");
    const auto body = body_object(r);
    if (!body) return not_an_object();
    auto db = st._db();
    const std::string now = st._now();
    // For a known phone the insert is ignored, which keeps its first_seen_at, user agent and last
    // canvasser; only the update below changes an existing row.
    db.execute("INSERT OR IGNORE INTO app_installs(install_tid, user_agent, first_seen_at, last_seen_at, "
               "last_canvasser_id) VALUES (?, ?, ?, ?, ?)",
               {*tid, phone_user_agent(r), now, now, row_canvasser(r)});
    // Both columns are overwritten on every registration, so leaving out "label" clears the one
    // stored before.
    db.execute("UPDATE app_installs SET label=?, app_version=? WHERE install_tid=?",
               {text_member(*body, "label", 80), text_member(*body, "app_version", 40), *tid});
    db.commit();
    // Read back instead of answering with now, because a phone seen earlier keeps its older
    // first_seen_at.
    const auto row = db.one("SELECT * FROM app_installs WHERE install_tid=?", {*tid});
    db.close();
    return Response::json({{"ok", true}, {"install_tid", *tid}, {"first_seen_at", sql::value_json((*row)["first_seen_at"])}});
}

// The blocking hook exempts this path, so a blocked phone can still learn here that it is blocked.
// An identifier without a row is reported as unregistered rather than as an error.
Response me(Installs& st, web::Request& r) {
    const auto tid = current_install(r);
    if (!tid) return Response::json({{"install_tid", nullptr}});
    auto db = st._db();
    const auto row =
        db.one("SELECT install_tid,label,first_seen_at,last_seen_at,revoked FROM app_installs WHERE install_tid=?", {*tid});
    db.close();
    if (!row) return Response::json({{"install_tid", *tid}, {"registered", false}, {"revoked", false}});
    Json out = sql::row_json(*row);
    // SQLite stores the flag as an integer; clients get a JSON boolean.
    out["revoked"] = core::truthy(out["revoked"]);
    out["registered"] = true;
    return Response::json(out);
}

Response list_installs(Installs& st, web::Request& r) {
    if (!runtime::_is_admin(r)) return Response::error(403, "Only an admin can list phones");
    auto db = st._db();
    // Counts and names come from subqueries rather than joins, so a phone with 3 results and 2
    // canvassers stays one row with a count of 3, not 6. canvassers is null when none is linked.
    // registered_at_urnwell takes the newest outbox entry, so it is null while that entry waits,
    // even if an older one was synced.
    const auto rows = db.query(
        "SELECT i.install_tid, i.label, i.app_version, i.first_seen_at, i.last_seen_at, i.revoked, "
        "(SELECT COUNT(*) FROM canvass_results cr WHERE cr.install_tid = i.install_tid) AS results, "
        "(SELECT COUNT(*) FROM track_points t WHERE t.install_tid = i.install_tid) AS fixes, "
        "(SELECT group_concat(c.full_name, ', ') FROM install_canvassers ic JOIN canvassers c ON c.id = ic.canvasser_id "
        " WHERE ic.install_tid = i.install_tid) AS canvassers, "
        "(SELECT o.synced_at FROM sync_outbox o WHERE o.entity_type = 'install' AND o.entity_tid = i.install_tid "
        " ORDER BY o.id DESC LIMIT 1) AS registered_at_urnwell "
        "FROM app_installs i ORDER BY i.last_seen_at DESC LIMIT 500");
    db.close();
    Json installs = Json::array();
    for (const auto& row : rows) {
        Json item = sql::row_json(row);
        item["revoked"] = core::truthy(item["revoked"]);
        installs.push_back(std::move(item));
    }
    return Response::json({{"installs", installs}});
}

Response revoke(Installs& st, const RevocationSettings& rs, web::Request& r, const std::string& tid) {
    if (!runtime::_is_admin(r)) return Response::error(403, "Only an admin can block a phone");
    if (!valid_install_tid(tid)) return Response::error(400, "Not a valid install ID");
    const auto body = body_object(r);
    if (!body) return not_an_object();
    const auto member = body->find("revoked");
    // Blocking is the default: an empty object blocks the phone, and only an explicit false value
    // such as {"revoked": false} unblocks it.
    const bool revoked = member == body->end() || core::truthy(*member);
    if (rs.secret.empty()) return Response::error(400, "URNWELL_SYNC_SECRET is not set; Urnwell cannot be told");

    // Trailing slashes are dropped because the path appended below begins with its own.
    std::string base = rs.urnwell_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    core::HttpRequest call;
    call.method = "POST";
    call.url = base + "/api/canvass/sync/installs/revoke";
    call.headers = {{"X-Canvass-Sync-Secret", rs.secret}};
    call.json = Json{{"install_tid", tid}, {"revoked", revoked}};
    call.connect_timeout = static_cast<double>(rs.http_timeout);
    call.read_timeout = static_cast<double>(rs.http_timeout);
    call.timeout = 0;
    core::HttpResponse answer;
    try {
        answer = core::http_call(call);
    } catch (const core::HttpClientError& e) {
        // Returning before apply_revocation keeps the local flag as it was.
        return Response::error(502, std::string("Could not reach Urnwell, so nothing was changed: ") + e.what());
    }
    // Only a 2xx answer accepts the change; a redirect is never followed and changes nothing.
    if (answer.status < 200 || answer.status >= 300) {
        return Response::error(502, "Urnwell refused: HTTP " + std::to_string(answer.status));
    }
    // Called without a connection, so it opens its own and commits; a phone never seen here gets a
    // stub row and is refused from its first API request.
    apply_revocation(st, tid, revoked);
    return Response::json({{"ok", true}, {"install_tid", tid}, {"revoked", revoked}});
}

// Prefix -> table and typed-identifier column; the lookup's SQL names only what stands here.
struct TypedTable {
    std::string_view prefix;
    const char* table;
    const char* column;
};
constexpr TypedTable TABLE_MAP[] = {
    {"campaign", "campaigns", "campaign_id"},     {"canvasser", "canvassers", "canvasser_tid"},
    {"walklist", "walklists", "walklist_tid"},    {"address", "addresses", "address_tid"},
    {"voter", "voters", "voter_tid"},             {"result", "canvass_results", "result_tid"},
    {"admin", "admins", "admin_tid"},
};

}  // namespace

// The lambdas hold a reference to the state inside the context, so the context must outlive the
// returned group. Reusing an existing state keeps one throttle and one set of written pairs for
// the recorder.
web::RouteGroup installs_bp(runtime::Context& ctx, RevocationSettings revocation) {
    Installs& st = ctx.find_state<Installs>() ? ctx.state<Installs>() : load_installs(ctx);
    web::RouteGroup bp("installs", "/api/installs");
    bp.before_app_request([&st](web::Request& r) { return identify_install(st, r); });
    bp.after_app_request([&st](web::Request& r, web::Response& resp) { record_install(st, r, resp); });
    bp.post("/register", [&st](web::Request& r) { return register_install(st, r); });
    bp.get("/me", [&st](web::Request& r) { return me(st, r); });
    bp.get("", [&st](web::Request& r) { return list_installs(st, r); });
    bp.post("/<tid>/revoke", [&st, rs = std::move(revocation)](web::Request& r) {
        return revoke(st, rs, r, r.view_args.at("tid"));
    });
    return bp;
}

web::Response resolve_typed_id(runtime::Context& ctx, web::Request& request, const std::string& typed_id) {
    if (!runtime::_is_admin(request)) return Response::error(403, "Admin only");
    // Install identifiers are handled first because parse() does not accept the "install" prefix
    // and would throw.
    if (core::starts_with(typed_id, "install_")) {
        if (!valid_install_tid(typed_id)) return Response::error(400, "Malformed install ID");
        auto db = runtime::get_db(ctx.db_path());
        const auto row = db.one("SELECT * FROM app_installs WHERE install_tid=?", {typed_id});
        db.close();
        if (!row) return Response::error(404, "install not found");
        return Response::json({{"type", "install"}, {"entity", sql::row_json(*row)}});
    }
    std::string prefix;
    try {
        // parse() also decodes the suffix, so a malformed identifier ends as a 400 before any
        // connection is opened.
        prefix = parse(typed_id).prefix;
    } catch (const InvalidTypedId& e) {
        return Response::error(400, e.what());
    }
    const TypedTable* target = nullptr;
    for (const auto& t : TABLE_MAP)
        if (t.prefix == prefix) target = &t;
    // Reached by prefixes that parse() accepts but TABLE_MAP lacks: "session", "assignment" and
    // "station".
    if (!target) return Response::error(404, "Unknown type: " + prefix);
    auto db = runtime::get_db(ctx.db_path());
    const auto row = db.one(std::string("SELECT * FROM ") + target->table + " WHERE " + target->column + "=?", {typed_id});
    db.close();
    if (!row) return Response::error(404, prefix + " not found");
    Json entity = sql::row_json(*row);
    // SELECT * returns every column, so "pass" is removed before the row leaves the server; for
    // tables without that column the erase does nothing.
    entity.erase("pass");
    return Response::json({{"type", prefix}, {"entity", entity}});
}

}  // namespace canvass::identity
