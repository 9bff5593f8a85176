/*
 * Brings a campaign database up to the current set of tables and serves the other campaign code
 * with connections, time texts and audit lines. The path overload of the migration opens a
 * connection and hands it to the other overload, which creates missing tables first and then adds
 * missing columns, since a column can only be added to a table that exists. Both steps skip what
 * is already there, so a repeated run changes nothing.
 */
#include "campaign/tables.h"

#include <stdexcept>

#include "core/text.h"
#include "core/timefmt.h"
#include "runtime/local_db.h"
#include "campaign/access.h"

namespace canvass::campaign {
namespace {

// IF NOT EXISTS leaves an existing table as it is, even when its columns differ from the text
// here, so a column added to this script also needs a kLateColumns entry to reach older files. The
// UNIQUE pair in door_surveys allows one survey per voter and walklist, while knock_log keys on
// the time as well and so keeps repeated visits.
constexpr const char* kTables = R"SQL(
CREATE TABLE IF NOT EXISTS campaign_settings (
    campaign_id INTEGER PRIMARY KEY,
    candidate_name TEXT,
    election_date TEXT,
    period_start TEXT,
    period_end TEXT,
    issues_json TEXT,
    goal_contacts INTEGER,
    goal_supporters INTEGER,
    updated_at TEXT,
    script_en TEXT,
    script_sw TEXT
);
CREATE TABLE IF NOT EXISTS door_surveys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    voter_id INTEGER NOT NULL,
    walklist_id INTEGER NOT NULL,
    result_tid TEXT,
    canvasser_id INTEGER,
    support INTEGER,
    turnout TEXT,
    registered TEXT,
    issues TEXT,
    language TEXT,
    callback INTEGER NOT NULL DEFAULT 0,
    followup_due TEXT,
    volunteer INTEGER NOT NULL DEFAULT 0,
    poster INTEGER NOT NULL DEFAULT 0,
    host_event INTEGER NOT NULL DEFAULT 0,
    consent_contact INTEGER NOT NULL DEFAULT 0,
    phone TEXT,
    followup_done_at TEXT,
    followup_done_by INTEGER,
    recorded_at TEXT,
    updated_at TEXT,
    UNIQUE (voter_id, walklist_id)
);
CREATE INDEX IF NOT EXISTS ix_ds_wl ON door_surveys(walklist_id);
CREATE TABLE IF NOT EXISTS voter_flags (
    voter_id INTEGER PRIMARY KEY,
    do_not_contact INTEGER NOT NULL DEFAULT 0,
    set_at TEXT,
    set_by TEXT
);
CREATE TABLE IF NOT EXISTS knock_log (
    voter_id INTEGER NOT NULL,
    walklist_id INTEGER NOT NULL,
    recorded_at TEXT NOT NULL,
    result TEXT NOT NULL,
    canvasser_id INTEGER,
    PRIMARY KEY (voter_id, walklist_id, recorded_at)
);
CREATE TABLE IF NOT EXISTS campaign_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at TEXT,
    admin_id INTEGER,
    action TEXT,
    detail TEXT
);
CREATE TABLE IF NOT EXISTS incidents (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    campaign_id INTEGER,
    walklist_id INTEGER NOT NULL,
    address_id INTEGER,
    canvasser_id INTEGER,
    kind TEXT NOT NULL,
    note TEXT,
    created_at TEXT NOT NULL,
    resolved_at TEXT,
    resolved_by INTEGER,
    client_tid TEXT UNIQUE
);
CREATE INDEX IF NOT EXISTS ix_inc_open ON incidents(resolved_at, address_id);
CREATE TABLE IF NOT EXISTS team_presence (
    canvasser_id INTEGER PRIMARY KEY,
    campaign_id INTEGER,
    lat REAL NOT NULL,
    lng REAL NOT NULL,
    walklist_id INTEGER,
    updated_at TEXT NOT NULL
);
)SQL";

struct LateColumn {
    const char* table;
    const char* column;
    const char* type;
};
// The two gps columns are not in the CREATE text, so a brand-new database gets them from this list
// too.
constexpr LateColumn kLateColumns[] = {{"campaign_settings", "script_en", "TEXT"},
                                       {"campaign_settings", "script_sw", "TEXT"},
                                       {"knock_log", "gps_m", "INTEGER"},
                                       {"knock_log", "gps_acc", "INTEGER"}};

// SQLite's ADD COLUMN has no IF NOT EXISTS form and fails on a column that is already there, hence
// this look-up first.
bool has_column(sql::Db& db, const char* table, const char* column) {
    for (const auto& name : db.columns(table)) {
        if (name == column) return true;
    }
    return false;
}

}  // namespace

void apply_campaign_migration(const std::filesystem::path& db_path) {
    sql::OpenOptions options;
    options.foreign_keys = false;
    auto db = sql::Db::open(db_path, options);
    apply_campaign_migration(db);
    db.close();
}

void apply_campaign_migration(sql::Db& db) {
    db.execute_script(kTables);
    for (const auto& late : kLateColumns) {
        if (has_column(db, late.table, late.column)) continue;
        try {
            // Table and column names cannot be bound as parameters, so the statement is joined
            // from text; the parts come only from the constant list above.
            db.execute(std::string("ALTER TABLE ") + late.table + " ADD COLUMN " + late.column + " " + late.type);
        } catch (const sql::Error& e) {
            throw std::runtime_error("Cannot add the column " + std::string(late.table) + "." + late.column + " to " +
                                     db.path().string() + " (" + e.what() +
                                     "). Stop whatever else is using that database and start again.");
        }
    }
    // Reached only when each late column is present or was added; a failure above leaves through
    // the exception without committing.
    db.commit();
}

sql::Db _db(const runtime::Context& ctx) { return runtime::get_db(ctx.db_path()); }

std::string _now(const core::Clock& clock) { return core::format_sql_utc(clock.now()); }

// These texts sort in time order, so a query can compare them as plain text: at 12:00:00, 600
// seconds gives 11:50:00 of the same day.
std::string _before(const core::Clock& clock, double seconds) { return core::format_sql_utc(clock.now() - seconds); }

// Does not commit, so the line is kept or rolled back together with the change it describes.
// Cutting by code points keeps a multi-byte character in the detail from being split.
void _audit(sql::Db& db, const runtime::Context& ctx, const web::Request& request, std::string_view action,
            std::string_view detail) {
    const sql::Value admin_id = _user_id(request);
    db.execute("INSERT INTO campaign_audit (at, admin_id, action, detail) VALUES (?,?,?,?)",
               {_now(ctx.clock()), admin_id, std::string(action), core::cut_code_points(detail, 500)});
}

}  // namespace canvass::campaign
