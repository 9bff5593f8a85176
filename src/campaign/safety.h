// Team safety: canvassers share a coarsened position and report incidents; headquarters lists
// both; every walklist sent to a phone warns at doors with a recent open hostile or dog report.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::campaign {

// The UTC time PRESENCE_TTL_MIN minutes ago: positions shared since then are current.
std::string _fresh_cut(const core::Clock& clock);

// POST, DELETE and GET /api/campaign/presence.
web::Response presence_set(runtime::Context& ctx, web::Request& request);
web::Response presence_clear(runtime::Context& ctx, web::Request& request);
web::Response presence_list(runtime::Context& ctx, web::Request& request);

// POST and GET /api/campaign/incidents, POST /api/campaign/incidents/<int:iid>/resolve.
web::Response incident_add(runtime::Context& ctx, web::Request& request);
web::Response incident_list(runtime::Context& ctx, web::Request& request);
web::Response incident_resolve(runtime::Context& ctx, web::Request& request);

// Adds `safety` {kind, at} to each address object (a JSON array of objects with `id`) that has an
// open hostile or dog report from the last WARN_DAYS days; the latest report decides. Others get
// no member. Reads only; database errors reach the caller. `wl_id` plays no part in the lookup.
void attach_safety(sql::Db& db, const core::Clock& clock, std::int64_t wl_id, nlohmann::json& addresses);

}  // namespace canvass::campaign
