// POST /api/v2/login, POST /api/v2/logout and GET /api/v2/me.
#include "hq/field/sign_in.h"

#include "core/text.h"
#include "runtime/context.h"
#include "sql/pg.h"
#include "hq/field/canvasser_accounts.h"
#include "platform/database/platform_db.h"
#include "web/session.h"

namespace canvass::store::field {
namespace {

// The check of a found account's or admin's hash, counted with burn_time's.
bool password_checked(AccountsState& st, const std::string& stored, const std::string& given) {
    // Counted before the check runs, so a check that throws is counted too.
    ++st.sign_in_checks;
    return _verify(stored, given);
}

}  // namespace

// The first call creates the slot and later calls return the same one, so whoever fills the hint
// and login, which reads it, share one object.
RegistrationHintSlot& registration_hint_slot(runtime::Context& ctx) {
    if (auto* slot = ctx.find_state<RegistrationHintSlot>()) return *slot;
    return ctx.emplace_state<RegistrationHintSlot>();
}

// A member sent as empty text comes back as present but empty, which differs from none; read_knock
// therefore tests the walklist for both. A number becomes its JSON text, so 12 and "12" give the
// same result.
std::optional<std::string> body_member(const Json& body, const char* name) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(name);
    if (it == body.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

// Merges absent, wrongly typed and empty into one case, for callers that only need to know whether
// there is usable text.
std::string body_text(const Json& body, const char* name) { return body_member(body, name).value_or(""); }

// A station code sent as the number 12 signs in like the text "12". Any other kind gives empty
// text, which login treats as a missing username or password, or as no station code.
std::string sign_in_text(const core::JsonMember& member) {
    switch (member.kind()) {
        case core::JsonMember::Kind::string: return std::string(core::trim_view(member.text()));
        case core::JsonMember::Kind::number: return core::trim(member.number().dump());
        default: return "";
    }
}

Json _me(const std::optional<Account>& account, const std::optional<StationRow>& row) {
    // Built member by member: a signed-in canvasser's every GET /api/v2/me makes one.
    Json out = Json::object();
    // Indexing creates the member as null before the account is looked at, so each column appears
    // in the answer even when there is no account or the column has no text.
    auto put = [&](const char* column) {
        Json& member = out[column];
        if (!account) return;
        if (auto text = text_of(*account, column)) member = std::move(*text);
    };
    put("campaign_tid");
    put("canvasser_tid");
    put("full_name");
    out["role"] = "canvasser";
    // Created as null and turned into an object only when there is a station row, so the member is
    // present either way.
    Json& station = out["station"];
    if (row) {
        station = Json::object();
        station["code"] = row->code;
        station["name"] = row->name;
        station["station_tid"] = row->station_tid;
    }
    put("username");
    return out;
}

// A station code decides the path: with one, only that station's canvasser accounts are tried;
// without one, only the admins of the platform database. Each path makes one password_checked call
// for a found account or one burn_time call for an unknown one before it answers. The session is
// touched only after the password has matched.
web::Response login(runtime::Context& ctx, web::Request& request) {
    auto& reg = ctx.state<Registry>();
    auto& st = accounts_state(ctx);
    // Only the three members are read: the rest of a sign-in body, anyone's to send, is never built.
    static constexpr std::string_view kMembers[] = {"username", "password", "station"};
    const auto body = request.json_members(kMembers);
    auto member = [&](std::size_t i) { return body ? sign_in_text(body->members[i]) : std::string(); };
    std::string username = member(0);
    const std::string password = member(1);
    const std::string station = member(2);
    if (username.empty() || password.empty()) throw Deny("Username and password required", 400);

    if (!station.empty()) {
        const auto row = reg.get_by_code(station);
        std::optional<Account> account;
        if (row) {
            // The status is changed on a copy. `row` keeps the real status, which is tested once
            // the password has matched.
            StationRow open = *row;
            open.status = "active";  // a suspended station's database is still read for the check
            account = find(reg, open, username);
        }
        if (account) {
            if (password_checked(st, text_of(*account, "pass_hash").value_or(""), password)) {
                // These two refusals come after the password check, so a wrong password on a
                // suspended station or a switched-off account gets the general 401 below instead.
                if (row->status != "active") throw Deny("Your polling station is suspended.", 403);
                if (!is_active(*account)) throw Deny("This account is switched off. Ask your supervisor.", 403);
                const std::string tid = text_of(*account, "canvasser_tid").value_or("");
                auto& session = *request.session;
                // Cleared before it is filled, so that members of an earlier sign-in, such as
                // admin_tid, do not stay beside the canvasser's.
                session.clear();
                session.update(Json{{"role", "canvasser"}, {"user_id", tid}, {"canvasser_tid", tid}, {"station_tid", row->station_tid}});
                return web::Response::json(_me(account, row));
            }
        } else {
            burn_time(st, password);
            // Asked only when the station or the username was not found, not when a found
            // account's password was wrong. Moving the username is fine here because this branch
            // ends in a throw and does not read it again.
            if (const auto& ask = registration_hint_slot(ctx).hint)
                if (auto hint = ask(station, std::move(username), password))
                    throw Deny(*hint, 403, Json{{"registration_pending", true}});
        }
        throw Deny("Invalid station code, username or password", 401);
    }

    // Admins exist only in the platform database, so without one there is nothing to check the
    // password against.
    if (!ctx.platform) throw PlatformUnavailable();
    // A configured platform database that cannot be reached is answered 503 by the group.
    ctx.platform->platform_ready();
    const auto admin = ctx.platform->q1("SELECT admin_tid, username, pass_hash FROM admins WHERE username = $1", {username});
    if (admin) {
        const std::string hash = (*admin)["pass_hash"].is_string() ? (*admin)["pass_hash"].get<std::string>() : "";
        if (password_checked(st, hash, password)) {
            const std::string tid = (*admin)["admin_tid"].get<std::string>();
            auto& session = *request.session;
            session.clear();
            session.update(Json{{"role", "admin"}, {"user_id", tid}, {"admin_tid", tid}});
            return web::Response::json(Json{{"role", "admin"}, {"admin_tid", tid}, {"username", (*admin)["username"]}});
        }
    } else {
        burn_time(st, password);
    }
    throw Deny("Invalid username or password. Canvassers also need their station code.", 401);
}

// Answers ok without a session as well, so signing out twice gives the same answer.
web::Response logout(web::Request& request) {
    if (request.session) request.session->clear();
    return web::Response::json(Json{{"ok", true}});
}

// An admin is answered from the session alone, with no database read. For a canvasser the station
// is looked up again on each call, then the account is read from that station's database.
web::Response me(runtime::Context& ctx, web::Request& request) {
    if (_need(request, {"admin", "canvasser"}) == "admin") {
        // Written straight (members in key order, as every answer has them): an admin's page asks
        // for this on every load, and building the object first costs more than the rest of it.
        const Json* tid = request.session->find("admin_tid");
        std::string text = "{\"admin_tid\":";
        if (tid && tid->is_string()) web::append_json_answer(text, *tid);
        else text += "null";
        text += ",\"role\":\"admin\"}";
        return web::Response::json_text(200, std::move(text));
    }
    auto& reg = ctx.state<Registry>();
    const auto row = reg.get_by_tid(_session_text(request, "station_tid"));
    if (!row) {
        // The session names a station that can no longer be found, so it is emptied before the
        // refusal; otherwise each later request would carry the same dead station_tid.
        request.session->clear();
        throw Deny("Account no longer exists", 401);
    }
    auto db = reg.db_for(*row);
    return web::Response::json(_me(_account(request, *db, AccountColumns::answer), row));
}

}  // namespace canvass::store::field
