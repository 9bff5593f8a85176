// Who of a campaign has voted in a poll, and casting a ballot: stored first, in one short
// transaction with its text answers, then forwarded when the poll and the voter exist at the
// voting system and the ballot is encrypted.
#include <variant>
#include <vector>

#include "core/json_text.h"
#include "sql/row_json.h"
#include "voting/routes.h"
#include "voting/urnwell.h"

namespace canvass::voting {
namespace {

// One text answer of a ballot. It may carry either id or both, and the two uses prefer different
// ones: storing looks at candidate_id first, forwarding at urnwell_cand_id first.
struct TextAnswer {
    Json candidate_id;      // the local question, when set
    Json urnwell_cand_id;   // the voting system's question, when set
    std::string response;
};

// The checked text answers, or the 400 that names the bad element.
std::variant<std::vector<TextAnswer>, web::Response> read_text_answers(const Json& body) {
    // A missing or null list means no text answers and passes. Otherwise the result holds one
    // entry per element in the same order, so an index into it still names the caller's element.
    std::vector<TextAnswer> out;
    auto it = body.find("text_responses");
    if (it == body.end() || it->is_null()) return out;
    const auto refuse = [](const std::string& what) {
        return web::Response::error(400, what);
    };
    if (!it->is_array()) return refuse("text_responses must be a list of objects: send it again as one.");
    for (std::size_t i = 0; i < it->size(); ++i) {
        const Json& e = (*it)[i];
        const std::string where = "text_responses[" + std::to_string(i) + "]";
        if (!e.is_object()) return refuse(where + " must be an object: send each text answer as one.");
        TextAnswer a;
        a.candidate_id = e.value("candidate_id", Json());
        a.urnwell_cand_id = e.value("urnwell_cand_id", Json());
        // Only an id that counts as set is checked for being a whole number. One that is not
        // truthy passes here and is treated as not given by the steps that store and forward.
        if (core::truthy(a.candidate_id) && !core::json_int64(a.candidate_id))
            return refuse(where + ".candidate_id must be a whole number: send the id of one of the poll's questions.");
        const Json response = e.value("response", Json());
        if (!response.is_null() && !response.is_string())
            return refuse(where + ".response must be a text or null: send the answer as a text.");
        // A null or missing response leaves the text empty, so the answer is still stored, as ''.
        if (response.is_string()) a.response = response.get<std::string>();
        out.push_back(std::move(a));
    }
    return out;
}

// The test that tells a plain ballot from an encrypted one: any text that is valid JSON counts as
// plain. That includes bare values, so "12345" is plain just as {"a":1} is, while a text such as
// "kJ3x==" is not JSON and may be forwarded.
bool parses_as_json(const std::string& text) { return Json::accept(text); }

}  // namespace

web::Response ballot_status(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request) && !_is_canvasser(request)) return web::Response::error(401, "Sign in required");
    const auto campaign_id = request.arg("campaign_id");
    const auto poll_id = request.arg("poll_id");
    if (!campaign_id || campaign_id->empty() || !poll_id || poll_id->empty())
        return web::Response::error(400, "campaign_id and poll_id required");
    auto db = get_db(ctx);
    // The poll id stands in the join and not in WHERE, so canvassers without a vote stay in the
    // list with has_voted 0. A null urnwell_user_id matches no vote and gives 0 as well.
    const auto rows = db.query(
        "SELECT c.id AS canvasser_id, c.username, c.full_name, c.urnwell_user_id, c.canvasser_tid, "
        "CASE WHEN v.id IS NULL THEN 0 ELSE 1 END AS has_voted "
        "FROM canvassers c LEFT JOIN vote v ON v.user_id = c.urnwell_user_id AND v.poll_id = ? "
        "WHERE c.campaign_id = ? ORDER BY c.full_name, c.id",
        {*poll_id, *campaign_id});
    db.close();
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(sql::row_json(r));
    return web::Response::json(out);
}

// Checks run from the cheapest to those that need the database, and a refusal before the
// transaction stores nothing. Once the ballot is committed, a failed forward no longer undoes it:
// the answer stays ok and carries the reason in urnwell_error.
web::Response submit_vote(runtime::Context& ctx, web::Request& request) {
    const auto canvasser_id = _session_canvasser_id(request);
    if (!canvasser_id) return web::Response::error(401, "Canvasser login required");
    const Json body = body_strict(request);
    const Json poll_id = body.value("poll_id", Json());
    const Json vote_value = body.value("vote", Json(""));
    if (!core::truthy(poll_id) || !core::truthy(vote_value)) return web::Response::error(400, "poll_id and vote required");
    // A ballot that is not text is kept as its compact JSON text, so it counts as plain.
    const std::string vote = vote_value.is_string() ? vote_value.get<std::string>() : shown(vote_value);
    auto checked = read_text_answers(body);
    if (auto* refusal = std::get_if<web::Response>(&checked)) return std::move(*refusal);
    const auto answers = std::get<std::vector<TextAnswer>>(std::move(checked));

    auto db = get_db(ctx);
    const auto voter = db.one(
        "SELECT c.urnwell_user_id, u.urnwell_id FROM canvassers c LEFT JOIN users u ON u.id = c.urnwell_user_id "
        "WHERE c.id=?",
        {*canvasser_id});
    // Two ids are in play. urnwell_user_id is the local users id the vote is stored under, so it
    // must be set; urnwell_id is the voter's id at the voting system, and a null there skips the
    // forward.
    if (!voter || (*voter)["urnwell_user_id"].is_null()) {
        db.close();
        return web::Response::error(403, "Not registered as voter. Use /api/voting/register-canvasser first.");
    }
    const sql::Value user_id = (*voter)["urnwell_user_id"];
    const Json urnwell_user = sql::value_json((*voter)["urnwell_id"]);
    const auto poll = db.one("SELECT id, urnwell_poll_id FROM poll WHERE id=?", {bound(poll_id)});
    if (!poll) {
        db.close();
        return web::Response::error(404, "Poll " + shown(poll_id) + " not found");
    }
    // Taken from the row and not from the request, so the statements below bind the integer the
    // database holds whatever form poll_id came in.
    const std::int64_t local_poll = (*poll)["id"].as_int();
    const Json urnwell_poll = sql::value_json((*poll)["urnwell_poll_id"]);
    // Each local question id given must belong to this poll, or an answer could be attached to
    // another poll's question. This runs before the transaction, so a wrong id leaves no ballot
    // behind.
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (!core::truthy(answers[i].candidate_id)) continue;
        if (!db.one("SELECT 1 FROM candidate WHERE id=? AND poll=?", {bound(answers[i].candidate_id), local_poll}))
            return web::Response::error(400, "text_responses[" + std::to_string(i) +
                                                 "].candidate_id names no question of this poll: send the id of one "
                                                 "of its questions.");
    }

    std::int64_t vote_id = 0;
    try {
        // The write lock is taken before the look for an earlier vote, so no other connection can
        // add one between that look and the insert.
        db.begin_immediate();
        if (db.one("SELECT 1 FROM vote WHERE user_id=? AND poll_id=?", {user_id, local_poll})) {
            db.rollback();
            db.close();
            return web::Response::error(409, "You have already voted in this poll");
        }
        vote_id = db.execute("INSERT INTO vote (user_id, poll_id, vote) VALUES (?, ?, ?)", {user_id, local_poll, vote})
                      .lastrowid;
        // Finds the local question for each answer. An answer with neither id set is left out
        // without refusing the ballot.
        for (const auto& a : answers) {
            sql::Value question;
            if (core::truthy(a.candidate_id)) {
                question = bound(a.candidate_id);
            } else if (core::truthy(a.urnwell_cand_id)) {
                auto row = db.one("SELECT id FROM candidate WHERE poll=? AND urnwell_cand_id=? ORDER BY id",
                                  {local_poll, bound(a.urnwell_cand_id)});
                // A question unknown here is not stored, since text_response needs a local
                // candidate. The forward below can still send it, because it uses urnwell_cand_id
                // as given.
                if (!row) continue;
                question = (*row)["id"];
            } else {
                continue;
            }
            db.execute("INSERT INTO text_response (vote_id, candidate_id, response) VALUES (?, ?, ?)",
                       {vote_id, question, a.response});
        }
        db.commit();
    } catch (const sql::Error& e) {
        // Takes back the vote and its text answers together, so no ballot stays half stored.
        db.rollback();
        db.close();
        // The UNIQUE(user_id, poll_id) rule of the vote table reports a second ballot as this
        // error kind, and it gets the same 409 as the check above.
        if (e.kind == sql::ErrorKind::unique) return web::Response::error(409, "You have already voted in this poll");
        throw;
    }

    // The forward, with the voting system's question ids.
    OrderedJson forwarded_answers = OrderedJson::array();
    // These are the same three conditions that choose the error below; change both together, or a
    // ballot may be sent without its answers.
    if (core::truthy(urnwell_poll) && core::truthy(urnwell_user) && !parses_as_json(vote)) {
        for (const auto& a : answers) {
            Json question;
            if (core::truthy(a.urnwell_cand_id)) {
                question = a.urnwell_cand_id;
            } else if (core::truthy(a.candidate_id)) {
                // Translates the local question id to the voting system's. It needs the open
                // connection, which is why the list is built before the close and not next to the
                // call.
                if (auto row = db.one("SELECT urnwell_cand_id FROM candidate WHERE id=?", {bound(a.candidate_id)}))
                    question = sql::value_json((*row)[0]);
            }
            // An answer without an id at the voting system cannot be sent, so it is kept locally
            // only.
            if (!core::truthy(question)) continue;
            OrderedJson item;
            item["question_id"] = OrderedJson::parse(question.dump());
            item["response"] = a.response;
            forwarded_answers.push_back(std::move(item));
        }
    }
    // Closed before the network call, so a slow voting system does not keep a database connection
    // open.
    db.close();

    Json error;
    bool forwarded = false;
    // The first missing condition is the one reported: a plain ballot in a poll without an Urnwell
    // id gets the message about the poll, not the one about encryption.
    if (!core::truthy(urnwell_poll)) {
        error = "No Urnwell poll id \xe2\x80\x94 poll was created locally only";
    } else if (!core::truthy(urnwell_user)) {
        error = "Canvasser not registered in Urnwell \xe2\x80\x94 call /register-canvasser first";
    } else if (parses_as_json(vote)) {
        error = "Vote payload is not SEAL-encrypted \xe2\x80\x94 Urnwell requires encrypted votes";
    } else {
        OrderedJson submission;
        submission["poll"] = OrderedJson::parse(urnwell_poll.dump());
        submission["user"] = OrderedJson::parse(urnwell_user.dump());
        submission["vote"] = vote;
        // The member is left out altogether when there is nothing to send, not sent as an empty
        // list.
        if (!forwarded_answers.empty()) submission["text_responses"] = forwarded_answers;
        const auto answer = _try_urnwell(ctx, "POST", "/submit-vote", _urnwell_session_cookie(request), submission);
        forwarded = answer.ok;
        if (!forwarded) error = answer.text();
    }
    return web::Response::json(
        Json{{"ok", true}, {"vote_id", vote_id}, {"urnwell_forwarded", forwarded}, {"urnwell_error", error}});
}

}  // namespace canvass::voting
