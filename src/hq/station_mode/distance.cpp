// A walklist's planned, walked and remaining distance, from the caller's station database.
#include "hq/station_mode/compat.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "core/numbers.h"
#include "field/route_distance.h"
#include "geo/constants.h"
#include "geo/distance.h"
#include "geo/geo.h"
#include "runtime/context.h"
#include "sql/row_json.h"

namespace canvass::store::station_mode {
namespace {

// Applied to the finished figures only; sums and unit conversions run on unrounded values. A
// length of 1.23456 km is answered as 1.2346. Because each figure is rounded by itself, the
// segment miles may differ from total_miles in the last digit.
double dist_round4(double x) { return core::round_half_even(x, 4); }

// One address row of the walklist. `doors` and `route_doors` are filled in the same loop, so a
// position in one names the same door in the other, and planned.order relies on that. `seq` stays
// a database value so the answer can carry it as stored.
struct DistDoor {
    std::int64_t id;
    sql::Value seq;
    std::optional<double> lat, lng;
};

}  // namespace

// Builds three lengths from one walklist: a route over all its doors, a chain through the knocked
// doors in time order, and a new route over the doors without a knock. The last is planned afresh,
// not cut from the first, so walked and remaining need not add up to the total.
web::Response distance(runtime::Context& ctx, web::Request& request, PathId wid) {
    Caller caller = _me(ctx, request);
    StationDB& db = *caller.db;
    // A missing id runs no query and ends in the same 404 as an id without a row. After the return
    // below, `*wid` can be dereferenced.
    const auto w = wid ? db.one("SELECT * FROM walklists WHERE id = ?", {*wid}) : std::nullopt;
    if (!w) return _no("Not found", 404);

    std::vector<DistDoor> doors;
    std::vector<geo::RouteDoor> route_doors;
    // Ordering by id hands the optimiser the same door sequence at each call while the rows are
    // unchanged.
    for (const auto& a : db.query("SELECT id, seq_num, lat, lng FROM addresses WHERE walklist_id = ? ORDER BY id", {*wid})) {
        DistDoor d{a["id"].as_int(), a["seq_num"], geo::read_coord(a["lat"]), geo::read_coord(a["lng"])};
        route_doors.push_back({d.id, d.lat, d.lng});
        doors.push_back(std::move(d));
    }
    geo::RouteCache& cache = geo::route_cache(ctx);
    const geo::Route planned = geo::optimise_route(cache, route_doors);

    // Every knock filed under this walklist: its door, first knock time first.
    const auto knocked_rows = db.query(
        "SELECT a.id AS address_id, a.lat AS lat, a.lng AS lng, MIN(r.canvassed_at) AS first_at "
        "FROM canvass_results r JOIN voters v ON v.id = r.voter_id JOIN addresses a ON a.id = v.address_id "
        "WHERE r.walklist_id = ? GROUP BY a.id",
        {*wid});
    // Filled from each knocked row, with or without a usable position, so a door that adds nothing
    // to the walked length still counts as completed.
    std::set<std::int64_t> knocked;
    std::vector<std::tuple<std::string, std::int64_t, geo::LatLng>> chain;
    for (const auto& k : knocked_rows) {
        const std::int64_t id = k["address_id"].as_int();
        knocked.insert(id);
        // A door without a usable fix is left out of the chain, and its neighbours are then joined
        // directly: A, B without a fix, C is measured as A to C. A first time that is not text
        // becomes the empty string and sorts to the front.
        if (auto fix = geo::fix_of(geo::read_coord(k["lat"]), geo::read_coord(k["lng"])))
            chain.emplace_back(k["first_at"].is_text() ? k["first_at"].as_text() : std::string(), id, *fix);
    }
    // Times compare as text, so 09:10:00 comes before 10:05:00 on the same day. Equal times fall
    // back to the door id, which keeps the result repeatable.
    std::sort(chain.begin(), chain.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    // Adds great-circle distances between consecutive doors, not road lengths. Legs of 0.4 and 0.3
    // km give 0.7; with no door or a single one the loop does not run and the sum stays 0.
    double walked_km = 0.0;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        const auto& p = std::get<2>(chain[i - 1]);
        const auto& q = std::get<2>(chain[i]);
        walked_km += ::canvass::field::haversine_km(p.lat, p.lng, q.lat, q.lng);
    }

    // Completed doors are the walklist's own doors with a knock in it.
    std::vector<geo::RouteDoor> remaining;
    // Each door goes either into this count or into `remaining`, so the two together equal
    // doors.size().
    std::int64_t completed = 0;
    for (const auto& d : doors) {
        if (knocked.count(d.id)) ++completed;
        else remaining.push_back({d.id, d.lat, d.lng});
    }
    const double remaining_km = geo::optimise_route(cache, remaining, std::nullopt).km;

    Json segments = Json::array();
    // Starting at 1 gives an empty list for a route of no door or one, without subtracting from an
    // unsigned size. The coordinates are dereferenced unchecked, so planned.order must name only
    // doors that have both.
    for (std::size_t i = 1; i < planned.order.size(); ++i) {
        const DistDoor& a = doors[planned.order[i - 1]];
        const DistDoor& b = doors[planned.order[i]];
        const double km = ::canvass::field::haversine_km(*a.lat, *a.lng, *b.lat, *b.lng);
        segments.push_back(Json{{"from_seq", sql::value_json(a.seq)},
                                {"to_seq", sql::value_json(b.seq)},
                                {"distance_miles", dist_round4(::canvass::field::km_to_miles(km))}});
    }
    const auto stored_total = (*w)["total_doors"];
    // A stored non-zero integer wins over the number of address rows. With 38 rows, a stored 40 is
    // answered as 40, while a stored 0 or null gives 38.
    const std::int64_t total_doors = stored_total.is_int() && stored_total.as_int() != 0
                                         ? stored_total.as_int()
                                         : static_cast<std::int64_t>(doors.size());
    return web::Response::json(Json{{"walklist_id", *wid},
                                    {"total_miles", dist_round4(planned.km * geo::MI_PER_KM)},
                                    {"total_km", dist_round4(planned.km)},
                                    {"canvassed_miles", dist_round4(walked_km * geo::MI_PER_KM)},
                                    {"canvassed_km", dist_round4(walked_km)},
                                    {"canvassed_source", "door_chain"},
                                    {"canvassed_detail", Json::object()},
                                    {"remaining_miles", dist_round4(remaining_km * geo::MI_PER_KM)},
                                    {"completed_doors", completed},
                                    {"total_doors", total_doors},
                                    {"segments", std::move(segments)},
                                    {"persisted", false}});
}

}  // namespace canvass::store::station_mode
