// GET /live (where each canvasser was last seen) and GET /canvassers/<tid>/track (one trail with
// the distance walked) on the admin group, and the reading of station times.
#include <algorithm>
#include <cmath>

#include "core/timefmt.h"
#include "geo/constants.h"
#include "geo/covered.h"
#include "geo/distance.h"
#include "runtime/context.h"
#include "hq/admin_ingest/dashboards.h"
#include "hq/admin_ingest/state.h"
#include "platform/registry/registry.h"
#include "platform/security/admin_group.h"
#include "sql/pg.h"

namespace canvass::store::admin_ingest {

// Brings the two spellings of a time to one before parsing: each Z is dropped and a blank becomes
// T, so "2024-05-01 10:00:00Z" is parsed as "2024-05-01T10:00:00".
std::optional<double> _parse_ts(const std::optional<std::string>& t) {
    if (!t) return std::nullopt;
    std::string s;
    s.reserve(t->size());
    for (char ch : *t) {
        if (ch == 'Z') continue;
        s.push_back(ch == ' ' ? 'T' : ch);
    }
    return core::parse_iso8601(s);
}

std::optional<double> _parse_ts(const nlohmann::json& t) {
    if (!t.is_string()) return std::nullopt;
    return _parse_ts(std::optional<std::string>(t.get<std::string>()));
}

// Whole minutes, rounded down: 119 seconds ago gives 1. A device clock 30 seconds ahead gives
// floor(-0.5) = -1, which is raised to 0.
std::optional<long long> _minutes_ago(runtime::Context& ctx, const nlohmann::json& t) {
    const auto at = _parse_ts(t);
    if (!at) return std::nullopt;
    const double minutes = std::floor((ctx.clock().now() - *at) / 60.0);
    return std::max(0LL, static_cast<long long>(minutes));
}

web::Response live(runtime::Context& ctx, web::Request& request) {
    if (!security::_admin(request)) return security::_deny();
    Filters f;
    // Being in the WHERE clause, the limit applies before DISTINCT ON picks a row: when the newest
    // fix is too inaccurate, the newest one within the limit is shown instead.
    f.add("t.accuracy_m <= $n", geo::MAX_ACCURACY_M);
    if (auto ref = given(request, "station")) {
        const auto row = ctx.state<Registry>().resolve(*ref);
        if (!row) return web::Response::error(404, "Unknown polling station");
        f.add("t.station_tid = $n", row->station_tid);
    }
    // DISTINCT ON keeps the first row per canvasser in the ORDER BY, so canvasser_tid must lead
    // and the descending time makes that row the latest. The LEFT JOIN keeps a canvasser whose
    // account is not in the copy, with a null name.
    const auto rows = platform_of(ctx).q(
        "SELECT DISTINCT ON (t.canvasser_tid) t.canvasser_tid, t.lat, t.lng, t.recorded_at, t.accuracy_m, "
        "c.full_name, p.code AS station FROM field_track_points t "
        "LEFT JOIN field_canvassers c ON c.canvasser_tid = t.canvasser_tid "
        "JOIN polling_stations p ON p.station_tid = t.station_tid" +
            f.where() + " ORDER BY t.canvasser_tid, t.recorded_at DESC",
        f.args);
    long long window = 1440;
    // A value that whole_number cannot read falls back to 1440 minutes, one day, like a missing
    // one.
    if (auto raw = given(request, "within_minutes")) window = whole_number(*raw).value_or(1440);
    std::vector<nlohmann::json> kept;
    for (const auto& row : rows) {
        const auto ago = _minutes_ago(ctx, row.at("recorded_at"));
        // A fix whose time cannot be read has no age and is left out. The bound is inclusive on
        // whole minutes: a window of 60 still keeps a fix 60 minutes and 59 seconds old.
        if (!ago || *ago > window) continue;
        auto shown = row;
        shown["minutes_ago"] = *ago;
        kept.push_back(std::move(shown));
    }
    // Most recently seen first; the stable sort leaves canvassers with equal minutes in
    // canvasser_tid order.
    std::stable_sort(kept.begin(), kept.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a.at("minutes_ago").get<long long>() < b.at("minutes_ago").get<long long>();
    });
    // Read before the list is moved into the answer, which would leave nothing to count.
    const auto count = kept.size();
    return web::Response::json({{"canvassers", std::move(kept)}, {"count", count}});
}

web::Response trail(runtime::Context& ctx, web::Request& request, const std::string& tid) {
    if (!security::_admin(request)) return security::_deny();
    Platform& pf = platform_of(ctx);
    // An id that cannot match as Postgres text is not sent to the database and gets the same 404
    // as an unknown one.
    const auto who = !sql::pg_text_can_match(tid)
                         ? std::nullopt
                         : pf.q1("SELECT c.full_name, p.code FROM field_canvassers c JOIN polling_stations p "
                                 "ON p.station_tid = c.station_tid WHERE c.canvasser_tid = $1",
                                 {tid});
    if (!who) return web::Response::error(404, "Unknown canvasser");
    Filters f;
    f.add("canvasser_tid = $n", tid);
    if (auto walklist = given(request, "walklist_tid")) f.add("walklist_tid = $n", *walklist);
    if (auto since = given(request, "since")) f.add("recorded_at >= $n", *since);
    const auto fixes = pf.q(
        "SELECT lat, lng, accuracy_m, recorded_at, walklist_tid FROM field_track_points" + f.where() +
            " ORDER BY recorded_at",
        f.args);
    std::vector<geo::Breadcrumb> crumbs;
    crumbs.reserve(fixes.size());
    nlohmann::json polyline = nlohmann::json::array();
    // Points into `fixes`, which must stay unchanged until the answer is built.
    const nlohmann::json* last = nullptr;
    for (const auto& fix : fixes) {
        geo::Breadcrumb b{fix.at("lat").get<double>(), fix.at("lng").get<double>(), std::nullopt};
        if (const auto& acc = fix.at("accuracy_m"); acc.is_number()) b.accuracy_m = acc.get<double>();
        crumbs.push_back(b);
        // A fix without an accuracy counts as 0 and so as usable. Less accurate fixes still count
        // in "fixes" and go to the distance calculation, but are neither drawn nor taken as the
        // last position, so last_seen can be earlier than the newest row.
        if (b.accuracy_m.value_or(0.0) <= geo::MAX_ACCURACY_M) {
            polyline.push_back(nlohmann::json::array({b.lat, b.lng}));
            last = &fix;
        }
    }
    const double km = geo::track_distance_km(crumbs).km;
    nlohmann::json out = {
        {"canvasser_tid", tid},
        {"canvasser_name", who->at("full_name")},
        {"station", who->at("code")},
        {"last_fix", last ? nlohmann::json::array({last->at("lat"), last->at("lng")}) : nlohmann::json(nullptr)},
        {"last_seen", last ? last->at("recorded_at") : nlohmann::json(nullptr)},
        {"fixes", fixes.size()},
        {"usable_fixes", polyline.size()},
        {"covered", geo::both_units(km)},
        {"covered_source", polyline.empty() ? "none" : "gps"},
    };
    // Moved in last, because usable_fixes and covered_source above are read from the polyline.
    out["polyline"] = std::move(polyline);
    return web::Response::json(out);
}

}  // namespace canvass::store::admin_ingest
