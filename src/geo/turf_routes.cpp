// The turf map, turf targets, the coverage league and the live positions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "core/json_text.h"
#include "core/numbers.h"
#include "geo/constants.h"
#include "geo/geo.h"
#include "geo/handlers.h"
#include "geo/turfs.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::geo {
namespace {

using nlohmann::json;

// A running total that stops at the ends of the 64-bit range instead of wrapping round: a turf's
// target may be any whole number an admin or the sync stored, and a few of the largest must not
// add up to a negative total.
void add_to(std::int64_t& total, std::int64_t v) { total = core::add_saturating(total, v); }

// One decimal, and 0.0 when there is nothing to divide by. It is not capped: 15 of 10 gives 150.0.
json percent_of(double part, double whole) {
    return whole != 0 ? json(core::round_half_even(part / whole * 100.0, 1)) : json(0.0);
}

}  // namespace

// Reads a target from JSON: true is 1 and false 0, a fraction is cut toward zero (12.9 gives 12),
// and integers and text go through whole_number. Null, arrays and objects give no number.
std::optional<std::int64_t> target_number(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        // The bound lies just below 2^63 (about 9.223e18), because casting a double outside the
        // 64-bit range is undefined. Infinity and NaN stop here as well.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_number_integer() || v.is_string()) return whole_number(v);
    return std::nullopt;
}

// Draws each turf as a GeoJSON polygon carrying its row and figures as properties, and sums the
// drawn turfs into one totals block. Although it only answers a map, working out the figures may
// store a planned length and commit.
web::Response turfs_geojson(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    auto db = runtime::get_db(ctx.db_path());
    auto& cache = route_cache(ctx);
    json features = json::array();
    std::int64_t target = 0, contacted = 0, arrears = 0, doors = 0;
    double planned_km = 0.0, covered_km = 0.0;
    for (const auto& row : _turf_rows(db, request.arg("campaign_id"))) {
        // A stored target that is no number is passed as 0, which _turf_stats takes as "no target
        // set" and replaces with the voters on the roll.
        const TurfStats stats = _turf_stats(db, cache, row["id"].get<std::int64_t>(),
                                            row["target_voters"].is_number() ? row["target_voters"].get<std::int64_t>() : 0);
        // Skipped before the sums, so the totals describe the drawn turfs alone. The coverage
        // answer below has no such test, and its totals may be larger.
        if (stats.hull.empty()) continue;  // nothing to draw
        add_to(target, stats.target_voters);
        add_to(contacted, stats.contacted);
        add_to(arrears, stats.arrears);
        // The totals add up lengths already rounded to 3 decimals and are rounded again to 2:
        // 1.2344 and 2.3454 count as 1.234 and 2.345, giving 3.579 and then 3.58.
        planned_km += core::round_half_even(stats.planned_km, 3);
        covered_km += core::round_half_even(stats.covered.km, 3);
        add_to(doors, stats.doors);
        // Polygon coordinates are a list of rings, hence the extra array around the single
        // outline.
        features.push_back({{"type", "Feature"},
                            {"geometry", {{"type", "Polygon"}, {"coordinates", json::array({ring_json(drawable_ring(stats.hull))})}}},
                            {"properties", turf_entry(row, stats)}});
    }
    db.close();
    // The percentage is worked out from the summed figures, so large turfs weigh more than they
    // would in an average of the turfs' percentages.
    return web::Response::json(200, json{{"type", "FeatureCollection"},
                                         {"features", std::move(features)},
                                         {"totals",
                                          {{"target", target},
                                           {"contacted", contacted},
                                           {"arrears", arrears},
                                           {"planned_km", core::round_half_even(planned_km, 2)},
                                           {"covered_km", core::round_half_even(covered_km, 2)},
                                           {"doors", doors},
                                           {"pct_to_target", percent_of(static_cast<double>(contacted),
                                                                        static_cast<double>(target))}}}});
}

// Writes both target columns in one update. A field left out of the body is not kept as stored:
// the target goes to 0, which makes the roll the target in effect, and the date to empty text.
web::Response set_target(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_is_admin(request)) return runtime::_deny("Only an admin can set a turf target");
    json body = request.json_strict();
    if (!core::truthy(body)) body = json::object();
    if (!body.is_object()) return web::Response::error(400, "Send the target as a JSON object");
    std::int64_t target = 0;
    if (body.contains("target_voters")) {
        const auto n = target_number(body["target_voters"]);
        if (!n) return web::Response::error(400, "target_voters must be a whole number");
        // Tested after truncation, so -0.5 has already become 0 and passes, while -1 is refused.
        if (*n < 0) return web::Response::error(400, "target_voters cannot be negative");
        target = *n;
    }
    // Three outcomes are kept apart: an absent date is stored as empty text, a JSON null as NULL,
    // and text as it was sent, without a check of its format.
    sql::Value date = "";
    if (body.contains("target_date")) {
        const auto& d = body["target_date"];
        if (d.is_string()) date = d.get<std::string>();
        else if (d.is_null()) date = nullptr;
        else return web::Response::error(400, "target_date must be text");
    }
    const std::int64_t wid = request.int_arg("wid");
    auto db = runtime::get_db(ctx.db_path());
    // An UPDATE that matches no row is no error in SQL, so without this lookup an unknown id would
    // be answered with ok.
    if (!db.one("SELECT id FROM walklists WHERE id = ?", {wid})) {
        db.close();
        return web::Response::error(404, "Walklist not found");
    }
    db.execute("UPDATE walklists SET target_voters = ?, target_date = ? WHERE id = ?", {target, date, wid});
    db.commit();
    db.close();
    return web::Response::json(200, json{{"ok", true}, {"walklist_id", wid}, {"target_voters", target}});
}

// Builds the league in three passes: figures per turf, then sums per assigned canvasser, then
// overall totals. Turfs and canvassers are both listed with the largest arrears first.
web::Response coverage(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    auto db = runtime::get_db(ctx.db_path());
    auto& cache = route_cache(ctx);
    // Holds beside the JSON entry the values that the sorting and summing need in plain form.
    struct Turf {
        json entry;
        std::int64_t arrears;
        std::string name;
        std::int64_t doors_done;
        double planned_km;  // as answered, 3 decimals
    };
    std::vector<Turf> turfs;
    for (const auto& row : _turf_rows(db, request.arg("campaign_id"))) {
        const auto wid = row["id"].get<std::int64_t>();
        const TurfStats stats =
            _turf_stats(db, cache, wid, row["target_voters"].is_number() ? row["target_voters"].get<std::int64_t>() : 0);
        turfs.push_back({turf_entry(row, stats), stats.arrears, row["name"].is_string() ? row["name"].get<std::string>() : "",
                         static_cast<std::int64_t>(canvassed_set(db, wid).size()),
                         core::round_half_even(stats.planned_km, 3)});
    }
    // Equal arrears fall back to the name, and equal names keep the id order that _turf_rows
    // delivered, because the sort is stable.
    std::stable_sort(turfs.begin(), turfs.end(), [](const Turf& a, const Turf& b) {
        return a.arrears != b.arrears ? a.arrears > b.arrears : a.name < b.name;
    });

    // The sums stay in plain numbers while turfs are added and are written into `row` in the pass
    // after it.
    struct Row {
        json row;
        std::int64_t arrears = 0, target = 0, contacted = 0;
        double planned_km = 0.0;
    };
    std::vector<Row> rows;
    // Maps a canvasser to an index and not a pointer, as `rows` may reallocate while it grows. The
    // indexes hold only until `rows` is sorted, so the pass that uses them has to come before that
    // sort.
    std::map<std::int64_t, std::size_t> by_canvasser;
    for (const auto& t : turfs) {
        const auto& who = t.entry["assigned_to"];
        const auto id = who.is_number_integer() ? who.get<std::int64_t>() : 0;
        // A turf without a whole-number assignee joins no canvasser's row but stays in the turf
        // list and the turf totals.
        if (id == 0) continue;
        // rows.size() is read before the push below, so it is the index the new row is about to
        // get. For a canvasser already known, emplace changes nothing and `at` points to the
        // earlier entry.
        auto [at, fresh] = by_canvasser.emplace(id, rows.size());
        if (fresh) {
            Row r;
            r.row = {{"canvasser_id", id}, {"canvasser_name", t.entry["canvasser_name"]}, {"turfs", 0}, {"doors", 0},
                     {"doors_done", 0}};
            rows.push_back(std::move(r));
        }
        Row& r = rows[at->second];
        r.row["turfs"] = r.row["turfs"].get<std::int64_t>() + 1;
        add_to(r.target, t.entry["target_voters"].get<std::int64_t>());
        add_to(r.contacted, t.entry["contacted"].get<std::int64_t>());
        add_to(r.arrears, t.arrears);
        r.planned_km += t.planned_km;
        r.row["doors"] = r.row["doors"].get<std::int64_t>() + t.entry["doors"].get<std::int64_t>();
        r.row["doors_done"] = r.row["doors_done"].get<std::int64_t>() + t.doors_done;
    }
    for (auto& [id, index] : by_canvasser) {
        Row& r = rows[index];
        // Asked once per canvasser with no walklist given, not added up from the covered distances
        // of the turfs.
        const Covered c = covered_km(db, {}, id);
        r.row["target"] = r.target;
        r.row["contacted"] = r.contacted;
        r.row["arrears"] = r.arrears;
        r.row["planned_km"] = core::round_half_even(r.planned_km, 2);
        r.row["covered_km"] = core::round_half_even(c.km, 2);
        r.row["covered_miles"] = core::round_half_even(c.km * MI_PER_KM, 2);
        r.row["covered_source"] = c.source;
        r.row["pct_to_target"] = percent_of(static_cast<double>(r.contacted), static_cast<double>(r.target));
        // The numerator is voters contacted, not doors: 30 contacts over 4 km give 7.5. At 0.05 km
        // or less the answer is 0.0, since a tiny distance would blow the ratio up.
        r.row["doors_per_km"] = c.km > 0.05 ? json(core::round_half_even(static_cast<double>(r.contacted) / c.km, 1)) : json(0.0);
    }
    db.close();
    // Ties keep the order in which the canvassers first appeared in the sorted turf list.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.arrears > b.arrears; });

    json turf_list = json::array(), canvassers = json::array();
    std::int64_t target = 0, contacted = 0, arrears = 0, behind = 0;
    // Gathered as lists because neumaier_sum carries along the rounding error that plain addition
    // loses.
    std::vector<double> planned, covered;
    for (const auto& t : turfs) {
        // Planned distance and voter figures are summed over the turfs, assigned or not, while
        // covered distance is summed over the canvassers' rows, so the two totals rest on
        // different sets.
        add_to(target, t.entry["target_voters"].get<std::int64_t>());
        add_to(contacted, t.entry["contacted"].get<std::int64_t>());
        add_to(arrears, t.arrears);
        behind += t.arrears > 0 ? 1 : 0;
        planned.push_back(t.planned_km);
        turf_list.push_back(t.entry);
    }
    for (const auto& r : rows) {
        covered.push_back(r.row["covered_km"].get<double>());
        canvassers.push_back(r.row);
    }
    return web::Response::json(200, json{{"turfs", std::move(turf_list)},
                                         {"canvassers", std::move(canvassers)},
                                         {"totals",
                                          {{"target", target},
                                           {"contacted", contacted},
                                           {"arrears", arrears},
                                           {"planned_km", rounded(neumaier_sum(planned), 2)},
                                           {"covered_km", rounded(neumaier_sum(covered), 2)},
                                           {"turfs_behind", behind},
                                           {"turf_count", turfs.size()}}}});
}

// Lists each canvasser who has a stored position, with the newest one and the distance covered, in
// name order.
web::Response live_positions(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_is_admin(request)) return runtime::_deny("Only an admin can view everyone's live position");
    // The subquery picks a single point id per canvasser, the latest time and then the highest id,
    // so that points with equal times cannot produce the canvasser twice.
    std::string sql =
        "SELECT c.id, c.full_name, c.canvasser_tid, t.lat, t.lng, t.recorded_at AS last_seen FROM canvassers c "
        "LEFT JOIN track_points t ON t.id = (SELECT id FROM track_points WHERE canvasser_id = c.id "
        "ORDER BY recorded_at DESC, id DESC LIMIT 1)";
    sql::Params params;
    // "0" is an ordinary campaign id here, whereas _turf_rows reads it as no filter.
    if (auto campaign = request.arg("campaign_id"); campaign && !campaign->empty()) {
        sql += " WHERE c.campaign_id = ?";
        params.push_back(*campaign);
    }
    auto db = runtime::get_db(ctx.db_path());
    json out = json::array();
    for (const auto& row : db.query(sql + " ORDER BY c.full_name ASC, c.id ASC", params)) {
        // The LEFT JOIN also returns canvassers without a point, with NULL in the position
        // columns; they are dropped here.
        if (row["lat"].is_null()) continue;
        const Covered c = covered_km(db, {}, row["id"]);
        json entry = sql::row_json(row);
        entry["covered"] = both_units(c.km);
        entry["covered_source"] = c.source;
        out.push_back(std::move(entry));
    }
    db.close();
    // Must be read before `out` is moved into the answer, since a moved-from array no longer has
    // its elements to count.
    const auto n = out.size();
    return web::Response::json(200, json{{"canvassers", std::move(out)}, {"count", n}});
}

}  // namespace canvass::geo
