// POST /api/login and POST /api/logout: the session keys every other field route reads.
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "field/field.h"
#include "field/rows.h"
#include "runtime/local_db.h"
#include "web/session.h"

namespace canvass::field {
namespace {

constexpr const char* kRequired = "Username and password required";

// Identity keys a sign-in (this one or the station-mode one) leaves in the session.
constexpr const char* kIdentityKeys[] = {"user_id", "role", "campaign_id", "admin_tid", "canvasser_tid", "station_tid"};

// A text member trimmed; absent is empty; any other JSON type is refused (nullopt). The text is
// trimmed where the body holds it and copied once.
std::optional<std::string> text_member(const core::JsonMember& member) {
    if (!member.present()) return std::string();
    if (member.kind() != core::JsonMember::Kind::string) return std::nullopt;
    return std::string(core::trim_view(member.text()));
}

// A matching password stored as plain text or with other hash parameters is replaced by a
// fresh hash. The hash is made before the write; the update only applies while the row still
// holds the old text. A failure is logged; the sign-in goes on.
void rehash_if_needed(sql::Db& db, const char* table, const sql::Row& row, const std::string& password) {
    const auto stored = row["pass"].opt_text();
    if (!stored || !runtime::needs_rehash(*stored)) return;
    try {
        const std::string fresh = runtime::_ph.hash(password);
        db.execute(std::string("UPDATE ") + table + " SET pass=? WHERE id=? AND pass=?", {fresh, row["id"], *stored});
        db.commit();
    } catch (const std::exception& e) {
        db.rollback();
        core::warning(std::string("could not rehash a stored password in ") + table + ": " + e.what());
    }
}

void write_session(web::Request& request, const Json& user_id, const std::string& role, const Json& campaign_id) {
    auto& session = *request.session;
    const bool other_account = session.has("user_id") &&
                               (session.get("user_id") != std::optional<Json>(user_id) ||
                                session.get("role") != std::optional<Json>(Json(role)));
    for (const char* key : kIdentityKeys) {
        if (session.has(key)) session.erase(key);
    }
    if (other_account) {
        // The voting system's sign-in belongs to the account that made it.
        for (const char* key : {"urnwell_cookie", "urnwell_user_id"}) {
            if (session.has(key)) session.erase(key);
        }
    }
    session.update(Json{{"user_id", user_id}, {"role", role}, {"campaign_id", campaign_id}});
}

Json typed_id_of(const sql::Row& row, const char* column, const char* prefix) {
    if (const auto* v = row.find(column); v && v->is_text() && !v->as_text().empty()) return v->as_text();
    return std::string(prefix) + "_" + std::to_string(row["id"].as_int());
}

}  // namespace

web::Response login(runtime::Context& ctx, web::Request& request) {
    auto& state = ctx.state<FieldState>();
    // Only the three members are read: the rest of a sign-in body, anyone's to send, is never built.
    static constexpr std::string_view kMembers[] = {"username", "password", "campaign"};
    const core::JsonMembers body = request.json_members_strict(kMembers);
    if (body.top != Json::value_t::object && body.top != Json::value_t::null) return web::Response::error(400, kRequired);
    auto username_text = text_member(body.members[0]);
    const auto password = text_member(body.members[1]);
    const auto campaign = text_member(body.members[2]);
    if (!username_text || !password || !campaign || username_text->empty() || password->empty()) {
        return web::Response::error(400, kRequired);
    }
    // One copy of the username serves every lookup (a list written in braces would copy it).
    sql::Params by_name;
    by_name.push_back(sql::Value(std::move(*username_text)));

    auto db = runtime::get_db(state.db_path);
    if (auto admin = db.one("SELECT * FROM admins WHERE username=?", by_name);
        admin && runtime::verify_password((*admin)["pass"].opt_text(), *password)) {
        rehash_if_needed(db, "admins", *admin, *password);
        db.close();
        const Json id = value_json((*admin)["id"]);
        write_session(request, id, "admin", nullptr);
        return web::Response::json(Json{{"id", id},
                                        {"typed_id", typed_id_of(*admin, "admin_tid", "admin")},
                                        {"username", value_json((*admin)["username"])},
                                        {"full_name", value_json((*admin)["username"])},
                                        {"role", "admin"},
                                        {"campaign_id", nullptr},
                                        {"campaign_name", "All Campaigns"},
                                        {"urnwell_user_id", nullptr}});
    }

    if (auto cv = db.one("SELECT * FROM canvassers WHERE username=?", by_name);
        cv && runtime::verify_password((*cv)["pass"].opt_text(), *password)) {
        const sql::Value& campaign_id = (*cv)["campaign_id"];
        if (!campaign->empty()) {
            auto named = db.one("SELECT * FROM campaigns WHERE name=?", {*campaign});
            if (!named || (*named)["id"] != campaign_id) {
                db.close();
                return web::Response::error(401, "Invalid campaign for this user");
            }
        }
        Json campaign_name = "";
        if (auto own = db.one("SELECT * FROM campaigns WHERE id=?", {campaign_id})) {
            campaign_name = value_json((*own)["name"]);
        }
        rehash_if_needed(db, "canvassers", *cv, *password);
        db.close();
        const Json id = value_json((*cv)["id"]);
        const Json cid = value_json(campaign_id);
        write_session(request, id, "canvasser", cid);
        const auto* urnwell = cv->find("urnwell_user_id");
        return web::Response::json(Json{{"id", id},
                                        {"typed_id", typed_id_of(*cv, "canvasser_tid", "canvasser")},
                                        {"username", value_json((*cv)["username"])},
                                        {"full_name", value_json((*cv)["full_name"])},
                                        {"role", "canvasser"},
                                        {"campaign_id", cid},
                                        {"campaign_name", campaign_name},
                                        {"urnwell_user_id", urnwell ? value_json(*urnwell) : Json()}});
    }

    std::optional<std::string> block;
    if (state.neighbours.login_block) block = state.neighbours.login_block(db, std::move(by_name[0]), *password);
    db.close();
    if (block) return web::Response::error(403, *block, Json{{"registration_pending", true}});
    return web::Response::error(401, "Invalid username or password");
}

web::Response logout(runtime::Context&, web::Request& request) {
    request.session->clear();
    return web::Response::json(Json{{"ok", true}});
}

}  // namespace canvass::field
