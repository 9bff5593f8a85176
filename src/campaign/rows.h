// Stored values as JSON values for the campaign's answers.
#pragma once
#include <nlohmann/json.hpp>

#include "sql/db.h"

namespace canvass::campaign {

// Integer, real and text as themselves; NULL (and a blob) as null.
nlohmann::json _cell(const sql::Value& v);

// Every column of the row under its name.
nlohmann::json _row_object(const sql::Row& row);

}  // namespace canvass::campaign
