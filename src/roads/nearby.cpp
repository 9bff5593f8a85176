/*
 * Searches for walklists in two steps: SQL narrows the doors to a latitude and longitude box, then
 * exact distances trim that to a circle and tally the unfinished doors per walklist. Two more
 * queries over the tallied ids fetch the walklist rows and count the doors left on each. The
 * tallies, rows and counts are joined into JSON records, which are sorted, cut to the limit and
 * given their region labels. The HTTP handler checks sign-in and the numbers before it opens the
 * database, and the route group binds it to its path.
 */
#include "roads/nearby.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "core/numbers.h"
#include "regions/eligibility.h"
#include "regions/lookups.h"
#include "regions/regions.h"
#include "runtime/session_rules.h"
#include "sql/row_json.h"

namespace canvass::roads::nearby {
namespace {

constexpr double kNearbyRad = 3.141592653589793 / 180.0;
constexpr double kEarthDiameterKm = 12742.0176;
constexpr double kKmPerDegLat = 110.574;
constexpr double kKmPerDegLngEquator = 111.32;
// The cosine falls below this beyond about 89.4 degrees of latitude, where dividing by it would
// stretch the box without bound. With the floor, 50 km spans at most about 45 degrees each way.
constexpr double kCosFloor = 0.01;

constexpr const char* kNeedPoint = "lat and lng are required numbers";
constexpr const char* kNotOnEarth = "That is not a place on Earth";

// Whether door `a` is finished for its own walklist: a voter behind it has a result on that
// walklist other than "Not Home" (a null result finishes nothing).
constexpr const char* kDoorFinished =
    "EXISTS (SELECT 1 FROM voters v JOIN canvass_results cr ON cr.voter_id = v.id "
    "WHERE v.address_id = a.id AND cr.walklist_id = a.walklist_id AND cr.result <> 'Not Home')";

// One walklist's unfinished doors inside the radius. `best_km` means nothing until the first door
// is counted, and `start` must change together with it.
struct Tally {
    std::int64_t n = 0;
    double best_km = 0;
    web::Json start;  // the nearest door: lat, lng, seq, street
};

// "?,?,...,?" with `n` marks.
std::string marks(std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

// Runs `make_sql(marks)` over `ids` in slices that stay below the connection's limit on
// parameters, handing each row to `each`.
template <class Each>
void over_id_slices(sql::Db& db, const std::vector<std::int64_t>& ids, const std::string& head,
                    const std::string& tail, Each&& each) {
    // Passing -1 reads the limit without changing it. A slice may use all of it, so `head` and
    // `tail` must carry no parameters of their own: 70000 ids under a limit of 32766 go as 32766,
    // 32766 and 4468.
    const int limit = sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    // At least 1, since a slice of 0 would never move the loop on.
    const std::size_t slice = static_cast<std::size_t>(std::max(limit, 1));
    for (std::size_t at = 0; at < ids.size(); at += slice) {
        const std::size_t n = std::min(slice, ids.size() - at);
        sql::Params params(ids.begin() + static_cast<std::ptrdiff_t>(at),
                           ids.begin() + static_cast<std::ptrdiff_t>(at + n));
        for (const auto& row : db.query(head + marks(n) + tail, params)) each(row);
    }
}

}  // namespace

// The haversine term is the squared sine of half the central angle, so the arcsine of its root
// times the diameter is the arc: one degree of latitude gives about 111.195 km. Longitudes need no
// wrapping, as a difference of 359 degrees has the same squared half-sine as one of 1.
double _hav_km(double lat1, double lng1, double lat2, double lng2) {
    const double p1 = lat1 * kNearbyRad, p2 = lat2 * kNearbyRad;
    const double dl = (lng2 - lng1) * kNearbyRad;
    const double s1 = std::sin((p2 - p1) / 2), s2 = std::sin(dl / 2);
    // Rounding noise can carry the term a hair outside [0, 1], where the arcsine has no value.
    const double a = std::clamp(s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2, 0.0, 1.0);
    return kEarthDiameterKm * std::asin(std::sqrt(a));
}

std::vector<web::Json> find_nearby(sql::Db& db, double lat, double lng, double radius_km,
                                   const std::optional<std::string>& campaign_id,
                                   std::optional<std::int64_t> canvasser_id, bool only_eligible, std::string_view sort) {
    if (canvasser_id && *canvasser_id == 0) canvasser_id.reset();
    // Half-sizes of the box in degrees. At latitude 60 a radius of 10 km gives about 0.090 of
    // latitude and, the cosine being 0.5, about 0.180 of longitude.
    const double dlat = radius_km / kKmPerDegLat;
    const double dlng = radius_km / (kKmPerDegLngEquator * std::max(std::cos(lat * kNearbyRad), kCosFloor));

    std::string doors_sql = std::string("SELECT a.walklist_id AS wid, a.lat, a.lng, a.seq_num, a.street, CASE WHEN ") +
                            kDoorFinished +
                            " THEN 1 ELSE 0 END AS done FROM addresses a JOIN walklists w ON w.id = a.walklist_id "
                            "WHERE a.lat BETWEEN ? AND ? AND a.lng BETWEEN ? AND ? AND NOT (a.lat = 0 AND a.lng = 0)";
    // Bound by position: the four box edges come first, and the campaign is appended in step with
    // its clause.
    sql::Params params{lat - dlat, lat + dlat, lng - dlng, lng + dlng};
    if (campaign_id && !campaign_id->empty()) {
        doors_sql += " AND w.campaign_id = ?";
        params.emplace_back(*campaign_id);
    }

    std::vector<std::int64_t> order;  // walklists in the order each got its tally
    std::unordered_map<std::int64_t, Tally> tallies;
    for (const auto& door : db.query(doors_sql, params)) {
        if (door["done"].as_int() != 0) continue;
        const double d = _hav_km(lat, lng, door["lat"].as_double(), door["lng"].as_double());
        // The corners of the box reach about 1.4 times the radius, so the exact distance decides.
        if (d > radius_km) continue;
        const std::int64_t wid = door["wid"].as_int();
        auto [it, fresh] = tallies.try_emplace(wid);
        if (fresh) order.push_back(wid);
        Tally& t = it->second;
        ++t.n;
        // `fresh` is needed because `best_km` starts at 0, which no distance beats. On a tie the
        // door read first stays.
        if (fresh || d < t.best_km) {
            t.best_km = d;
            t.start = {{"lat", sql::value_json(door["lat"])},
                       {"lng", sql::value_json(door["lng"])},
                       {"seq", sql::value_json(door["seq_num"])},
                       {"street", sql::value_json(door["street"])}};
        }
    }
    if (order.empty()) return {};

    std::vector<sql::Row> walklists;
    over_id_slices(db, order,
                   "SELECT w.*, c.full_name AS canvasser_name FROM walklists w "
                   "LEFT JOIN canvassers c ON c.id = w.assigned_to WHERE w.id IN (",
                   ")", [&](const sql::Row& r) { walklists.push_back(r); });
    // Unfinished doors of the whole walklist, not just those within the radius. Grouping gives no
    // row for a walklist with none left, so readers must allow for a missing id.
    std::unordered_map<std::int64_t, std::int64_t> remaining;
    over_id_slices(db, order, "SELECT a.walklist_id AS wid, COUNT(*) AS n FROM addresses a WHERE a.walklist_id IN (",
                   std::string(") AND NOT ") + kDoorFinished + " GROUP BY a.walklist_id",
                   [&](const sql::Row& r) { remaining[r["wid"].as_int()] = r["n"].as_int(); });

    // The order keys: the rounded distance and the doors near, kept beside each walklist row.
    struct Found {
        // Points into `walklists`, which must not grow or be reordered from here on; `tally`
        // likewise points into `tallies`.
        const sql::Row* row;
        const Tally* tally;
        double km;
        std::size_t record = SIZE_MAX;  // its labelled record in `records`, once made
    };
    std::vector<Found> found;
    found.reserve(walklists.size());
    for (const auto& w : walklists) {
        const Tally& t = tallies.at(w["id"].as_int());
        // Sorting uses the rounded figure, so 1.231 and 1.234 km tie at 1.23 and the door count
        // decides.
        found.push_back({&w, &t, core::round_half_even(t.best_km, 2)});
    }
    auto record_of = [&](const Found& f) {
        const sql::Row& w = *f.row;
        auto record = sql::row_json(w);
        record["nearest_km"] = f.km;
        record["doors_near"] = f.tally->n;
        auto left = remaining.find(w["id"].as_int());
        record["remaining"] = left != remaining.end() ? left->second : f.tally->n;
        record["start"] = f.tally->start;
        const auto& assigned = w["assigned_to"];
        const bool open = assigned.is_null();
        // Without a canvasser nothing is `mine`, so each assigned walklist shows as taken.
        const bool mine = canvasser_id && assigned.is_int() && assigned.as_int() == *canvasser_id;
        record["mine"] = mine;
        record["open"] = open;
        record["taken"] = !mine && !open;
        return record;
    };

    // Only an eligibility filter needs every record labelled before the cut; otherwise the labels
    // go on the records that are shown, which is the same answer.
    std::vector<web::Json> records;
    const bool filtering = only_eligible && canvasser_id.has_value();
    if (filtering) {
        records.reserve(found.size());
        for (const auto& f : found) records.push_back(record_of(f));
        regions::annotate_walklists(db, records, canvasser_id);
        std::vector<Found> kept;
        for (std::size_t i = 0; i < found.size(); ++i) {
            auto it = records[i].find("eligibility");
            // Remembers the record's index, because the sort below moves the `Found` items but not
            // `records`.
            if (it != records[i].end() && *it == "eligible") kept.push_back({found[i].row, found[i].tally, found[i].km, i});
        }
        found = std::move(kept);
    }

    const auto before = [&](const Found& a, const Found& b) {
        if (sort == "doors") {
            if (a.tally->n != b.tally->n) return a.tally->n > b.tally->n;
            return a.km < b.km;
        }
        if (a.km != b.km) return a.km < b.km;
        return a.tally->n > b.tally->n;
    };
    // Stable, so walklists equal in both keys keep the order in which their rows were read.
    std::stable_sort(found.begin(), found.end(), before);
    if (found.size() > LIMIT) found.resize(LIMIT);

    std::vector<web::Json> out;
    out.reserve(found.size());
    if (filtering) {
        // Each kept item has its own record index, so no record is moved from twice.
        for (const auto& f : found) out.push_back(std::move(records[f.record]));
    } else {
        for (const auto& f : found) out.push_back(record_of(f));
        regions::annotate_walklists(db, out, canvasser_id);
    }
    return out;
}

web::Response walklists_nearby(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    const auto lat_text = request.arg("lat");
    const auto lng_text = request.arg("lng");
    std::optional<double> lat, lng;
    if (lat_text) lat = core::parse_float(*lat_text);
    if (lng_text) lng = core::parse_float(*lng_text);
    if (!lat || !lng) return web::Response::error(400, kNeedPoint, {{"code", "bad_point"}});
    if (!core::in_range(*lat, -90, 90) || !core::in_range(*lng, -180, 180)) {
        return web::Response::error(400, kNotOnEarth, {{"code", "bad_point"}});
    }

    double radius = DEFAULT_KM;
    if (const auto text = request.arg("radius_km")) {
        // NaN must be caught here, as these min and max calls would hand it through. Otherwise -3
        // becomes 0.2 and 400 becomes 50.
        const auto v = core::parse_float(*text);
        // A radius that reads as no number, or as not-a-number, is the default; others clamp.
        if (v && !std::isnan(*v)) radius = std::min(std::max(*v, MIN_KM), MAX_KM);
    }
    const std::optional<std::int64_t> canvasser_id = regions::_me(request).first;
    const std::string sort = request.arg("sort") == "doors" ? "doors" : "distance";
    std::optional<std::string> campaign_id = request.arg("campaign_id");
    if (campaign_id && campaign_id->empty()) campaign_id.reset();

    auto db = regions::_db(ctx.db_path());
    const auto found = find_nearby(db, *lat, *lng, radius, campaign_id, canvasser_id, request.arg("eligible") == "1",
                                   sort);
    db.close();
    // Reports the radius after clamping, and a count taken after the cut, so it never exceeds
    // `LIMIT`.
    return web::Response::json({{"radius_km", radius},
                                {"sort", sort},
                                {"count", found.size()},
                                {"walklists", web::Json(found)}});
}

web::RouteGroup nearby_bp(runtime::Context& ctx) {
    web::RouteGroup bp("nearby", "/api");
    // The handler holds `ctx` by reference, so the context must outlive the route group.
    bp.route("/walklists/nearby", {"GET"}, [&ctx](web::Request& r) { return walklists_nearby(ctx, r); },
             "walklists_nearby");
    return bp;
}

}  // namespace canvass::roads::nearby
