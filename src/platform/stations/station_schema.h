// Everything a polling station's database holds, as data: the tables (with the seed row of the
// trigger switch), the one added column, the named indexes and the outbox trigger set with its
// version. Nothing here runs a statement; the station migrations apply it at every open.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace canvass::store {

// CREATE TABLE IF NOT EXISTS for each of the fourteen tables, the sync_control seed right after
// its table; run as one atomic batch.
extern const std::vector<std::string> TABLES;
// Table -> column definitions added when the table lacks them (first word: the column name).
extern const std::vector<std::pair<std::string, std::vector<std::string>>> COLUMNS;
// (name, CREATE INDEX statement), created in order when no index of that name exists.
extern const std::vector<std::pair<std::string, std::string>> INDEXES;

inline constexpr int TRIGGERS_VERSION = 3;
// The start of 1970 as an SQL literal (the quotes belong to the text).
extern const std::string _RESET;
// The switch that silences the outbox triggers while changes from elsewhere are applied.
extern const std::string _GUARD;
extern const std::vector<std::string> TRIGGER_NAMES;
// The CREATE TRIGGER statements, in the order of TRIGGER_NAMES.
extern const std::vector<std::string> TRIGGERS;

}  // namespace canvass::store
