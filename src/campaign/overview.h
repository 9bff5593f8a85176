// The overview dashboard: a campaign's funnel, knock results, survey mix, leads, goals and
// daily pace, computed from canvassing.db on every request.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::campaign {

// 100 * a / b rounded half to even to one decimal; 0.0 when the whole is 0.
double _pct(double a, double b);

// The overview answer for the campaign (every walklist for none) over a window of `days` days
// ending `today` (the server's local date when not given).
nlohmann::json overview_data(sql::Db& db, const core::Clock& clock, std::optional<std::int64_t> campaign_id,
                             int days = 14, std::optional<std::chrono::year_month_day> today = std::nullopt);

// GET /api/campaign/overview.
web::Response overview(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::campaign
