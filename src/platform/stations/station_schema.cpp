/*
 * Holds the station schema as SQL text and, in its triggers, the rules by which changes are queued
 * for sending. Writes to canvass_results, track_points and walklists put a row into sync_outbox,
 * unless sync_control says that changes are being applied. The partial unique index
 * uq_outbox_pending allows one unsent row per entity, and the triggers' ON CONFLICT clauses rely
 * on it to merge repeated changes. The strings are built from one another during static
 * initialisation, which runs from top to bottom here, so each piece must stand above the ones that
 * use it.
 */
#include "platform/stations/station_schema.h"

namespace canvass::store {

// IF NOT EXISTS leaves an existing table as it is, so a column written into a statement here
// reaches new databases only; existing ones need an entry in COLUMNS. With foreign keys enforced,
// deleting a walklist cascades to its addresses and their voters, but canvass_results has no
// cascade, so a walklist with results cannot be deleted before them. The CHECK on sync_control
// keeps it to one row, and the seed's OR IGNORE preserves the `applying` value already stored.
const std::vector<std::string> TABLES = {
    "CREATE TABLE IF NOT EXISTS meta ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS scripts ("
    "language TEXT PRIMARY KEY, "
    "title TEXT NOT NULL DEFAULT '', "
    "body TEXT NOT NULL, "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "updated_by TEXT)",

    "CREATE TABLE IF NOT EXISTS imports ("
    "import_key TEXT PRIMARY KEY, "
    "filename TEXT DEFAULT '', "
    "doors INTEGER NOT NULL DEFAULT 0, "
    "voters INTEGER NOT NULL DEFAULT 0, "
    "walklists INTEGER NOT NULL DEFAULT 0, "
    "created_by TEXT, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')))",

    "CREATE TABLE IF NOT EXISTS canvassers ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "canvasser_tid TEXT NOT NULL UNIQUE, "
    "username TEXT NOT NULL UNIQUE, "
    "pass_hash TEXT NOT NULL, "
    "full_name TEXT NOT NULL DEFAULT '', "
    "campaign_tid TEXT, "
    "region TEXT, "
    "constituency TEXT, "
    "locality TEXT, "
    "county_code TEXT, "
    "constituency_code TEXT, "
    "ward_code TEXT, "
    "region_set_at TEXT, "
    "region_locked_at TEXT, "
    "urnwell_user_id INTEGER, "
    "urnwell_synced_at TEXT, "
    "active INTEGER NOT NULL DEFAULT 1, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')))",

    "CREATE TABLE IF NOT EXISTS walklists ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "walklist_tid TEXT NOT NULL UNIQUE, "
    "name TEXT NOT NULL, "
    "campaign_tid TEXT, "
    "assigned_to_tid TEXT, "
    "total_doors INTEGER NOT NULL DEFAULT 0, "
    "distance_miles REAL NOT NULL DEFAULT 0.0, "
    "note TEXT DEFAULT '', "
    "target_voters INTEGER NOT NULL DEFAULT 0, "
    "target_date TEXT DEFAULT '', "
    "scope_level TEXT NOT NULL DEFAULT 'national', "
    "county_code TEXT, "
    "constituency_code TEXT, "
    "ward_code TEXT, "
    "created_at TEXT DEFAULT (datetime('now')))",

    "CREATE TABLE IF NOT EXISTS addresses ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "address_tid TEXT NOT NULL UNIQUE, "
    "walklist_id INTEGER NOT NULL REFERENCES walklists(id) ON DELETE CASCADE, "
    "seq_num INTEGER NOT NULL, "
    "street TEXT NOT NULL, "
    "city TEXT NOT NULL, "
    "state TEXT DEFAULT '', "
    "zip TEXT DEFAULT '', "
    "lat REAL DEFAULT 0.0, "
    "lng REAL DEFAULT 0.0, "
    "status TEXT DEFAULT 'pending')",

    "CREATE TABLE IF NOT EXISTS voters ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "voter_tid TEXT NOT NULL UNIQUE, "
    "address_id INTEGER NOT NULL REFERENCES addresses(id) ON DELETE CASCADE, "
    "full_name TEXT NOT NULL, "
    "age INTEGER DEFAULT 0, "
    "is_priority INTEGER DEFAULT 0, "
    "urnwell_user_id INTEGER)",

    "CREATE TABLE IF NOT EXISTS canvass_results ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "result_tid TEXT NOT NULL UNIQUE, "
    "voter_id INTEGER NOT NULL REFERENCES voters(id), "
    "walklist_id INTEGER NOT NULL REFERENCES walklists(id), "
    "canvasser_tid TEXT NOT NULL, "
    "result TEXT NOT NULL DEFAULT 'Not Home', "
    "notes TEXT DEFAULT '', "
    "canvassed_at TEXT DEFAULT '', "
    "install_tid TEXT)",

    "CREATE TABLE IF NOT EXISTS track_points ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "canvasser_tid TEXT NOT NULL, "
    "walklist_id INTEGER REFERENCES walklists(id), "
    "lat REAL NOT NULL, "
    "lng REAL NOT NULL, "
    "accuracy_m REAL DEFAULT 0, "
    "speed_ms REAL DEFAULT 0, "
    "recorded_at TEXT NOT NULL, "
    "install_tid TEXT)",

    "CREATE TABLE IF NOT EXISTS route_cache ("
    "walklist_id INTEGER PRIMARY KEY REFERENCES walklists(id) ON DELETE CASCADE, "
    "ordered_ids TEXT NOT NULL, "
    "planned_km REAL NOT NULL DEFAULT 0, "
    "hull TEXT NOT NULL DEFAULT '[]', "
    "computed_at TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS sync_outbox ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "entity_type TEXT NOT NULL, "
    "entity_tid TEXT NOT NULL, "
    "canvasser_tid TEXT, "
    "payload TEXT NOT NULL, "
    "event_at TEXT NOT NULL, "
    "queued_at TEXT NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "next_attempt_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00Z', "
    "last_error TEXT NOT NULL DEFAULT '', "
    "synced_at TEXT, "
    "batch_id TEXT)",

    "CREATE TABLE IF NOT EXISTS sync_control ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "applying INTEGER NOT NULL DEFAULT 0)",

    "INSERT OR IGNORE INTO sync_control(id, applying) VALUES (1, 0)",

    "CREATE TABLE IF NOT EXISTS sync_cursor ("
    "name TEXT PRIMARY KEY, "
    "value TEXT NOT NULL DEFAULT '', "
    "updated_at TEXT NOT NULL DEFAULT '')",

    "CREATE TABLE IF NOT EXISTS sync_runs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "batch_id TEXT NOT NULL, "
    "started_at TEXT NOT NULL, "
    "finished_at TEXT, "
    "sent INTEGER NOT NULL DEFAULT 0, "
    "accepted INTEGER NOT NULL DEFAULT 0, "
    "ok INTEGER NOT NULL DEFAULT 0, "
    "error TEXT NOT NULL DEFAULT '', "
    "trigger TEXT NOT NULL DEFAULT 'auto')",
};

// SQLite adds a NOT NULL column only with a non-null default, which existing rows then take. The
// trigger inserts do not name these two columns, so a new outbox row starts with admin_synced_at
// NULL and queue_rev 0.
const std::vector<std::pair<std::string, std::vector<std::string>>> COLUMNS = {
    {"sync_outbox", {"admin_synced_at TEXT", "queue_rev INTEGER NOT NULL DEFAULT 0"}},
};

// Two of these are rules rather than speed: uix_cr_voter_wl allows one result per voter and
// walklist, and uq_outbox_pending one unsent row per entity. Rows with synced_at set fall outside
// the latter, so an entity can have many sent rows beside its pending one. Since only names are
// compared, a changed definition reaches existing databases only under a new name.
const std::vector<std::pair<std::string, std::string>> INDEXES = {
    {"uix_cr_voter_wl", "CREATE UNIQUE INDEX uix_cr_voter_wl ON canvass_results(voter_id, walklist_id)"},
    {"ix_cr_canvasser", "CREATE INDEX ix_cr_canvasser ON canvass_results(canvasser_tid, canvassed_at)"},
    // A walklist's doors done and last knock, read with every copy of the walklist, from the index alone.
    {"ix_cr_walklist", "CREATE INDEX ix_cr_walklist ON canvass_results(walklist_id, voter_id, canvassed_at)"},
    {"ix_addr_walklist", "CREATE INDEX ix_addr_walklist ON addresses(walklist_id, seq_num)"},
    {"ix_voters_address", "CREATE INDEX ix_voters_address ON voters(address_id)"},
    {"ix_wl_assigned", "CREATE INDEX ix_wl_assigned ON walklists(assigned_to_tid)"},
    {"ix_track_cv", "CREATE INDEX ix_track_cv ON track_points(canvasser_tid, recorded_at)"},
    {"uq_outbox_pending",
     "CREATE UNIQUE INDEX uq_outbox_pending ON sync_outbox(entity_type, entity_tid) WHERE synced_at IS NULL"},
    {"ix_outbox_admin", "CREATE INDEX ix_outbox_admin ON sync_outbox(admin_synced_at)"},
    {"ix_outbox_ready", "CREATE INDEX ix_outbox_ready ON sync_outbox(synced_at, next_attempt_at)"},
};

// Equal to the default of next_attempt_at in sync_outbox, so a requeued row gets the same schedule
// as a new one.
const std::string _RESET = "'1970-01-01T00:00:00Z'";
// Triggers fire at applying = 0 and stay silent at 1. Without the seeded row the subquery gives
// NULL, the condition is not true and no change would be queued.
const std::string _GUARD = "WHEN (SELECT applying FROM sync_control WHERE id = 1) = 0";

// This is the list of names to drop before the set is created. A trigger that is retired or
// renamed needs its old name kept here, or existing databases go on running it.
const std::vector<std::string> TRIGGER_NAMES = {
    "trg_outbox_result_ins", "trg_outbox_result_upd", "trg_outbox_track_ins",
    "trg_outbox_walklist_ins", "trg_outbox_walklist_upd",
};

namespace {

// The VALUES that follow must supply six values in this column order. Columns left out, such as
// attempts and synced_at, take their defaults, which make the row pending.
const std::string kOutboxInsert =
    "INSERT INTO sync_outbox(entity_type, entity_tid, canvasser_tid, payload, event_at, queued_at) ";
// The WHERE must match that of uq_outbox_pending: SQLite accepts a partial index as conflict
// target only when its condition is given too.
const std::string kOnPending = " ON CONFLICT(entity_type, entity_tid) WHERE synced_at IS NULL ";

// Serves both insert and update. A result inserted and then edited twice before it is sent leaves
// one row with queue_rev 2 and the latest canvassed_at. The counter tells apart changes within the
// same second, which datetime('now') cannot. Clearing admin_synced_at, attempts and last_error
// makes the row due again, while payload keeps the id from the first insert.
const std::string kResultBody =
    " BEGIN " + kOutboxInsert +
    "VALUES ('result', NEW.result_tid, NEW.canvasser_tid, json_object('id', NEW.id), NEW.canvassed_at, "
    "datetime('now'))" +
    kOnPending +
    "DO UPDATE SET event_at = NEW.canvassed_at, queued_at = datetime('now'), queue_rev = queue_rev + 1, "
    "admin_synced_at = NULL, "
    "attempts = 0, next_attempt_at = " + _RESET + ", last_error = ''; END";

// A track point has no tid of its own, so canvasser and time form the key: canvasser C7 at time T
// gives 'C7@T'. While that row is pending, a second point with the same key adds nothing.
const std::string kTrackBody =
    " BEGIN " + kOutboxInsert +
    "VALUES ('track_point', NEW.canvasser_tid || '@' || NEW.recorded_at, NEW.canvasser_tid, "
    "json_object('id', NEW.id), NEW.recorded_at, datetime('now'))" +
    kOnPending + "DO NOTHING; END";

// A walklist change belongs to no canvasser and carries no time of its own, hence the NULL and the
// current time as event_at.
const std::string kWalklistValues =
    "VALUES ('walklist', NEW.walklist_tid, NULL, json_object('id', NEW.id), datetime('now'), datetime('now'))";

// A row already pending for this walklist_tid stays as it is, its retry state included.
const std::string kWalklistInsBody = " BEGIN " + kOutboxInsert + kWalklistValues + kOnPending + "DO NOTHING; END";

// Unlike the result body this leaves event_at alone, so a pending row keeps the time of its first
// change while queued_at moves on. A row that had failed 4 times returns to 0 attempts.
const std::string kWalklistUpdBody =
    " BEGIN " + kOutboxInsert + kWalklistValues + kOnPending +
    "DO UPDATE SET queued_at = datetime('now'), queue_rev = queue_rev + 1, admin_synced_at = NULL, attempts = 0, "
    "next_attempt_at = " +
    _RESET + ", last_error = ''; END";

}  // namespace

// These have no IF NOT EXISTS, so each name must also be in TRIGGER_NAMES or a second installation
// fails. Changing a body, here or in the pieces above, needs a higher TRIGGERS_VERSION to reach
// databases that already store the current one. The update triggers name no columns, so any UPDATE
// of a row queues it, and deletions queue nothing.
const std::vector<std::string> TRIGGERS = {
    "CREATE TRIGGER trg_outbox_result_ins AFTER INSERT ON canvass_results " + _GUARD + kResultBody,
    "CREATE TRIGGER trg_outbox_result_upd AFTER UPDATE ON canvass_results " + _GUARD + kResultBody,
    "CREATE TRIGGER trg_outbox_track_ins AFTER INSERT ON track_points " + _GUARD + kTrackBody,
    "CREATE TRIGGER trg_outbox_walklist_ins AFTER INSERT ON walklists " + _GUARD + kWalklistInsBody,
    "CREATE TRIGGER trg_outbox_walklist_upd AFTER UPDATE ON walklists " + _GUARD + kWalklistUpdBody,
};

}  // namespace canvass::store
