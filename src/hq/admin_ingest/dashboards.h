// What headquarters admins read of the admin copy: progress by station and walklist, the latest
// results, where each canvasser was last seen and one canvasser's trail, doors and distance
// against plan for every walklist, and the note on the day. Every handler answers 403 "Admin
// only" to anyone but an admin before it reads an argument, and reads only the platform
// database's field tables.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql/pg.h"
#include "web/app.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store::admin_ingest {

// A station time in either stored form ("2026-11-01 08:00:00", "2026-11-01T08:00:00Z") as Unix
// seconds: every "Z" removed and every blank made "T", then read as ISO 8601 (a date alone is
// midnight, fractions count, a written offset is applied, no offset means UTC). Null, empty
// or unreadable text gives nothing; it never fails.
std::optional<double> _parse_ts(const std::optional<std::string>& t);
std::optional<double> _parse_ts(const nlohmann::json& t);
// Whole minutes from `t` to the context clock's now, rounded down and never below 0; nothing
// when `t` cannot be read.
std::optional<long long> _minutes_ago(runtime::Context& ctx, const nlohmann::json& t);

// The read routes on the admin group: progress and results (before the copy routes), then live
// positions, trails, coverage and the summary.
void add_progress_routes(web::RouteGroup& bp, runtime::Context& ctx);
void add_dashboard_routes(web::RouteGroup& bp, runtime::Context& ctx);

// Handlers, for the routes above.
web::Response progress(runtime::Context& ctx, web::Request& request);
web::Response results(runtime::Context& ctx, web::Request& request);
web::Response live(runtime::Context& ctx, web::Request& request);
web::Response trail(runtime::Context& ctx, web::Request& request, const std::string& tid);
web::Response coverage(runtime::Context& ctx, web::Request& request);
web::Response summary(runtime::Context& ctx, web::Request& request);

// Filter building shared by the read routes: conditions and bound values grow in step.
struct Filters {
    std::vector<std::string> conds;
    std::vector<sql::PgValue> args;
    // Adds `cond` with its value; "$n" in `cond` is replaced by the value's parameter number.
    void add(const std::string& cond, sql::PgValue value);
    // " WHERE " and the conditions joined by " AND ", or nothing.
    std::string where() const;
    std::string next_param() const {
        std::string param = "$";
        param += std::to_string(args.size() + 1);
        return param;
    }
};
// A query argument that counts: present and not empty.
std::optional<std::string> given(const web::Request& request, const std::string& name);
// A whole number read as the routes read `limit` and `within_minutes`: blanks around allowed, a
// number beyond 64 bits held at the nearest end; nothing when it is not a whole number.
std::optional<long long> whole_number(const std::string& text);

}  // namespace canvass::store::admin_ingest
