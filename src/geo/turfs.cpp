/*
 * Turns walklists into turfs with figures, by combining SQL counts with hull and route geometry. A
 * caller takes the rows from _turf_rows, passes each id and stored target to _turf_stats, and
 * merges the two with turf_entry. The planned length is the costly part, so it goes through
 * cached_route_km, which reads the route_cache table and solves the route only when the doors no
 * longer match. That path writes and commits on the caller's connection, so even a read of the
 * figures can end a transaction the caller has open.
 */
#include "geo/turfs.h"

#include "core/numbers.h"
#include "geo/handlers.h"

namespace canvass::geo {
namespace {

using nlohmann::json;

std::int64_t count_of(sql::Db& db, const std::string& sql, const sql::Params& params) {
    // COUNT without GROUP BY yields one row even when nothing matches, so an empty walklist reads
    // as 0.
    return db.scalar(sql, params).as_int();
}

}  // namespace

json TurfStats::json() const {
    // Density needs more than 0.01 km2, as a near-empty outline would give absurd values: 250
    // voters on 0.5 km2 answer 500.0, on 0.01 km2 they answer 0.0.
    return {
        {"voters_on_roll", voters_on_roll},
        {"priority_voters", priority_voters},
        {"target_voters", target_voters},
        {"target_is_explicit", target_is_explicit},
        {"contacted", contacted},
        {"attempted", attempted},
        {"arrears", arrears},
        {"pct_to_target", pct_to_target},
        {"doors", doors},
        {"doors_mapped", doors_mapped},
        {"planned", both_units(planned_km)},
        {"covered", both_units(covered.km)},
        {"covered_source", covered.source},
        {"area_km2", core::round_half_even(area_km2, 4)},
        {"voter_density_km2",
         area_km2 > 0.01 ? core::round_half_even(static_cast<double>(voters_on_roll) / area_km2, 1) : 0.0},
    };
}

std::vector<TurfRow> _turf_rows(sql::Db& db, const std::optional<std::string>& campaign_id) {
    std::string sql =
        "SELECT w.id, w.name, w.walklist_tid, w.assigned_to, w.target_voters, w.target_date, w.note, "
        "c.full_name AS canvasser_name FROM walklists w LEFT JOIN canvassers c ON c.id = w.assigned_to";
    sql::Params params;
    if (campaign_id && !campaign_id->empty() && *campaign_id != "0") {
        sql += " WHERE w.campaign_id = ?";
        params.push_back(*campaign_id);
    }
    std::vector<TurfRow> rows;
    for (const auto& row : db.query(sql + " ORDER BY COALESCE(w.name, '') ASC, w.id ASC", params)) {
        rows.push_back(sql::row_json(row));
    }
    return rows;
}

double cached_route_km(sql::Db& db, RouteCache& cache, std::int64_t wid, const std::vector<sql::Row>& fixed_addrs) {
    std::vector<SignedDoor> signed_doors;
    // Each row must have a readable fix, because the optional is dereferenced unchecked.
    // _turf_stats passes only such rows.
    for (const auto& row : fixed_addrs) signed_doors.push_back({row["id"].as_int(), *fix_of(row)});
    const std::string signature = door_set_signature(std::move(signed_doors));
    // The ordered_ids column holds the door-set signature here, not a list of ids. A value that is
    // no text counts as a miss.
    if (auto stored = db.one("SELECT ordered_ids, planned_km FROM route_cache WHERE walklist_id = ?", {wid})) {
        if ((*stored)["ordered_ids"].is_text() && (*stored)["ordered_ids"].as_text() == signature)
            return (*stored)["planned_km"].as_double();
    }
    // Solved without an origin, so the stored length does not depend on where anyone stands.
    const double km = optimise_route(cache, route_doors(fixed_addrs), std::nullopt, 1.0).km;
    store_route_length(db, wid, signature, km);
    db.commit();
    return km;
}

TurfStats _turf_stats(sql::Db& db, RouteCache& cache, std::int64_t wid, std::int64_t target_voters) {
    TurfStats s;
    const auto doors = db.query("SELECT id, lat, lng FROM addresses WHERE walklist_id = ? ORDER BY id", {wid});
    std::vector<sql::Row> fixed;
    std::vector<LngLat> positions;
    for (const auto& d : doors) {
        // A door without a fix still counts in `doors` but not in doors_mapped, the outline or the
        // planned route.
        if (auto p = fix_of(d)) {
            fixed.push_back(d);
            positions.push_back({p->lng, p->lat});
        }
    }
    s.doors = static_cast<std::int64_t>(doors.size());
    s.doors_mapped = static_cast<std::int64_t>(fixed.size());
    const char* voters = "SELECT COUNT(*) FROM voters v JOIN addresses a ON a.id = v.address_id WHERE a.walklist_id = ?";
    s.voters_on_roll = count_of(db, voters, {wid});
    s.priority_voters = count_of(db, std::string(voters) + " AND v.is_priority = 1", {wid});
    // Counts voters, not visits: one canvassed twice is one contact. `attempted` takes any result,
    // so it includes these voters.
    s.contacted = count_of(db,
                           "SELECT COUNT(DISTINCT voter_id) FROM canvass_results WHERE walklist_id = ? "
                           "AND result IN ('Canvassed', 'Canvassed (Refused Survey)')",
                           {wid});
    s.attempted = count_of(db, "SELECT COUNT(DISTINCT voter_id) FROM canvass_results WHERE walklist_id = ?", {wid});
    // With 45 contacted, a stored target of 0 and a roll of 120 give arrears 75 and 37.5 percent.
    // A target of 40 gives arrears 0, held there by the max, and 112.5 percent.
    s.target_is_explicit = target_voters > 0;
    s.target_voters = s.target_is_explicit ? target_voters : s.voters_on_roll;
    s.arrears = std::max<std::int64_t>(0, s.target_voters - s.contacted);
    if (s.target_voters != 0)
        s.pct_to_target =
            core::round_half_even(static_cast<double>(s.contacted) / static_cast<double>(s.target_voters) * 100, 1);
    // Consumes `positions`; the area further down is worked out from this hull.
    s.hull = convex_hull(std::move(positions));
    s.planned_km = cached_route_km(db, cache, wid, fixed);
    s.covered = covered_km(db, wid);
    s.area_km2 = hull_area_km2(s.hull);
    return s;
}

json turf_entry(const TurfRow& row, const TurfStats& stats) {
    json entry = row;
    entry.update(stats.json());
    return entry;
}

}  // namespace canvass::geo
