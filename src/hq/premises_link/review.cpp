/*
 * Lets a headquarters admin decide the join requests of station computers, list what is linked and
 * disconnect a computer. Each handler checks the admin role before anything else, then works on
 * the platform database, the station registry or both, and refuses by throwing Deny with an HTTP
 * status. Approval and rejection first read the row for a clear refusal, then write with an UPDATE
 * whose WHERE repeats the allowed states, so the database settles a race between two decisions. An
 * approval stores the hash of its one-time code; the plain code goes out once, in that answer.
 */
#include "hq/premises_link/review.h"

#include <unordered_map>

#include "core/crypto.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"

namespace canvass::store::premises_link {

namespace {

// Goes both to _cols for the SELECT and to _row for the JSON, so the two agree on which columns
// are times.
const std::vector<std::string> REQ_TIMES = {"code_expires_at", "created_at", "decided_at", "linked_at"};
// Columns are named one by one, so token_hash, which _computer checks, stays out of the admin's
// list.
const std::vector<std::string> COMPUTER_COLS = {"computer_tid", "name",         "officer_name", "officer_phone",
                                                "status",       "created_at",   "last_seen_at", "last_ip",
                                                "received_total", "revoked_at"};
const std::vector<std::string> COMPUTER_TIMES = {"created_at", "last_seen_at", "revoked_at"};

void need_admin(const web::Request& request) { field::_need(request, {"admin"}); }

// The 409 of a request that a decision may no longer change.
void refuse_decided(const sql::PgRow& row, bool approving) {
    // Other states pass without a throw. A rejected request stops an approval but not a second
    // rejection.
    const std::string status = _text(row, "status");
    if (status == "linked")
        throw Deny(approving ? "This computer is already connected." : "Already connected. Revoke the computer instead.",
                   409);
    if (approving && status == "rejected") throw Deny("This request was rejected. The officer must ask again.", 409);
}

}  // namespace

sql::PgRow _load(PremisesState& state, const std::string& tid) {
    ready(state);
    // The shape is checked before the query, so a malformed identifier gets the same 404 as an
    // unknown one.
    if (!_TID(tid)) throw Deny("Unknown request", 404);
    auto row = state.platform().q1("SELECT * FROM premises_requests WHERE request_tid = $1", {tid});
    if (!row) throw Deny("Unknown request", 404);
    return std::move(*row);
}

web::Response admin_requests(PremisesState& state, web::Request& request) {
    need_admin(request);
    ready(state);
    const auto status = request.arg("status");
    std::string where;
    sql::PgParams args;
    // No status means open. The word is matched against a fixed list, and "all" leaves both the
    // WHERE and the parameters empty.
    if (!status || *status == "open") {
        where = " WHERE status IN ('pending', 'approved')";
    } else if (*status == "all") {
    } else if (*status == "pending" || *status == "approved" || *status == "rejected" || *status == "linked" ||
               *status == "expired") {
        where = " WHERE status = $1";
        // Added only in the branch whose SQL holds $1, since the parameters must match the
        // placeholders.
        args.emplace_back(*status);
    } else {
        throw Deny("Bad status", 400);
    }
    const auto rows = state.platform().q("SELECT " + _cols(_REQ_COLS, REQ_TIMES) + " FROM premises_requests" + where +
                                             " ORDER BY created_at DESC LIMIT 300",
                                         args);
    std::unordered_map<std::string, StationRow> by_code;
    // The map's pair builds its key before its value, so s.code is copied before s is moved from.
    for (auto& s : state.registry().list_stations()) by_code.emplace(s.code, std::move(s));
    Json out = Json::array();
    for (const auto& r : rows) {
        Json item = _row(r, REQ_TIMES);
        auto it = by_code.find(_text(r, "station_code"));
        // Null tells the admin that the code in the request names no listed station. The status
        // goes along because admin_approve refuses a station that is not active.
        item["station_match"] = it == by_code.end()
                                    ? Json(nullptr)
                                    : Json{{"code", it->second.code}, {"name", it->second.name}, {"status", it->second.status}};
        out.push_back(std::move(item));
    }
    return web::Response::json(200, out);
}

web::Response admin_approve(PremisesState& state, web::Request& request, const std::string& tid) {
    need_admin(request);
    const sql::PgRow row = _load(state, tid);
    const Json body = _body(request);
    refuse_decided(row, true);
    auto confirmed = body.find("read_back_confirmed");
    // Only a JSON true counts: a missing field, 1 or the text "true" ends in the 400.
    if (confirmed == body.end() || !confirmed->is_boolean() || !confirmed->get<bool>())
        throw Deny("Confirm you phoned the officer and they read out the matching words.", 400);

    std::string code = _clean(body.value("station_code", Json(nullptr)), 40);
    // A code chosen by the admin wins; a blank one falls back to the code in the request itself.
    if (code.empty()) code = _text(row, "station_code");
    auto station = state.registry().get_by_code(code);
    if (!station) throw Deny("Choose a registered polling station for this computer.", 400);
    if (station->status != "active") throw Deny("That polling station is suspended.", 409);

    const std::int64_t ttl = _lifetime(body, "ttl_minutes", DEFAULT_TTL, MIN_TTL, MAX_TTL);
    const std::string one_time = core::random_choice(_CODE_ALPHA, 10);
    // Minutes become seconds, so a lifetime of 30 adds 1800 to the clock's time.
    const double expires = state.clock().now() + static_cast<double>(ttl) * 60.0;
    // An approved or expired request may be approved again: the new hash replaces the old one, so
    // the earlier code stops matching, and the attempts start again from 0.
    auto written = state.platform().q1(
        "UPDATE premises_requests SET status = 'approved', station_tid = $2, code_hash = $3, "
        "code_expires_at = to_timestamp($4), code_attempts = 0, decided_at = now(), decided_by = $5, "
        "verified_note = $6 WHERE request_tid = $1 AND status IN ('pending', 'approved', 'expired') "
        "RETURNING request_tid",
        {tid, station->station_tid, _code_hash(tid, one_time), expires, _admin_tid(request),
         _clean(body.value("note", Json(nullptr)), 200)});
    if (!written) {
        // A link or a rejection landed in between: answer the state it left.
        auto now = state.platform().q1("SELECT status FROM premises_requests WHERE request_tid = $1", {tid});
        if (!now) throw Deny("Unknown request", 404);
        refuse_decided(*now, true);
        // Reached only when the status read afresh is neither linked nor rejected.
        throw Deny("This request changed while you were deciding. Load the list again.", 409);
    }
    return web::Response::json(200, Json{{"ok", true},
                                         {"code", one_time.substr(0, 5) + "-" + one_time.substr(5)},
                                         {"expires_at", _iso(expires)},
                                         {"ttl_minutes", ttl},
                                         {"station", Json{{"code", station->code}, {"name", station->name}}}});
}

web::Response admin_reject(PremisesState& state, web::Request& request, const std::string& tid) {
    need_admin(request);
    const sql::PgRow row = _load(state, tid);
    refuse_decided(row, false);
    const Json body = _body(request);
    // Clearing code_hash leaves a code issued by an earlier approval nothing to match. Rejecting
    // again overwrites the reason, the time and the admin.
    auto written = state.platform().q1(
        "UPDATE premises_requests SET status = 'rejected', code_hash = NULL, reject_reason = $2, decided_at = now(), "
        "decided_by = $3 WHERE request_tid = $1 AND status <> 'linked' RETURNING request_tid",
        {tid, _clean(body.value("reason", Json(nullptr)), 200), _admin_tid(request)});
    if (!written) {
        auto now = state.platform().q1("SELECT status FROM premises_requests WHERE request_tid = $1", {tid});
        if (!now) throw Deny("Unknown request", 404);
        refuse_decided(*now, false);
    }
    return web::Response::json(200, Json{{"ok", true}});
}

web::Response admin_stations(PremisesState& state, web::Request& request) {
    need_admin(request);
    Json out = Json::array();
    // The same condition as in admin_approve, so a station offered here is refused there only if
    // it changes in between.
    for (const auto& s : state.registry().list_stations({.status = "active"}))
        out.push_back(Json{{"code", s.code}, {"name", s.name}});
    return web::Response::json(200, out);
}

web::Response admin_computers(PremisesState& state, web::Request& request) {
    need_admin(request);
    ready(state);
    // Both tables have a name column, hence the "c" prefix. The inner join leaves out a computer
    // whose station has no row.
    const auto rows = state.platform().q(
        "SELECT " + _cols(COMPUTER_COLS, COMPUTER_TIMES, "c") +
        ", s.code AS station_code, s.name AS station_name FROM premises_computers c "
        "JOIN polling_stations s ON s.station_tid = c.station_tid ORDER BY c.created_at DESC LIMIT 300");
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(_row(r, COMPUTER_TIMES));
    return web::Response::json(200, out);
}

web::Response admin_revoke(PremisesState& state, web::Request& request, const std::string& tid) {
    need_admin(request);
    ready(state);
    // Only an active row matches, so a second revocation gets the 404 and keeps the first time and
    // admin. From then on _computer answers this computer's key with 401 and revoked set.
    auto row = state.platform().q1(
        "UPDATE premises_computers SET status = 'revoked', revoked_at = now(), revoked_by = $2 "
        "WHERE computer_tid = $1 AND status = 'active' RETURNING computer_tid",
        {tid, _admin_tid(request)});
    if (!row) throw Deny("No such active computer.", 404);
    return web::Response::json(200, Json{{"ok", true}});
}

}  // namespace canvass::store::premises_link
