/*
 * Turns stored column values into JSON for answers and JSON members into statement parameters.
 * Rows go through value_json column by column, so a change there reaches every object that
 * row_object and row_objects build.
 */
#include "field/rows.h"

#include <cstdint>
#include <limits>
#include <string>

#include "core/text.h"

namespace canvass::field {

nlohmann::json value_json(const sql::Value& v) {
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    if (v.is_text()) return v.as_text();
    // Bytes that are not valid UTF-8 would make the JSON library throw when the answer is written
    // out.
    if (v.is_blob()) return core::to_valid_utf8(v.as_blob().bytes);
    return nullptr;
}

nlohmann::json row_object(const sql::Row& row) {
    nlohmann::json out = nlohmann::json::object();
    const auto& names = row.names();
    for (std::size_t i = 0; i < row.size(); ++i) out[names[i]] = value_json(row[i]);
    return out;
}

nlohmann::json row_objects(const std::vector<sql::Row>& rows) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : rows) out.push_back(row_object(row));
    return out;
}

sql::Value json_param(const nlohmann::json& v) {
    if (v.is_boolean()) return sql::Value(v.get<bool>() ? 1 : 0);
    // Tested before the signed case because is_number_integer is also true for unsigned numbers.
    // 9223372036854775807 stays an integer; 9223372036854775808 is bound as text.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return sql::Value(std::to_string(u));
        return sql::Value(static_cast<std::int64_t>(u));
    }
    if (v.is_number_integer()) return sql::Value(static_cast<long long>(v.get<std::int64_t>()));
    if (v.is_number_float()) return sql::Value(v.get<double>());
    if (v.is_string()) return sql::Value(v.get<std::string>());
    return sql::Value();
}

}  // namespace canvass::field
