/*
 * Locates and opens the canvassing database and brings its schema up to what the region code
 * needs. The migration creates the `regions` table first, then adds the region columns of the
 * other tables one by one, skipping those already there, so it can run at every start. The path
 * overload opens its own connection and hands it to the other one, which does the work.
 */
#include "regions/regions.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/timefmt.h"
#include "runtime/local_db.h"

namespace canvass::regions {
namespace {

struct ColumnAdd {
    const char* table;
    const char* column;
    const char* declaration;
};

// In the order they are added; a run that stops part-way is finished by the next one.
constexpr ColumnAdd kColumns[] = {
    {"canvassers", "county_code", "TEXT"},
    {"canvassers", "constituency_code", "TEXT"},
    {"canvassers", "ward_code", "TEXT"},
    {"registrations", "county_code", "TEXT"},
    {"registrations", "constituency_code", "TEXT"},
    {"registrations", "ward_code", "TEXT"},
    {"canvassers", "region_set_at", "TEXT"},
    {"canvassers", "region_locked_at", "TEXT"},
    {"walklists", "scope_level", "TEXT NOT NULL DEFAULT 'national'"},
    {"walklists", "county_code", "TEXT"},
    {"walklists", "constituency_code", "TEXT"},
    {"walklists", "ward_code", "TEXT"},
};

// The key covers level and code together, so a county and a ward may share a code. The index
// serves lookups of a parent's children.
constexpr const char* kRegionsTable =
    "CREATE TABLE IF NOT EXISTS regions ("
    "level TEXT NOT NULL CHECK(level IN ('county','constituency','ward')),"
    "code TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "parent_code TEXT,"
    "PRIMARY KEY (level, code));"
    "CREATE INDEX IF NOT EXISTS ix_regions_parent ON regions(level, parent_code);";

}  // namespace

std::filesystem::path DB_PATH() {
    // On Linux this link points to the running executable, so the database sits beside it. If the
    // link can't be read, the made-up file name is cut off again by parent_path, leaving the
    // current directory.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::current_path() / "program";
    return exe.parent_path() / "canvassing.db";
}

sql::Db _db(const std::filesystem::path& path) { return runtime::get_db(path.empty() ? DB_PATH() : path); }

std::string _now(const core::Clock& clock) { return core::format_iso_micro(clock.now()); }

void create_regions_table(sql::Db& db) { db.execute_script(kRegionsTable); }

void apply_region_migration(const std::filesystem::path& db_path) {
    auto db = sql::Db::open(db_path.empty() ? DB_PATH() : db_path, {.busy_ms = 5000, .foreign_keys = false});
    apply_region_migration(db);
    db.close();
}

void apply_region_migration(sql::Db& db) {
    create_regions_table(db);
    // The volunteer registration module creates `registrations`; until it runs on this file
    // there is nothing to add its columns to, and failing here would stop every start-up.
    const bool has_registrations = db.table_exists("registrations");
    for (const auto& add : kColumns) {
        // Only `registrations` may be absent; `canvassers` and `walklists` must exist before this
        // runs, or their ALTER TABLE fails.
        if (std::string_view(add.table) == "registrations" && !has_registrations) continue;
        // SQLite's ADD COLUMN has no "if not exists" form, so the existing columns are looked up
        // first.
        const auto names = db.columns(add.table);
        if (std::find(names.begin(), names.end(), add.column) != names.end()) continue;
        db.execute_script(std::string("ALTER TABLE ") + add.table + " ADD COLUMN " + add.column + " " +
                          add.declaration);
    }
    db.commit();
}

}  // namespace canvass::regions
