// The boundary half of the region module: ward, constituency and county shapes in the platform
// PostgreSQL database (table region_geom, PostGIS), reached only through the context's platform
// at each call, so a service without one runs and answers that no shapes are loaded.
#pragma once
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <nlohmann/json.hpp>

#include "runtime/context.h"
#include "sql/db.h"
#include "platform/database/platform_db.h"
#include "web/app.h"

namespace canvass::regions::geo {

using Json = nlohmann::json;

// South, west, north, east bounds of Kenya in degrees (latitude first).
struct Box {
    double south, west, north, east;
};
inline constexpr Box KE_BOX{-5.2, 33.7, 5.6, 42.1};
// Metres: the farthest a ward may lie from a point no ward covers and still count.
inline constexpr double NEAREST_M = 3000;
// Outline simplification tolerance in degrees; its keys are the levels the geometry route takes.
inline constexpr std::array<std::pair<std::string_view, double>, 3> SIMPLIFY = {
    {{"county", 0.004}, {"constituency", 0.0012}, {"ward", 0.0004}}};
// The share of placed doors a region must hold to be suggested, and the fewest doors to place.
inline constexpr double MIN_SHARE = 0.9;
inline constexpr int MIN_DOORS = 3;

inline constexpr const char* DDL =
    "CREATE EXTENSION IF NOT EXISTS postgis;"
    "CREATE TABLE IF NOT EXISTS region_geom ("
    "level text NOT NULL CHECK (level IN ('county','constituency','ward')),"
    "code text NOT NULL,"
    "name text NOT NULL,"
    "parent_code text,"
    "geom geometry(MultiPolygon, 4326) NOT NULL,"
    "PRIMARY KEY (level, code));"
    "CREATE INDEX IF NOT EXISTS region_geom_gix ON region_geom USING gist (geom);"
    "CREATE INDEX IF NOT EXISTS region_geom_geog_gix ON region_geom USING gist ((geom::geography));";

// The tolerance of a level, or none for any other word.
std::optional<double> simplify_for(std::string_view level);

// The platform database of this service; raises when it has none.
store::Platform& _pg(runtime::Context& ctx);
// A platform database is present and DATABASE_URL is set. Contacts nothing, never fails.
bool available(runtime::Context& ctx);
// Creates the extension, region_geom and its two indexes when missing, one statement at a time
// on one autocommit connection. Failures pass to the caller.
void ensure_schema(store::Platform& platform);
// region_geom exists in the schema public and holds a row. Every failure is false.
bool _loaded(runtime::Context& ctx);

// The boundary error answer: {"error": msg, "code": code}.
web::Response _err(const std::string& msg, int status, const std::string& code);

// The strong name form: parenthesised parts removed, lower-cased, only a-z and 0-9 kept.
std::string _norm(const Json& s);
std::string _norm(std::string_view s);

// Name and parent code of a region-list row, or (none, none).
std::pair<std::optional<std::string>, std::optional<std::string>> _names(sql::Db& db, const std::string& level,
                                                                         const std::optional<std::string>& code);
// The simplified outline of one region as a GeoJSON object, or null.
Json _outline(store::Platform& platform, std::string_view level, const std::string& code);

web::RouteGroup regions_geo_bp(runtime::Context& ctx);

}  // namespace canvass::regions::geo
