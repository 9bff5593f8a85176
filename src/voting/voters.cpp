// Canvassers as voters: a local voter row linked to the canvasser, and an account at the voting
// system. Every call to the voting system is made with no transaction open.
#include <utility>

#include "core/json_text.h"
#include "core/text.h"
#include "runtime/local_db.h"
#include "sql/row_json.h"
#include "voting/routes.h"
#include "voting/urnwell.h"

namespace canvass::voting {
namespace {

// The password member of a body: text; absent or null counts as empty, any other value is none.
std::optional<std::string> password_member(const Json& body, const char* key) {
    // An empty text and an empty optional are kept apart here, but both callers answer 400 for
    // either.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The id of the local voter row of `username`, made (and committed) when there is none.
std::int64_t voter_row(sql::Db& db, const std::string& username, const std::string& hash) {
    // Looks the name up first and inserts only when it is missing. An existing row keeps its
    // stored pass; the hash is used for a new row alone.
    if (auto row = db.one("SELECT id FROM users WHERE username=?", {username})) return (*row)["id"].as_int();
    try {
        db.begin_immediate();
        const auto id = db.execute("INSERT INTO users (username, pass, voter_weight) VALUES (?, ?, 1)", {username, hash})
                            .lastrowid;
        db.commit();
        return id;
    } catch (const sql::Error& e) {
        // The failed insert leaves a transaction open, which must end before the lookup below and
        // before link_voter begins its own.
        db.rollback();
        if (e.kind != sql::ErrorKind::unique) throw;
        // Another request made it a moment ago.
        return db.scalar("SELECT id FROM users WHERE username=?", {username}).as_int();
    }
}

// Links the canvasser to his voter row and records the voting system's id, in one short write.
void link_voter(sql::Db& db, std::int64_t canvasser_id, std::int64_t users_id, const Json& urnwell_id) {
    // The two ids go to different places: canvassers.urnwell_user_id takes the local users id,
    // while the voting system's id goes to users.urnwell_id. One transaction keeps the pair of
    // updates together.
    db.begin_immediate();
    // Without an id from the voting system the column is left alone, so an id recorded earlier is
    // not overwritten with null.
    if (core::truthy(urnwell_id)) db.execute("UPDATE users SET urnwell_id=? WHERE id=?", {bound(urnwell_id), users_id});
    db.execute("UPDATE canvassers SET urnwell_user_id=? WHERE id=?", {users_id, canvasser_id});
    db.commit();
}

// Outcome of enrolling one canvasser; urnwell_id stays null unless synced is true.
struct Enrolled {
    std::int64_t users_id = 0;
    bool synced = false;
    Json urnwell_id;
};

// Runs in three steps: the local voter row is made and committed, the voting system is called, and
// the link is written. Keeping the call between the two writes means no database lock is held
// while waiting. The canvasser is linked even when the remote registration fails, and synced is
// then false.
Enrolled enrol(runtime::Context& ctx, sql::Db& db, std::int64_t canvasser_id, const std::string& username,
               const std::string& password, const std::string& hash) {
    Enrolled out;
    out.users_id = voter_row(db, username, hash);
    auto [ok, value] = _register_in_urnwell(ctx, username, password);
    out.synced = ok;
    if (ok) out.urnwell_id = value;
    link_voter(db, canvasser_id, out.users_id, ok ? value : Json());
    return out;
}

}  // namespace

// Tries to register first and signs in only if the error mentions "already" in any letter case, as
// in "Name Already taken". If the sign-in brings no id either, the registration's answer is
// returned, since it holds the original reason.
std::pair<bool, Json> _register_in_urnwell(runtime::Context& ctx, const std::string& username,
                                           const std::string& password) {
    OrderedJson credentials;
    credentials["username"] = username;
    credentials["pass"] = password;
    const auto first = _try_urnwell(ctx, "POST", "/register", nullptr, credentials);
    if (first.ok && first.has("id")) return {true, first.data["id"]};
    if (first.has("error") && core::lower_ascii(shown(first.data["error"])).find("already") != std::string::npos) {
        const auto login = _try_urnwell(ctx, "POST", "/login", nullptr, credentials);
        if (login.ok && login.has("id")) return {true, login.data["id"]};
    }
    return {false, first.value()};
}

// Open to an admin for any canvasser and to a canvasser for himself. The password goes to the
// voting system as given, while the local voter row stores only its hash.
web::Response register_canvasser_as_voter(runtime::Context& ctx, web::Request& request) {
    const auto target = path_id(request, "canvasser_id");
    const auto self = _session_canvasser_id(request);
    // Both ids must be present before they are compared, because two empty optionals would count
    // as equal and let a caller without a session through.
    if (!_is_admin(request) && !(self && target && *self == *target))
        return web::Response::error(403, "Admin required, or canvassers may register themselves");
    const Json body = body_strict(request);
    const auto password = password_member(body, "password");
    if (!password || password->empty()) return web::Response::error(400, "password required");

    auto db = get_db(ctx);
    std::optional<sql::Row> canvasser;
    // Without an id in the path the lookup is skipped and canvasser stays empty, so it ends in the
    // same 404. Past that point target is known to hold a value.
    if (target) canvasser = db.one("SELECT id, username, urnwell_user_id FROM canvassers WHERE id=?", {*target});
    if (!canvasser) {
        db.close();
        return web::Response::error(404, "Canvasser not found");
    }
    const Json linked = sql::value_json((*canvasser)["urnwell_user_id"]);
    // A canvasser who is already linked is answered at once: nothing is hashed, written or sent,
    // and the password given here is not used.
    if (core::truthy(linked)) {
        db.close();
        return web::Response::json(Json{{"ok", true}, {"urnwell_user_id", linked}, {"message", "Already registered"}});
    }
    const std::string username = (*canvasser)["username"].as_text();
    const std::string hash = runtime::_ph.hash(*password);
    const auto done = enrol(ctx, db, *target, username, *password, hash);
    db.close();
    return web::Response::json(Json{{"ok", true},
                                    {"urnwell_user_id", done.users_id},
                                    {"urnwell_synced", done.synced},
                                    {"urnwell_id", done.urnwell_id}});
}

// Enrols the campaign's canvassers that have no voter row yet, one after another, with one shared
// password.
web::Response register_all_canvassers(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request)) return web::Response::error(403, "Admin required");
    const Json body = body_strict(request);
    const Json campaign_id = body.value("campaign_id", Json());
    std::optional<std::string> password;
    // The configured default applies only when the key is absent. A default_password sent as null
    // counts as empty and is refused below.
    if (body.contains("default_password")) password = password_member(body, "default_password");
    else password = voting_state(ctx).voter_default_password.value_or("");
    if (!core::truthy(campaign_id)) return web::Response::error(400, "campaign_id required");
    if (!password || password->empty()) return web::Response::error(400, "password required");

    // One hash serves all new rows, as they share the password; it is made before the database is
    // opened.
    const std::string hash = runtime::_ph.hash(*password);
    auto db = get_db(ctx);
    // Canvassers already linked are filtered out, so a repeated call takes up only those still
    // left.
    const auto rows = db.query(
        "SELECT id, username FROM canvassers WHERE campaign_id=? AND urnwell_user_id IS NULL ORDER BY id",
        {bound(campaign_id)});
    Json registered = Json::array();
    for (const auto& r : rows) {
        const auto id = r["id"].as_int();
        const std::string username = r["username"].as_text();
        // Each canvasser is committed on his own. If an exception ends the loop at the third, the
        // first two remain linked. A failed remote registration does not stop the loop and shows
        // as urnwell_synced false.
        const auto done = enrol(ctx, db, id, username, *password, hash);
        registered.push_back(Json{{"canvasser_id", id},
                                  {"username", username},
                                  {"urnwell_user_id", done.users_id},
                                  {"urnwell_synced", done.synced}});
    }
    db.close();
    return web::Response::json(Json{{"ok", true}, {"registered", registered}, {"count", registered.size()}});
}

}  // namespace canvass::voting
