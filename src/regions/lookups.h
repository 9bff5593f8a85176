// The read side of the region code list shared by the region files: chain and list checks,
// code-to-name lookups, the canvasser region answer, the route group's error answer and who is
// signed in.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <nlohmann/json.hpp>

#include "sql/db.h"
#include "web/http.h"

namespace canvass::regions {

// None when the county exists, the constituency lies in it and the ward in that constituency;
// else "unknown county", "that constituency is not in that county" or "that ward is not in that
// constituency" (the first failing level decides). Codes are compared exactly.
std::optional<std::string> chain_ok(sql::Db& db, const std::optional<std::string>& county,
                                    const std::optional<std::string>& constituency,
                                    const std::optional<std::string>& ward);

// True when `regions` holds at least one county.
bool has_reference(sql::Db& db);

// The names of three codes, each none when its code is empty or not in the list.
struct Names {
    std::optional<std::string> county, constituency, ward;
    const std::optional<std::string>* at(std::string_view level) const;
    nlohmann::json to_json() const;
};
// No query runs for an empty code; each name is looked up by its own level and code alone.
Names _names(sql::Db& db, const std::optional<std::string>& county, const std::optional<std::string>& constituency,
             const std::optional<std::string>& ward);

// The canvasser region answer of one canvassers row (the three codes and their names,
// `complete`, `locked`, `set_at`).
nlohmann::json region_dict(sql::Db& db, const sql::Row& row);

// {"error": msg} with "code": why when `why` is not empty, sent with `status`.
web::Response _err(const std::string& msg, int status, const std::string& why = "");

// Who is signed in: the canvasser id when the session's role is exactly "canvasser" and its
// user_id is a JSON integer (a typed-identifier text counts as not signed in), and whether the
// role is exactly "admin".
std::pair<std::optional<std::int64_t>, bool> _me(const web::Request& request);

}  // namespace canvass::regions
