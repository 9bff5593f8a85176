// Canvasser accounts: list, show, create (one or many) and the two password routes.
#include <string>
#include <vector>

#include "core/text.h"
#include "field/field.h"
#include "field/rows.h"
#include "identity/typed_id.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::field {
namespace {

constexpr const char* kTaken = "Username already exists";
// Settled from the value alone, before a database is opened. kNoCampaign comes later, from the
// foreign key failing at the insert, so it answers a well-formed id that names no campaign.
constexpr const char* kBadCampaign = "Send campaign_id as a whole number that fits in 64 bits.";
constexpr const char* kNoCampaign = "No campaign has that campaign_id: send the id of an existing campaign.";

// The shared refusal of the five routes that work on other people's accounts; change_my_password
// asks for a canvasser's session instead.
web::Response admin_only() { return runtime::_deny("Admin only"); }

// The body as an object: JSON null and any other non-object count as an empty one.
Json body_object(const web::Request& request) {
    Json body = request.json_strict();
    if (!body.is_object()) return Json::object();
    return body;
}

// A text member trimmed; absent, null and every non-text value count as empty.
std::string trimmed(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return "";
    // get_ref throws on a value of another type, hence the is_string test above. A password sent
    // as the number 123456 comes out empty and is refused, not turned into text.
    return core::trim(it->get_ref<const std::string&>());
}

// campaign_id as the request gave it, or none when it counts as missing.
std::optional<Json> campaign_of(const Json& body) {
    auto it = body.find("campaign_id");
    // A list or an object counts as missing, so [5] gets the callers' "required" message, while
    // other values that are not blank go on to bad_campaign and its more exact one.
    if (it == body.end() || is_blank(*it) || it->is_array() || it->is_object()) return std::nullopt;
    return *it;
}

// A given campaign_id that is not a whole number within 64 bits, refused before anything is written.
std::optional<web::Response> bad_campaign(const Json& campaign_id) {
    // Both create routes later dereference read_id(campaign_id) without testing it, which holds
    // only because they return first when this gives a refusal.
    if (read_id(campaign_id)) return std::nullopt;
    return web::Response::error(400, kBadCampaign);
}

// One account row inside the caller's immediate transaction: none when stored, else the
// refusal text (a taken username, or the database's message for another constraint).
std::optional<std::string> insert_canvasser(sql::Db& db, const std::string& username, const std::string& hash,
                                            const std::string& full_name, std::int64_t campaign_id,
                                            const std::string& tid) {
    // Read under the write lock, so no other connection can take the name between this SELECT and
    // the INSERT. It also sees rows added earlier in the same transaction: in a bulk list naming
    // "ann" twice, the second is refused as taken.
    if (db.one("SELECT 1 FROM canvassers WHERE username=?", {username})) return std::string(kTaken);
    try {
        db.execute(
            "INSERT INTO canvassers(username,pass,full_name,campaign_id,created_at,canvasser_tid) "
            "VALUES(?,?,?,?,datetime('now'),?)",
            {username, hash, full_name, campaign_id, tid});
    } catch (const sql::Error& e) {
        // Only a constraint failure is one account's refusal. Anything else is thrown on, so the
        // caller never reaches its commit.
        if (!sql::is_constraint(e)) throw;
        // The account's only reference is its campaign: say which value to change, not SQLite's words.
        if (e.kind == sql::ErrorKind::foreign_key) return std::string(kNoCampaign);
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace

web::Response list_canvassers(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_is_admin(request)) return admin_only();
    auto db = runtime::get_db(ctx.state<FieldState>().db_path);
    const auto columns = db.columns("canvassers");
    // Naming an absent column would make the SELECT fail. NULL under the same name keeps the
    // answer's keys alike whether or not the table has it.
    const bool has_urnwell = std::find(columns.begin(), columns.end(), "urnwell_user_id") != columns.end();
    std::string sql = std::string("SELECT id,username,full_name,campaign_id,") +
                      (has_urnwell ? "urnwell_user_id" : "NULL AS urnwell_user_id") + ",canvasser_tid FROM canvassers";
    sql::Params params;
    // An empty value, as in ?campaign_id=, counts as no filter and lists everyone. The value is
    // bound as a parameter, not joined into the SQL text, and ORDER BY is added afterwards because
    // it must follow WHERE.
    if (auto cid = request.arg("campaign_id"); cid && !cid->empty()) {
        sql += " WHERE campaign_id=?";
        params.push_back(*cid);
    }
    sql += " ORDER BY full_name";
    auto rows = db.query(sql, params);
    db.close();
    return web::Response::json(row_objects(rows));
}

// One path segment takes either identifier: a leading "canvasser_" selects by canvasser_tid and
// anything else by id, so "17" is looked up as an id.
web::Response get_canvasser(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_is_admin(request)) return admin_only();
    const std::string segment = request.view_args.at("tid_or_id");
    auto db = runtime::get_db(ctx.state<FieldState>().db_path);
    auto row = segment.starts_with("canvasser_") ? db.one("SELECT * FROM canvassers WHERE canvasser_tid=?", {segment})
                                                 : db.one("SELECT * FROM canvassers WHERE id=?", {segment});
    db.close();
    if (!row) return web::Response::error(404, "Not found");
    Json out = row_object(*row);
    // SELECT * brings the password hash along, so it must go before the row is sent. A column
    // added to the table later shows up in the answer by itself unless it is erased here too.
    out.erase("pass");
    return web::Response::json(out);
}

// The body is checked first, then the password hashed, then the lock taken, so a body refused with
// 400 costs neither a hash nor a transaction.
web::Response create_canvasser(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_is_admin(request)) return admin_only();
    const Json body = body_object(request);
    const std::string username = trimmed(body, "username"), password = trimmed(body, "password"),
                      full_name = trimmed(body, "full_name");
    const auto campaign_id = campaign_of(body);
    if (username.empty() || password.empty() || full_name.empty() || !campaign_id) {
        return web::Response::error(400, "All fields required");
    }
    if (auto refused = bad_campaign(*campaign_id)) return std::move(*refused);
    // Argon2 takes 64 MiB and several passes: never while holding the write lock.
    const std::string hash = runtime::_ph.hash(password);
    const std::string tid = identity::new_canvasser_id();
    auto db = runtime::get_db(ctx.state<FieldState>().db_path);
    db.begin_immediate();
    if (auto refused = insert_canvasser(db, username, hash, full_name, *read_id(*campaign_id), tid)) {
        // Closing without a commit drops the open transaction. The 409 below serves a taken
        // username and an unknown campaign alike; only the text tells them apart.
        db.close();
        return web::Response::error(409, *refused);
    }
    db.commit();
    db.close();
    return web::Response::json(Json{{"ok", true}, {"typed_id", tid}});
}

// One campaign serves the whole list, but rows are judged singly: three complete rows of which one
// has a taken username give total_created 2 and total_errors 1. A first pass checks and hashes, a
// second one writes.
web::Response bulk_create_canvassers(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_is_admin(request)) return admin_only();
    const Json body = body_object(request);
    const auto campaign_id = campaign_of(body);
    const auto list = body.find("canvassers");
    if (!campaign_id || list == body.end() || !list->is_array() || list->empty()) {
        return web::Response::error(400, "campaign_id and canvassers[] required");
    }
    if (auto refused = bad_campaign(*campaign_id)) return std::move(*refused);

    // What the second pass needs of one list item. The plain password is not carried over; hash
    // stays empty when complete is false.
    struct Pending {
        std::string username, full_name, hash;
        bool complete;
    };
    std::vector<Pending> rows;
    rows.reserve(list->size());
    for (const Json& item : *list) {
        // An item that is not an object is read as an empty one, so it is reported as "Missing
        // fields" with an empty username and does not fail the request.
        const Json obj = item.is_object() ? item : Json::object();
        Pending p{trimmed(obj, "username"), trimmed(obj, "full_name"), "", false};
        const std::string password = trimmed(obj, "password");
        p.complete = !p.username.empty() && !password.empty() && !p.full_name.empty();
        if (p.complete) p.hash = runtime::_ph.hash(password);  // all hashes before the write lock
        rows.push_back(std::move(p));
    }

    Json created = Json::array(), errors = Json::array();
    auto db = runtime::get_db(ctx.state<FieldState>().db_path);
    db.begin_immediate();
    for (const auto& p : rows) {
        if (!p.complete) {
            errors.push_back(Json{{"username", p.username}, {"error", "Missing fields"}});
            continue;
        }
        const std::string tid = identity::new_canvasser_id();
        if (auto refused = insert_canvasser(db, p.username, p.hash, p.full_name, *read_id(*campaign_id), tid)) {
            errors.push_back(Json{{"username", p.username}, {"error", *refused}});
        } else {
            created.push_back(Json{{"username", p.username}, {"full_name", p.full_name}, {"typed_id", tid}});
        }
    }
    // One commit covers all accepted rows. An error thrown by insert_canvasser skips it, and then
    // nothing of the list is stored.
    db.commit();
    db.close();
    return web::Response::json(Json{{"created", created},
                                    {"errors", errors},
                                    {"total_created", created.size()},
                                    {"total_errors", errors.size()}});
}

web::Response set_canvasser_password(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_is_admin(request)) return admin_only();
    const std::string password = trimmed(body_object(request), "password");
    // Counted after trimming, and in code points rather than bytes: "  abc  " counts as 3 and is
    // refused, while "żółw12" counts as 6 although it takes 9 bytes in UTF-8.
    if (core::code_points(password) < 6) return web::Response::error(400, "Password must be at least 6 characters");
    const std::int64_t cid = request.int_arg("cid");
    auto db = runtime::get_db(ctx.state<FieldState>().db_path);
    // An UPDATE that matches no row is no error in SQL, so without this look-up an unknown cid
    // would be answered with ok. It also comes before the costly hash.
    if (!db.one("SELECT 1 FROM canvassers WHERE id=?", {cid})) {
        db.close();
        return web::Response::error(404, "Not found");
    }
    const std::string hash = runtime::_ph.hash(password);
    db.execute("UPDATE canvassers SET pass=? WHERE id=?", {hash, cid});
    db.commit();
    db.close();
    return web::Response::json(Json{{"ok", true}});
}

// The account comes from the session, never from the request. The admin flag is not consulted, so
// a session without a canvasser id gets 401 whatever its role.
web::Response change_my_password(runtime::Context& ctx, web::Request& request) {
    const auto me = runtime::_session_canvasser_id(request);
    if (!me) return web::Response::error(401, "Sign in first");
    const Json body = body_object(request);
    // The old password is trimmed because the routes here trim a password before hashing it: one
    // set as "secret1 " is stored as the hash of "secret1" and must be compared in that form.
    const std::string old_password = trimmed(body, "old_password"), new_password = trimmed(body, "new_password");
    if (core::code_points(new_password) < 6) {
        return web::Response::error(400, "New password must be at least 6 characters");
    }
    auto db = runtime::get_db(ctx.state<FieldState>().db_path);
    auto row = db.one("SELECT id,pass FROM canvassers WHERE id=?", {json_param(*me)});
    // A vanished account and a wrong password get the same answer. The row is tested first because
    // the second test dereferences it.
    if (!row || !runtime::verify_password((*row)["pass"].opt_text(), old_password)) {
        db.close();
        return web::Response::error(403, "Your current password is not right");
    }
    const std::string hash = runtime::_ph.hash(new_password);
    db.execute("UPDATE canvassers SET pass=? WHERE id=?", {hash, (*row)["id"]});
    db.commit();
    db.close();
    return web::Response::json(Json{{"ok", true}});
}

}  // namespace canvass::field
