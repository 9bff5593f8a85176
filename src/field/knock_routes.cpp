// POST /api/canvass (one knock as it is tapped) and POST /api/canvass/batch (a day's offline
// knocks, answered record by record).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/timefmt.h"
#include "field/field.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::field {
namespace {

// Opens the file's write-ahead log and reads the schema, with a statement that returns nothing.
void read_schema(sql::Db& db) { db.one("SELECT 1 FROM canvass_results LIMIT 0"); }

// Closes the connection (rolling back what is open) when it leaves scope; declared after the
// writers' turn, it runs while the turn is still held.
struct CloseUnderTurn {
    sql::Db& db;
    ~CloseUnderTurn() { db.close(); }
};

constexpr const char* kNotYours = "canvasser_id is not the signed-in canvasser";
constexpr const char* kUnknownRows =
    "This knock names a voter, walklist or canvasser that does not exist here. Download your walklists again, then "
    "record the knock.";

// The text a value compares by when a canvasser posts for himself: text unchanged, numbers in
// decimal notation (so 12.0 differs from 12).
std::string text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

// Only an admin acts for another canvasser; a canvasser only for himself; any other role for
// nobody.
bool may_post_for(const Me& me, const Json& rec) {
    if (me.admin) return true;
    if (!me.canvasser_id) return false;
    auto it = rec.find("canvasser_id");
    return it != rec.end() && text_form(*it) == text_form(*me.canvasser_id);
}

Json knock_body(const web::Request& request) {
    auto body = request.json_silent();
    return body && body->is_object() ? std::move(*body) : Json::object();
}

// Applies one knock inside the open transaction, in its own savepoint: a refusal or a
// constraint failure undoes that knock alone and answers it; any other failure is thrown (the
// whole group then fails). A knock without a device time is given the time it is written.
void write_one(FieldState& state, sql::Db& db, KnockJob& job) {
    if (auto it = job.rec.find("recorded_at"); it == job.rec.end() || is_blank(*it)) {
        job.rec["recorded_at"] = core::format_iso_micro(state.clock.now());
    }
    db.execute("SAVEPOINT knock");
    try {
        state.writer.apply_result(db, job.rec, job.install);
        db.execute("RELEASE knock");
        job.status = 200;
    } catch (const Refusal& r) {
        db.execute("ROLLBACK TO knock");
        db.execute("RELEASE knock");
        job.status = 400;
        job.error = r.what();
    } catch (const sql::Error& e) {
        if (!sql::is_constraint(e) || !db.in_transaction()) throw;
        db.execute("ROLLBACK TO knock");
        db.execute("RELEASE knock");
        // A voter, walklist or canvasser id that names no row is the phone's to mend, not a
        // failure of the server.
        const bool unknown = e.kind == sql::ErrorKind::foreign_key;
        job.status = unknown ? 400 : 500;
        job.error = unknown ? kUnknownRows : e.what();
    }
}

// Every knock of the group failed with `error` (nothing of it stored).
void fail_all(const std::vector<KnockJob*>& group, const std::string& error) {
    for (KnockJob* job : group) {
        job->status = 500;
        job->error = error;
    }
}

// How a group's transaction ended.
enum class GroupEnd { committed, failed, failed_by_constraint };

// Writes one group of knocks in one transaction on a kept connection, under the writers' turn.
// When the transaction fails as a whole nothing of it is stored and every knock carries the
// failure; `failed_by_constraint` says one knock's constraint ended the whole transaction. A
// commit gives every knock of the group its number in the log (state.knock_syncs); it is not yet
// on disk.
GroupEnd write_group(FieldState& state, const std::vector<KnockJob*>& group) {
    std::optional<runtime::DbPool::Lease> lease;
    try {
        // A kept connection (or a new one that reads the schema here) before the turn is taken,
        // so that the turn covers only the writes and the commit.
        lease.emplace(state.knock_connections.take());
        read_schema(**lease);
    } catch (const std::exception& e) {
        fail_all(group, e.what());
        return GroupEnd::failed;
    }
    sql::Db& db = **lease;
    try {
        state.knock_syncs.restart_when_due(db);
    } catch (const sql::WritingStopped& e) {
        // A failed sync of the database file stopped the writing: nothing more is committed.
        fail_all(group, e.what());
        return GroupEnd::failed;
    } catch (const std::exception& e) {
        core::warning(std::string("the knocks' log could not be copied into the database: ") + e.what());
    }
    // Held until the transaction is over (a rollback included), so that the writers of this
    // process never sleep in SQLite's busy handler waiting for one another.
    runtime::WriteTurn turn(state.write_turn, db);
    try {
        // The write lock first, so that two first knocks for one door cannot both find no row.
        db.begin_immediate();
        for (KnockJob* job : group) write_one(state, db, *job);
        db.commit();
        const std::uint64_t commit = state.knock_syncs.committed(db);  // under the turn: the log's order
        for (KnockJob* job : group) job->commit = commit;
        return GroupEnd::committed;
    } catch (const std::exception& e) {
        lease->discard();  // closed (rolled back) under the turn, and not kept for the next knock
        fail_all(group, e.what());
        const auto* failure = dynamic_cast<const sql::Error*>(&e);
        return failure && sql::is_constraint(*failure) ? GroupEnd::failed_by_constraint : GroupEnd::failed;
    }
}

}  // namespace

// The queue's writer. A group whose transaction one knock's constraint ended (a trigger that
// rolls back, say) is written again one knock at a time, so that one knock never costs the
// others their place: each is then answered as if it had been sent alone. Any other failure
// (busy, I/O, a full disk) fails the group: nothing is stored and every phone sends again.
void write_knocks(FieldState& state, std::vector<KnockJob*>& group) {
    if (write_group(state, group) != GroupEnd::failed_by_constraint || group.size() == 1) return;
    for (KnockJob* job : group) {
        job->status = 0;
        job->error.clear();
        write_group(state, {job});
    }
}

// The queue's settle, while the next group is written: waits until the group's commits (the
// last of which the log orders after the others) are on disk. Should that sync fail it throws,
// and the queue answers no knock of the group stored; those it refused keep their answers.
// A group written again knock by knock has a commit for each, and a sync that failed between
// two of them (the settle of the group before) fails the earlier ones for good, although the
// log started afresh before the later ones: each is asked for, not the last alone.
void settle_knocks(FieldState& state, std::vector<KnockJob*>& group) {
    std::uint64_t last = 0;
    for (const KnockJob* job : group) last = std::max(last, job->commit);
    if (last == 0) return;  // nothing committed
    try {
        state.knock_syncs.sync_through(last);
        for (const KnockJob* job : group)
            if (job->commit != 0 && job->commit != last) state.knock_syncs.sync_through(job->commit);
    } catch (const std::exception& e) {
        core::warning(std::string("knocks not known to be on disk: ") + e.what());
        throw;
    }
}

web::Response save_canvass(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    auto& state = ctx.state<FieldState>();
    Json rec = knock_body(request);
    if (!may_post_for(_me(request), rec)) return runtime::_deny(kNotYours);
    for (const char* key : {"voter_id", "walklist_id", "canvasser_id"}) {
        auto it = rec.find(key);
        if (it == rec.end() || is_blank(*it)) return web::Response::error(400, "Missing fields");
    }
    if (auto it = rec.find("result");
        it != rec.end() && (!it->is_string() || !is_result_type(it->get_ref<const std::string&>()))) {
        return web::Response::error(400, "Invalid result");
    }
    KnockJob job;
    job.rec = std::move(rec);
    job.install = request_install(request);
    state.knocks.submit(job);
    if (job.commit != 0) {
        // Once answered, a stored knock's thread copies the log into the database when the log
        // has grown long enough (one thread at a time), which only its own answer waits for.
        try {
            state.knock_syncs.checkpoint_when_due();
        } catch (const std::exception& e) {
            core::warning(std::string("the knocks' log could not be copied into the database: ") + e.what());
        }
    }
    if (job.status == 400) return web::Response::error(400, job.error);
    if (job.status != 200) {
        core::warning("knock not stored: " + job.error);
        return web::Response::error(500, job.error);
    }
    return web::Response::json(Json{{"ok", true}});
}

web::Response canvass_batch(runtime::Context& ctx, web::Request& request) {
    const Me me = _me(request);
    if (!me.signed_in) return runtime::_deny();
    auto& state = ctx.state<FieldState>();
    auto body = request.json_silent();
    const Json* results = nullptr;
    if (body && body->is_object()) {
        if (auto it = body->find("results"); it != body->end() && it->is_array()) results = &*it;
    }
    if (!results) return web::Response::error(400, "results must be a list");
    if (results->size() > MAX_BATCH) {
        return web::Response::error(413, "at most " + std::to_string(MAX_BATCH) + " results per batch");
    }

    const auto install = request_install(request);
    Json applied = Json::array(), rejected = Json::array();
    int created = 0, updated = 0, stale = 0;
    auto reject = [&](const Json& tid, const std::string& error) {
        rejected.push_back(Json{{"result_tid", tid}, {"error", error}});
    };

    auto db = state.open_worker_db();
    read_schema(db);
    std::lock_guard turn(state.write_turn);
    CloseUnderTurn close_first{db};
    db.begin_immediate();
    for (const Json& rec : *results) {
        const Json tid = rec.is_object() ? rec.value("result_tid", Json()) : Json();
        if (!rec.is_object()) {
            reject(tid, "not an object");
            continue;
        }
        if (!may_post_for(me, rec)) {
            reject(tid, kNotYours);
            continue;
        }
        // Each record in its own savepoint: a constraint failure undoes that record alone.
        db.execute("SAVEPOINT knock");
        try {
            const auto outcome = state.writer.apply_result(db, rec, install);
            db.execute("RELEASE knock");
            (outcome == "created" ? created : outcome == "updated" ? updated : stale) += 1;
            applied.push_back(tid);
        } catch (const Refusal& r) {
            db.execute("ROLLBACK TO knock");
            db.execute("RELEASE knock");
            reject(tid, r.what());
        } catch (const sql::Error& e) {
            // Busy, I/O, a full disk and the rest fail the whole batch: the phone resends it.
            if (!sql::is_constraint(e) || !db.in_transaction()) throw;
            db.execute("ROLLBACK TO knock");
            db.execute("RELEASE knock");
            reject(tid, std::string("could not be stored: ") + e.what());
        }
    }
    db.commit();
    return web::Response::json(Json{{"ok", true},
                                    {"applied", applied},
                                    {"rejected", rejected},
                                    {"created", created},
                                    {"updated", updated},
                                    {"stale", stale}});
}

}  // namespace canvass::field
