// A walklist's walking route (with the stored planned length) and its planned, covered and
// remaining distances.
#include <algorithm>
#include <string>
#include <vector>

#include "core/numbers.h"
#include "core/text.h"
#include "geo/constants.h"
#include "geo/covered.h"
#include "geo/geo.h"
#include "geo/handlers.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::geo {
namespace {

using nlohmann::json;

const char* const kNotFound = "Walklist not found";

// "lat,lng": exactly two decimal numbers, blanks around each allowed.
std::optional<LatLng> parse_origin(const std::string& text) {
    // The second search starts after the first comma, so both "51.5" and "1,2,3" give no origin,
    // while "51.5, -0.1" is accepted.
    const auto comma = text.find(',');
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return std::nullopt;
    const auto lat = core::parse_decimal_strict(core::trim(std::string_view(text).substr(0, comma)));
    const auto lng = core::parse_decimal_strict(core::trim(std::string_view(text).substr(comma + 1)));
    if (!lat || !lng) return std::nullopt;
    return LatLng{*lat, *lng};
}

// One decimal, and 0.0 when `whole` is zero or negative.
json percent(double part, double whole) {
    return whole > 0 ? json(core::round_half_even(part / whole * 100.0, 1)) : json(0.0);
}

}  // namespace

// Orders the walklist's doors into a walk, compares its length with the same doors in list order,
// and on a POST for the whole list stores the length. Any other method gets the same figures with
// `persisted` false.
web::Response walklist_route(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    const std::int64_t wid = request.int_arg("wid");
    auto db = runtime::get_db(ctx.db_path());
    const auto walklist = db.one("SELECT * FROM walklists WHERE id = ?", {wid});
    if (!walklist) {
        db.close();
        return web::Response::error(404, kNotFound);
    }
    // Only "remaining" filters the doors. Another value returns the full list, but the length is
    // stored only when the mode is exactly "all".
    const std::string mode = request.arg("mode").value_or("all");
    std::optional<LatLng> origin;
    if (auto text = request.arg("origin"); text && !text->empty()) {
        origin = parse_origin(*text);
        if (!origin) return web::Response::error(400, "origin must be \"lat,lng\"");
    }

    const auto rows = db.query(
        "SELECT id, address_tid, seq_num, street, city, lat, lng FROM addresses WHERE walklist_id = ? ORDER BY id",
        {wid});
    const auto canvassed = canvassed_set(db, wid);
    std::vector<sql::Row> pool;
    for (const auto& row : rows) {
        if (mode != "remaining" || !canvassed.count(row["id"].as_int())) pool.push_back(row);
    }

    // route.order holds indexes into `pool`, so the pool must stay unchanged until the stops are
    // built.
    const Route route = optimise_route(route_cache(ctx), route_doors(pool), origin);
    json stops = json::array();
    std::vector<LatLng> walk;
    std::vector<SignedDoor> signed_doors;
    for (std::size_t i = 0; i < route.order.size(); ++i) {
        const auto& row = pool[route.order[i]];
        // Relies on route.order naming only doors that have a fix, as the optional is not tested.
        const LatLng at = *fix_of(row);
        json stop = sql::row_json(row);
        stop["stop"] = i + 1;
        stop["canvassed"] = canvassed.count(row["id"].as_int()) > 0;
        // walk.back() is still the previous stop because this door is appended further down. The
        // first stop shows 0.0 even when an origin was given.
        stop["leg_km"] = i == 0 ? 0.0 : core::round_half_even(haversine_km(walk.back(), at), 4);
        stops.push_back(std::move(stop));
        walk.push_back(at);
        signed_doors.push_back({row["id"].as_int(), at});
    }

    // The same doors walked in list order (no seq_num sorts first, as SQL sorts NULL).
    std::vector<const sql::Row*> listed;
    // Sorting pointers leaves `pool` in place, which keeps the indexes in route.order valid.
    for (const auto& row : pool) listed.push_back(&row);
    std::stable_sort(listed.begin(), listed.end(), [](const sql::Row* a, const sql::Row* b) {
        const auto& x = (*a)["seq_num"];
        const auto& y = (*b)["seq_num"];
        // Two missing numbers compare as equal, as a strict weak ordering demands. Sequence
        // numbers 3, none, 1 come out as none, 1, 3, and ties keep the id order of the query.
        if (x.is_null() || y.is_null()) return x.is_null() && !y.is_null();
        return x.as_double() < y.as_double();
    });
    std::vector<LatLng> in_list_order;
    for (const auto* row : listed) {
        // Doors without a fix have no place in either length, so they are left out here too.
        if (auto p = fix_of(*row)) in_list_order.push_back(*p);
    }
    const Km unoptimised = chain_km(in_list_order);
    const double planned = route.km;

    // The stored length is the walk through the stops, without the leg from a start point: it is
    // the walklist's planned length that the turf figures reuse.
    bool persisted = false;
    const double stored_km = chain_km(walk);
    // A partial walk must not replace the length of the whole list, hence the mode test. A length
    // of 0, as with no door or a single one, is not stored.
    if (request.method == "POST" && mode == "all" && stored_km > 0) {
        db.execute("UPDATE walklists SET distance_miles = ? WHERE id = ?",
                   {core::round_half_even(stored_km * MI_PER_KM, 3), wid});
        // The doors are in walking order here but in id order in cached_route_km, so the turf
        // figures can reuse this length only as long as door_set_signature gives the same text for
        // both orders.
        store_route_length(db, wid, door_set_signature(signed_doors), stored_km);
        db.commit();
        persisted = true;
    }
    db.close();

    json out = {
        {"walklist_id", wid},
        {"name", sql::value_json((*walklist)["name"])},
        {"mode", mode},
        {"origin", origin ? json{{"lat", origin->lat}, {"lng", origin->lng}} : json(nullptr)},
        {"stops", std::move(stops)},
        {"stop_count", route.order.size()},
        {"planned", both_units(planned)},
        {"unoptimised", both_units(unoptimised)},
        {"saved", both_units(std::max(0.0, unoptimised.km - planned))},
        {"saved_pct", percent(unoptimised.km - planned, unoptimised.km)},
        {"persisted", persisted},
    };
    return web::Response::json(200, out);
}

// Answers how far the walklist's route is planned, how much has been covered and what is left from
// the latest known position. It stores no length itself.
web::Response walklist_distance_v2(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    const std::int64_t wid = request.int_arg("wid");
    auto db = runtime::get_db(ctx.db_path());
    if (!db.one("SELECT * FROM walklists WHERE id = ?", {wid})) {
        db.close();
        return web::Response::error(404, kNotFound);
    }
    const auto rows = db.query("SELECT id, seq_num, lat, lng FROM addresses WHERE walklist_id = ? ORDER BY id", {wid});
    const auto canvassed = canvassed_set(db, wid);
    auto& cache = route_cache(ctx);
    // Solved through the in-process route cache over the full list; the length stored on the
    // walklist is not consulted.
    const double planned = optimise_route(cache, route_doors(rows)).km;

    std::optional<LatLng> live;
    // The newest breadcrumb recorded for this walklist, whichever canvasser sent it; on equal
    // times the higher id wins.
    if (auto crumb = db.one("SELECT lat, lng FROM track_points WHERE walklist_id = ? "
                            "ORDER BY recorded_at DESC, id DESC LIMIT 1",
                            {wid})) {
        live = LatLng{(*crumb)["lat"].as_double(), (*crumb)["lng"].as_double()};
    }
    std::vector<sql::Row> left;
    for (const auto& row : rows) {
        if (!canvassed.count(row["id"].as_int())) left.push_back(row);
    }
    // Without a breadcrumb `live` is empty and the remaining doors are routed with no fixed start.
    // The order indexes refer to `left`, not to `rows`.
    const Route remaining = optimise_route(cache, route_doors(left), live);
    double origin_leg = 0.0;
    // Straight distance from the live position to the first remaining stop. It stays 0.0 when
    // there is no breadcrumb or no door left to route.
    if (live && !remaining.order.empty()) origin_leg = haversine_km(*live, *fix_of(left[remaining.order.front()]));
    // No canvasser is given, so the question is about the walklist and not about one person's
    // share.
    const Covered covered = covered_km(db, wid);
    db.close();

    // Counts every door on the list, including those without a fix, so doors_remaining can exceed
    // the number of stops in the remaining route.
    const auto total = static_cast<std::int64_t>(rows.size());
    const auto done = static_cast<std::int64_t>(canvassed.size());
    // With 40 doors and 10 done, 30 remain and pct_doors is 25.0. pct_route has no upper limit: 6
    // km covered on a 5 km plan reads 120.0, and a plan of 0 km reads 0.0.
    json out = {
        {"walklist_id", wid},
        {"planned", both_units(planned)},
        {"covered", both_units(covered.km)},
        {"covered_source", covered.source},
        {"covered_detail", covered.detail},
        {"remaining_route", both_units(remaining.km)},
        {"origin_leg", both_units(origin_leg)},
        {"routed_from_live_position", live.has_value()},
        {"doors_total", total},
        {"doors_done", done},
        {"doors_remaining", std::max<std::int64_t>(0, total - done)},
        {"pct_doors", percent(static_cast<double>(done), static_cast<double>(total))},
        {"pct_route", percent(covered.km, planned)},
    };
    return web::Response::json(200, out);
}

}  // namespace canvass::geo
