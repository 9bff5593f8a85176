// The request handlers of the geo route group, and the small readers they share. Internal to
// the geo module.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "geo/optimiser.h"
#include "runtime/context.h"
#include "sql/db.h"
#include "sql/row_json.h"
#include "web/http.h"

namespace canvass::geo {

web::Response walklist_route(runtime::Context& ctx, web::Request& request);
web::Response walklist_distance_v2(runtime::Context& ctx, web::Request& request);
web::Response ingest_track(runtime::Context& ctx, web::Request& request);
web::Response canvasser_track(runtime::Context& ctx, web::Request& request);

// The optimiser's view of door rows (`id`, `lat`, `lng`).
std::vector<RouteDoor> route_doors(const std::vector<sql::Row>& rows);

// The ids of a walklist's doors with at least one knock on that walklist, whatever its result.
std::set<std::int64_t> canvassed_set(sql::Db& db, std::int64_t wid);

// A value taken as a whole number: an integer, a real without fraction, or text holding one.
std::optional<std::int64_t> whole_number(const nlohmann::json& v);

}  // namespace canvass::geo

namespace canvass::geo {

// Stores a walklist's planned route length with the signature of its mapped doors: inserts its
// route_cache row, or replaces signature, length and time and keeps `hull`. Does not commit.
void store_route_length(sql::Db& db, std::int64_t wid, const std::string& signature, double km);

}  // namespace canvass::geo

namespace canvass::geo {

web::Response turfs_geojson(runtime::Context& ctx, web::Request& request);
web::Response set_target(runtime::Context& ctx, web::Request& request);
web::Response coverage(runtime::Context& ctx, web::Request& request);
web::Response live_positions(runtime::Context& ctx, web::Request& request);
web::Response split_turf(runtime::Context& ctx, web::Request& request);

// A turf target read as a whole number: an integer as it is, a real cut toward zero, true 1 and
// false 0, text holding a signed whole number (blanks around it allowed); nothing for anything
// else, a non-finite real or one beyond 64 bits.
std::optional<std::int64_t> target_number(const nlohmann::json& v);

}  // namespace canvass::geo
