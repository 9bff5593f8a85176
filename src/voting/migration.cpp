/*
 * Brings a database to the tables, columns and indexes that the voting code relies on, from three
 * fixed lists. They run in order: tables, added columns, indexes. The order matters, because the
 * added columns refer to the users table and some indexes cover columns that may only just have
 * been added. The path version opens a connection and hands it to the other version, which does
 * the work and commits.
 */
#include "voting/migration.h"

#include <algorithm>

namespace canvass::voting {
namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added only here never reaches a
// database that already has the table. Such a column also needs an entry in kVotingColumns.
constexpr const char* kVotingTables[] = {
    "CREATE TABLE IF NOT EXISTS campaign_polls ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "campaign_id INTEGER NOT NULL REFERENCES campaigns(id) ON DELETE CASCADE, "
    "poll_id INTEGER NOT NULL, "
    "urnwell_poll_id INTEGER, "
    "label TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "UNIQUE(campaign_id, poll_id))",

    "CREATE TABLE IF NOT EXISTS poll ("
    "id INTEGER PRIMARY KEY, "
    "title TEXT NOT NULL, "
    "lasts_from TEXT NOT NULL, "
    "lasts_until TEXT NOT NULL, "
    "secretkey BLOB NOT NULL DEFAULT X'', "
    "votes BLOB NOT NULL DEFAULT X'', "
    "poll_type TEXT NOT NULL DEFAULT 'election', "
    "poll_config TEXT NOT NULL DEFAULT '{}', "
    "urnwell_poll_id INTEGER)",

    "CREATE TABLE IF NOT EXISTS candidate ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "ord INTEGER NOT NULL DEFAULT 0, "
    "poll INTEGER NOT NULL REFERENCES poll(id) ON DELETE CASCADE, "
    "question_type TEXT NOT NULL DEFAULT 'choice', "
    "required INTEGER NOT NULL DEFAULT 1, "
    "options TEXT NOT NULL DEFAULT '[]', "
    "urnwell_cand_id INTEGER)",

    "CREATE TABLE IF NOT EXISTS users ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "username TEXT NOT NULL UNIQUE, "
    "pass TEXT NOT NULL, "
    "voter_weight INTEGER NOT NULL DEFAULT 1, "
    "urnwell_id INTEGER)",

    "CREATE TABLE IF NOT EXISTS vote ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "user_id INTEGER NOT NULL REFERENCES users(id), "
    "poll_id INTEGER NOT NULL REFERENCES poll(id), "
    "vote TEXT NOT NULL, "
    "UNIQUE(user_id, poll_id))",

    "CREATE TABLE IF NOT EXISTS text_response ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "vote_id INTEGER NOT NULL REFERENCES vote(id) ON DELETE CASCADE, "
    "candidate_id INTEGER NOT NULL REFERENCES candidate(id), "
    "response TEXT NOT NULL DEFAULT '')",
};

struct AddedColumn {
    const char* table;
    const char* column;
    const char* declaration;
};

// The voters and canvassers tables are not created here and must already exist. The other four
// entries repeat columns of the CREATE TABLE texts, for tables made without them. SQLite refuses
// an added NOT NULL column that has no default, so new entries should allow null or give one.
constexpr AddedColumn kVotingColumns[] = {
    {"voters", "user_id", "INTEGER REFERENCES users(id)"},
    {"canvassers", "urnwell_user_id", "INTEGER REFERENCES users(id)"},
    {"poll", "urnwell_poll_id", "INTEGER"},
    {"users", "urnwell_id", "INTEGER"},
    {"candidate", "urnwell_cand_id", "INTEGER"},
    {"campaign_polls", "urnwell_poll_id", "INTEGER"},
};

// The unique index on vote covers a table made without its UNIQUE rule. Creating it fails if the
// table already holds two votes of one user in one poll.
constexpr const char* kVotingIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_campaign_polls_campaign ON campaign_polls(campaign_id)",
    "CREATE INDEX IF NOT EXISTS idx_campaign_polls_poll ON campaign_polls(poll_id)",
    "CREATE INDEX IF NOT EXISTS idx_voters_user_id ON voters(user_id)",
    "CREATE INDEX IF NOT EXISTS idx_canvassers_urnwell ON canvassers(urnwell_user_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS uix_vote_user_poll ON vote(user_id, poll_id)",
    "CREATE INDEX IF NOT EXISTS idx_poll_urnwell ON poll(urnwell_poll_id)",
    // A ballot finds each answer's question by the voting system's id: without this every answer
    // read the questions of every poll, so a ballot of n answers cost n times all questions.
    "CREATE INDEX IF NOT EXISTS idx_candidate_poll_urnwell ON candidate(poll, urnwell_cand_id)",
};

}  // namespace

// SQLite's ADD COLUMN has no IF NOT EXISTS, so the column list is read first. The arguments become
// part of the SQL text, so pass fixed strings only.
void _add_col(sql::Db& db, const std::string& table, const std::string& column, const std::string& declaration) {
    const auto names = db.columns(table);
    if (std::find(names.begin(), names.end(), column) != names.end()) return;
    db.execute_script("ALTER TABLE \"" + table + "\" ADD COLUMN \"" + column + "\" " + declaration);
}

void apply_integration_migration(const std::filesystem::path& db_path) {
    // Waits up to 5 seconds for a lock held by another connection before failing.
    auto db = sql::Db::open(db_path, sql::OpenOptions{.busy_ms = 5000, .foreign_keys = false});
    apply_integration_migration(db);
    db.close();
}

void apply_integration_migration(sql::Db& db) {
    for (const char* statement : kVotingTables) db.execute_script(statement);
    for (const auto& c : kVotingColumns) _add_col(db, c.table, c.column, c.declaration);
    for (const char* statement : kVotingIndexes) db.execute_script(statement);
    db.commit();
}

}  // namespace canvass::voting
