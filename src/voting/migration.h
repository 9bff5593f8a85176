// The bridge's tables, added columns and indexes in canvassing.db, made at every start.
#pragma once
#include <filesystem>
#include <string>

#include "sql/db.h"

namespace canvass::voting {

// Creates what is missing; a second run changes nothing. A database error passes to the caller,
// and what was made before it stays.
void apply_integration_migration(const std::filesystem::path& db_path);
// The same on a connection the caller holds (foreign keys off; the start-up runs every
// migration on one connection), committing at its end.
void apply_integration_migration(sql::Db& db);

// Adds `column` with `declaration` to `table` when PRAGMA table_info does not list it (a table
// that does not exist lists nothing, so the ALTER TABLE fails).
void _add_col(sql::Db& db, const std::string& table, const std::string& column, const std::string& declaration);

}  // namespace canvass::voting
