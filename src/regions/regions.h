// The region ground every other region file stands on: the region levels and scope words, the
// module's opener of canvassing.db and its clock text, and the migration that creates the
// `regions` code list and adds the region columns to canvassers, registrations and walklists.
#pragma once
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "sql/db.h"

namespace canvass::regions {

// Region levels, coarsest first.
inline constexpr std::array<std::string_view, 3> LEVELS = {"county", "constituency", "ward"};
// Walklist scope words: national, then the levels.
inline constexpr std::array<std::string_view, 4> SCOPES = {"national", "county", "constituency", "ward"};

// canvassing.db in the folder of the running executable (links resolved).
std::filesystem::path DB_PATH();

// A new connection to `path` (DB_PATH when empty): rows by name, foreign keys on, 5-second
// busy wait. The caller commits and closes.
sql::Db _db(const std::filesystem::path& path = {});

// The time text of region_set_at and region_locked_at: "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", the
// fraction left out when the microseconds are zero.
std::string _now(const core::Clock& clock);

// Creates the `regions` table and ix_regions_parent when missing (also on a scratch database).
void create_regions_table(sql::Db& db);

// Creates `regions` and ix_regions_parent when missing and adds each missing region column, one
// at a time, on a plain connection of its own; commits and closes. A failing statement passes
// to the caller and leaves the columns added before it.
void apply_region_migration(const std::filesystem::path& db_path = {});
// The same on a connection the caller holds (foreign keys off), committing at its end.
void apply_region_migration(sql::Db& db);

}  // namespace canvass::regions
