// Stored SQLite values as JSON values, for answers built straight from rows.
#pragma once
#include <nlohmann/json.hpp>

#include "sql/db.h"

namespace canvass::sql {

// Integer, real and text as themselves; NULL (and a blob) as null.
nlohmann::json value_json(const Value& v);

// Every column of the row under its name.
nlohmann::json row_json(const Row& row);

}  // namespace canvass::sql
