// The re-knock list: "Not Home" doors whose last visit is old enough and that have had fewer
// visits than the limit, for the follow-up list and the overview's count.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "campaign/access.h"
#include "core/clock.h"
#include "sql/db.h"

namespace canvass::campaign {

// The retry rows (voter_id, full_name, street, city, lat, lng, walklist_id, walklist, last_at,
// attempts) within the walklist scope, on walklists assigned to `canvasser_id` when one is given,
// voters flagged do-not-contact left out; by walklist id then walking order; at most `limit`.
std::vector<nlohmann::json> _retry_rows(sql::Db& db, const core::Clock& clock, const WalklistScope& scope,
                                        std::optional<std::int64_t> canvasser_id, int limit = 500);

// How many doors of the campaign (every campaign for none) are due again; never above 500.
std::int64_t _retry_count(sql::Db& db, const core::Clock& clock, std::optional<std::int64_t> campaign_id);

}  // namespace canvass::campaign
