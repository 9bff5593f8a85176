/*
 * Moves an election from open to closed to final and handles the disputes raised in between. The
 * handlers check the caller, take the ElectionLock and read the rows they decide on while holding
 * it. Where a chain record is due, it is anchored through anchor_or_nothing before the database
 * write, and its tx_id is stored in the row. UPDATEs that change a status repeat the expected one
 * in their WHERE clause, and a row that no longer matches becomes a 409. close_election anchors no
 * record of its own but flushes the pending submissions after releasing the lock.
 */
#include "anchoring/disputes.h"

#include "anchoring/agreement.h"
#include "anchoring/anchoring.h"
#include "anchoring/elections.h"
#include "anchoring/flush.h"
#include "anchoring/records.h"
#include "anchoring/submissions.h"
#include "core/json_text.h"
#include "core/numbers.h"
#include "core/text.h"
#include "sql/row_json.h"
#include "web/session.h"

namespace canvass::anchoring {
namespace {

// The promise that nothing was recorded holds because callers return this before their INSERT or
// UPDATE runs.
constexpr const char* kChainDown = "Chain unreachable; nothing was recorded, try again";
constexpr const char* kNotClosed = "Close the election first (or it is already final)";

// Anchors one record; nothing when the chain cannot be taken or refuses it.
std::optional<Transaction> anchor_or_nothing(runtime::Context& ctx, const char* kind, const Json& payload) {
    try {
        return get_chain(ctx)->anchor(kind, payload);
    } catch (const std::exception& e) {
        // The exception ends here: callers see an empty optional, and the cause goes to the log
        // under a key of its own for each kind.
        ctx.log_every().warning(std::string("anchoring-") + kind, std::string("The chain did not take a ") + kind +
                                                                      " record: " + e.what());
        return std::nullopt;
    }
}

}  // namespace

// Starts the veto window. Closing at second 1,000 with a window of 86,400 gives finalizable_at
// 87,400; a window of 0 gives finalizable_at equal to closed_at, so finalize can follow at once
// and no dispute fits in.
web::Response close_election(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403);
    auto c = db(ctx);
    const std::int64_t eid = request.int_arg("eid");
    // Declared outside the block because the answer is built after the lock's scope has ended.
    std::int64_t now = 0, until = 0;
    {
        const ElectionLock held(ctx, eid);
        const auto el = _election(c, eid);
        if (!el) return _err("No such election", 404);
        now = _now(ctx);
        // A window longer than the clock can count ends at the clock's last second, never before
        // the election closed.
        until = core::add_saturating(now, (*el)["veto_window_seconds"].as_int());
        // The status condition keeps a second close from moving closed_at and finalizable_at.
        const auto changed = c.execute(
            "UPDATE anchor_elections SET status='closed', closed_at=?, finalizable_at=? WHERE id=? AND status='open'",
            {now, until, eid});
        // Committed before the row count is looked at, so that the 409 path leaves no transaction
        // open either, and flush_pending needs a connection without one.
        c.commit();
        if (changed.rowcount == 0) return _err("Election is not open", 409);
    }
    // Runs outside the lock, as it makes a chain call per pending row. A chain failure here does
    // not undo the close: the rows stay pending and the answer is still 200.
    flush_pending(ctx, c);
    return web::Response::json(200, {{"closed_at", now}, {"finalizable_at", until}});
}

// Records an objection to one station's result. The station is looked up before the lock because
// its row says which election to lock.
web::Response raise_dispute(runtime::Context& ctx, web::Request& request) {
    const auto role = request.session ? request.session->get("role") : std::nullopt;
    const auto user_id = request.session ? request.session->get("user_id") : std::nullopt;
    const bool may = role && (*role == "admin" || *role == "canvasser");
    // The raiser's id goes into an INTEGER column: a typed-identifier text names nobody here.
    const auto raiser = may && user_id ? json_int(*user_id) : std::nullopt;
    if (!raiser) return _err("Sign in to raise a dispute", 403);
    const Json body = read_body(request);
    const std::string reason = core::trim(text_form(body.value("reason", Json())));
    // Counted in code points after trimming, not in bytes: three accented letters may take six
    // bytes but are still too short.
    if (core::code_points(reason) < 5) return _err("Say why, in a sentence", 400);
    auto c = db(ctx);
    // A missing or unusable station_id skips the query and ends in the same 404 as an unknown one.
    const auto station_id = body.contains("station_id") ? json_int(body["station_id"]) : std::nullopt;
    const auto st = station_id ? c.one("SELECT * FROM anchor_stations WHERE id=?", {*station_id}) : std::nullopt;
    if (!st) return _err("No such station", 404);
    const ElectionLock held(ctx, (*st)["election_id"].as_int());
    // Read under the lock, so a close or finalize that held it first is already visible in the
    // status.
    const auto el = _election(c, (*st)["election_id"].as_int());
    // The window excludes its last bound: with finalizable_at 87,400 a dispute passes at 87,399
    // and is refused at 87,400, the second from which finalize stops refusing.
    if (!el || (*el)["status"].as_text() != "closed" || _now(ctx) >= (*el)["finalizable_at"].as_int()) {
        return _err("Disputes can be raised only during the veto window", 409);
    }
    const std::string evidence = text_form(body.value("evidence_hash", Json()));
    // The chain gets a hash of the reason, while the text itself stays in the database row;
    // evidence_hash goes to both as sent.
    const auto tx = anchor_or_nothing(ctx, "dispute",
                                      {{"election_id", (*el)["id"].as_int()},
                                       {"station_id", (*st)["id"].as_int()},
                                       {"reason_hash", sha(reason)},
                                       {"evidence_hash", evidence}});
    if (!tx) return _err(kChainDown, 503);
    // role is set at this point, since raiser stays empty without an accepted role.
    const auto made = c.execute(
        "INSERT INTO anchor_disputes (election_id, station_id, raised_by_role, raised_by_id, reason, evidence_hash, "
        "created_at, tx_id) VALUES (?,?,?,?,?,?,?,?)",
        {(*el)["id"].as_int(), (*st)["id"].as_int(), role->get<std::string>(), *raiser, reason, evidence, _now(ctx),
         tx->tx_id});
    c.commit();
    return web::Response::json(201, {{"id", made.lastrowid}, {"tx_id", tx->tx_id}});
}

// Settles an open dispute by naming one of the station's submitted results as the accepted one.
web::Response resolve_dispute(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403);
    const Json body = read_body(request);
    auto c = db(ctx);
    const std::int64_t did = request.int_arg("did");
    // This first read serves to find the election to lock; the whole row is read again under the
    // lock, since its status may have changed while waiting.
    const auto election_id = c.one("SELECT election_id FROM anchor_disputes WHERE id=?", {did});
    if (!election_id) return _err("No such dispute", 404);
    const ElectionLock held(ctx, (*election_id)["election_id"].as_int());
    const auto dispute = c.one("SELECT * FROM anchor_disputes WHERE id=?", {did});
    if (!dispute) return _err("No such dispute", 404);
    if ((*dispute)["status"].as_text() != "open") return _err("Already resolved", 409);
    const Json accepted = body.value("accepted_hash", Json());
    // The type test comes first because get<std::string>() throws on other JSON types. The query
    // ignores tx_id, so a result still waiting for the chain can be accepted too.
    if (!accepted.is_string() ||
        !c.one("SELECT 1 FROM anchor_submissions WHERE station_id=? AND result_hash=? LIMIT 1",
               {(*dispute)["station_id"].as_int(), accepted.get<std::string>()})) {
        return _err("accepted_hash must be one of the results submitted for this station", 400);
    }
    const std::string note = text_form(body.value("note", Json()));
    // dispute_tx links the resolution to the dispute's own chain record; the note is anchored as a
    // hash and stored as text.
    const auto tx = anchor_or_nothing(ctx, "resolution",
                                      {{"election_id", (*dispute)["election_id"].as_int()},
                                       {"station_id", (*dispute)["station_id"].as_int()},
                                       {"dispute_tx", sql::value_json((*dispute)["tx_id"])},
                                       {"accepted_hash", accepted},
                                       {"note_hash", sha(note)}});
    if (!tx) return _err(kChainDown, 503);
    const auto changed = c.execute(
        "UPDATE anchor_disputes SET status='resolved', accepted_hash=?, note=?, resolved_at=?, resolution_tx=? "
        "WHERE id=? AND status='open'",
        {accepted.get<std::string>(), note, _now(ctx), tx->tx_id, did});
    c.commit();
    if (changed.rowcount == 0) return _err("Already resolved", 409);  // another resolution came first
    return web::Response::json(200, {{"resolution_tx", tx->tx_id}});
}

// Makes the result final once the window is over, no dispute is open and the stations are complete
// or the admin accepts gaps. The checks run in that order, so allow_incomplete cannot override an
// open dispute.
web::Response finalize(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403);
    auto c = db(ctx);
    const ElectionLock held(ctx, request.int_arg("eid"));
    const auto el = _election(c, request.int_arg("eid"));
    if (!el) return _err("No such election", 404);
    if ((*el)["status"].as_text() != "closed") return _err(kNotClosed, 409);
    // With finalizable_at 87,400 and the clock at 87,340 the answer names 60 seconds.
    if (_now(ctx) < (*el)["finalizable_at"].as_int()) {
        const std::int64_t left = (*el)["finalizable_at"].as_int() - _now(ctx);
        return _err("Veto window open for another " + std::to_string(left) + " seconds", 409);
    }
    const Json totals = rollup(c, *el);
    for (const auto& station : totals["stations"]) {
        if (station["open_disputes"].get<std::int64_t>() > 0) return _err("Open disputes remain", 409);
    }
    const std::int64_t counted = totals["stations_counted"].get<std::int64_t>();
    const std::int64_t total = totals["stations_total"].get<std::int64_t>();
    // The body matters only when stations are missing: with 8 of 10 counted, the request needs
    // allow_incomplete or is refused for 2 stations.
    if (counted < total) {
        // Read leniently and only here: no body, another media type or JSON that does not parse is
        // an empty object.
        Json body = request.json_silent().value_or(Json::object());
        // A body that counts as false, such as null, becomes an empty object and so ends in the
        // 409 about missing stations, not in the 400 about its shape.
        if (!core::truthy(body)) body = Json::object();
        if (!body.is_object()) return _err("Send the request as a JSON object.", 400);
        if (!core::truthy(body.value("allow_incomplete", Json()))) {
            return _err(std::to_string(total - counted) + " station(s) have no agreed result", 409);
        }
    }
    // The hash and both counts come from the one rollup checked above, and the same totals_hash is
    // returned to the caller.
    const auto tx = anchor_or_nothing(ctx, "finalize",
                                      {{"election_id", (*el)["id"].as_int()},
                                       {"totals_hash", totals["totals_hash"]},
                                       {"stations_counted", counted},
                                       {"stations_total", total}});
    if (!tx) return _err(kChainDown, 503);
    const auto changed = c.execute(
        "UPDATE anchor_elections SET status='final', finalized_at=?, final_tx=? WHERE id=? AND status='closed'",
        {_now(ctx), tx->tx_id, (*el)["id"].as_int()});
    c.commit();
    if (changed.rowcount == 0) return _err(kNotClosed, 409);
    return web::Response::json(200, {{"final_tx", tx->tx_id}, {"totals_hash", totals["totals_hash"]}});
}

}  // namespace canvass::anchoring
