/*
 * Brings the database up to what the geo layer reads and writes. The path overload opens a
 * connection and passes it to the other overload, which creates missing tables, then adds missing
 * walklists columns, then commits. The walklists table must already exist, as it is altered here
 * and not created.
 */
#include "geo/migration.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql/db.h"

namespace canvass::geo {
namespace {

// The cascade on route_cache takes effect only on connections with foreign keys enabled.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS track_points (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    canvasser_id INTEGER NOT NULL REFERENCES canvassers(id),
    walklist_id INTEGER REFERENCES walklists(id),
    lat REAL NOT NULL,
    lng REAL NOT NULL,
    accuracy_m REAL DEFAULT 0,
    speed_ms REAL DEFAULT 0,
    recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_track_cv_time ON track_points(canvasser_id, recorded_at);
CREATE INDEX IF NOT EXISTS ix_track_wl ON track_points(walklist_id, recorded_at);
CREATE TABLE IF NOT EXISTS route_cache (
    walklist_id INTEGER PRIMARY KEY REFERENCES walklists(id) ON DELETE CASCADE,
    ordered_ids TEXT NOT NULL,
    planned_km REAL NOT NULL DEFAULT 0,
    hull TEXT NOT NULL DEFAULT '[]',
    computed_at TEXT NOT NULL
);
)sql";

}  // namespace

void apply_geo_migration(const std::filesystem::path& db_path) {
    // SQLite treats an empty file name as a temporary database, where a migration would be lost.
    if (db_path.empty()) throw std::invalid_argument("apply_geo_migration needs the path of canvassing.db");
    sql::OpenOptions options;
    options.foreign_keys = false;
    auto db = sql::Db::open(db_path, options);
    apply_geo_migration(db);
    db.close();
}

void apply_geo_migration(sql::Db& db) {
    db.execute_script(kSchema);
    // SQLite has no "ADD COLUMN IF NOT EXISTS", and adding an existing column is an error, so the
    // present names are checked first.
    const std::vector<std::string> columns = db.columns("walklists");
    const auto has = [&](const char* name) { return std::find(columns.begin(), columns.end(), name) != columns.end(); };
    // A NOT NULL column can be added to a filled table only with a non-null default, which
    // existing rows then show.
    if (!has("target_voters")) db.execute("ALTER TABLE walklists ADD COLUMN target_voters INTEGER NOT NULL DEFAULT 0");
    if (!has("target_date")) db.execute("ALTER TABLE walklists ADD COLUMN target_date TEXT DEFAULT ''");
    db.commit();
}

}  // namespace canvass::geo
