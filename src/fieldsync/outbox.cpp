/*
 * Creates the tables and triggers of a change queue inside the application's SQLite file, fills it
 * with older records and trims it. A change to a base table fires a trigger, which writes a
 * sync_outbox row holding the record's key and id rather than its contents. A row is unsent while
 * synced_at is null, and the partial unique index allows one such row per entity, so triggers and
 * back-fill can meet the same record without queuing it twice. The migration has to run first,
 * because the other functions read or write its tables. Setting sync_control.applying to anything
 * but 0 silences the triggers.
 */
#include "fieldsync/outbox.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/timefmt.h"
#include "sql/db.h"

namespace canvass::fieldsync {
namespace {

// Every statement here can run again on a migrated file: existing tables and the control row keep
// their contents. The control row has to exist, since without it the triggers' guard compares null
// with 0 and no change is queued.
constexpr const char* kTables = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS sync_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    entity_tid TEXT NOT NULL,
    canvasser_tid TEXT,
    payload TEXT NOT NULL,
    event_at TEXT NOT NULL,
    queued_at TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00Z',
    last_error TEXT NOT NULL DEFAULT '',
    synced_at TEXT,
    batch_id TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_outbox_pending ON sync_outbox(entity_type, entity_tid) WHERE synced_at IS NULL;
-- The unsent rows only: a delivered row leaves these indexes and is never written into them
-- again (the earlier forms kept every delivered row too, which made each mark of a batch move
-- its entries instead of only removing them).
DROP INDEX IF EXISTS ix_outbox_ready;
DROP INDEX IF EXISTS ix_outbox_due;
CREATE INDEX IF NOT EXISTS ix_outbox_unsent_ready ON sync_outbox(next_attempt_at) WHERE synced_at IS NULL;
-- The sender's order: unsent rows by event time (and id, the row id the index ends with), so
-- that a batch reads its first rows in order instead of sorting every unsent row.
CREATE INDEX IF NOT EXISTS ix_outbox_unsent_due ON sync_outbox(event_at) WHERE synced_at IS NULL;
CREATE TABLE IF NOT EXISTS sync_control (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    applying INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO sync_control(id, applying) VALUES (1, 0);
CREATE TABLE IF NOT EXISTS sync_cursor (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS sync_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    batch_id TEXT NOT NULL,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    sent INTEGER NOT NULL DEFAULT 0,
    accepted INTEGER NOT NULL DEFAULT 0,
    ok INTEGER NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT '',
    "trigger" TEXT NOT NULL DEFAULT 'auto'
);
-- A batch's run is found by its batch id at every answer; without this each answer scanned every
-- run kept since the last prune.
CREATE INDEX IF NOT EXISTS ix_sync_runs_batch ON sync_runs(batch_id);
)sql";

// A refresh makes the waiting row due at once with a clean count. It also forgets the batch
// that may be carrying the older version, so that batch's answer cannot close this change.
#define OUTBOX_GUARD "WHEN (SELECT applying FROM sync_control WHERE id = 1) = 0\n"
#define OUTBOX_INSERT                                                                       \
    "INSERT INTO sync_outbox(entity_type, entity_tid, canvasser_tid, payload, event_at, queued_at)\n"
// The WHERE clause must repeat that of uq_outbox_pending, or SQLite cannot match the conflict
// target to this partial index. Delivered rows are outside the index, so a change after delivery
// inserts a new row instead of reopening the old one.
#define OUTBOX_CONFLICT "ON CONFLICT(entity_type, entity_tid) WHERE synced_at IS NULL\n"
// The payload is not refreshed because it holds only the record's id.
#define OUTBOX_REARM                                                                            \
    "queued_at = excluded.queued_at, attempts = 0, next_attempt_at = '1970-01-01T00:00:00Z',\n" \
    "last_error = '', batch_id = NULL"

// Insert and update share one body, so a corrected knock also moves event_at and with it the row's
// place in the sending order. NAME and EVENT must be string literals, as they are joined to their
// neighbours by the preprocessor.
#define RESULT_TRIGGER(NAME, EVENT)                                                                          \
    "CREATE TRIGGER " NAME " AFTER " EVENT " ON canvass_results\n" OUTBOX_GUARD "BEGIN\n" OUTBOX_INSERT      \
    "VALUES ('result', NEW.result_tid, (SELECT canvasser_tid FROM canvassers WHERE id = NEW.canvasser_id),\n" \
    "        json_object('id', NEW.id), NEW.canvassed_at, datetime('now'))\n" OUTBOX_CONFLICT                \
    "DO UPDATE SET event_at = excluded.event_at, " OUTBOX_REARM ";\nEND"

struct Trigger {
    const char* name;
    const char* sql;
};
// Events that only insert use DO NOTHING and leave a waiting row untouched. The walklist update
// re-arms the waiting row but keeps its event_at, so repeated edits do not push it back in the
// order. A track point has no key of its own: canvasser c7 at time T becomes 'c7@T', and two
// points with the same pair share one waiting row.
constexpr Trigger kTriggers[] = {
    {"trg_outbox_result_ins", RESULT_TRIGGER("trg_outbox_result_ins", "INSERT")},
    {"trg_outbox_result_upd", RESULT_TRIGGER("trg_outbox_result_upd", "UPDATE")},

    {"trg_outbox_track_ins",
    "CREATE TRIGGER trg_outbox_track_ins AFTER INSERT ON track_points\n" OUTBOX_GUARD "BEGIN\n" OUTBOX_INSERT
    "VALUES ('track_point',\n"
    "        (SELECT canvasser_tid FROM canvassers WHERE id = NEW.canvasser_id) || '@' || NEW.recorded_at,\n"
    "        (SELECT canvasser_tid FROM canvassers WHERE id = NEW.canvasser_id),\n"
    "        json_object('id', NEW.id), NEW.recorded_at, datetime('now'))\n" OUTBOX_CONFLICT "DO NOTHING;\nEND"},

    {"trg_outbox_canvasser_ins",
    "CREATE TRIGGER trg_outbox_canvasser_ins AFTER INSERT ON canvassers\n" OUTBOX_GUARD "BEGIN\n" OUTBOX_INSERT
    "VALUES ('canvasser', NEW.canvasser_tid, NEW.canvasser_tid, json_object('id', NEW.id), datetime('now'),\n"
    "        datetime('now'))\n" OUTBOX_CONFLICT "DO NOTHING;\nEND"},

    {"trg_outbox_walklist_ins",
    "CREATE TRIGGER trg_outbox_walklist_ins AFTER INSERT ON walklists\n" OUTBOX_GUARD "BEGIN\n" OUTBOX_INSERT
    "VALUES ('walklist', NEW.walklist_tid, NULL, json_object('id', NEW.id), datetime('now'), datetime('now'))\n"
    OUTBOX_CONFLICT "DO NOTHING;\nEND"},

    {"trg_outbox_walklist_upd",
    "CREATE TRIGGER trg_outbox_walklist_upd AFTER UPDATE ON walklists\n" OUTBOX_GUARD "BEGIN\n" OUTBOX_INSERT
    "VALUES ('walklist', NEW.walklist_tid, NULL, json_object('id', NEW.id), datetime('now'), datetime('now'))\n"
    OUTBOX_CONFLICT "DO UPDATE SET " OUTBOX_REARM ";\nEND"},
};

sql::OpenOptions plain_options() {
    sql::OpenOptions o;
    o.busy_ms = 5000;
    o.foreign_keys = false;
    return o;
}

// The result can refer to the caller's own argument, so use it within the call and do not store
// it.
const std::filesystem::path& path_or_default(const FieldSync& fs, const std::filesystem::path& db_path) {
    return db_path.empty() ? fs.db_path() : db_path;
}

// Candidates of the back-fill, kind by kind in this order; each gives id, key, canvasser_tid
// and event time.
struct Candidates {
    // Written as entity_type, so it must equal the text the triggers use; otherwise the unique
    // index would not see the two rows as the same entity.
    const char* kind;
    // Columns are read by position: 0 id, 1 key, 2 canvasser_tid, 3 event time.
    const char* select;
};
// Results use a LEFT JOIN so that one without a canvasser is still queued, while track points need
// the canvasser to form their key. That key must be built exactly as in the track trigger.
constexpr Candidates kBackfill[] = {
    {"result",
     "SELECT cr.id, cr.result_tid, c.canvasser_tid, cr.canvassed_at FROM canvass_results cr "
     "LEFT JOIN canvassers c ON c.id = cr.canvasser_id WHERE cr.result_tid IS NOT NULL"},
    {"canvasser", "SELECT id, canvasser_tid, canvasser_tid, created_at FROM canvassers WHERE canvasser_tid IS NOT NULL"},
    {"walklist", "SELECT id, walklist_tid, NULL, created_at FROM walklists WHERE walklist_tid IS NOT NULL"},
    {"install", "SELECT install_tid, install_tid, NULL, first_seen_at FROM app_installs"},
    {"track_point",
     "SELECT t.id, c.canvasser_tid || '@' || t.recorded_at, c.canvasser_tid, t.recorded_at FROM track_points t "
     "JOIN canvassers c ON c.id = t.canvasser_id WHERE c.canvasser_tid IS NOT NULL"},
};

bool null_or_empty(const sql::Value& v) { return v.is_null() || (v.is_text() && v.as_text().empty()); }

// The years a "%Y" of four digits can hold: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr double kEarliest = -62135596800.0;
constexpr double kLatest = 253402300799.0;

}  // namespace

void apply_sync_migration(const std::filesystem::path& db_path) {
    if (db_path.empty()) throw std::invalid_argument("apply_sync_migration needs the path of canvassing.db");
    auto db = sql::Db::open(db_path, plain_options());
    apply_sync_migration(db);
    db.close();
}

// The caller must have no transaction open, because SQLite cannot switch to WAL inside one.
void apply_sync_migration(sql::Db& db) {
    db.execute_script(kTables);
    for (const auto& trigger : kTriggers) db.put_trigger(trigger.name, trigger.sql);
}

// Only unsent rows block a record, so one that was already delivered is queued again.
std::int64_t backfill_outbox(const FieldSync& fs, const std::filesystem::path& db_path) {
    auto db = sql::Db::open(path_or_default(fs, db_path), plain_options());
    // app_installs is the one source table that may be absent; the other selects need theirs to
    // exist.
    const bool has_installs = db.table_exists("app_installs");
    std::int64_t total = 0;
    for (const auto& kind : kBackfill) {
        if (std::string(kind.kind) == "install" && !has_installs) continue;
        for (const auto& row : db.query(kind.select)) {
            if (null_or_empty(row[1])) continue;
            // event_at cannot be null and decides the sending order, so a record without a time
            // takes the present one.
            const sql::Value event = null_or_empty(row[3]) ? sql::Value(_now(fs.clock())) : row[3];
            // A conflict adds 0 to the total and an insert adds 1: five candidates with two
            // already waiting give 3.
            total += db.execute(
                           "INSERT INTO sync_outbox(entity_type, entity_tid, canvasser_tid, payload, event_at, queued_at) "
                           "VALUES (?, ?, ?, json_object('id', ?), ?, datetime('now')) "
                           "ON CONFLICT(entity_type, entity_tid) WHERE synced_at IS NULL DO NOTHING",
                           {kind.kind, row[1], row[2], row[0], event})
                         .rowcount;
        }
    }
    db.commit();
    db.close();
    return total;
}

std::int64_t prune_outbox(const FieldSync& fs, double keep_days, const std::filesystem::path& db_path) {
    if (std::isnan(keep_days)) throw std::invalid_argument("keep_days must be a number of days.");
    // Worked out in floating point so that huge or infinite keep_days reach the limits below
    // instead of overflowing an integer. 14 days subtract 1209600 seconds; a negative value puts
    // the cut-off in the future.
    double cut = static_cast<double>(fs.clock().now_seconds()) - keep_days * 86400.0;
    if (!(cut >= kEarliest)) cut = kEarliest;  // also -inf
    if (!(cut <= kLatest)) cut = kLatest;
    // The cut-off is compared as text, which follows time order only while the stamps share one
    // format and four-digit years.
    const std::string cutoff = core::format_utc_z(std::floor(cut));
    auto db = sql::Db::open(path_or_default(fs, db_path), plain_options());
    const auto deleted =
        db.execute("DELETE FROM sync_outbox WHERE synced_at IS NOT NULL AND synced_at < ?", {cutoff}).rowcount;
    // Runs without a finish time stay, however old they are.
    db.execute("DELETE FROM sync_runs WHERE finished_at IS NOT NULL AND finished_at < ?", {cutoff});
    db.commit();
    db.close();
    return deleted;
}

std::int64_t _pending_count(const FieldSync& fs) {
    auto db = get_db(fs);
    // COUNT gives one row even for an empty table, so the result is then 0.
    return db.scalar("SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL").as_int();
}

}  // namespace canvass::fieldsync
