// Walklist scope suggestion: where a walklist belongs, from the wards its doors fall in (or,
// when its doors cannot decide, from its name "County_Constituency_x_n"), and the admin routes
// that show one suggestion or preview and apply them for every walklist.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::regions::geo {

using Json = nlohmann::json;

// The scope suggestion record of walklist `wid`, or none when there is no such walklist.
// Read-only on both databases.
std::optional<nlohmann::ordered_json> suggest_scope(runtime::Context& ctx, sql::Db& db, std::int64_t wid,
                                                    double min_share);

// "National", "<name> County", "<name> constituency", "<name> ward" (the code where the name is
// unknown, "Unknown" where both are missing; any other scope word shown as it is).
std::string _label(sql::Db& db, const std::optional<std::string>& scope, const std::optional<std::string>& cty,
                   const std::optional<std::string>& con, const std::optional<std::string>& wrd);

struct NameHint {
    std::string level;  // "county" or "constituency"
    std::string county_code;
    std::optional<std::string> constituency_code;
};
// County (and constituency) read from a walklist name such as "Nairobi_Westlands_a_22".
std::optional<NameHint> _name_hint(sql::Db& db, const std::optional<std::string>& name);

// The session is an admin's.
bool _admin(const web::Request& request);

// GET /api/walklists/<int:wid>/region/suggest and POST /api/admin/walklists/auto-scope.
web::Response suggest_one(runtime::Context& ctx, web::Request& request);
web::Response auto_scope(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::regions::geo
