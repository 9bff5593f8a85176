// Loading the region code list: the one writer of `regions` (a whole replacement that refuses
// orphans), the gathering of the three lists from the voting system's region calls, and the
// admin route that runs the two on demand.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <nlohmann/json.hpp>

#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::regions {

using Json = nlohmann::json;

// Replaces the whole list with the three lists of records (counties: code, name;
// constituencies: code, name, county_code; wards: code, name, constituency_code) in one
// transaction and commits. Refuses orphans before anything is written ("a constituency names an
// unknown county" first, then "a ward names an unknown constituency"); any failure raises and
// leaves the previous list. `db` must have no transaction open. Returns the three list lengths.
std::tuple<std::size_t, std::size_t, std::size_t> load_reference(sql::Db& db, const Json& counties,
                                                                  const Json& constituencies, const Json& wards);

// Takes a URL and gives the parsed JSON answer; raises on any failure.
using JsonGetter = std::function<Json(const std::string& url)>;

// The default getter: GET with a 20-second timeout, no headers or credentials of its own, the
// status not examined, the body parsed as JSON.
Json urnwell_get(const std::string& url);

struct RegionLists {
    Json counties, constituencies, wards;
};

// Gathers the three lists through the voting system's region calls, one after another, under
// `base` with its trailing slashes removed. The county answer must be a non-empty array.
RegionLists fetch_from_urnwell(const std::string& base, const JsonGetter& get = urnwell_get);

// `url` without userinfo, query or fragment: safe to show and to log.
std::string url_for_display(const std::string& url);

// POST /api/admin/regions/sync.
web::Response sync_from_urnwell(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::regions
