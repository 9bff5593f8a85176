// Near Me in station mode: the walklists of the caller's station with unfinished doors around
// where he stands, from his own station database. The position serves the one request only.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/numbers.h"
#include "roads/nearby.h"
#include "hq/field/knocks.h"
#include "hq/station_mode/compat.h"

namespace canvass::store::station_mode {
namespace {

constexpr double kNearRad = 3.141592653589793 / 180.0;

// A door is unfinished while no voter behind it has a result other than "Not Home" in the
// door's own walklist.
constexpr const char* kNearUnfinished =
    "NOT EXISTS (SELECT 1 FROM voters v JOIN canvass_results r ON r.voter_id = v.id "
    "WHERE v.address_id = a.id AND r.walklist_id = a.walklist_id AND r.result <> 'Not Home')";

// The running count for one walklist. `best_km` and `start` always describe the same door, and
// both mean something only once the first door has been counted.
struct NearTally {
    std::int64_t n = 0;
    double best_km = 0;
    Json start;
};

// One list ready for sorting. The two sort keys are held beside the JSON object, so comparisons
// need not look them up in it.
struct NearEntry {
    Json w;
    double km;
    std::int64_t near;
};

}  // namespace

// Works in passes: unfinished doors inside the circle are tallied per walklist, the open doors of
// those lists are counted in full, then the list rows are loaded, annotated, filtered, sorted and
// cut.
web::Response nearby(runtime::Context& ctx, web::Request& request, PathId) {
    Caller caller = _me(ctx, request);
    const auto lat_text = request.arg("lat"), lng_text = request.arg("lng");
    std::optional<double> lat, lng;
    // A missing parameter and one that does not parse both leave the value empty, and share the
    // refusal below.
    if (lat_text) lat = core::parse_float(*lat_text);
    if (lng_text) lng = core::parse_float(*lng_text);
    if (!lat || !lng) return _no("lat and lng are required numbers", 400, {{"code", "bad_point"}});
    if (!core::in_range(*lat, -90, 90) || !core::in_range(*lng, -180, 180))
        return _no("That is not a place on Earth", 400, {{"code", "bad_point"}});

    double radius = roads::nearby::DEFAULT_KM;
    if (const auto text = request.arg("radius_km")) {
        const auto v = core::parse_float(*text);
        // No number, or not-a-number: the default; infinities clamp like any other value.
        if (v && !std::isnan(*v)) radius = std::clamp(*v, roads::nearby::MIN_KM, roads::nearby::MAX_KM);
    }
    const std::string sort = request.arg("sort") == "doors" ? "doors" : "distance";

    // Turns the radius into a box in degrees that the query can filter on. At latitude 60 with 2
    // km, dlat is about 0.0181 and dlng about 0.0359, since a degree of longitude is half as long
    // there. The floor of 0.01 keeps the division finite at the poles.
    const double dlat = radius / 110.574;
    const double dlng = radius / (111.32 * std::max(std::cos(*lat * kNearRad), 0.01));
    std::vector<std::int64_t> order;
    std::unordered_map<std::int64_t, NearTally> tallies;
    StationDB& db = *caller.db;
    for (const auto& door : db.query(std::string("SELECT a.walklist_id, a.lat, a.lng, a.seq_num, a.street "
                                                 "FROM addresses a WHERE a.lat BETWEEN ? AND ? AND a.lng BETWEEN ? "
                                                 "AND ? AND NOT (a.lat = 0 AND a.lng = 0) AND ") +
                                         kNearUnfinished,
                                     {*lat - dlat, *lat + dlat, *lng - dlng, *lng + dlng})) {
        // The box is only a coarse filter. Its corners lie beyond the circle, so each door is
        // measured again and dropped when it is too far.
        const double d = roads::nearby::_hav_km(*lat, *lng, door["lat"].as_double(), door["lng"].as_double());
        if (d > radius) continue;
        const std::int64_t wid = door["walklist_id"].as_int();
        auto [it, fresh] = tallies.try_emplace(wid);
        if (fresh) order.push_back(wid);
        NearTally& t = it->second;
        ++t.n;
        // The first door must be taken regardless, because best_km starts at 0 and no distance is
        // smaller than that. Of two equally near doors the earlier row stays.
        if (fresh || d < t.best_km) {
            t.best_km = d;
            const Json row = door.to_json();
            t.start = Json{{"lat", row["lat"]}, {"lng", row["lng"]}, {"seq", row["seq_num"]}, {"street", row["street"]}};
        }
    }
    if (order.empty())
        return web::Response::json(
            Json{{"radius_km", radius}, {"sort", sort}, {"count", 0}, {"walklists", Json::array()}});

    std::string marks;
    sql::Params ids;
    // Placeholders and values grow together, so three lists give "?,?,?" and three bound ids. Both
    // queries below reuse the pair.
    for (const auto wid : order) {
        marks += marks.empty() ? "?" : ",?";
        ids.emplace_back(wid);
    }
    std::unordered_map<std::int64_t, std::int64_t> remaining;
    // Counts unfinished doors across each whole walklist, not just within the radius: a list may
    // show 4 doors near and 37 remaining.
    for (const auto& r : db.query("SELECT a.walklist_id, COUNT(*) AS n FROM addresses a WHERE a.walklist_id IN (" +
                                      marks + ") AND " + kNearUnfinished + " GROUP BY a.walklist_id",
                                  ids))
        remaining[r["walklist_id"].as_int()] = r["n"].as_int();

    const std::string me = field::text_of(caller.me, "canvasser_tid").value_or("");
    Json rows = Json::array();
    std::vector<const NearTally*> row_tally;
    for (const auto& r : db.query(_LIST_SQL + " WHERE w.id IN (" + marks + ")", ids)) {
        // Cannot miss, because the query returns only ids taken from the tallies. The pointers
        // stored in row_tally stay valid as nothing is added to the map after this point.
        const NearTally& t = tallies.at(r["id"].as_int());
        Json w = r.to_json();
        w["nearest_km"] = core::round_half_even(t.best_km, 2);
        w["doors_near"] = t.n;
        const auto left = remaining.find(r["id"].as_int());
        w["remaining"] = left != remaining.end() ? left->second : t.n;
        w["campaign_id"] = nullptr;
        w["distance_miles"] = stored_miles(w.value("distance_miles", Json(nullptr)));
        w["start"] = t.start;
        const sql::Value assigned = r["assigned_to_tid"];
        const bool open = assigned.is_null();
        // Exactly one of mine, open and taken is true for a row: no assignee is open, the caller's
        // own identifier is mine, anything else is taken.
        const bool mine = assigned.is_text() && assigned.as_text() == me;
        w["mine"] = mine;
        w["open"] = open;
        w["taken"] = !mine && !open;
        rows.push_back(std::move(w));
        row_tally.push_back(&t);
    }
    // Has to run before the filter below, which reads the eligibility it adds. Rows must also keep
    // their positions, since row_tally is matched to them by index.
    _annotate(ctx, rows, field::_cv_codes(caller.me));

    const bool only_eligible = request.arg("eligible") == "1";
    std::vector<NearEntry> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (only_eligible && rows[i].value("eligibility", "") != "eligible") continue;
        // Read before the row is moved away. This is the rounded distance, so lists at 0.408 and
        // 0.412 km both sort as 0.41 and the one with more doors near comes first.
        const double km = rows[i]["nearest_km"].get<double>();
        kept.push_back({std::move(rows[i]), km, row_tally[i]->n});
    }
    // Each order uses the other key to break ties, and the stable sort leaves full ties in the
    // order the query returned them.
    std::stable_sort(kept.begin(), kept.end(), [&](const NearEntry& a, const NearEntry& b) {
        if (sort == "doors") return a.near != b.near ? a.near > b.near : a.km < b.km;
        return a.km != b.km ? a.km < b.km : a.near > b.near;
    });
    // Cutting after the filter and the sort means ineligible lists take no places. `count` is
    // therefore the number of lists returned, not the number found.
    if (kept.size() > roads::nearby::LIMIT) kept.resize(roads::nearby::LIMIT);
    Json out = Json::array();
    for (auto& e : kept) out.push_back(std::move(e.w));
    return web::Response::json(
        Json{{"radius_km", radius}, {"sort", sort}, {"count", out.size()}, {"walklists", std::move(out)}});
}

}  // namespace canvass::store::station_mode
