// The voting sign-in of a canvasser and the two poll lists.
#include "core/json_text.h"
#include "sql/row_json.h"
#include "voting/routes.h"
#include "voting/urnwell.h"
#include "web/session.h"

namespace canvass::voting {

// Only the password comes from the request. The username is read from the signed-in canvasser's
// own row, so the request cannot name another account.
web::Response urnwell_login(runtime::Context& ctx, web::Request& request) {
    const auto cid = _session_canvasser_id(request);
    if (!cid) return web::Response::error(401, "Canvasser login required");
    const Json body = body_lenient(request);
    std::string password;
    if (auto it = body.find("password"); it != body.end() && !it->is_null()) {
        if (!it->is_string()) return web::Response::error(400, "password required");
        password = it->get<std::string>();
    }
    // A missing, null or empty password ends here, with the same 400 as one that is not text.
    if (password.empty()) return web::Response::error(400, "password required");

    auto db = get_db(ctx);
    auto row = db.one("SELECT username FROM canvassers WHERE id=?", {*cid});
    // Closed before the call to the voting system, which may take a while.
    db.close();
    if (!row) return web::Response::error(404, "Canvasser not found");

    OrderedJson credentials;
    credentials["username"] = sql::value_json((*row)["username"]);
    credentials["pass"] = password;
    const auto answer = _try_urnwell(ctx, "POST", "/login", nullptr, credentials);
    if (!answer.ok) return web::Response::json(502, Json{{"error", "Urnwell login failed"}, {"detail", answer.value()}});
    // The voting system's session id is kept in the web session under urnwell_cookie. An answer
    // without one leaves the session as it was, and the call still returns ok.
    if (answer.has("session_id")) {
        const Json& data = answer.data;
        request.session->update(Json{{"urnwell_cookie", Json{{"JSESSIONID", data["session_id"]}}},
                                     {"urnwell_user_id", data.contains("id") ? data["id"] : Json()}});
    }
    return web::Response::json(Json{{"ok", true}, {"urnwell_user", answer.value()}});
}

web::Response list_all_polls(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request) && !_is_canvasser(request)) return web::Response::error(401, "Sign in required");
    auto db = get_db(ctx);
    // Joining candidates and votes to the same poll multiplies the rows: 3 candidates and 4 votes
    // make 12. COUNT(DISTINCT ...) brings that back to 3 and 4; a plain COUNT would give 12 for
    // both.
    const auto rows = db.query(
        "SELECT p.id, p.title, p.lasts_from, p.lasts_until, p.poll_type, p.poll_config, p.urnwell_poll_id, "
        "COUNT(DISTINCT c.id) AS candidate_count, COUNT(DISTINCT v.id) AS total_votes "
        "FROM poll p LEFT JOIN candidate c ON c.poll = p.id LEFT JOIN vote v ON v.poll_id = p.id "
        "GROUP BY p.id ORDER BY p.lasts_from DESC");
    db.close();
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(sql::row_json(r));
    return web::Response::json(out);
}

web::Response list_campaign_polls(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request) && !_is_canvasser(request)) return web::Response::error(401, "Sign in required");
    // votes_cast counts the votes of this campaign's own canvassers. If a poll linked to two
    // campaigns has 5 votes, 3 from the first and 2 from the second, the rows show 3 and 2.
    std::string sql =
        "SELECT cp.id AS link_id, cp.campaign_id, cp.poll_id, cp.urnwell_poll_id, cp.label, cp.created_at, "
        "p.title, p.lasts_from, p.lasts_until, p.poll_type, p.poll_config, "
        "(SELECT COUNT(*) FROM vote v JOIN canvassers c ON c.urnwell_user_id = v.user_id "
        " WHERE v.poll_id = cp.poll_id AND c.campaign_id = cp.campaign_id) AS votes_cast "
        "FROM campaign_polls cp JOIN poll p ON p.id = cp.poll_id";
    sql::Params params;
    // The filter is optional: without a campaign_id, or with an empty one, the links of every
    // campaign are listed.
    if (auto campaign = request.arg("campaign_id"); campaign && !campaign->empty()) {
        sql += " WHERE cp.campaign_id = ?";
        params.push_back(*campaign);
    }
    // created_at defaults to whole seconds, so the id settles the order of links made in the same
    // second.
    sql += " ORDER BY cp.created_at DESC, cp.id DESC";
    auto db = get_db(ctx);
    Json out = Json::array();
    for (const auto& r : db.query(sql, params)) {
        Json item = sql::row_json(r);
        // Runs on the same connection once per link, so the connection must stay open until the
        // loop ends.
        item["candidates"] = candidates_of(db, r["poll_id"].as_int());
        out.push_back(std::move(item));
    }
    db.close();
    return web::Response::json(out);
}

}  // namespace canvass::voting
