// The campaign's two CSV downloads: the region summary and the consented contacts.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/context.h"
#include "web/http.h"

namespace canvass::campaign {

// The CSV answer: the header row, then one record per row (each a list of cells in header order:
// null empty, numbers as they are, text under the formula guard), CRLF after every record, as the
// download "campaign_export.csv".
web::Response _csv(const std::vector<nlohmann::json>& rows, const std::vector<std::string>& header);

// GET /api/campaign/export.csv.
web::Response export_csv(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::campaign
