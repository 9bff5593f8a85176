/*
 * Brings a station database up to the current schema in place. run_migrations creates the tables,
 * adds absent columns, creates absent indexes and then compares the trigger version stored in
 * `meta` with TRIGGERS_VERSION. The order matters: the version can be written only once `meta`
 * exists, and the triggers use the added outbox columns and the partial unique index on pending
 * rows. Each step first checks what is there, so a repeated run on a current database changes
 * nothing.
 */
#include "platform/stations/station_migrations.h"

#include <set>

#include "core/text.h"
#include "platform/stations/station_schema.h"

namespace canvass::store {

namespace {

// Gives the column name of a definition: "queue_rev INTEGER NOT NULL DEFAULT 0" gives "queue_rev".
// A blank definition gives "".
std::string first_word(const std::string& def) {
    auto start = def.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string::npos) return {};
    auto end = def.find_first_of(" \t\r\n\f\v", start);
    return def.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::optional<std::string> KV::get(const std::string& k) {
    try {
        auto row = db_.one("SELECT value FROM meta WHERE key = ?", {k});
        if (!row) return std::nullopt;
        const auto& v = (*row)["value"];
        if (!v.is_text()) return std::nullopt;
        return v.as_text();
    } catch (const OperationalError& e) {
        // The absent table is recognised by the wording of the error, so this relies on
        // OperationalError carrying the database's own message.
        if (core::lower_ascii(e.what()).find("no such table") != std::string::npos) return std::nullopt;
        throw;
    }
}

void KV::set(const std::string& k, const std::string& v) {
    db_.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", {k, v});
}

void add_missing_columns(StationDB& db, const std::string& table, const std::vector<std::string>& defs) {
    std::set<std::string> have;
    for (const auto& row : db.query("PRAGMA table_info(" + table + ")")) have.insert(row["name"].as_text());
    for (const auto& def : defs) {
        // The comparison is case-sensitive while SQLite's column names are not, so a definition
        // must spell the name as the table does, or the ALTER fails as a duplicate column.
        if (have.count(first_word(def))) continue;
        db.execute("ALTER TABLE " + table + " ADD COLUMN " + def);
    }
}

void ensure_indexes(StationDB& db) {
    std::set<std::string> have;
    for (const auto& row : db.query("SELECT name FROM sqlite_master WHERE type = 'index'"))
        if (row["name"].is_text()) have.insert(row["name"].as_text());
    for (const auto& [name, statement] : INDEXES) {
        if (have.count(name)) continue;
        try {
            db.execute(statement);
        } catch (const OperationalError& e) {
            // Existing duplicates stop a unique index; say which one, so the log tells what to
            // clean up, and keep the kind so callers still decide on it.
            if (e.kind != sql::ErrorKind::unique) throw;
            throw OperationalError(e.kind, "cannot create the unique index " + name +
                                               " because existing rows break it; remove the duplicate rows: " +
                                               e.what());
        }
    }
}

void run_migrations(StationDB& db) {
    std::vector<Statement> tables;
    tables.reserve(TABLES.size());
    for (const auto& s : TABLES) tables.emplace_back(s, sql::Params{});
    db.batch(tables);

    // New databases pass through here too: the CREATE TABLE for sync_outbox does not contain these
    // columns.
    for (const auto& [table, defs] : COLUMNS) add_missing_columns(db, table, defs);

    ensure_indexes(db);

    auto kv = _meta_kv(db);
    auto stored = kv.get("triggers_version");
    // No stored version, or an empty one, counts as "0" and so leads to an installation.
    const std::string have = (!stored || stored->empty()) ? "0" : *stored;
    const std::string want = std::to_string(TRIGGERS_VERSION);
    if (have == want) return;

    // Drops and creates share one batch, so a failure leaves the former triggers in place. The
    // version is written only afterwards: if that write fails, the next run installs the set
    // again, which the drops make possible.
    std::vector<Statement> set;
    set.reserve(TRIGGER_NAMES.size() + TRIGGERS.size());
    for (const auto& name : TRIGGER_NAMES) set.emplace_back("DROP TRIGGER IF EXISTS " + name, sql::Params{});
    for (const auto& s : TRIGGERS) set.emplace_back(s, sql::Params{});
    db.batch(set);
    kv.set("triggers_version", want);
}

}  // namespace canvass::store
