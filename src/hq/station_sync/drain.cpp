#include <algorithm>

#include "core/http_client.h"
#include "core/text.h"
#include "fieldsync/batch.h"
#include "fieldsync/deliver.h"
#include "runtime/context.h"
#include "hq/station_sync/station_sync.h"

namespace canvass::store::station_sync {
namespace {

// Every mark holds only while the row is as it was read with the due rows: a record changed
// meanwhile re-queued it (a new queued_at, or within the same second a new queue_rev), and the
// row stays due for a later batch with the new value.
constexpr const char* kAsRead = " WHERE id = ? AND queued_at = ? AND queue_rev = ? AND synced_at IS NULL";

Statement mark(const std::string& set, sql::Params args, const DueMark& row) {
    args.push_back(sql::Value(row.id));
    args.push_back(row.queued_at);
    args.push_back(row.queue_rev);
    return {"UPDATE sync_outbox SET " + set + kAsRead, std::move(args)};
}

sql::Value text_or_null(const Json& v) { return v.is_string() ? sql::Value(v.get<std::string>()) : sql::Value(); }

}  // namespace

void _fail(runtime::Context& ctx, StationDB& db, const std::vector<DueMark>& rows, const std::string& batch_id,
           const std::string& err) {
    auto& fs = _sync(ctx);
    std::vector<Statement> stmts;
    stmts.reserve(rows.size() + 1);
    for (const auto& r : rows) {
        const std::int64_t n = r.attempts + 1;
        stmts.push_back(mark("attempts = ?, last_error = ?, next_attempt_at = ?",
                             {n, err, fieldsync::_backoff_at(fs, n)}, r));
    }
    stmts.emplace_back("UPDATE sync_runs SET finished_at = ?, ok = 0, error = ? WHERE batch_id = ?",
                       sql::Params{_now(ctx), err, batch_id});
    db.batch(stmts);
}

namespace {

// One batch of a station: its records as text, the rows' first (record i is the row ids[i])
// and then the accounts', and what the marks need of each row.
struct StationBatch {
    fieldsync::BatchText text;
    std::vector<std::int64_t> ids;
    std::vector<Json> accounts;
    std::map<std::int64_t, DueMark> as_read;
    std::map<std::int64_t, std::string> canvasser_of, row_install;
    std::int64_t orphans = 0, unwritable = 0;
    std::set<std::string>* not_active = nullptr;  // where accounts answered as not activated go

    std::vector<DueMark> marks_of(const std::vector<std::int64_t>& of) const {
        std::vector<DueMark> out;
        for (auto id : of) out.push_back(as_read.at(id));
        return out;
    }
};

Json send_part(runtime::Context& ctx, StationDB& db, const StationRow& row, const StationBatch& b, std::size_t first,
               std::size_t last, const std::string& trigger, bool halve);

// A batch of several records refused for good goes again in halves (fieldsync::send_in_halves),
// each part a batch with its own id and run: the refused row is parked alone, a refused account
// stays waiting, and the rest are delivered.
Json resend_in_halves(runtime::Context& ctx, StationDB& db, const StationRow& row, const StationBatch& b,
                      const std::string& batch_id, const std::string& refusal, const std::string& trigger) {
    std::int64_t accounts_refused = 0;
    const std::size_t n = b.text.size();
    const auto h = fieldsync::send_in_halves(n, [&](std::size_t first, std::size_t last) {
        Json step = send_part(ctx, db, row, b, first, last, trigger, false);
        if (last - first == 1 && first >= b.ids.size() && step.value("parked", false)) ++accounts_refused;
        return step;
    });
    return fieldsync::halves_result(h, refusal, batch_id, b.orphans, b.unwritable + h.refused - accounts_refused,
                                    {"roster_sent"});
}

// Posts the records [first, last) of `b` as one batch with its run, and marks the rows and
// accounts by the answer; returns the drain result. A refusal for good of several records
// sends them again in halves when `halve` is set, and else leaves them to the caller, which does.
Json send_part(runtime::Context& ctx, StationDB& db, const StationRow& row, const StationBatch& b, std::size_t first,
               std::size_t last, const std::string& trigger, bool halve) {
    auto& fs = _sync(ctx);
    auto& st = sync_state(ctx);
    const std::string& tid = row.station_tid;
    std::vector<std::size_t> part;
    std::vector<std::int64_t> ids;
    std::vector<const Json*> roster;
    for (std::size_t i = first; i < last; ++i) {
        part.push_back(i);
        if (i < b.ids.size()) ids.push_back(b.ids[i]);
        else roster.push_back(&b.accounts[i - b.ids.size()]);
    }
    const auto rows_n = static_cast<std::int64_t>(ids.size());
    const auto sent = static_cast<std::int64_t>(part.size());

    const std::string batch_id = fieldsync::new_batch_id();
    // Committed before the request: a batch whose answer never comes still leaves its run row.
    db.execute("INSERT INTO sync_runs (batch_id, started_at, sent, \"trigger\") VALUES (?, ?, ?, ?)",
               {batch_id, _now(ctx), sent, trigger});

    fieldsync::warn_if_plain_secret(fs);
    core::HttpRequest req = fieldsync::contract_request(fs, "POST", "");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = b.text.body(part, batch_id, fs.device_id());

    fieldsync::BatchAnswer answer;
    std::string failure;
    try {
        const auto resp = core::http_call(req);
        answer = fieldsync::read_batch_answer(resp.status, resp.header("content-type").value_or(""), resp.body);
        failure = answer.unreadable;
    } catch (const core::HttpClientError& e) {
        failure = e.what();
        if (failure.empty()) failure = "the request failed";
    }

    if (!failure.empty()) {
        _fail(ctx, db, b.marks_of(ids), batch_id, failure);
        st._set(tid, Json{{"online", false}, {"last_error", failure}, {"last_attempt", _now(ctx)}});
        return Json{{"ok", false}, {"error", failure}, {"sent", 0}, {"queued", rows_n}};
    }

    if (!answer.ok) {
        const std::string& message = answer.message;
        // The voting system's 499 (the client went away) is worth another try here.
        const bool parked = answer.parked && answer.status != 499;
        if (parked && sent > 1) {
            // Refused as a whole: parking every row would park the good with the bad.
            db.execute("UPDATE sync_runs SET finished_at = ?, ok = 0, error = ? WHERE batch_id = ?",
                       {_now(ctx), message + " (sent again in halves)", batch_id});
            if (halve) return resend_in_halves(ctx, db, row, b, batch_id, message, trigger);
            return Json{{"ok", false}, {"error", message}, {"sent", 0}, {"parked", true}};
        }
        if (parked) {
            std::vector<Statement> stmts;
            for (const auto& r : b.marks_of(ids))
                stmts.push_back(mark("attempts = attempts + 1, last_error = ?, next_attempt_at = ?", {message, _PARKED}, r));
            stmts.emplace_back("UPDATE sync_runs SET finished_at = ?, ok = 0, error = ? WHERE batch_id = ?",
                               sql::Params{_now(ctx), message + " (parked)", batch_id});
            db.batch(stmts);
        } else {
            _fail(ctx, db, b.marks_of(ids), batch_id, message);
        }
        st._set(tid, Json{{"last_error", message}, {"last_attempt", _now(ctx)}});
        return Json{{"ok", false}, {"error", message}, {"sent", 0}, {"parked", parked}};
    }

    // Accepted: retired (a revoked phone) wins over held (a canvasser not activated yet).
    const auto [retired, held, delivered] = fieldsync::sort_accepted(answer, ids, b.row_install, b.canvasser_of);
    const std::string now = _now(ctx);
    std::vector<Statement> stmts;
    for (const auto& r : b.marks_of(retired))
        stmts.push_back(mark("synced_at = ?, batch_id = ?, last_error = 'phone revoked at Urnwell'", {now, batch_id}, r));
    for (const auto& r : b.marks_of(held)) {
        const std::int64_t n = r.attempts + 1;
        stmts.push_back(mark("attempts = ?, last_error = 'waiting for Urnwell activation', next_attempt_at = ?",
                             {n, fieldsync::_backoff_at(fs, std::min<std::int64_t>(n + 6, 12))}, r));
    }
    for (const auto& r : b.marks_of(delivered))
        stmts.push_back(mark("synced_at = ?, batch_id = ?, last_error = ''", {now, batch_id}, r));
    stmts.emplace_back("UPDATE sync_runs SET finished_at = ?, ok = 1, accepted = ? WHERE batch_id = ?",
                       sql::Params{now, answer.accepted_sum, batch_id});
    db.batch(stmts);

    std::vector<Statement> stamps;
    const std::string stamped_at = _now(ctx);
    for (const Json* e : roster) {
        const auto& cv = (*e)["canvasser_tid"];
        if (cv.is_string() && answer.rejected_canvassers.count(cv.get<std::string>())) {
            if (b.not_active) b.not_active->insert(cv.get<std::string>());
            continue;
        }
        stamps.emplace_back("UPDATE canvassers SET urnwell_synced_at = ? WHERE canvasser_tid = ?",
                            sql::Params{stamped_at, text_or_null(cv)});
    }
    if (!stamps.empty()) db.batch(stamps);

    const std::string done = _now(ctx);
    st._set(tid, Json{{"online", true}, {"last_ok", done}, {"last_error", ""}, {"last_attempt", done}});
    Json out{{"ok", true},
             {"sent", sent},
             {"accepted", Json(answer.accepted)},
             {"batch_id", batch_id},
             {"dropped_orphans", b.orphans},
             {"retired_revoked", static_cast<std::int64_t>(retired.size())},
             {"held_not_activated", static_cast<std::int64_t>(held.size())},
             {"roster_sent", static_cast<std::int64_t>(stamps.size())}};
    if (b.unwritable > 0) out["parked_rows"] = b.unwritable;
    return out;
}

}  // namespace

Json drain_station(runtime::Context& ctx, const StationRow& row, std::int64_t limit, const std::string& trigger,
                   std::set<std::string>* not_active) {
    auto& fs = _sync(ctx);
    const auto& s = fs.settings();
    const std::int64_t size = limit != 0 ? limit : s.BATCH_SIZE;
    if (s.SYNC_SECRET.empty()) return Json{{"ok", false}, {"error", NO_SECRET}, {"sent", 0}};

    auto db = ctx.state<Registry>().db_for(row);
    const auto roster = _roster(ctx, *db, size, not_active ? *not_active : std::set<std::string>{});
    const auto roster_n = static_cast<std::int64_t>(roster.size());
    const auto due = db->query(
        "SELECT * FROM sync_outbox WHERE synced_at IS NULL AND next_attempt_at <= ? ORDER BY event_at, id LIMIT ?",
        {_now(ctx), std::max<std::int64_t>(0, size - roster_n)});
    if (due.empty() && roster.empty()) return Json{{"ok", true}, {"sent", 0}, {"nothing_to_send", true}};

    Resolved res = _resolve(ctx, *db, due);
    StationBatch b;
    b.not_active = not_active;
    for (const auto& r : due) {
        const std::int64_t id = r["id"].as_int();
        const auto& attempts = r["attempts"];
        b.as_read.emplace(id, DueMark{id, r["queued_at"], r["queue_rev"], attempts.is_int() ? attempts.as_int() : 0});
        b.canvasser_of[id] = fieldsync::record_text(r["canvasser_tid"]);
    }

    b.orphans = static_cast<std::int64_t>(res.orphan_ids.size());
    b.unwritable = static_cast<std::int64_t>(res.unwritable.size());
    if (b.orphans > 0 || b.unwritable > 0) {
        std::vector<Statement> stmts;
        const std::string now = _now(ctx);
        for (const auto& r : b.marks_of(res.orphan_ids))
            stmts.push_back(mark("synced_at = ?, last_error = 'source record deleted'", {now}, r));
        // A record no batch can carry is parked with its reason, and the rest go.
        for (const auto& [id, reason] : res.unwritable)
            stmts.push_back(mark("attempts = attempts + 1, last_error = ?, next_attempt_at = ?", {reason, _PARKED},
                                 b.as_read.at(id)));
        db->batch(stmts);
    }

    b.text = std::move(res.text);
    b.ids = std::move(res.ok_ids);
    b.row_install = std::move(res.row_install);
    for (const auto& e : roster) {
        const std::vector<sql::Value> values{text_or_null(e["canvasser_tid"]), text_or_null(e["username"]),
                                             text_or_null(e["full_name"]), text_or_null(e["campaign"])};
        try {
            b.text.add(fieldsync::kCanvassers,
                       [&](std::string& text) { text += fieldsync::record_json(fieldsync::canvasser_record(values)); });
            b.accounts.push_back(e);
        } catch (const fieldsync::Unwritable& err) {
            // The account stays waiting (counted in the station's roster_pending) until mended.
            fs.log_every().warning("station-sync-account",
                                   "station " + row.code + ": the account " +
                                       core::to_valid_utf8(fieldsync::record_text(values[0])) + " is not sent: " + err.what());
        }
    }
    if (b.text.size() == 0) {
        Json out{{"ok", true}, {"sent", 0}, {"dropped_orphans", b.orphans}};
        if (b.unwritable > 0) out["parked_rows"] = b.unwritable;
        return out;
    }
    return send_part(ctx, *db, row, b, 0, b.text.size(), trigger, true);
}

Json drain_station_all(runtime::Context& ctx, const StationRow& row, std::int64_t max_batches,
                       const std::string& trigger) {
    const std::int64_t full = _sync(ctx).settings().BATCH_SIZE;
    std::int64_t batches = 0, total = 0;
    // Accounts the voting system does not take yet ride along once per call: carried again in
    // every batch they would fill it before any knock (a roster of not activated accounts as
    // large as a batch would hold every knock back for good) and send it again and again.
    std::set<std::string> not_active;
    while (batches < max_batches) {
        Json step = drain_station(ctx, row, 0, trigger, &not_active);
        ++batches;
        if (step.value("nothing_to_send", false) || !step.value("ok", false))
            return Json{{"batches", batches}, {"sent", total}, {"last", std::move(step)}};
        const auto n = step.value("sent", std::int64_t{0});
        total += n;
        if (n < full) break;
    }
    return Json{{"batches", batches}, {"sent", total}, {"ok", true}};
}

}  // namespace canvass::store::station_sync
