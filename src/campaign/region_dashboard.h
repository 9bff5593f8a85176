// The roll-up of field work per county or per constituency that the walklists are tagged with.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::campaign {

struct RegionRow {
    std::string code;  // "" for walklists without a code at the level
    std::int64_t walklists = 0, voters = 0, knocked = 0, conversations = 0;
    std::int64_t identified = 0, supporters = 0, undecided = 0, opposed = 0, volunteers = 0;
    std::string name;
    double contact_rate = 0, pct_knocked = 0, support_rate = 0;
};

// One row per code at the level ("constituency", else county) among the walklists in scope, most
// knocked first, then by name in byte order; rows equal on both keep the order first met.
std::vector<RegionRow> regions_data(sql::Db& db, std::optional<std::int64_t> campaign_id,
                                    const std::string& level = "county");

nlohmann::json to_json(const RegionRow& row);

// GET /api/campaign/regions.
web::Response regions(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::campaign
