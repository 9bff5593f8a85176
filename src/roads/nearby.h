// Walklists near a point: the walklists with unfinished doors around where a canvasser stands,
// nearest or fullest first, each with its nearest unfinished door to start from, whether it is
// the caller's own, free or taken, and its region label and eligibility. The position is used for
// the one request only: it is neither stored nor logged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/context.h"
#include "sql/db.h"
#include "web/app.h"
#include "web/http.h"

namespace canvass::roads::nearby {

inline constexpr double MAX_KM = 50.0;      // largest search radius
inline constexpr double DEFAULT_KM = 10.0;  // radius when the request gives none that reads
inline constexpr double MIN_KM = 0.2;       // a smaller or negative radius is raised to this
inline constexpr std::size_t LIMIT = 40;    // most walklists in one answer

// Great-circle km between two points in degrees (haversine, earth diameter 12742.0176 km).
double _hav_km(double lat1, double lng1, double lat2, double lng2);

// The walklists with an unfinished door within `radius_km` of (lat, lng), at most LIMIT. A door
// is finished for its walklist when a voter behind it has a result on that walklist other than
// "Not Home"; doors at (0, 0) are never counted. `campaign_id` (decimal text; empty counts as
// none) limits the walklists; `canvasser_id` (none or 0 for an admin) decides `mine` and the
// eligibility the region labels add; `only_eligible` keeps only eligible ones when there is a
// canvasser. `sort` "doors" puts the most doors near first, anything else the nearest first.
// Reads only, on the caller's connection; database errors pass.
std::vector<web::Json> find_nearby(sql::Db& db, double lat, double lng, double radius_km,
                                   const std::optional<std::string>& campaign_id = std::nullopt,
                                   std::optional<std::int64_t> canvasser_id = std::nullopt, bool only_eligible = false,
                                   std::string_view sort = "distance");

// GET /api/walklists/nearby?lat=&lng=[&radius_km=&sort=&eligible=&campaign_id=]
web::Response walklists_nearby(runtime::Context& ctx, web::Request& request);

// Route group "nearby" under /api.
web::RouteGroup nearby_bp(runtime::Context& ctx);

}  // namespace canvass::roads::nearby
