// Elections, their polling stations and the agents assigned to them, and the admins' flush of
// pending submissions: routes 1, 2, 3 and 7 of the anchoring group.
#pragma once
#include <cstdint>
#include <optional>

#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::anchoring {

// The anchor_elections row with this id (every column), or nothing.
std::optional<sql::Row> _election(sql::Db& c, std::int64_t eid);

web::Response create_election(runtime::Context& ctx, web::Request& request);  // POST /elections
web::Response add_stations(runtime::Context& ctx, web::Request& request);     // POST /elections/<eid>/stations
web::Response assign(runtime::Context& ctx, web::Request& request);           // POST /stations/<sid>/assign
web::Response admin_flush(runtime::Context& ctx, web::Request& request);      // POST /admin/flush

}  // namespace canvass::anchoring
