/*
 * Keeps the agents' public keys through pending, approved and revoked, and tells callers who they
 * are and where they are assigned. Agent handlers take the canvasser's id from _agent and limit
 * their queries to it; the admin handlers change a key by its id alone. A key enters through
 * register_key as approved or pending, approve_key moves pending ones on, and revoke_key ends it
 * from any status.
 */
#include "anchoring/keys.h"

#include "anchoring/anchoring.h"
#include "anchoring/records.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "sql/row_json.h"
#include "web/session.h"

namespace canvass::anchoring {
namespace {

constexpr const char* kAgentsOnly = "Agents only";

// First and repeated registrations share this answer, so a client that retries gets 201 and the
// same key_id again.
web::Response key_answer(const sql::Row& row) {
    return web::Response::json(201, {{"key_id", row["id"].as_int()}, {"status", row["status"].as_text()}});
}

// Looks up the pair, so the same key text registered by another canvasser does not count.
std::optional<sql::Row> agents_key(sql::Db& c, std::int64_t agent, const std::string& public_key) {
    return c.one("SELECT id, status FROM anchor_keys WHERE canvasser_id=? AND public_key=?", {agent, public_key});
}

}  // namespace

// Registers a key for the signed-in agent and can be repeated without adding a row: the lookup
// catches the usual repeat, the unique constraint catches two requests at once.
web::Response register_key(runtime::Context& ctx, web::Request& request) {
    const auto agent = _agent(request);
    if (!agent) return _err(kAgentsOnly, 403);
    const Json body = read_body(request);
    const Json public_key = body.contains("public_key") ? body["public_key"] : Json("");
    if (!load_p256(public_key)) return _err("public_key must be a base64 SPKI ECDSA P-256 key", 400);
    // A reference into public_key, not a copy. get_ref throws when the value is not a string, so
    // this stays below the check.
    const std::string& text = public_key.get_ref<const std::string&>();

    auto c = db(ctx);
    // The standing row is returned with its own status, so registering a revoked key again does
    // not revive it.
    if (const auto standing = agents_key(c, *agent, text)) return key_answer(*standing);
    // The status is fixed at insertion; changing the setting later does not touch stored keys.
    const char* status = core::setting_flag("ANCHOR_AUTO_APPROVE", "1") ? "approved" : "pending";
    try {
        c.execute("INSERT INTO anchor_keys (canvasser_id, public_key, status, created_at) VALUES (?,?,?,?)",
                  {*agent, text, status, _now(ctx)});
        c.commit();
    } catch (const sql::Error& err) {
        // Rolled back before the kinds are told apart, so the read below also starts without a
        // failed transaction.
        c.rollback();
        // A foreign-key failure: the signed-in canvasser's row is gone, so the session names no agent.
        if (err.kind == sql::ErrorKind::foreign_key) return _err(kAgentsOnly, 403);
        if (err.kind != sql::ErrorKind::unique) throw;
        // Another request registered the same key for this agent in the meantime: its row stands.
    }
    // Serves both paths: after a unique conflict it returns the other request's id and status,
    // which may differ from the status chosen here.
    const auto row = agents_key(c, *agent, text);
    if (!row) throw std::runtime_error("a registered key could not be read back");
    return key_answer(*row);
}

// Only pending rows match, so a revoked key cannot be approved again; an unknown id and an already
// approved key get the same 404.
web::Response approve_key(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403);
    auto c = db(ctx);
    const auto changed =
        c.execute("UPDATE anchor_keys SET status='approved' WHERE id=? AND status='pending'", {request.int_arg("kid")});
    c.commit();
    if (changed.rowcount == 0) return _err("No pending key with that id", 404);
    return web::Response::json(200, {{"ok", true}});
}

// Matches by id whatever the status. SQLite counts matched rows even when the value stays the
// same, so revoking twice still answers ok.
web::Response revoke_key(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403);
    auto c = db(ctx);
    const auto changed = c.execute("UPDATE anchor_keys SET status='revoked' WHERE id=?", {request.int_arg("kid")});
    c.commit();
    if (changed.rowcount == 0) return _err("No such key", 404);
    return web::Response::json(200, {{"ok", true}});
}

// The LEFT JOIN keeps a key whose canvasser row is gone and lists it with null names, where an
// inner join would hide it.
web::Response pending_keys(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403);
    auto c = db(ctx);
    Json out = Json::array();
    for (const auto& row : c.query("SELECT k.id, k.canvasser_id, k.created_at, cv.username, cv.full_name "
                                   "FROM anchor_keys k LEFT JOIN canvassers cv ON cv.id = k.canvasser_id "
                                   "WHERE k.status='pending' ORDER BY k.id")) {
        out.push_back(sql::row_json(row));
    }
    return web::Response::json(200, out);
}

// Answers from the session alone, without a database read.
web::Response me(runtime::Context&, web::Request& request) {
    const auto role = request.session ? request.session->get("role") : std::nullopt;
    if (!role || !core::truthy(*role)) return _err("Not signed in", 401);
    // A role was found, so request.session is known to be set here.
    const auto user_id = request.session->get("user_id");
    return web::Response::json(200, {{"role", *role}, {"id", user_id ? *user_id : Json(nullptr)}});
}

// Lists the agent's keys in every status, so a client can see that one is still pending or was
// revoked.
web::Response my_keys(runtime::Context& ctx, web::Request& request) {
    const auto agent = _agent(request);
    if (!agent) return _err(kAgentsOnly, 403);
    auto c = db(ctx);
    Json out = Json::array();
    for (const auto& row : c.query("SELECT id, public_key, status FROM anchor_keys WHERE canvasser_id=? ORDER BY id", {*agent})) {
        out.push_back(sql::row_json(row));
    }
    return web::Response::json(200, out);
}

// Joins the agent's assignments to their stations and elections. Elections are not filtered by
// status; the status is returned with each station instead.
web::Response my_stations(runtime::Context& ctx, web::Request& request) {
    const auto agent = _agent(request);
    if (!agent) return _err(kAgentsOnly, 403);
    auto c = db(ctx);
    Json out = Json::array();
    for (const auto& row : c.query(
             "SELECT s.id, s.code, s.name, s.registered, s.election_id, e.name AS election, e.candidates, e.status "
             "FROM anchor_assignments a JOIN anchor_stations s ON s.id = a.station_id "
             "JOIN anchor_elections e ON e.id = s.election_id "
             "WHERE a.canvasser_id=? ORDER BY e.id, s.code",
             {*agent})) {
        Json entry = sql::row_json(row);
        // Replaces the column's JSON text with the parsed list, so the client does not receive a
        // string it must parse again.
        entry["candidates"] = Json::parse(row["candidates"].as_text());
        out.push_back(std::move(entry));
    }
    return web::Response::json(200, out);
}

}  // namespace canvass::anchoring
