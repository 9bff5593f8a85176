/*
 * Turns stored values and whole rows into JSON, keeping numbers as numbers.
 */
#include "campaign/rows.h"

namespace canvass::campaign {

nlohmann::json _cell(const sql::Value& v) {
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    if (v.is_text()) return v.as_text();
    return nullptr;
}

nlohmann::json _row_object(const sql::Row& row) {
    auto out = nlohmann::json::object();
    // When two columns share a name, the later one wins.
    for (std::size_t i = 0; i < row.size(); ++i) out[row.names()[i]] = _cell(row[i]);
    return out;
}

}  // namespace canvass::campaign
