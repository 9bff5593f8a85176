// Copying the voting system's polls into canvassing.db, and a poll's public key for the phone.
#include <vector>

#include "core/json_text.h"
#include "sql/row_json.h"
#include "voting/routes.h"
#include "voting/answers.h"
#include "voting/urnwell.h"

namespace canvass::voting {
namespace {

// A member that is present and not null, else the default.
Json member_or(const Json& obj, const char* key, Json def) {
    // Anything that is not an object gives the default, so lookups can be chained: when "poll" is
    // a text, every member read from it falls back and nothing throws.
    if (!obj.is_object()) return def;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? def : *it;
}

}  // namespace

// A body that is not JSON is kept as text and json is not set, so a status of 200 with an HTML
// page is ok but has no usable object. Parsing runs with exceptions off and reports failure
// through is_discarded.
UrnwellAnswer answer_of(long status, const std::string& body) {
    UrnwellAnswer out;
    out.ok = status < 400;
    auto parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) {
        out.data = std::move(parsed);
        out.json = true;
    } else {
        out.data = body;
    }
    return out;
}

// An ok answer of an unexpected shape counts as an error too. An empty list adds neither a summary
// nor an error, and sync_polls relies on that to tell "no polls" from "no answer".
void collect_summaries(const UrnwellAnswer& list, const std::string& path, std::vector<Json>& summaries,
                       std::vector<std::string>& errors) {
    if (list.ok && list.is_object() && list.data.contains("polls") && list.data["polls"].is_array()) {
        for (const auto& s : list.data["polls"]) summaries.push_back(s);
    } else if (list.ok && list.json && list.data.is_array()) {
        for (const auto& s : list.data) summaries.push_back(s);
    } else {
        errors.push_back(path + ": " + list.text());
    }
}

std::optional<FetchedPoll> read_summary(const Json& s) {
    // The id builds the path of the detail call and is the key that matches local polls, so a
    // summary without a usable one is dropped.
    if (!s.is_object() || !s.contains("id") || !(s["id"].is_number_integer() || s["id"].is_string())) return std::nullopt;
    FetchedPoll p;
    p.id = s["id"];
    p.title = member_or(s, "title", "");
    const Json until = member_or(s, "until", Json());
    p.until = core::truthy(until) ? until : member_or(s, "lasts_until", "");
    p.poll_type = member_or(s, "poll_type", "election");
    return p;
}

// After a failed call detail_ok stays false and the detail's times stay null, so callers must test
// it before using them. read_summary has to run first, because its until is the fallback for
// lasts_until.
void read_detail(FetchedPoll& p, const UrnwellAnswer& detail) {
    if (!detail.ok || !detail.is_object()) return;
    p.detail_ok = true;
    const Json poll = member_or(detail.data, "poll", Json::object());
    p.lasts_from = member_or(poll, "lasts_from", "");
    p.lasts_until = member_or(poll, "lasts_until", p.until);
    const Json cands = member_or(detail.data, "candidates", Json::array());
    if (cands.is_array()) p.candidates = cands;
}

// Only adds rows and does not look for existing ones, so the caller makes sure the poll has no
// candidates yet.
void insert_sync_candidates(sql::Db& db, std::int64_t local_id, const Json& candidates) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Json& c = candidates[i];
        if (!c.is_object()) continue;
        // ord defaults to the position in the full list, skipped elements included: in [object, 5,
        // object] the two rows get 0 and 2. A question is required unless the member is present
        // and not truthy.
        db.execute(
            "INSERT INTO candidate (name, ord, poll, question_type, required, options, urnwell_cand_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {bound(member_or(c, "name", "")), bound(member_or(c, "ord", static_cast<std::int64_t>(i))), local_id,
             bound(member_or(c, "question_type", "choice")), c.contains("required") && !core::truthy(c["required"]) ? 0 : 1,
             core::py_dumps(member_or(c, "options", Json::array())), bound(member_or(c, "id", Json()))});
    }
}

web::Response pubkey_answer(const UrnwellAnswer& answer, const Json& id) {
    if (!answer.ok || !answer.is_object())
        return web::Response::json(502, Json{{"error", "Urnwell unavailable"}, {"detail", answer.value()}});
    const Json status = member_or(answer.data, "status", Json());
    const Json poll = member_or(answer.data, "poll", Json::object());
    const Json key = member_or(poll, "secretkey", Json());
    // The status is tested before the key, so a poll that is not active gets the 409 even when a
    // key came with it.
    if (!(status.is_string() && status.get<std::string>() == "active")) {
        const std::string named = status.is_null() ? "without a status" : shown(status);
        return web::Response::error(409, "Poll is " + named + ", not active");
    }
    if (!core::truthy(key)) return web::Response::error(502, "No public key returned by Urnwell");
    return web::Response::json(Json{{"pubkey_b64", key},
                                    {"urnwell_poll_id", id},
                                    {"status", "active"},
                                    {"candidates", member_or(answer.data, "candidates", Json::array())}});
}

Json tally_of(const UrnwellAnswer& answer) {
    if (!answer.ok || !answer.is_object()) return nullptr;
    Json tally = Json::object();
    // A member missing from the answer is set to null, so these four keys are present in every
    // tally.
    for (const char* key : {"status", "result", "encryptedResult", "poll_type"}) tally[key] = answer.data.value(key, Json());
    return tally;
}


web::Response sync_polls(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request)) return web::Response::error(403, "Admin required");
    const Json cookies = _urnwell_session_cookie(request);
    std::vector<Json> summaries;
    std::vector<std::string> errors;
    for (const char* list : {"/get-active-polls", "/get-finished-polls"}) {
        // Each list is handled on its own, so one failing does not lose the summaries of the
        // other.
        collect_summaries(_try_urnwell(ctx, "GET", list, cookies), list, summaries, errors);
    }

    // Local rows are returned only when nothing came and at least one list failed. Two empty lists
    // are a valid result and go on to answer synced 0 from "urnwell".
    if (summaries.empty() && !errors.empty()) {
        auto db = get_db(ctx);
        Json local = Json::array();
        for (const auto& r :
             db.query("SELECT id, title, lasts_from, lasts_until, poll_type, urnwell_poll_id FROM poll ORDER BY id"))
            local.push_back(sql::row_json(r));
        db.close();
        return web::Response::json(Json{{"ok", true},
                                        {"source", "local"},
                                        {"synced", 0},
                                        {"total", local.size()},
                                        {"local_polls", local},
                                        {"urnwell_errors", errors}});
    }

    // Every call first, with no transaction open; then one short write.
    std::vector<FetchedPoll> fetched;
    for (const auto& s : summaries) {
        auto p = read_summary(s);
        if (!p) continue;
        // A poll whose detail call fails is still kept, with what its summary gave.
        read_detail(*p, _try_urnwell(ctx, "GET", poll_path(p->id), cookies));
        fetched.push_back(std::move(*p));
    }

    std::int64_t synced = 0;
    auto db = get_db(ctx);
    db.begin_immediate();
    for (const auto& p : fetched) {
        // Several local polls may carry the same Urnwell id, and each of them is updated below.
        const auto known = db.query("SELECT id FROM poll WHERE urnwell_poll_id=? ORDER BY id", {bound(p.id)});
        if (known.empty()) {
            // The time columns are NOT NULL, so without a detail lasts_from is stored as an empty
            // text and the end time comes from the summary.
            const auto local_id =
                db.execute(
                      "INSERT INTO poll (title, lasts_from, lasts_until, secretkey, votes, poll_type, poll_config, "
                      "urnwell_poll_id) VALUES (?, ?, ?, ?, ?, ?, '{}', ?)",
                      {bound(p.title), p.detail_ok ? bound(p.lasts_from) : sql::Value(""),
                       bound(p.detail_ok ? p.lasts_until : p.until), sql::Blob{}, sql::Blob{}, bound(p.poll_type),
                       bound(p.id)})
                    .lastrowid;
            insert_sync_candidates(db, local_id, p.candidates);
            ++synced;
            continue;
        }
        for (const auto& row : known) {
            const auto local_id = row["id"].as_int();
            if (p.detail_ok) {
                db.execute("UPDATE poll SET title=?, lasts_from=?, lasts_until=?, poll_type=? WHERE id=?",
                           {bound(p.title), bound(p.lasts_from), bound(p.lasts_until), bound(p.poll_type), local_id});
                // Candidates are filled in only when the poll has none. Adding them on every run
                // would duplicate the questions, and stored text answers refer to the existing
                // rows by id.
                if (db.scalar("SELECT COUNT(*) FROM candidate WHERE poll=?", {local_id}).as_int() == 0)
                    insert_sync_candidates(db, local_id, p.candidates);
            } else if (core::truthy(p.until)) {
                db.execute("UPDATE poll SET title=?, lasts_until=?, poll_type=? WHERE id=?",
                           {bound(p.title), bound(p.until), bound(p.poll_type), local_id});
            } else {
                db.execute("UPDATE poll SET title=?, poll_type=? WHERE id=?",
                           {bound(p.title), bound(p.poll_type), local_id});
            }
        }
    }
    // All polls are written in one transaction, so the counts below describe a complete run.
    db.commit();
    db.close();
    // synced counts newly added polls only, while total counts every summary, even those dropped
    // for lack of an id. With 5 summaries, 1 dropped and 3 already known, the answer is synced 1,
    // total 5.
    return web::Response::json(
        Json{{"ok", true}, {"source", "urnwell"}, {"synced", synced}, {"total", summaries.size()}});
}

web::Response get_pubkey(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request) && !_is_canvasser(request)) return web::Response::error(401, "Sign in required");
    // Keeps its initial value when the path holds no usable id, the poll does not exist or it has
    // no link, so all three cases end in the same 404.
    sql::Value urnwell_id;
    if (const auto poll_id = path_id(request, "poll_id")) {
        auto db = get_db(ctx);
        if (auto row = db.one("SELECT urnwell_poll_id FROM poll WHERE id=?", {*poll_id})) urnwell_id = (*row)[0];
        // The connection is closed before the voting system is asked, so it is not held during the
        // call.
        db.close();
    }
    const Json id = sql::value_json(urnwell_id);
    if (!core::truthy(id)) return web::Response::json(404, Json{{"error", "No Urnwell poll linked"}, {"pubkey_b64", nullptr}});
    return pubkey_answer(_try_urnwell(ctx, "GET", poll_path(id), _urnwell_session_cookie(request)), id);
}

}  // namespace canvass::voting
