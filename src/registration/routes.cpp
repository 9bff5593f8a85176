// The six routes of volunteer registration: applying, following the application and activating
// it (public), and the admins' list, approval and rejection.
#include <algorithm>

#include "core/json_text.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/text.h"
#include "identity/installs.h"
#include "identity/typed_id.h"
#include "registration/registration.h"
#include "registration/verification.h"
#include "runtime/context.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"
#include "web/errors.h"
#include "web/session.h"
#include "runtime/views.h"

namespace canvass::registration {
namespace {

using web::Response;

// One text for the three admin routes, which answer 403 with it before they read a body or open
// the database.
constexpr const char* kAdminOnly = "Admin only";

// The request body as an object: no JSON body (unparsable, not declared as JSON, empty) is {};
// any JSON value but an object is refused before anything is read or written.
Json form_object(const web::Request& request) {
    auto parsed = request.json_silent();
    // A falsy value such as null also becomes an empty object, so the route goes on to name the
    // missing field instead of complaining about the shape of the body.
    if (!parsed || !core::truthy(*parsed)) return Json::object();
    if (!parsed->is_object()) throw web::HttpError(400, "Send the request as a JSON object.");
    return std::move(*parsed);
}

// An absent member and an explicit null both come back as null, so callers need a single test for
// "not given".
Json form_member(const Json& body, const char* name) {
    auto it = body.find(name);
    return it == body.end() ? Json() : *it;
}

// A text member as it came, or a number's JSON text; "" for anything else.
std::string form_text(const Json& body, const char* name) {
    const Json v = form_member(body, name);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return {};
}

// The key under which the limiters count. Requests without a known address share the key "?", and
// with it one allowance.
std::string form_client(const web::Request& request) {
    return request.remote_addr.empty() ? std::string("?") : request.remote_addr;
}

// NULL, a missing column and a value that is not text all read as "", so a status comparison on
// such a cell just fails instead of throwing.
std::string cell_text(const sql::Row& row, const char* column) {
    const auto* v = row.find(column);
    return v && v->is_text() ? v->as_text() : std::string();
}

// The admin's id kept as the decider: the session's `user_id` when it is a JSON integer.
sql::Value decider_of(const web::Request& request) {
    // Each gap on the way (no session, no user_id, not an integer) gives NULL. The decision is
    // then still stored, with decided_by left empty.
    if (!request.session) return sql::Value();
    const auto id = request.session->get("user_id");
    if (!id) return sql::Value();
    if (const auto n = core::json_int64(*id)) return sql::Value(static_cast<long long>(*n));
    return sql::Value();
}

// A campaign id from the approval body: a JSON integer or decimal text; none otherwise.
std::optional<std::int64_t> campaign_choice(const Json& body) {
    const Json v = form_member(body, "campaign_id");
    if (const auto n = core::json_int64(v)) return n;
    if (v.is_string()) {
        // Form controls send ids as text, so " 12 " is trimmed and read as 12, while "12a" gives
        // no choice. A 0 can pass here, and approve refuses it.
        if (const auto n = core::parse_uint_strict(core::trim(v.get<std::string>()))) return n;
    }
    return std::nullopt;
}

// Shared by a new application (201) and a repeated one (200), so the phone reads the same members
// in both cases.
Response answer_with_public(int status, const sql::Row& row) {
    Json body = _public(row);
    body["ok"] = true;
    return Response::json(status, body);
}

// A repeated activation counts as success: a phone that lost the first answer still learns its
// username, and `already` tells the two cases apart.
Response already_activated(const sql::Row& row) {
    return Response::json(200, Json{{"ok", true}, {"username", cell_text(row, "username")}, {"already", true}});
}

}  // namespace

// Checks run from cheap to costly: limiter, form, repeat lookup, queue size, then username and
// password hash. The address is counted only after the commit, so a mistyped form or a repeated
// request uses up none of the ten places per hour.
Response register_(runtime::Context& ctx, web::Request& request) {
    auto& hits = ctx.state<RegistrationState>().hits;
    const std::string address = form_client(request);
    if (hits.full(address, ctx.clock().now()))
        return Response::error(429, "Too many registrations from this connection. Try again later.");

    const Json body = form_object(request);
    std::vector<std::string> fields, missing;
    // The INSERT below takes these values by position: fields[0] is full_name, [1] region, [2]
    // constituency, [3] locality. Reordering _LIMITS without changing the INSERT would store them
    // in the wrong columns.
    for (const auto& [name, cut] : _LIMITS) {
        const std::string key(name);
        fields.push_back(_clean(form_member(body, key.c_str()), cut));
        if (fields.back().empty()) {
            std::string shown = key;
            // All gaps are gathered before answering. With full_name and region empty, the message
            // is "Required: full name, region".
            std::replace(shown.begin(), shown.end(), '_', ' ');
            missing.push_back(shown);
        }
    }
    if (!missing.empty()) {
        std::string joined;
        for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
        return Response::error(400, "Required: " + joined);
    }
    // Phone and ID number are optional in local mode and stored as "" when absent. Only authority
    // mode asks more of the phone number.
    const std::string phone = _clean(form_member(body, "phone"), PHONE_CUT);
    const std::string id_number = _clean(form_member(body, "id_number"), ID_NUMBER_CUT);
    const bool authority = verification::mode() == "urnwell";
    // The authority refuses an application holding a NUL for good: stored here, it would wait
    // for a verification that never comes.
    if (authority) {
        const auto nul = [](const std::string& t) { return t.find('\0') != std::string::npos; };
        if (std::any_of(fields.begin(), fields.end(), nul) || nul(phone) || nul(id_number))
            return Response::error(400, "Remove the NUL characters from the text and send it again.");
    }
    if (authority && !verification::phone_ok(phone))
        return Response::error(400, "Enter a phone number Urnwell can reach you on");
    // The sign-in trims the password it is given, so the rule and the hash take it trimmed too.
    const std::string password = core::trim(form_text(body, "password"));
    // Counted in code points, not bytes: five two-byte letters are ten bytes and still refused,
    // six pass. A password of spaces alone is already empty here.
    if (core::code_points(password) < MIN_PASSWORD)
        return Response::error(400, "Password must be at least " + std::to_string(MIN_PASSWORD) + " characters");
    const std::string sent_tid = form_text(body, "registration_tid");
    // A phone may mint the identifier itself, which makes a resend harmless: the stored row is
    // answered and the resent fields are not written. A malformed identifier is not an error; a
    // new one is made further down.
    const bool phone_minted = _TID(sent_tid);

    auto db = runtime::get_worker_db(ctx.db_path());
    if (phone_minted)
        if (auto stored = db.one("SELECT * FROM registrations WHERE registration_tid=?", {sent_tid}))
            return answer_with_public(200, *stored);

    // Only pending rows count, so each approval or rejection makes room again. The check comes
    // after the repeat lookup, so a phone resending a stored application gets its answer even when
    // the queue is full.
    const auto pending = db.scalar("SELECT count(*) FROM registrations WHERE status='pending'");
    if (pending.is_int() && pending.as_int() >= MAX_PENDING)
        return Response::error(503, "Registration is temporarily full. Contact your coordinator.");

    const std::string tid = phone_minted ? sent_tid : identity::RegistrationId().text();
    // The name is chosen before the INSERT takes the write lock, so two requests can pick the same
    // one. The later INSERT then fails as a unique violation and is answered with 409 below.
    const std::string username = _username(db, fields[0]);
    // Acceptance copies this hash into `canvassers` unchanged, so the password chosen here is the
    // one that works at sign-in. The plain text is not stored.
    const std::string hash = runtime::_ph.hash(password);
    const auto install = identity::current_install(request);
    try {
        // The canvasser id is stored with the application already, because the authority receives
        // it with the other texts and activate can fall back on it. The status is not given here
        // and comes from the column's default.
        db.execute(
            "INSERT INTO registrations (registration_tid, username, pass, full_name, region, constituency, locality, "
            "install_tid, created_at, canvasser_tid, phone, id_number) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
            {tid, username, hash, fields[0], fields[1], fields[2], fields[3],
             install ? sql::Value(*install) : sql::Value(), _now(ctx.clock()), identity::new_canvasser_id(), phone,
             id_number});
        // Committed before the authority is called, so an authority that cannot be reached does
        // not cost the applicant the application.
        db.commit();
    } catch (const sql::Error& e) {
        db.rollback();
        if (e.kind == sql::ErrorKind::unique) return Response::error(409, "Could not register. Please try again.");
        throw;
    }
    hits.count(address, ctx.clock().now());

    auto stored = db.one("SELECT * FROM registrations WHERE registration_tid=?", {tid});
    if (!stored) throw std::runtime_error("an application just stored could not be read back");
    if (authority) {
        // The result is ignored on purpose: after a failure uw_status stays '' and a later status
        // request or activation submits again. The row is read once more because a successful
        // submission changes it.
        verification::submit(db, *stored, ctx.clock());
        stored = db.one("SELECT * FROM registrations WHERE registration_tid=?", {tid});
        if (!stored) throw std::runtime_error("an application just stored could not be read back");
    }
    return answer_with_public(201, *stored);
}

// A malformed and an unknown identifier get the same 404. While the row is pending in authority
// mode, this poll is also what fetches the authority's verdict and writes it to the database.
Response status(runtime::Context& ctx, web::Request& request) {
    const std::string tid = request.arg("registration_tid").value_or("");
    if (!_TID(tid)) return Response::error(404, "not found");
    auto db = runtime::get_worker_db(ctx.db_path());
    auto row = db.one("SELECT * FROM registrations WHERE registration_tid=?", {tid});
    if (!row) return Response::error(404, "not found");
    if (cell_text(*row, "status") == "pending" && verification::mode() == "urnwell") {
        // Any non-empty value asks for a fresh look, "0" included. It lowers the wait between two
        // questions to the authority to at most 2 seconds but does not remove it.
        const bool fresh = !request.arg("fresh").value_or("").empty();
        row = verification::refresh(db, *row, fresh ? std::optional<double>(2) : std::nullopt, ctx.clock());
        if (!row) return Response::error(404, "not found");  // deleted while it was brought up to date
    }
    db.close();
    return Response::json(200, _public(*row));
}

// The slow call to the authority comes first and the write lock is taken only afterwards, so other
// writers do not wait on the network. What was read before the call may be outdated by then, hence
// the second read.
Response activate(runtime::Context& ctx, web::Request& request) {
    if (verification::mode() != "urnwell") return Response::error(404, "Activation codes are not used here");
    auto& hits = ctx.state<RegistrationState>().act_hits;
    const std::string address = form_client(request);
    const double now = ctx.clock().now();
    if (hits.full(address, now)) return Response::error(429, "Too many attempts. Try again in a few minutes.");
    // Counted before the body is looked at, unlike in register_, so wrong codes and broken
    // requests use up the allowance of 20 per 900 seconds too.
    hits.count(address, now);

    const Json body = form_object(request);
    const Json sent_tid = form_member(body, "registration_tid");
    const std::string tid = sent_tid.is_string() ? sent_tid.get<std::string>() : std::string();
    const std::string code = _clean(form_member(body, "code"), CODE_CUT);
    if (!_TID(tid) || code.empty()) return Response::error(400, "Enter your activation code");

    auto db = runtime::get_worker_db(ctx.db_path());
    auto row = db.one("SELECT * FROM registrations WHERE registration_tid=?", {tid});
    if (!row) return Response::error(404, "not found");
    // Answered without asking the authority, so entering the code again after success does not
    // submit it a second time.
    if (cell_text(*row, "status") == "approved") return already_activated(*row);
    if (cell_text(*row, "status") == "rejected") return Response::error(409, "This application was not approved.");
    // An earlier submission may have failed. It is tried again so the authority can know the
    // application before it is asked about the code; if this fails too, the activation call below
    // brings the answer.
    if (cell_text(*row, "uw_status").empty()) verification::submit(db, *row, ctx.clock());

    verification::Answer answer;
    try {
        answer = verification::activate(*row, code);
    } catch (const verification::UrnwellUnreachable&) {
        return Response::error(502, "Could not reach Urnwell. Check your connection and try again.");
    }
    if (answer.status != 200) return verification::activation_refusal(answer);

    const std::string campaign = verification::answer_text(answer.body, "campaign").value_or("");
    // The authority names the campaign by text, so "North" finds "NORTH", and the lowest id wins
    // among equal names. Without a match nothing is written and the application stays pending,
    // ready for another try.
    const auto found = db.one("SELECT id FROM campaigns WHERE lower(name)=lower(?) ORDER BY id LIMIT 1", {campaign});
    if (!found)
        return Response::error(409,
                               "Urnwell assigned you to \"" + campaign +
                                   "\", which is not set up here yet. Tell your coordinator, then enter the code again.",
                               Json{{"code", "campaign_missing"}});

    // The authority's id comes first, then the one stored with the application, and a new one only
    // when both are empty.
    std::string canvasser_tid = verification::answer_text(answer.body, "canvasser_tid").value_or("");
    if (canvasser_tid.empty()) canvasser_tid = cell_text(*row, "canvasser_tid");
    if (canvasser_tid.empty()) canvasser_tid = identity::new_canvasser_id();

    // One write: the application read again under the write lock, the account, and the
    // application moved only while still pending.
    db.begin_immediate();
    const auto current = db.one("SELECT * FROM registrations WHERE id=?", {(*row)["id"]});
    // Two activations can both have seen "pending" above. The second waits for the lock, then
    // finds "approved" and gets the success answer. A row deleted or rejected in the meantime
    // gives 409.
    if (!current || cell_text(*current, "status") != "pending") {
        db.rollback();
        if (current && cell_text(*current, "status") == "approved") return already_activated(*current);
        return Response::error(409, "This application was not approved.");
    }
    std::int64_t canvasser_id = 0;
    try {
        // The values come from the row read under the lock, not from the earlier copy. If the
        // username is taken, the rollback leaves the application pending.
        canvasser_id = db.execute(
                             "INSERT INTO canvassers (username, pass, full_name, campaign_id, created_at, canvasser_tid, "
                             "region, constituency, locality) VALUES (?,?,?,?,datetime('now'),?,?,?,?)",
                             {(*current)["username"], (*current)["pass"], (*current)["full_name"], (*found)["id"],
                              canvasser_tid, (*current)["region"], (*current)["constituency"], (*current)["locality"]})
                           .lastrowid;
    } catch (const sql::Error& e) {
        db.rollback();
        if (e.kind == sql::ErrorKind::unique)
            return Response::error(409, "A canvasser with this username already exists. Contact your coordinator.");
        throw;
    }
    // The same transaction as the account, so neither exists without the other. A row count other
    // than 1 rolls the new account back as well.
    const auto moved = db.execute(
        "UPDATE registrations SET status='approved', uw_status='activated', decided_at=?, canvasser_id=? "
        "WHERE id=? AND status='pending'",
        {_now(ctx.clock()), canvasser_id, (*current)["id"]});
    if (moved.rowcount != 1) {
        db.rollback();
        throw std::runtime_error("an application changed under the write lock");
    }
    db.commit();
    return Response::json(200, Json{{"ok", true}, {"username", cell_text(*current, "username")}});
}

// Without a status the pending applications are listed; an unknown status gives an empty list.
// Rows with equal created_at, which has whole seconds, are ordered by id.
Response listing(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_is_admin(request)) return Response::error(403, kAdminOnly);
    const std::string wanted = request.arg("status").value_or("pending");
    auto db = runtime::get_worker_db(ctx.db_path());
    Json list = Json::array();
    for (const auto& row : db.query(
             "SELECT id, registration_tid, username, full_name, region, constituency, locality, status, reject_reason, "
             "created_at, decided_at FROM registrations WHERE status=? ORDER BY created_at, id",
             {wanted})) {
        Json item = Json::object();
        for (std::size_t i = 0; i < row.size(); ++i) {
            const sql::Value& v = row[i];
            // Column names become the JSON keys, so changing the SELECT changes the answer.
            // Whatever is neither null nor an integer is read as text; a column of another type
            // needs its own branch.
            item[row.names()[i]] = v.is_null() ? Json(nullptr) : v.is_int() ? Json(v.as_int()) : Json(v.as_text());
        }
        list.push_back(std::move(item));
    }
    return Response::json(200, Json{{"registrations", list}});
}

// The local way to an account, closed in authority mode. The application is judged before the
// campaign, so an unknown id gives 404 and a decided one 409 even when the campaign choice is also
// wrong.
Response approve(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_is_admin(request)) return Response::error(403, kAdminOnly);
    if (verification::mode() == "urnwell")
        return Response::error(409, "Volunteers are approved by Urnwell admins, who give them an activation code.",
                               Json{{"code", "approval_at_urnwell"}});
    const Json body = form_object(request);
    const auto campaign_id = campaign_choice(body);
    const std::int64_t rid = request.int_arg("rid");

    auto db = runtime::get_worker_db(ctx.db_path());
    const auto row = db.one("SELECT * FROM registrations WHERE id=?", {rid});
    if (!row) return Response::error(404, "not found");
    if (cell_text(*row, "status") != "pending") return Response::error(409, "already " + cell_text(*row, "status"));
    if (!campaign_id || *campaign_id == 0 || !db.one("SELECT 1 FROM campaigns WHERE id=?", {*campaign_id}))
        return Response::error(400, "Choose a campaign");

    const std::string typed_id = identity::new_canvasser_id();
    db.begin_immediate();
    // Another admin may have decided since the first read. Only this read, made under the write
    // lock, counts; a row deleted meanwhile is reported as "already decided".
    const auto current = db.one("SELECT * FROM registrations WHERE id=?", {rid});
    if (!current || cell_text(*current, "status") != "pending") {
        db.rollback();
        return Response::error(409, "already " + (current ? cell_text(*current, "status") : std::string("decided")));
    }
    std::int64_t canvasser_id = 0;
    try {
        canvasser_id = db.execute(
                             "INSERT INTO canvassers (username, pass, full_name, campaign_id, created_at, canvasser_tid, "
                             "region, constituency, locality) VALUES (?,?,?,?,datetime('now'),?,?,?,?)",
                             {(*current)["username"], (*current)["pass"], (*current)["full_name"], *campaign_id,
                              typed_id, (*current)["region"], (*current)["constituency"], (*current)["locality"]})
                           .lastrowid;
    } catch (const sql::Error& e) {
        db.rollback();
        if (e.kind == sql::ErrorKind::unique) return Response::error(409, "A canvasser with this username already exists");
        throw;
    }
    const auto moved = db.execute(
        "UPDATE registrations SET status='approved', decided_at=?, decided_by=?, canvasser_id=? "
        "WHERE id=? AND status='pending'",
        {_now(ctx.clock()), decider_of(request), canvasser_id, rid});
    // Throwing after the rollback also takes back the canvasser inserted above, so no account
    // remains whose application is still open.
    if (moved.rowcount != 1) {
        db.rollback();
        throw std::runtime_error("an application changed under the write lock");
    }
    db.commit();
    return Response::json(200, Json{{"ok", true},
                                    {"canvasser_id", canvasser_id},
                                    {"typed_id", typed_id},
                                    {"username", cell_text(*current, "username")}});
}

// No account is involved, so one conditional UPDATE does the check and the change together. Of two
// admins deciding at once, the second changes no row and gets 409, as does an unknown id. An empty
// reason is accepted.
Response reject(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_is_admin(request)) return Response::error(403, kAdminOnly);
    const Json body = form_object(request);
    const std::string reason = _clean(form_member(body, "reason"), REASON_CUT);
    const std::int64_t rid = request.int_arg("rid");
    auto db = runtime::get_worker_db(ctx.db_path());
    const auto moved = db.execute(
        "UPDATE registrations SET status='rejected', reject_reason=?, decided_at=?, decided_by=? "
        "WHERE id=? AND status='pending'",
        {reason, _now(ctx.clock()), decider_of(request), rid});
    db.commit();
    if (moved.rowcount != 1) return Response::error(409, "not pending");
    return Response::json(200, Json{{"ok", true}});
}

web::RouteGroup registration_bp(runtime::Context& ctx) {
    web::RouteGroup bp("registration", "/api");
    const runtime::ViewAdder add(bp, ctx);
    // Paths are relative to the group's "/api". The `rid` in the patterns below is the name
    // approve and reject read with int_arg, so both must change together.
    add("POST", "/register", register_, "register");
    add("GET", "/register/status", status, "status");
    add("POST", "/register/activate", activate, "activate");
    add("GET", "/registrations", listing, "listing");
    add("POST", "/registrations/<int:rid>/approve", approve, "approve");
    add("POST", "/registrations/<int:rid>/reject", reject, "reject");
    return bp;
}

}  // namespace canvass::registration
