// A linked computer reading its own station's rows of the admin copy back, one table at a
// time, page by page on the table's key.
#pragma once
#include <string>
#include <vector>

#include "hq/premises_link/common.h"

namespace canvass::store::premises_link {

// One table a station may read back: its exported columns in order and its key columns, which
// order the rows and make the cursor. The rows come from "field_" and the name.
struct ExportTable {
    std::string name;
    std::vector<std::string> cols;
    std::vector<std::string> keys;
};
extern const std::vector<ExportTable> _EXPORT;

// Rows per page: absent or empty gives 5000; a whole number is brought into 1..5000; anything
// else gives 5000.
std::int64_t _export_limit(const std::optional<std::string>& arg);

// GET /api/v2/premises/export?table=&limit=&after=
web::Response export_station(PremisesState& state, web::Request& request);

}  // namespace canvass::store::premises_link
