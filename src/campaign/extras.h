// Knock extras: what a knock adds beyond its result (a knock-log row with its GPS note, the
// do-not-contact flag, the door survey), written inside the knock writer's transaction.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/context.h"
#include "sql/db.h"

namespace canvass::campaign {

// Stores the extras of one knock on the knock writer's connection and never commits. `outcome`
// is "created", "updated" or "stale"; a stale knock is only logged. Bad survey or GPS content is
// dropped; only database failures raise.
void record_extras(const runtime::Context& ctx, sql::Db& db, const nlohmann::json& rec, std::int64_t voter_id,
                   std::int64_t wl_id, std::int64_t cv_id, const std::string& result, const std::string& when,
                   const std::string& outcome);

// The GPS note of a knock record: (metres from the door, accuracy), both in range, or nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> _gps(const nlohmann::json& rec);

// The campaign of a walklist: nothing when there is no such walklist; a null campaign gives an
// empty optional inside.
std::optional<std::optional<std::int64_t>> _campaign_of_walklist(sql::Db& db, std::int64_t wl_id);

}  // namespace canvass::campaign
