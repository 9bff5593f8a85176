// Database rows as JSON answers: every column under its name, NULL as null, integers and reals
// kept as they are stored.
#pragma once
#include <vector>
#include <nlohmann/json.hpp>

#include "sql/db.h"

namespace canvass::field {

nlohmann::json value_json(const sql::Value& v);
nlohmann::json row_object(const sql::Row& row);
nlohmann::json row_objects(const std::vector<sql::Row>& rows);
// A JSON member bound as a statement parameter: numbers, text and booleans (as 0/1) as they
// are, a whole number past 63 bits as its decimal text (no integer column holds it; ids and
// counts are read with read_id instead); null, lists and objects as NULL.
sql::Value json_param(const nlohmann::json& v);

}  // namespace canvass::field
