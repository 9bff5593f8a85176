// GET /coverage on the admin group: doors done against doors planned and the distance walked
// against the planned route, per walklist of the copy and in total.
#include <map>

#include "core/numbers.h"
#include "geo/constants.h"
#include "geo/covered.h"
#include "geo/distance.h"
#include "runtime/context.h"
#include "hq/admin_ingest/dashboards.h"
#include "hq/admin_ingest/state.h"
#include "platform/registry/registry.h"
#include "platform/security/admin_group.h"

namespace canvass::store::admin_ingest {
namespace {

// A null or any other value that is no number counts as 0, so a walklist with missing counts still
// gets a line; a fraction is cut to its whole part.
long long count_or_zero(const nlohmann::json& v) { return v.is_number() ? v.get<long long>() : 0; }

// A walklist without doors gives 0.0 instead of a division by zero. The share is rounded to one
// decimal, so 37 of 120 doors, 30.833..., becomes 30.8. It is not held at 100: 12 done of 10 gives
// 120.0.
double pct_of(long long done, long long doors) {
    if (doors == 0) return 0.0;
    return core::round_half_even(100.0 * static_cast<double>(done) / static_cast<double>(doors), 1);
}

}  // namespace

// Filters the walklists first, then loads the fixes of just those walklists in a second query and
// joins the two in memory through `walks`. Without a station argument the filter stays empty and
// every station's walklists are listed.
web::Response coverage(runtime::Context& ctx, web::Request& request) {
    if (!security::_admin(request)) return security::_deny();
    Filters f;
    if (auto ref = given(request, "station")) {
        const auto row = ctx.state<Registry>().resolve(*ref);
        if (!row) return web::Response::error(404, "Unknown polling station");
        f.add("w.station_tid = $n", row->station_tid);
    }
    Platform& pf = platform_of(ctx);
    auto walklists = pf.q(
        "SELECT w.walklist_tid, p.code AS station, w.name, w.ward_code, w.assigned_to_tid, c.full_name AS canvasser, "
        "w.total_doors, w.completed_doors, w.distance_miles, w.last_knock_at "
        "FROM field_walklists w JOIN polling_stations p ON p.station_tid = w.station_tid "
        "LEFT JOIN field_canvassers c ON c.canvasser_tid = w.assigned_to_tid" +
            f.where() + " ORDER BY p.code, w.name",
        f.args);

    // Each walklist's fixes per canvasser, each list in recorded_at order: one canvasser's walk
    // is measured on its own, so two canvassers on one walklist make no legs between each other.
    std::map<std::string, std::map<std::string, std::vector<geo::Breadcrumb>>> walks;
    // With no walklists there is nothing to look fixes up for, and the second query is spared.
    if (!walklists.empty()) {
        std::vector<sql::PgValue> tids;
        for (const auto& w : walklists) tids.emplace_back(w.at("walklist_tid").get<std::string>());
        const auto fixes = pf.q(
            "SELECT walklist_tid, canvasser_tid, lat, lng, accuracy_m FROM field_track_points "
            "WHERE walklist_tid = ANY($1::text[]) ORDER BY recorded_at",
            {sql::pg_array(tids)});
        // Appending keeps the query's recorded_at order inside each canvasser's list, which the
        // distance depends on: the same points in another order make a different path.
        for (const auto& fix : fixes) {
            geo::Breadcrumb b{fix.at("lat").get<double>(), fix.at("lng").get<double>(), std::nullopt};
            if (const auto& acc = fix.at("accuracy_m"); acc.is_number()) b.accuracy_m = acc.get<double>();
            walks[fix.at("walklist_tid").get<std::string>()][fix.at("canvasser_tid").get<std::string>()].push_back(b);
        }
    }

    // The distances are summed in kilometres and turned into both units once at the end.
    double planned_sum = 0.0, walked_sum = 0.0;
    long long doors_sum = 0, done_sum = 0;
    nlohmann::json lines = nlohmann::json::array();
    for (auto& w : walklists) {
        double walked = 0.0;
        // A walklist without fixes has no entry in `walks` and keeps a walked distance of 0.
        if (auto it = walks.find(w.at("walklist_tid").get<std::string>()); it != walks.end())
            for (const auto& [canvasser, crumbs] : it->second) walked += geo::track_distance_km(crumbs).km;
        const auto& miles = w.at("distance_miles");
        // The copy stores miles while the track is measured in kilometres; dividing by miles per
        // kilometre brings the plan to the same unit, so 5 miles become about 8.05 km.
        const double planned = (miles.is_number() ? miles.get<double>() : 0.0) / geo::MI_PER_KM;
        const long long doors = count_or_zero(w.at("total_doors"));
        const long long done = count_or_zero(w.at("completed_doors"));
        w["walked"] = geo::both_units(walked);
        w["planned"] = geo::both_units(planned);
        w["pct_done"] = pct_of(done, doors);
        planned_sum += planned;
        walked_sum += walked;
        doors_sum += doors;
        done_sum += done;
        // The row is moved out here, so everything read from or added to `w` has to come before
        // this line.
        lines.push_back(std::move(w));
    }
    // The total share comes from the summed doors, not from the lines' percentages: 10 of 10 and 0
    // of 90 make 10.0, not 50.0. It is built before `lines` is moved into the answer, while its
    // size can still be read.
    const nlohmann::json totals = {{"walklists", lines.size()},   {"doors", doors_sum},
                                   {"done", done_sum},             {"pct_done", pct_of(done_sum, doors_sum)},
                                   {"planned", geo::both_units(planned_sum)}, {"walked", geo::both_units(walked_sum)}};
    return web::Response::json({{"walklists", std::move(lines)}, {"totals", totals}});
}

}  // namespace canvass::store::admin_ingest
