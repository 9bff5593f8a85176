// Bringing one station database up to the station schema in place, every time it is opened,
// and the key-value view of its `meta` table through which schema generations pass.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/database/schema_version.h"
#include "platform/stations/station_db.h"

namespace canvass::store {

// The meta view bound to one database; one statement per call, no state of its own.
class KV final : public KeyValue {
public:
    explicit KV(StationDB& db) : db_(db) {}
    // Absent when no row matches, and when the table is missing (a new database is checked
    // before its first migration); any other failure passes on.
    std::optional<std::string> get(const std::string& k) override;
    void set(const std::string& k, const std::string& v) override;

private:
    StationDB& db_;
};

inline KV _meta_kv(StationDB& db) { return KV(db); }

// Adds the columns of `defs` (first word: the name) that `table` lacks; names read once.
void add_missing_columns(StationDB& db, const std::string& table, const std::vector<std::string>& defs);
// Creates every index of INDEXES whose name is not present (its definition is not compared).
void ensure_indexes(StationDB& db);
// Tables (one batch), columns, indexes, and the trigger set when its stored version differs.
// The first failing statement ends it with its error.
void run_migrations(StationDB& db);

}  // namespace canvass::store
