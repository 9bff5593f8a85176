/*
 * Moves a volunteer's application through the states pending, approved, activated and rejected,
 * all held in one row of premises_applications. Station calls start from the row `_computer`
 * returns and may only touch applications with the same computer_tid; admin calls first pass
 * `field::_need`. A decision or activation reads the row to choose its answer, then writes with an
 * UPDATE whose WHERE names the states it may change, so a change made in between gives no row
 * instead of being overwritten. Approval has to come before activation, since it stores the code
 * hash and expiry that activation checks.
 */
#include "hq/premises_link/applications.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/text.h"
#include "platform/database/platform_db.h"
#include "hq/premises_link/join.h"
#include "hq/premises_link/sync_in.h"

namespace canvass::store::premises_link {

namespace {

// `_cols` and `_row` must be given this same list: the first selects these columns as UTC times,
// the second turns the resulting text into ISO form.
const std::vector<std::string> kAppTimes = {"code_expires_at", "created_at", "decided_at", "activated_at"};
// One wording for malformed fields and for an identifier held by another computer, so the answer
// does not tell the two apart.
constexpr const char* kBadApplication = "bad application";

// A missing key reads as null, so callers handle absent and null members the same way.
Json member(const Json& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? Json() : *it;
}

// An identifier member as text: "" for anything but text or a number.
std::string id_text(const Json& value) {
    // The empty result fails `_SAFE_ID`, so callers need no type check of their own.
    if (value.is_array() || value.is_object()) return {};
    return core::value_text(value);
}

// Digits of any script, as the station counts them before it relays an application.
std::size_t phone_digits(const std::string& phone) { return core::count_digit_chars(phone); }

// A PostgreSQL text value cannot contain a zero byte, although a JSON string can.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The 0.0 for a null expiry would compare as long past, so callers ask `has_expiry` first.
double epoch_of(const sql::PgRow& row) {
    auto it = row.find("expires_epoch");
    return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}
// code_expires_at is nullable; a row without it is treated as having no expiry.
bool has_expiry(const sql::PgRow& row) {
    auto it = row.find("expires_epoch");
    return it != row.end() && it->is_number();
}
// Reads both the full row of `_app_of` and the one-column row returned by the counting UPDATE.
std::int64_t attempts_of(const sql::PgRow& row) {
    auto it = row.find("attempts");
    return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The row must hold all four columns. One caller passes a full row, the other the RETURNING list
// in `app_activate`, so a member added here has to be added there too.
Json activation_answer(const sql::PgRow& row) {
    return Json{{"ok", true},
                {"canvasser_tid", row["canvasser_tid"]},
                {"campaign", row["campaign"]},
                {"username", row["username"]},
                {"full_name", row["full_name"]}};
}

// The `code` member is merged into the error body beside the sentence, which lets the station
// branch on it without reading the text.
Deny refusal(const char* message, int status, const char* code) { return Deny(message, status, Json{{"code", code}}); }

// The 409 of an application that an admin decision may no longer change.
void refuse_final(const std::string& status, bool approving) {
    // Activated is final for both decisions.
    if (status == "activated")
        throw Deny(approving ? "This volunteer is already activated." : "Already activated. Switch the account off instead.",
                   409);
    // Rejected is final only for approval. Rejecting a rejected application again passes and
    // replaces its reason; pending and approved pass either way.
    if (approving && status == "rejected")
        throw Deny("This application was rejected. The volunteer must apply again.", 409);
}

// After a decision changed nothing: the state the row is in now decides the answer.
[[noreturn]] void refuse_current(PremisesState& state, const std::string& reg, bool approving) {
    // If two admins open a pending application and one rejects it first, the other's approval
    // writes nothing; this second read finds "rejected" and gives that answer instead of the
    // general one. The row can also be gone, as deleting its computer or station cascades to it.
    auto now = state.platform().q1("SELECT status FROM premises_applications WHERE registration_tid = $1", {reg});
    if (!now) throw Deny("Unknown application", 404);
    refuse_final(_text(*now, "status"), approving);
    throw Deny("This application changed while you were deciding. Load the list again.", 409);
}

}  // namespace

sql::PgRow _app_of(PremisesState& state, const sql::PgRow& computer, const Json& registration_tid) {
    const std::string reg = id_text(registration_tid);
    std::optional<sql::PgRow> row;
    // An identifier of the wrong form skips the query and leaves `row` empty, so it meets the same
    // 404 below. The expiry is cast to float8 to arrive as a number that can be compared with the
    // clock.
    if (_SAFE_ID(reg))
        row = state.platform().q1(
            "SELECT *, extract(epoch FROM code_expires_at)::float8 AS expires_epoch FROM premises_applications "
            "WHERE registration_tid = $1",
            {reg});
    // A station cannot learn from this answer that an identifier exists under another computer.
    if (!row || _text(*row, "computer_tid") != _text(computer, "computer_tid")) throw Deny("not found", 404);
    return std::move(*row);
}

sql::PgRow _app_load(PremisesState& state, const std::string& reg) {
    ready(state);
    if (!_SAFE_ID(reg)) throw Deny("Unknown application", 404);
    // The inner join loses no application, because station_tid is NOT NULL and references
    // polling_stations.
    auto row = state.platform().q1(
        "SELECT a.registration_tid, a.status, s.campaign_tid AS station_campaign_tid FROM premises_applications a "
        "JOIN polling_stations s ON s.station_tid = a.station_tid WHERE a.registration_tid = $1",
        {reg});
    if (!row) throw Deny("Unknown application", 404);
    return std::move(*row);
}

// May be repeated by the same computer: the first call stores the application, and later ones
// return its current status without changing the stored fields.
web::Response app_submit(PremisesState& state, web::Request& request) {
    const sql::PgRow computer = _computer(state, request);
    const Json body = _body(request);
    const std::string reg = id_text(member(body, "registration_tid"));
    const std::string canvasser = id_text(member(body, "canvasser_tid"));
    const std::string full_name = _clean(member(body, "full_name"), 80);
    const std::string username = _clean(member(body, "username"), 60);
    const std::string phone = _clean(member(body, "phone"), 24);
    // The order is fixed: these five values are bound by position to id_number, region,
    // constituency, locality and install_tid in the INSERT. They may be empty, unlike the fields
    // tested below.
    const std::vector<std::string> optional = {
        _clean(member(body, "id_number"), 32),    _clean(member(body, "region"), 60),
        _clean(member(body, "constituency"), 60), _clean(member(body, "locality"), 80),
        _clean(member(body, "install_tid"), 60)};
    // The phone is judged by its digits alone, so "12-34-56" with six is refused and "555 0123"
    // with seven passes.
    if (!_SAFE_ID(reg) || !_SAFE_ID(canvasser) || full_name.empty() || username.empty() || phone_digits(phone) < 7)
        throw Deny(kBadApplication, 400);
    // Text the database cannot hold is no application either.
    if (holds_nul(full_name) || holds_nul(username) || holds_nul(phone) ||
        std::any_of(optional.begin(), optional.end(), holds_nul))
        throw Deny(kBadApplication, 400);

    const std::string computer_tid = _text(computer, "computer_tid");
    auto existing =
        state.platform().q1("SELECT computer_tid, status FROM premises_applications WHERE registration_tid = $1", {reg});
    if (!existing) {
        // With DO NOTHING, a duplicate key returns no row instead of raising an error, so an empty
        // result means another request inserted this identifier after the lookup above. A new row
        // returns the column default, "pending".
        auto inserted = state.platform().q1(
            "INSERT INTO premises_applications (registration_tid, computer_tid, station_tid, canvasser_tid, username, "
            "full_name, phone, id_number, region, constituency, locality, install_tid) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
            "ON CONFLICT (registration_tid) DO NOTHING RETURNING status",
            {reg, computer_tid, _text(computer, "station_tid"), canvasser, username, full_name, phone, optional[0],
             optional[1], optional[2], optional[3], optional[4]});
        if (inserted) return web::Response::json(200, Json{{"ok", true}, {"status", _text(*inserted, "status")}});
        // Another relay of the same application came first.
        existing = state.platform().q1(
            "SELECT computer_tid, status FROM premises_applications WHERE registration_tid = $1", {reg});
        // The row that blocked the insert has been deleted since.
        if (!existing) throw Deny(kBadApplication, 400);
    }
    // This holds for rows found at first and for those found after a lost race: an application
    // stays with the computer that first relayed it.
    if (_text(*existing, "computer_tid") != computer_tid) throw Deny(kBadApplication, 400);
    return web::Response::json(200, Json{{"ok", true}, {"status", _text(*existing, "status")}});
}

web::Response app_status(PremisesState& state, web::Request& request) {
    const sql::PgRow computer = _computer(state, request);
    const auto reg = request.arg("registration_tid");
    const sql::PgRow row = _app_of(state, computer, reg ? Json(*reg) : Json());
    const std::string status = _text(row, "status");
    // Expiry is reported only while approved, because activation leaves code_expires_at in place
    // and a used code would otherwise show as expired later. `locked` uses the same limit as
    // `app_activate`.
    return web::Response::json(
        200, Json{{"status", status},
                  {"campaign", _text(row, "campaign")},
                  {"reason", _text(row, "reason")},
                  {"code_expired", status == "approved" && has_expiry(row) && epoch_of(row) < state.clock().now()},
                  {"locked", attempts_of(row) >= APP_TRIES}});
}

// The order of the checks decides the answer: final states first, then the lock, then expiry, and
// only then a wrong code. A try is therefore counted only on an approved, unlocked, unexpired
// application.
web::Response app_activate(PremisesState& state, web::Request& request) {
    const sql::PgRow computer = _computer(state, request);
    const Json body = _body(request);
    const sql::PgRow row = _app_of(state, computer, member(body, "registration_tid"));
    const std::string reg = _text(row, "registration_tid");
    const std::string stored = _text(row, "code_hash");
    const std::string typed = body.contains("code") ? _code_hash(reg, body["code"]) : std::string();
    // Rejection sets code_hash to NULL, which reads as ""; the emptiness tests keep a missing hash
    // or a missing code from ever matching.
    const bool matches = !stored.empty() && !typed.empty() && _same(typed, stored);
    const std::string status = _text(row, "status");

    // A station that lost the first answer can send the same code again and get the same details,
    // even after the expiry time. A wrong code here is not counted.
    if (status == "activated") {
        if (matches) return web::Response::json(200, activation_answer(row));
        throw refusal("That code is not valid.", 403, "code_invalid");
    }
    if (status == "rejected") throw refusal("This application was not approved.", 409, "rejected");
    if (status != "approved") throw refusal("not approved", 409, "not_approved");
    // Once the tries are used up even the right code is refused, until a new approval sets
    // attempts back to 0.
    if (attempts_of(row) >= APP_TRIES) throw refusal("Too many wrong codes. Ask HQ for a new one.", 429, "locked");
    if (has_expiry(row) && epoch_of(row) < state.clock().now())
        throw refusal("The code has expired. Ask HQ for a new one.", 410, "code_expired");
    if (!matches) {
        // The database does the adding, so wrong codes arriving together are each counted. From
        // APP_TRIES - 1 this returns APP_TRIES, the answer says 0 left, and the next call gets the
        // 429.
        auto counted = state.platform().q1(
            "UPDATE premises_applications SET attempts = attempts + 1 WHERE registration_tid = $1 RETURNING attempts",
            {reg});
        if (!counted) throw Deny("not found", 404);
        const std::int64_t n = attempts_of(*counted);
        // Parallel calls can push the count past APP_TRIES; the floor keeps attempts_left from
        // going negative.
        throw Deny("That code is not valid.", 403,
                   Json{{"code", "code_invalid"}, {"attempts_left", std::max<std::int64_t>(0, APP_TRIES - n)}});
    }
    // Only the code just checked, on an application still approved, activates.
    auto activated = state.platform().q1(
        "UPDATE premises_applications SET status = 'activated', activated_at = now() "
        "WHERE registration_tid = $1 AND status = 'approved' AND code_hash = $2 "
        "RETURNING canvasser_tid, campaign, username, full_name",
        {reg, stored});
    // Since the row was read, another call activated it, or an admin rejected it or issued a
    // different code.
    if (!activated) throw refusal("This code was just used.", 409, "code_invalid");
    return web::Response::json(200, activation_answer(*activated));
}

web::Response admin_applications(PremisesState& state, web::Request& request) {
    field::_need(request, {"admin"});
    ready(state);
    const auto status = request.arg("status");
    // Stays empty for "all", which lists every state. Only fixed text is joined into the query; a
    // status from the request is bound as $1.
    std::string where;
    sql::PgParams args;
    if (!status || *status == "open") {
        where = " WHERE a.status IN ('pending', 'approved')";
    } else if (*status == "all") {
    } else if (*status == "pending" || *status == "approved" || *status == "activated" || *status == "rejected") {
        where = " WHERE a.status = $1";
        args.emplace_back(*status);
    } else {
        throw Deny("Bad status", 400);
    }
    // registration_tid breaks ties between equal creation times, so the order and the cut at 300
    // rows are repeatable.
    const auto rows = state.platform().q(
        "SELECT " + _cols(_APP_COLS, kAppTimes, "a") +
            ", s.code AS station_code, s.name AS station_name FROM premises_applications a "
            "JOIN polling_stations s ON s.station_tid = a.station_tid" + where +
            " ORDER BY a.created_at DESC, a.registration_tid DESC LIMIT 300",
        args);
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(_row(r, kAppTimes));
    return web::Response::json(200, out);
}

web::Response admin_app_approve(PremisesState& state, web::Request& request, const std::string& reg) {
    field::_need(request, {"admin"});
    const sql::PgRow row = _app_load(state, reg);
    const Json body = _body(request);
    refuse_final(_text(row, "status"), true);
    auto confirmed = body.find("phone_verified");
    // Only a JSON true counts as confirmation; "true" or 1 is refused.
    if (confirmed == body.end() || !confirmed->is_boolean() || !confirmed->get<bool>())
        throw Deny("Confirm you phoned the volunteer and checked who they are.", 400);
    const auto& campaign_tid = row["station_campaign_tid"];
    const std::string campaign = _campaign_name(
        state, campaign_tid.is_string() ? std::optional(campaign_tid.get<std::string>()) : std::nullopt);
    // The name is copied into the application and handed to the station on activation, so approval
    // cannot go on without it.
    if (campaign.empty())
        throw Deny("This station has no campaign in the central database yet. Set it on the station first.", 409);

    // Absent or 0 gives 2880 minutes; 20000 is cut to 10080.
    const std::int64_t ttl = _lifetime(body, "ttl_minutes", APP_DEFAULT_TTL, MIN_TTL, APP_MAX_TTL);
    // Only the hash is stored, so the response below is the one place where the code can be read.
    const std::string code = core::random_choice(_CODE_ALPHA, 10);
    // Taken from the same clock that `app_status` and `app_activate` compare with; 2880 minutes
    // add 172800 seconds.
    const double expires = state.clock().now() + static_cast<double>(ttl) * 60.0;
    // Approving an approved application again is allowed: it replaces the hash, so the earlier
    // code stops working, and clears the attempts, which lifts a lock.
    auto written = state.platform().q1(
        "UPDATE premises_applications SET status = 'approved', campaign = $2, code_hash = $3, "
        "code_expires_at = to_timestamp($4), attempts = 0, decided_at = now(), decided_by = $5, verified_note = $6 "
        "WHERE registration_tid = $1 AND status IN ('pending', 'approved') RETURNING registration_tid",
        {reg, campaign, _code_hash(reg, code), expires, _admin_tid(request), _clean(member(body, "note"), 200)});
    if (!written) refuse_current(state, reg, true);
    // The hyphen is for reading aloud or typing; `_norm_code` drops it before hashing.
    return web::Response::json(200, Json{{"ok", true},
                                         {"code", code.substr(0, 5) + "-" + code.substr(5)},
                                         {"expires_at", _iso(expires)},
                                         {"campaign", campaign}});
}

web::Response admin_app_reject(PremisesState& state, web::Request& request, const std::string& reg) {
    field::_need(request, {"admin"});
    const sql::PgRow row = _app_load(state, reg);
    refuse_final(_text(row, "status"), false);
    const Json body = _body(request);
    // Clearing the hash withdraws a code already issued. The status test protects a volunteer who
    // activated after the row was read.
    auto written = state.platform().q1(
        "UPDATE premises_applications SET status = 'rejected', code_hash = NULL, reason = $2, decided_at = now(), "
        "decided_by = $3 WHERE registration_tid = $1 AND status <> 'activated' RETURNING registration_tid",
        {reg, _clean(member(body, "reason"), 200), _admin_tid(request)});
    if (!written) refuse_current(state, reg, false);
    return web::Response::json(200, Json{{"ok", true}});
}

}  // namespace canvass::store::premises_link
