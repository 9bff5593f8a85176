// GET/POST /api/walklists/<int:wid>/distance and GET /api/walklists/<int:wid>/progress.
#include <set>
#include <string>

#include "core/numbers.h"
#include "field/field.h"
#include "field/route_distance.h"
#include "field/rows.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::field {
namespace {

// Doors of the walklist with a knock recorded on this same walklist.
std::set<std::int64_t> worked_doors(sql::Db& db, std::int64_t wid) {
    std::set<std::int64_t> ids;
    // A door with three knocked voters is counted once thanks to DISTINCT. The id is bound twice:
    // once for the knock's walklist and once for the door's.
    for (const auto& row : db.query("SELECT DISTINCT a.id FROM addresses a JOIN voters v ON v.address_id=a.id "
                                    "JOIN canvass_results cr ON cr.voter_id=v.id AND cr.walklist_id=? "
                                    "WHERE a.walklist_id=?",
                                    {wid, wid})) {
        ids.insert(row[0].as_int());
    }
    return ids;
}

double r(double x, int places) { return core::round_half_even(x, places); }

}  // namespace

// Plans one route over all doors for the total and a second over the doors not yet worked for the
// remainder. The distance already covered comes from its own hook, so covered and remaining need
// not add up to the total.
web::Response walklist_distance(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    auto& state = ctx.state<FieldState>();
    const auto& n = state.neighbours;
    const std::int64_t wid = request.int_arg("wid");
    auto db = runtime::get_db(state.db_path);
    auto wl = db.one("SELECT * FROM walklists WHERE id=?", {wid});
    if (!wl) return web::Response::error(404, "Not found");
    const Json doors = row_objects(db.query("SELECT id,seq_num,lat,lng FROM addresses WHERE walklist_id=?", {wid}));

    auto optimise = [&](const Json& list, const std::optional<Json>& origin) -> std::pair<Json, double> {
        // Without the hook the route is empty and 0 km long, so the total, the remainder and the
        // segments come out empty or zero and a POST stores nothing.
        if (!n.optimise_route) return {Json::array(), 0.0};
        return n.optimise_route(list, origin);
    };
    const auto [planned, planned_km] = optimise(doors, std::nullopt);
    // Rounded once here, so the stored value and the one in the answer are the same.
    const double total_miles = r(planned_km * MILES_PER_KM, 4);
    const auto worked = worked_doors(db, wid);
    auto [covered, source, detail] = n.covered_km ? n.covered_km(db, wid, std::nullopt)
                                                  : std::tuple<double, std::string, Json>{0.0, "none", {{"doors_in_chain", 0}}};
    std::optional<Json> start;
    // The latest recorded position becomes the start of the remaining route. Without one, `start`
    // stays empty and the route is planned without an origin, like the full one.
    if (auto fix = db.one("SELECT lat,lng FROM track_points WHERE walklist_id=? ORDER BY recorded_at DESC LIMIT 1", {wid})) {
        start = Json{{"lat", value_json((*fix)["lat"])}, {"lng", value_json((*fix)["lng"])}};
    }
    Json left = Json::array();
    for (const auto& d : doors) {
        // With 10 doors of which 4 have a knock, the remaining route is planned over the other 6.
        if (!worked.count(d["id"].get<std::int64_t>())) left.push_back(d);
    }
    const double remaining_km = optimise(left, start).second;

    Json segments = Json::array();
    // Written as i + 1 < size because size() - 1 would wrap round to a huge number for an empty
    // route. A route of 5 stops gives 4 segments, each the great-circle distance between
    // neighbouring stops.
    for (std::size_t i = 0; i + 1 < planned.size(); ++i) {
        const auto& a = planned[i];
        const auto& b = planned[i + 1];
        segments.push_back(Json{{"from_seq", a["seq_num"]},
                                {"to_seq", b["seq_num"]},
                                {"distance_miles", r(km_to_miles(haversine_km(a["lat"].get<double>(), a["lng"].get<double>(),
                                                                               b["lat"].get<double>(), b["lng"].get<double>())),
                                                     4)}});
    }
    bool persisted = false;
    // A GET only reports. The test for a positive length keeps a stored distance from being
    // overwritten with 0 when no route could be measured.
    if (request.method == "POST" && total_miles > 0) {
        db.execute("UPDATE walklists SET distance_miles=? WHERE id=?", {total_miles, wid});
        db.commit();
        persisted = true;
    }
    db.close();
    const sql::Value& stored_total = (*wl)["total_doors"];
    // A missing or zero stored count falls back to the number of address rows.
    const std::int64_t total_doors =
        stored_total.is_int() && stored_total.as_int() != 0 ? stored_total.as_int() : static_cast<std::int64_t>(doors.size());
    // pct_distance compares unrounded kilometres, 1 of 4 giving 25.0, and is 0.0 when there is no
    // planned length to divide by. address_count is the number of stops in the planned route,
    // which is separate from total_doors.
    return web::Response::json(Json{{"walklist_id", wid},
                                    {"total_miles", total_miles},
                                    {"total_km", r(planned_km, 4)},
                                    {"canvassed_miles", r(covered * MILES_PER_KM, 4)},
                                    {"canvassed_km", r(covered, 4)},
                                    {"canvassed_source", source},
                                    {"canvassed_detail", detail},
                                    {"remaining_miles", r(remaining_km * MILES_PER_KM, 4)},
                                    {"completed_doors", worked.size()},
                                    {"total_doors", total_doors},
                                    {"pct_distance", planned_km > 0 ? r(covered / planned_km * 100, 1) : 0.0},
                                    {"address_count", planned.size()},
                                    {"segments", segments},
                                    {"source", "optimised"},
                                    {"persisted", persisted}});
}

// Works only from stored figures and plans no route, so distances are estimates that assume every
// door stands for an equal share of the walklist's miles.
web::Response walklist_progress(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    const std::int64_t wid = request.int_arg("wid");
    auto db = runtime::get_db(ctx.state<FieldState>().db_path);
    auto wl = db.one("SELECT * FROM walklists WHERE id=?", {wid});
    if (!wl) return web::Response::error(404, "Not found");
    const sql::Value& td = (*wl)["total_doors"];
    const std::int64_t total_doors = td.is_int() ? td.as_int() : 0;
    const sql::Value& dm = (*wl)["distance_miles"];
    // Accepts an integer as well as a real, so a distance stored as 3 counts as 3.0; NULL or text
    // gives 0.0.
    const double stored_miles = dm.is_int() || dm.is_real() ? dm.as_double() : 0.0;
    // pct_doors divides by the address rows, while the remaining doors and the miles use the
    // stored total_doors. With 10 rows, a stored 20 and 5 completed, pct_doors is 50.0 and
    // remaining_doors is 15.
    const auto door_count = db.query("SELECT id FROM addresses WHERE walklist_id=?", {wid}).size();
    const auto completed = static_cast<std::int64_t>(worked_doors(db, wid).size());
    db.close();
    // With 3.0 stored miles and 5 of 20 doors completed this gives 0.75, which leaves 2.25 miles
    // and a pct_distance of 25.0. The guards avoid dividing by zero.
    const double canvassed =
        total_doors > 0 && stored_miles > 0
            ? r(stored_miles * (static_cast<double>(completed) / static_cast<double>(total_doors)), 4)
            : 0.0;
    // Both remainders stop at 0, since more doors can be completed than the stored total_doors
    // says.
    return web::Response::json(Json{
        {"walklist_id", wid},
        {"total_doors", total_doors},
        {"completed_doors", completed},
        {"remaining_doors", std::max<std::int64_t>(0, total_doors - completed)},
        {"pct_doors", door_count ? r(static_cast<double>(completed) / static_cast<double>(door_count) * 100, 1) : 0.0},
        {"total_miles", r(stored_miles, 4)},
        {"canvassed_miles", canvassed},
        {"remaining_miles", r(std::max(0.0, stored_miles - canvassed), 4)},
        {"pct_distance", stored_miles > 0 ? r(canvassed / stored_miles * 100, 1) : 0.0}});
}

}  // namespace canvass::field
