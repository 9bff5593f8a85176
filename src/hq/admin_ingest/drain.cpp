/*
 * Moves a station's queued changes to the platform database: the outbox says which local ids
 * changed, the rows themselves are read from the station's tables as they are now, written in one
 * platform transaction, and only then are the outbox rows stamped. A failure before the stamps
 * therefore leaves the batch queued for another copy. drain_all repeats such batches, while
 * backfill pages through the tables and leaves the stamps alone. None of these takes the station
 * lock itself, so callers run them inside _locked.
 */
#include <set>

#include "runtime/context.h"
#include "hq/admin_ingest/admin_ingest.h"
#include "hq/admin_ingest/readers.h"
#include "hq/admin_ingest/state.h"

namespace canvass::store::admin_ingest {
namespace {

// Takes the lowest ids first. queued_at and queue_rev are read along with the payload because
// kStamp compares both later.
constexpr const char* kBatchRead =
    "SELECT id, entity_type, payload, queued_at, queue_rev FROM sync_outbox WHERE admin_synced_at IS NULL "
    "ORDER BY id LIMIT ?";
// The stamp holds only while the row is as read: a re-queue changes queued_at, or within the
// same second queue_rev, and leaves the stamp null.
constexpr const char* kStamp =
    "UPDATE sync_outbox SET admin_synced_at = ? WHERE id = ? AND queued_at = ? AND queue_rev = ? "
    "AND admin_synced_at IS NULL";

// The station's walklists as they are now, read after a copy of some was written.
constexpr const char* kHeldWalklists = "SELECT w.id, w.walklist_tid FROM walklists w";

// A walklist deleted between the copy's read and its write had its copy taken out by the delete
// before the write put it back: it goes again, or it would stay in the admins' views for good.
void drop_deleted(Platform& platform, const std::string& tid, const std::vector<Row>& read, const std::vector<Row>& held) {
    // The station condition matters because a walklist_tid read here may belong to another
    // station's copy, which must stay.
    const auto gone = _deleted_walklists(read, held);
    if (gone.empty()) return;
    platform.q("DELETE FROM field_walklists WHERE station_tid = $1 AND walklist_tid = ANY($2::text[])",
               {tid, sql::pg_array(gone)});
}

// Gives one bound value for each id, repeats included, so the count matches the placeholders made
// from the same list.
sql::Params args_of(const std::vector<long long>& ids) {
    sql::Params out;
    out.reserve(ids.size());
    for (long long id : ids) out.emplace_back(static_cast<std::int64_t>(id));
    return out;
}

// Adds its own WHERE, so `sql` must end before one. An id queued twice still gives one row: ids 7,
// 7 and 9 make three placeholders and at most two rows.
std::vector<Row> read_in(StationDB& db, const std::string& sql, const char* column, const std::vector<long long>& ids) {
    if (ids.empty()) return {};
    return db.query(sql + " WHERE " + column + " IN (" + _ph(static_cast<long long>(ids.size())) + ")", args_of(ids));
}

}  // namespace

// The roster goes first, so canvassers are copied before the work that names them, and it goes
// even when the outbox turns out to be empty.
Json drain_admin(runtime::Context& ctx, const StationRow& row, int limit) {
    Platform& platform = platform_of(ctx);
    platform.platform_ready();
    auto db = ctx.state<Registry>().db_for(row);
    const std::string& tid = row.station_tid;
    const int roster = replicate_roster(ctx, row, false);

    const auto batch = db->query(kBatchRead, {static_cast<std::int64_t>(limit)});
    if (batch.empty()) return Json{{"copied", 0}, {"roster", roster}, {"more", false}};

    std::vector<long long> results, walklists, tracks;
    // A payload without an id, or an unknown entity type, is passed over here but stays in `batch`
    // and is stamped with the rest. Left unstamped, such rows would come first in every later
    // batch and could fill it.
    for (const auto& r : batch) {
        const auto id = outbox_local_id(r["payload"]);
        if (!id) continue;
        const auto& kind = r["entity_type"];
        const std::string k = kind.is_text() ? kind.as_text() : std::string();
        if (k == "result")
            results.push_back(*id);
        else if (k == "walklist")
            walklists.push_back(*id);
        else if (k == "track_point")
            tracks.push_back(*id);
    }

    // An id whose row has since been deleted simply returns nothing, and its outbox row is still
    // stamped.
    const auto result_rows = read_in(*db, _RESULT_SQL, "cr.id", results);
    const auto track_rows = read_in(*db, _TRACK_SQL, "t.id", tracks);
    // A knock rewrites its walklist (done count, last knock) in the same batch.
    std::set<long long> wl(walklists.begin(), walklists.end());
    // Rows found mean `results` is not empty, so the IN list has at least one placeholder. A
    // result without a walklist gives null and adds nothing to the set.
    if (!result_rows.empty()) {
        for (const auto& r : db->query("SELECT DISTINCT walklist_id AS wid FROM canvass_results WHERE id IN (" +
                                           _ph(static_cast<long long>(results.size())) + ")",
                                       args_of(results)))
            if (r["wid"].is_int()) wl.insert(r["wid"].as_int());
    }
    // The set merges both sources: walklist 4 queued itself and touched by three results is read
    // once.
    const auto walklist_rows = read_in(*db, _WALKLIST_SQL, "w.id", std::vector<long long>(wl.begin(), wl.end()));

    // This hook runs in the gap between reading the station and writing the copy, where a walklist
    // can still be deleted.
    if (auto* st = ctx.find_state<AdminIngest>(); st && st->before_write) st->before_write(row);
    std::vector<std::string> foreign_results, foreign_walklists;
    if (!walklist_rows.empty() || !result_rows.empty() || !track_rows.empty()) {
        // One transaction keeps a result and its walklist's new done count together: readers of
        // the copy see both or neither.
        platform.tx([&](sql::PgConnection& c) {
            foreign_walklists = _put_walklists(c, tid, walklist_rows);
            foreign_results = _put_results(c, tid, result_rows);
            _put_tracks(c, tid, track_rows);
        });
    }
    if (!walklist_rows.empty())
        drop_deleted(platform, tid, walklist_rows,
                     read_in(*db, kHeldWalklists, "w.id", std::vector<long long>(wl.begin(), wl.end())));
    warn_held_elsewhere(ctx, tid, "walklist", foreign_walklists);
    warn_held_elsewhere(ctx, tid, "result", foreign_results);

    // The copy is committed but not stamped at this point, so a row queued again here must keep
    // its place in the outbox.
    if (auto* st = ctx.find_state<AdminIngest>(); st && st->before_stamp) st->before_stamp(row);
    const std::string now = _now(ctx);
    std::vector<Statement> stamps;
    stamps.reserve(batch.size());
    // A row read with queue_rev 3 and queued again as 4 matches no stamp here, and the next batch
    // copies it anew.
    for (const auto& r : batch)
        stamps.emplace_back(kStamp, sql::Params{now, r["id"], r["queued_at"], r["queue_rev"]});
    // A stamp lost in a power cut only means one more copy of the same rows, which the upserts
    // make harmless: the stamps need not wait for the disk.
    db->batch_marks(stamps);

    // A full batch only suggests more: with a limit of 100 and exactly 100 rows waiting, `more` is
    // true and the next call copies 0.
    const auto copied = static_cast<long long>(batch.size());
    return Json{{"copied", copied}, {"roster", roster}, {"more", copied >= limit}};
}

// `stop` is looked at between batches, so a batch under way is finished. An exception ends the
// loop, but the batches already stamped stay done.
Json drain_all(runtime::Context& ctx, const StationRow& row, int max_batches, const std::atomic<bool>* stop) {
    long long total = 0;
    int batches = 0;
    while (batches < max_batches) {
        if (stop && stop->load()) break;
        const Json one = drain_admin(ctx, row);
        ++batches;
        total += one["copied"].get<long long>();
        if (!one["more"].get<bool>()) break;
    }
    return Json{{"copied", total}, {"batches", batches}};
}

// Each page commits by itself, so a failure midway keeps what was written before it; running the
// whole copy again repeats the upserts.
Json backfill(runtime::Context& ctx, const StationRow& row) {
    Platform& platform = platform_of(ctx);
    platform.platform_ready();
    auto db = ctx.state<Registry>().db_for(row);
    const std::string& tid = row.station_tid;
    Json out{{"canvassers", replicate_roster(ctx, row, true)}, {"walklists", 0}, {"results", 0}, {"track_points", 0}};

    const auto walklist_rows = db->query(_WALKLIST_SQL);
    if (!walklist_rows.empty()) {
        std::vector<std::string> foreign;
        platform.tx([&](sql::PgConnection& c) { foreign = _put_walklists(c, tid, walklist_rows); });
        drop_deleted(platform, tid, walklist_rows, db->query(kHeldWalklists));
        warn_held_elsewhere(ctx, tid, "walklist", foreign);
    }
    // Counts the rows read, including those kept as stored because another station holds their
    // keys.
    out["walklists"] = walklist_rows.size();

    // Pages by the last id seen instead of an offset, so rows deleted meanwhile do not shift later
    // pages: after a page ending at id 57 the next begins above 57. Starting at 0 presumes
    // positive ids, and the loop ends on an empty page.
    auto pages = [&](const std::string& sql, const char* column, const char* member, bool results) {
        long long last = 0, count = 0;
        while (true) {
            const auto page = db->query(sql + " WHERE " + column + " > ? ORDER BY " + column + " LIMIT " +
                                            std::to_string(BATCH),
                                        {static_cast<std::int64_t>(last)});
            if (page.empty()) break;
            std::vector<std::string> foreign;
            platform.tx([&](sql::PgConnection& c) {
                if (results)
                    foreign = _put_results(c, tid, page);
                else
                    _put_tracks(c, tid, page);
            });
            warn_held_elsewhere(ctx, tid, member, foreign);
            count += static_cast<long long>(page.size());
            // `sql` must return the row's number as "id" and `column` must name that same number,
            // or the paging would skip or repeat rows.
            last = page.back()["id"].as_int();
        }
        out[member] = count;
    };
    pages(_RESULT_SQL, "cr.id", "results", true);
    pages(_TRACK_SQL, "t.id", "track_points", false);
    return out;
}

// The station's id is part of the lock's name, so different stations can be copied at the same
// time. An empty result from try_locked means the lock was held and `fn` did not run.
Json _locked(runtime::Context& ctx, const StationRow& row, const std::function<Json()>& fn) {
    auto out = platform_of(ctx).try_locked("admin-ingest:" + row.station_tid, fn);
    if (!out) return Json{{"skipped", SKIPPED}};
    return std::move(*out);
}

}  // namespace canvass::store::admin_ingest
