// The outbox in canvassing.db: its tables, the triggers that queue every change of a knock,
// track point, canvasser or walklist in the writer's own transaction, the back-fill of records
// written before the triggers existed, pruning of delivered rows and the count of unsent rows.
#pragma once
#include <cstdint>
#include <filesystem>

#include "fieldsync/sync.h"

namespace canvass::fieldsync {

// Times the outbox writes itself.
inline constexpr const char* kEpoch = "1970-01-01T00:00:00Z";
inline constexpr const char* kParkedAt = "2099-01-01T00:00:00Z";
inline constexpr const char* kParkedBound = "2090-01-01";

// Switches the file to WAL, creates the outbox tables, indexes and control row when missing,
// then makes again each of the six enqueue triggers whose stored statement differs from its own
// (each in a transaction of its own). A missing base table (track_points among them) fails
// after the tables exist, with only the triggers made before it in place. An empty path is a
// caller error (std::invalid_argument).
void apply_sync_migration(const std::filesystem::path& db_path);
// The same on a connection the caller holds (foreign keys off).
void apply_sync_migration(sql::Db& db);

// Queues every keyed record (results, canvassers, walklists, installs, track points) that has
// no unsynced outbox row, in one transaction; returns how many rows it queued. An empty
// `db_path` means the application's canvassing.db.
std::int64_t backfill_outbox(const FieldSync& fs, const std::filesystem::path& db_path = {});

// Deletes delivered outbox rows and finished runs stamped before now minus `keep_days` days;
// returns the number of outbox rows deleted. A NaN `keep_days` raises std::invalid_argument;
// a cut-off beyond the years 1 to 9999 is held at the nearer end.
std::int64_t prune_outbox(const FieldSync& fs, double keep_days = 14, const std::filesystem::path& db_path = {});

// Unsynced rows, pending and parked together.
std::int64_t _pending_count(const FieldSync& fs);

}  // namespace canvass::fieldsync
