// The route group "regions" under /api: the three open region lists, the canvasser's own region,
// the admin's region edits of canvassers and walklists, and the region-list load.
#pragma once
#include <array>
#include <string>
#include <nlohmann/json.hpp>

#include "runtime/context.h"
#include "web/app.h"

namespace canvass::regions {

// The county, constituency and ward codes of a request body: false-like values give "", text is
// trimmed, whole numbers in decimal, true as "True", other numbers in the shortest text that reads
// back the same, arrays and objects as compact JSON. Never fails on a JSON object.
std::array<std::string, 3> _read_codes(const nlohmann::json& body);

web::RouteGroup regions_bp(runtime::Context& ctx);

}  // namespace canvass::regions
