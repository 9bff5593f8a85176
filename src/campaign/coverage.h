// The coverage grid: voters at located doors binned into square cells, each cell listed only when
// enough of its people were knocked, its support figures only when enough gave a level.
#pragma once
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::campaign {

// The coverage answer for the campaign (every campaign for none or 0) with cells of `cell_m`
// metres (500 when it is not one of CELL_SIZES).
nlohmann::json coverage_data(sql::Db& db, std::optional<std::int64_t> campaign_id, std::int64_t cell_m = 500);

// GET /api/campaign/coverage.
web::Response coverage(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::campaign
