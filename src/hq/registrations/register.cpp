// A volunteer's application for a polling station, and the phone's view of its decision.
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "identity/typed_id.h"
#include "runtime/context.h"
#include "hq/field/canvasser_accounts.h"
#include "hq/field/frame.h"
#include "hq/field/sign_in.h"
#include "platform/database/platform_db.h"
#include "hq/registrations/registrations.h"

namespace canvass::store {
namespace {

using field::Deny;

constexpr const char* kNulText = "Remove the NUL characters from the text and send it again.";

Json form_member(const Json& body, std::string_view name) {
    auto it = body.find(name);
    return it == body.end() ? Json() : *it;
}

bool form_holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// An empty code is stored as NULL; at approval it reads back as empty and the station's own code
// is used instead.
std::optional<std::string> null_when_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The client address after the trusted proxy hops, "?" without one.
std::string client_of(const web::Request& request) {
    return request.remote_addr.empty() ? std::string("?") : request.remote_addr;
}

}  // namespace

// Refusals that need only the form come first, then the station, the replay, the pending cap, and
// last the username, hash and insert. A refused form therefore stores nothing.
web::Response register_(runtime::Context& ctx, web::Request& request) {
    const std::string address = client_of(request);
    const double now = ctx.clock().now();
    auto& hits = _HITS(ctx).hits;
    // The limiter is only tested here; the count is added after the insert, so refused forms and
    // replays use up none of the allowance. A replay from an address already at its limit is still
    // refused.
    if (hits.full(address, now)) throw Deny("Too many registrations from this connection. Try again later.", 429);

    const Json body = field::_object_body(request);
    Platform& platform = _platform(ctx);

    const std::string station = _clean(form_member(body, "station"), STATION_CODE_CUT);
    std::map<std::string_view, std::string> text;
    for (const auto& [name, cut] : _LIMITS) text[name] = _clean(form_member(body, name), cut);
    const std::string phone = _clean(form_member(body, "phone"), PHONE_CUT);
    const std::string id_number = _clean(form_member(body, "id_number"), ID_NUMBER_CUT);
    const std::string install = _clean(form_member(body, "install_tid"), INSTALL_CUT);
    // The sign-in trims the password it is given, so the rule and the hash take it trimmed too.
    const std::string password = core::trim(field::body_text(body, "password"));

    if (station.empty()) throw Deny("Choose your polling station.", 400);
    if (text["full_name"].empty()) throw Deny("Required: full name", 400);
    // Measured in code points after trimming: six "é" pass although they are 12 bytes in UTF-8,
    // while "  abc  " counts as 3 and is refused.
    if (core::code_points(password) < MIN_PASSWORD) throw Deny("Password must be at least 6 characters", 400);
    // PostgreSQL text cannot hold a NUL, so these values are refused before one of them reaches a
    // query.
    bool nul = form_holds_nul(station) || form_holds_nul(phone) || form_holds_nul(id_number) || form_holds_nul(install);
    for (const auto& [name, value] : text) nul = nul || form_holds_nul(value);
    if (nul) throw Deny(kNulText, 400);

    const auto row = ctx.state<Registry>().get_by_code(station);
    // An unknown station and one that is not active get the same answer. This also comes before
    // the replay below, so a resend to a suspended station is refused too.
    if (!row || row->status != "active") throw Deny("That polling station is not taking registrations.", 404);

    const std::string sent_tid = field::body_text(body, "registration_tid");
    // An identifier of the wrong form is not an error: it is ignored and a new one is made below.
    const bool phone_minted = _TID(sent_tid);
    // A phone that missed the first answer can send the same identifier again and get the stored
    // registration back, with no second row. This runs before the cap, so a replay is answered
    // even when registration is full.
    if (phone_minted)
        if (auto stored = platform.q1("SELECT * FROM registrations WHERE registration_tid = $1", {sent_tid})) {
            Json answer = _public(*stored);
            answer["ok"] = true;
            return web::Response::json(200, answer);
        }

    const auto pending = platform.q1("SELECT count(*) AS n FROM registrations WHERE status = 'pending'");
    // Only pending rows count, so each approval or rejection makes room: at MAX_PENDING - 1 one
    // more is accepted, at MAX_PENDING none.
    if (pending && (*pending)["n"].get<long>() >= MAX_PENDING)
        throw Deny("Registration is temporarily full. Contact your coordinator.", 503);

    const std::string tid = phone_minted ? sent_tid : identity::RegistrationId().text();
    // The name is tested against the registry's row->code, the same value the insert stores, and
    // not against the text that was typed.
    const std::string username = _username(ctx, *row, row->code, text["full_name"]);
    // Hashing waits until the checks are over, so a refused form does not pay for it.
    const std::string hash = field::hash_password(password);
    try {
        // The canvasser_tid is fixed now, before any account exists, so that a repeated approval
        // can recognise the account an earlier attempt made. The status is not given and is left
        // to the table.
        platform.q(
            "INSERT INTO registrations (registration_tid, username, pass_hash, full_name, region, constituency, "
            "locality, phone, id_number, county_code, constituency_code, ward_code, station_code, install_tid, "
            "canvasser_tid) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)",
            {tid, username, hash, text["full_name"], text["region"], text["constituency"], text["locality"], phone,
             id_number, null_when_empty(row->county_code), null_when_empty(row->constituency_code),
             null_when_empty(row->ward_code), row->code, null_when_empty(install), identity::new_canvasser_id()});
    } catch (const sql::PgError& e) {
        // 23505 is PostgreSQL's unique violation, for example when two applicants were given the
        // same free username at once. Sending the form again picks the next candidate.
        if (e.sqlstate == "23505") throw Deny("Could not register. Please try again.", 409);
        throw;
    }
    hits.count(address, now);

    // Read back so that the answer carries the values the table filled in, such as the status.
    const auto stored = platform.q1("SELECT * FROM registrations WHERE registration_tid = $1", {tid});
    if (!stored) throw std::runtime_error("a registration just stored could not be read back");
    Json answer = _public(*stored);
    answer["ok"] = true;
    return web::Response::json(201, answer);
}

web::Response register_status(runtime::Context& ctx, web::Request& request) {
    const std::string tid = request.arg("registration_tid").value_or("");
    // A malformed identifier gets the same 404 as an unknown one, before the platform is touched.
    if (!_TID(tid)) throw Deny("not found", 404);
    Platform& platform = _platform(ctx);
    const auto row = platform.q1("SELECT * FROM registrations WHERE registration_tid = $1", {tid});
    if (!row) throw Deny("not found", 404);
    return web::Response::json(200, _public(*row));
}

}  // namespace canvass::store
