// Start-up migration of the geo layer: the breadcrumb table, the route-length table and the
// turf-target columns of walklists.
#pragma once
#include <filesystem>

#include "sql/db.h"

namespace canvass::geo {

// Creates track_points (with ix_track_cv_time and ix_track_wl) and route_cache when missing and
// adds walklists.target_voters / target_date when missing. Idempotent; an existing table is
// left as it is. Opens its own plain connection (foreign keys off) and commits. Errors raise.
// An empty path is a caller error (std::invalid_argument).
void apply_geo_migration(const std::filesystem::path& db_path);
// The same on a connection the caller holds (foreign keys off), committing at its end.
void apply_geo_migration(sql::Db& db);

}  // namespace canvass::geo
