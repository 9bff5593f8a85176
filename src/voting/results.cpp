// Results of one poll beside the voting system's tally, its free-text answers, and the voting
// dashboard of one campaign. Nothing here writes.
#include "core/json_text.h"
#include "core/numbers.h"
#include "sql/row_json.h"
#include "voting/routes.h"
#include "voting/answers.h"
#include "voting/urnwell.h"

namespace canvass::voting {
namespace {

// Shared by an unusable id and a missing row, so a caller gets the same answer for both.
web::Response poll_not_found() { return web::Response::error(404, "Poll not found"); }

}  // namespace

// Combines the local vote count and candidates with the voting system's tally. The local part does
// not depend on the remote one: if the poll has no id there, or no tally comes back, the answer
// still goes out with a null tally.
web::Response poll_results(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request) && !_is_canvasser(request)) return web::Response::error(401, "Sign in required");
    const auto poll_id = path_id(request, "poll_id");
    if (!poll_id) return poll_not_found();
    auto db = get_db(ctx);
    const auto poll = db.one("SELECT id, title, urnwell_poll_id FROM poll WHERE id=?", {*poll_id});
    if (!poll) {
        db.close();
        return poll_not_found();
    }
    const auto total = db.scalar("SELECT COUNT(*) FROM vote WHERE poll_id=?", {*poll_id}).as_int();
    // Read while the connection is open; everything needed from the database must be fetched
    // before the close, which in turn comes before the network call.
    const Json candidates = candidates_of(db, *poll_id);
    db.close();

    Json tally;
    bool available = false;
    const Json urnwell_id = sql::value_json((*poll)["urnwell_poll_id"]);
    if (core::truthy(urnwell_id)) {
        tally = tally_of(_try_urnwell(ctx, "GET", poll_path(urnwell_id), _urnwell_session_cookie(request)));
        // Tells whether a tally was obtained, not whether the voting system answered: a reply from
        // which tally_of makes null leaves this false.
        available = !tally.is_null();
    }
    return web::Response::json(Json{{"poll_id", *poll_id},
                                    {"title", sql::value_json((*poll)["title"])},
                                    {"total_votes", total},
                                    {"candidates", candidates},
                                    {"urnwell_tally", tally},
                                    {"urnwell_available", available}});
}

// Prefers the voting system's own text answers and falls back to the local table when the poll has
// no id there, the call fails or the reply is not a JSON object.
web::Response text_responses(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request) && !_is_canvasser(request)) return web::Response::error(401, "Sign in required");
    const auto poll_id = path_id(request, "poll_id");
    if (!poll_id) return poll_not_found();
    auto db = get_db(ctx);
    const auto poll = db.one("SELECT poll_type, urnwell_poll_id FROM poll WHERE id=?", {*poll_id});
    db.close();
    if (!poll) return poll_not_found();
    const Json urnwell_id = sql::value_json((*poll)["urnwell_poll_id"]);
    if (core::truthy(urnwell_id)) {
        const auto answer =
            _try_urnwell(ctx, "GET", poll_path(urnwell_id) + "/text-responses", _urnwell_session_cookie(request));
        // The object is passed on unchanged. The "source" member set to "local" is added only on
        // the fallback path below.
        if (answer.ok && answer.is_object()) return web::Response::json(answer.data);
    }
    // The first connection was closed before the remote call, so the fallback opens a new one.
    db = get_db(ctx);
    Json responses = Json::array();
    // Sorted by the question's ord first, so answers to one question stay together, then by row id
    // within it.
    for (const auto& r : db.query(
             "SELECT tr.response, c.name AS question_name, c.id AS question_id FROM text_response tr "
             "JOIN candidate c ON c.id = tr.candidate_id WHERE c.poll = ? ORDER BY c.ord, tr.id",
             {*poll_id}))
        responses.push_back(sql::row_json(r));
    db.close();
    return web::Response::json(Json{{"poll_id", *poll_id},
                                    {"poll_type", sql::value_json((*poll)["poll_type"])},
                                    {"responses", responses},
                                    {"source", "local"}});
}

// Collects a campaign's voter counts and linked polls from the local database, closes it, and then
// checks whether the voting system answers.
web::Response voting_dashboard(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request) && !_is_canvasser(request)) return web::Response::error(401, "Sign in required");
    const auto text = request.arg("campaign_id");
    // A missing parameter and one that is not a whole number both end as an empty optional, and so
    // as the same 400.
    const auto campaign_id = text ? core::parse_int_strict(*text) : std::nullopt;
    if (!campaign_id) return web::Response::error(400, "campaign_id required");

    auto db = get_db(ctx);
    const auto total = db.scalar("SELECT COUNT(*) FROM canvassers WHERE campaign_id=?", {*campaign_id}).as_int();
    // A canvasser counts as registered once linked to a local voter row, whether or not the voting
    // system took the account. With 12 canvassers and 9 linked, the answer gives 3 as
    // unregistered.
    const auto registered =
        db.scalar("SELECT COUNT(*) FROM canvassers WHERE campaign_id=? AND urnwell_user_id IS NOT NULL", {*campaign_id})
            .as_int();
    Json polls = Json::array();
    // votes_cast counts only votes by this campaign's canvassers, matched through the local voter
    // id in canvassers.urnwell_user_id. A poll with 10 votes, 4 of them from this campaign, shows
    // 4 here, and may show another number under a second campaign. The newest link comes first,
    // with the link id deciding between equal times.
    for (const auto& r : db.query(
             "SELECT cp.id AS link_id, cp.poll_id, cp.urnwell_poll_id, cp.label, cp.created_at, "
             "p.title, p.lasts_from, p.lasts_until, p.poll_type, "
             "(SELECT COUNT(*) FROM vote v JOIN canvassers c ON c.urnwell_user_id = v.user_id "
             " WHERE v.poll_id = cp.poll_id AND c.campaign_id = cp.campaign_id) AS votes_cast "
             "FROM campaign_polls cp JOIN poll p ON p.id = cp.poll_id WHERE cp.campaign_id = ? "
             "ORDER BY cp.created_at DESC, cp.id DESC",
             {*campaign_id})) {
        Json item = sql::row_json(r);
        // Runs a further lookup for each linked poll, so the connection must stay open until the
        // loop ends.
        item["candidates"] = candidates_of(db, r["poll_id"].as_int());
        polls.push_back(std::move(item));
    }
    db.close();
    // Only the success flag is used and the returned list is dropped. The call is made without
    // cookies, and a status of 400 or above also reports the system as unreachable.
    const auto probe = _try_urnwell(ctx, "GET", "/get-active-polls");
    return web::Response::json(Json{{"campaign_id", *campaign_id},
                                    {"total_canvassers", total},
                                    {"registered_as_voters", registered},
                                    {"unregistered", total - registered},
                                    {"polls", polls},
                                    {"urnwell_reachable", probe.ok},
                                    {"urnwell_url", voting_state(ctx).urnwell_url}});
}

}  // namespace canvass::voting
