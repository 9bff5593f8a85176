// GET /progress and GET /results on the admin group, and the filter building of every read route.
#include <limits>

#include "core/numbers.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "runtime/context.h"
#include "hq/admin_ingest/dashboards.h"
#include "hq/admin_ingest/state.h"
#include "platform/registry/registry.h"
#include "platform/security/admin_group.h"

namespace canvass::store::admin_ingest {

// The number is taken before the value is appended, so it is the position the value is about to
// get: with one value bound, "r.result = $n" becomes "r.result = $2". Several "$n" in one
// condition share that number. Only the value is bound; `cond` goes into the SQL as written and
// must be fixed text, never request text.
void Filters::add(const std::string& cond, sql::PgValue value) {
    std::string c = cond;
    const std::string param = next_param();
    for (auto at = c.find("$n"); at != std::string::npos; at = c.find("$n", at + param.size()))
        c.replace(at, 2, param);
    conds.push_back(std::move(c));
    args.push_back(std::move(value));
}

// Begins with a blank so it can follow the SQL directly. Conditions are joined without brackets,
// so one containing OR has to bring its own.
std::string Filters::where() const {
    if (conds.empty()) return "";
    std::string out = " WHERE ";
    for (std::size_t i = 0; i < conds.size(); ++i) out += (i ? " AND " : "") + conds[i];
    return out;
}

std::optional<std::string> given(const web::Request& request, const std::string& name) {
    auto value = request.arg(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// A failed parse can mean either no number or too many digits, and the scan below tells them
// apart: "4.5" gives nothing, while twenty nines give the largest 64-bit value.
std::optional<long long> whole_number(const std::string& text) {
    if (auto n = core::parse_int_trimmed(text)) return *n;
    // Digits too many for 64 bits still make a whole number: held at the nearest end.
    const std::string t = core::trim(text);
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // Catches blank text and a lone sign, so t[0] exists at the end.
    if (i == t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    return t[0] == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
}

// Both queries share one filter and its values, so the station sums and the walklist lines cover
// the same selection. The stations are reached through their walklists: one without a matching
// walklist does not appear at all.
web::Response progress(runtime::Context& ctx, web::Request& request) {
    if (!security::_admin(request)) return security::_deny();
    Filters f;
    if (auto campaign = given(request, "campaign_tid")) f.add("w.campaign_tid = $n", *campaign);
    if (auto ref = given(request, "station")) {
        const auto row = ctx.state<Registry>().resolve(*ref);
        if (!row) return web::Response::error(404, "Unknown polling station");
        f.add("w.station_tid = $n", row->station_tid);
    }
    const std::string from =
        " FROM field_walklists w JOIN polling_stations p ON p.station_tid = w.station_tid";
    Platform& pf = platform_of(ctx);
    const auto stations = pf.q(
        "SELECT p.code, p.name, p.ward_code, COUNT(*) AS walklists, COALESCE(SUM(w.total_doors), 0) AS doors, "
        "COALESCE(SUM(w.completed_doors), 0) AS done, MAX(w.last_knock_at) AS last_knock_at, "
        "COUNT(*) FILTER (WHERE w.assigned_to_tid IS NULL) AS unassigned" +
            from + f.where() + " GROUP BY p.code, p.name, p.ward_code ORDER BY p.name",
        f.args);
    // The left join keeps walklists that nobody is assigned to, with a null canvasser; these are
    // the ones counted as unassigned above.
    const auto walklists = pf.q(
        "SELECT w.walklist_tid, p.code AS station, w.name, w.assigned_to_tid, c.full_name AS canvasser, "
        "w.total_doors, w.completed_doors, w.distance_miles, w.scope_level, w.ward_code, w.last_knock_at" +
            from + " LEFT JOIN field_canvassers c ON c.canvasser_tid = w.assigned_to_tid" + f.where() +
            " ORDER BY p.code, w.name",
        f.args);
    return web::Response::json({{"stations", stations}, {"walklists", walklists}});
}

web::Response results(runtime::Context& ctx, web::Request& request) {
    if (!security::_admin(request)) return security::_deny();
    Filters f;
    if (auto ref = given(request, "station")) {
        const auto row = ctx.state<Registry>().resolve(*ref);
        if (!row) return web::Response::error(404, "Unknown polling station");
        f.add("r.station_tid = $n", row->station_tid);
    }
    // The column names come from this fixed list and double as the argument names, so request text
    // reaches the query only as bound values.
    for (const char* column : {"canvasser_tid", "walklist_tid", "result"})
        if (auto value = given(request, column)) f.add(std::string("r.") + column + " = $n", *value);
    if (auto since = given(request, "since")) f.add("r.canvassed_at >= $n", *since);
    // An absent or unreadable limit means 100, and others are held between 1 and 500: "abc" gives
    // 100, "0" gives 1 and "9999" gives 500. A number too large for 64 bits also ends at 500.
    long long limit = 100;
    if (auto raw = request.arg("limit")) limit = whole_number(*raw).value_or(100);
    limit = std::clamp(limit, 1LL, 500LL);
    // The limit is no condition, so it is appended to a copy of the values. Its number must be
    // taken before that: with a station and a since filter bound, it is $3.
    const std::string limit_param = f.next_param();
    std::vector<sql::PgValue> args = f.args;
    args.emplace_back(limit);
    auto rows = platform_of(ctx).q(
        "SELECT r.result_tid, p.code AS station, r.walklist_tid, r.voter_tid, r.voter_name, r.street, "
        "r.canvasser_tid, c.full_name AS canvasser, r.result, r.notes, r.lat, r.lng, r.canvassed_at, "
        "EXTRACT(EPOCH FROM r.received_at)::float8 AS received_epoch "
        "FROM field_results r JOIN polling_stations p ON p.station_tid = r.station_tid "
        "LEFT JOIN field_canvassers c ON c.canvasser_tid = r.canvasser_tid" +
            f.where() + " ORDER BY r.canvassed_at DESC LIMIT " + limit_param,
        args);
    nlohmann::json out = nlohmann::json::array();
    for (auto& row : rows) {
        // The epoch column only carries the time out of the query; it is removed so the answer
        // holds just the formatted form.
        const double at = row.at("received_epoch").get<double>();
        row.erase("received_epoch");
        // Written as a time with zone is written in JSON answers: an HTTP date in GMT.
        row["received_at"] = core::format_imf_fixdate(at);
        out.push_back(std::move(row));
    }
    return web::Response::json(out);
}

// The handlers capture a pointer to the context by value, because the local `c` is gone when a
// request arrives. The context must therefore outlive the route group.
void add_progress_routes(web::RouteGroup& bp, runtime::Context& ctx) {
    runtime::Context* c = &ctx;
    bp.route("/progress", {"GET"}, [c](web::Request& r) { return progress(*c, r); }, "progress");
    bp.route("/results", {"GET"}, [c](web::Request& r) { return results(*c, r); }, "results");
}

}  // namespace canvass::store::admin_ingest
