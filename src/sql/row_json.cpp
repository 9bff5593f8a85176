/*
 * Turns SQLite rows into JSON objects by testing each value's type in turn; where two columns
 * share a name, the later wins.
 */
#include "sql/row_json.h"

namespace canvass::sql {

nlohmann::json value_json(const Value& v) {
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    if (v.is_text()) return v.as_text();
    return nullptr;
}

nlohmann::json row_json(const Row& row) {
    auto out = nlohmann::json::object();
    for (std::size_t i = 0; i < row.size(); ++i) out[row.names()[i]] = value_json(row[i]);
    return out;
}

}  // namespace canvass::sql
