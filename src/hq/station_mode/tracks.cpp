// GPS breadcrumbs in station mode: the phone page's upload of queued fixes and the caller's own
// trail, both in his station database. A fix is known by its device time text within one
// canvasser's trail, so a resent queue stores nothing twice.
#include <cmath>
#include <set>

#include "core/json_text.h"
#include "core/numbers.h"
#include "core/text.h"
#include "geo/constants.h"
#include "geo/covered.h"
#include "geo/distance.h"
#include "sql/row_json.h"
#include "hq/field/knocks.h"
#include "hq/station_mode/compat.h"

namespace canvass::store::station_mode {
namespace {

constexpr const char* kTrackRequired = "canvasser_id and points[] required";
constexpr std::size_t kTrackSlice = 400;  // recorded_at texts per duplicate lookup
constexpr std::size_t kTimeCut = 40;
constexpr std::size_t kInstallCut = 60;

const Json& track_member(const Json& object, const char* name) {
    static const Json absent;  // constant: an absent member reads as null
    if (!object.is_object()) return absent;
    const auto it = object.find(name);
    return it == object.end() ? absent : *it;
}

// accuracy_m / speed_ms: a false-like value is 0, a finite number or numeric text is that
// number, anything else makes the point unusable.
std::optional<double> track_measure(const Json& point, const char* name) {
    const Json& v = track_member(point, name);
    if (!core::truthy(v)) return 0.0;
    return geo::read_coord(v);
}

// The fix's time as sent: text as is, a number as its text, cut to 40 characters; "" for a
// false-like value and for anything that is no text or number.
std::string track_time(const Json& v) {
    if (!core::truthy(v)) return "";
    if (v.is_string()) return core::cut_code_points(v.get_ref<const std::string&>(), kTimeCut);
    if (v.is_number()) return core::cut_code_points(core::value_text(v), kTimeCut);
    return "";
}

// The walklist named by the upload's walklist_id, bound as sent (a number or text); none for a
// false-like value, a number beyond 64 bits and anything else.
std::optional<sql::Value> track_walklist_param(const Json& v) {
    if (!core::truthy(v)) return std::nullopt;
    if (v.is_number_integer()) {
        const auto id = core::json_int64(v);
        return id ? std::optional<sql::Value>(*id) : std::nullopt;
    }
    if (v.is_number_float()) return sql::Value(v.get<double>());
    if (v.is_string()) return sql::Value(v.get<std::string>());
    return std::nullopt;
}

std::int64_t caller_id(const Caller& caller) {
    const auto it = caller.me.find("id");
    return it != caller.me.end() && it->second.is_int() ? it->second.as_int() : -1;
}

std::string caller_tid(const Caller& caller) { return field::text_of(caller.me, "canvasser_tid").value_or(""); }

// Kilometres walked along the rows' fixes (lat, lng, accuracy_m), in the rows' order.
double trail_km(const std::vector<Row>& rows) {
    std::vector<geo::Breadcrumb> crumbs;
    crumbs.reserve(rows.size());
    for (const auto& r : rows)
        crumbs.push_back({r["lat"].as_double(), r["lng"].as_double(), geo::read_coord(r["accuracy_m"])});
    return geo::track_distance_km(crumbs).km;
}

bool track_usable(const Row& r) { return geo::read_coord(r["accuracy_m"]).value_or(0.0) <= geo::MAX_ACCURACY_M; }

}  // namespace

std::vector<TrackFix> _clean_track(const Json& points) {
    std::vector<TrackFix> clean;
    if (!points.is_array()) return clean;
    std::set<std::string> seen;
    for (const Json& p : points) {
        if (!p.is_object() || !p.contains("lat") || !p.contains("lng")) continue;
        const auto lat = geo::read_coord(p["lat"]), lng = geo::read_coord(p["lng"]);
        // Not a place on Earth: skipped like a malformed point, so that a resent queue never
        // fails on it again.
        if (!lat || !lng || !core::in_range(*lat, -90, 90) || !core::in_range(*lng, -180, 180)) continue;
        if (std::fabs(*lat) < 1e-9 && std::fabs(*lng) < 1e-9) continue;  // (0, 0) is no position
        std::string when = track_time(track_member(p, "recorded_at"));
        if (when.empty()) continue;
        const auto accuracy = track_measure(p, "accuracy_m"), speed = track_measure(p, "speed_ms");
        if (!accuracy || !speed) continue;
        if (!seen.insert(when).second) continue;  // the first point of a time wins
        clean.push_back({*lat, *lng, *accuracy, *speed, std::move(when)});
    }
    return clean;
}

web::Response geo_track_post(runtime::Context& ctx, web::Request& request, PathId) {
    const Caller caller = _me(ctx, request);
    Json body = request.json_silent().value_or(Json::object());
    if (!body.is_object()) body = Json::object();  // a list, text or number counts as empty
    const Json& points = track_member(body, "points");
    if (!points.is_array() || points.empty()) return _no(kTrackRequired, 400);
    const Json& sent_id = track_member(body, "canvasser_id");
    if (!sent_id.is_null() && sent_id != Json("")) {
        const auto cid = core::json_truncated_int64(sent_id);  // a fraction truncated
        if (!cid || *cid != caller_id(caller)) return _no("You can only submit your own location", 403);
    }
    if (points.size() > MAX_TRACK_POINTS) return _no("Batch too large: send at most 5000 points per call", 413);

    StationDB& db = *caller.db;
    const std::string me = caller_tid(caller);
    sql::Value wid;  // null: stored without a walklist, measured over the whole trail
    if (const auto param = track_walklist_param(track_member(body, "walklist_id")))
        if (const auto found = db.scalar("SELECT id FROM walklists WHERE id = ?", {*param})) wid = *found;
    sql::Value install;
    // A header is bytes: what is not UTF-8 is replaced, or every copy of the fix onwards (the
    // field sync writes it as JSON text) would refuse the fix for good.
    if (const auto header = request.header("X-Install-Id"); header && !header->empty())
        install = core::cut_code_points(core::to_valid_utf8(*header), kInstallCut);

    const std::vector<TrackFix> clean = _clean_track(points);
    std::set<std::string> have;
    for (std::size_t start = 0; start < clean.size(); start += kTrackSlice) {
        const std::size_t end = std::min(clean.size(), start + kTrackSlice);
        std::string sql = "SELECT recorded_at FROM track_points WHERE canvasser_tid = ? AND recorded_at IN (";
        sql::Params params{me};
        for (std::size_t i = start; i < end; ++i) {
            sql += i == start ? "?" : ",?";
            params.emplace_back(clean[i].recorded_at);
        }
        for (const auto& r : db.query(sql + ")", params))
            if (r[0].is_text()) have.insert(r[0].as_text());
    }
    // Each insert looks for its fix once more, in the batch's own transaction: an upload of the
    // same fixes that overlaps this one passed the lookup above too, and whichever writes second
    // finds the other's rows here (a local file's batch holds the write lock from its start, a
    // hosted one takes it at its first insert).
    std::vector<Statement> inserts;
    for (const auto& f : clean) {
        if (have.count(f.recorded_at)) continue;
        inserts.push_back({"INSERT INTO track_points (canvasser_tid, walklist_id, lat, lng, accuracy_m, speed_ms, "
                           "recorded_at, install_tid) SELECT ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM "
                           "track_points WHERE canvasser_tid = ? AND recorded_at = ?)",
                           {me, wid, f.lat, f.lng, f.accuracy_m, f.speed_ms, f.recorded_at, install, me, f.recorded_at}});
    }
    std::int64_t stored = 0;
    if (!inserts.empty()) {
        for (const auto& r : db.batch(inserts)) stored += r.rowcount;  // all of the call's new fixes, or none
        field::_tell_admins(ctx, caller.station);
    }

    std::string sql = "SELECT lat, lng, accuracy_m FROM track_points WHERE canvasser_tid = ?";
    sql::Params params{me};
    if (!wid.is_null()) {
        sql += " AND walklist_id = ?";
        params.push_back(wid);
    }
    const double km = trail_km(db.query(sql + " ORDER BY recorded_at", params));
    return web::Response::json(Json{{"stored", stored},
                                    {"skipped", static_cast<std::int64_t>(points.size()) - stored},
                                    {"covered", geo::both_units(km)}});
}

web::Response geo_track_get(runtime::Context& ctx, web::Request& request, PathId cid) {
    const Caller caller = _me(ctx, request);
    // An id beyond 64 bits names nobody, never the caller.
    if (!cid || *cid != caller_id(caller)) return _no("You can only view your own location history", 403);

    std::string sql = "SELECT lat, lng, accuracy_m, recorded_at, walklist_id FROM track_points WHERE canvasser_tid = ?";
    sql::Params params{caller_tid(caller)};
    // Both bound as the texts received: the integer column still equals a numeric text.
    if (const auto w = request.arg("walklist_id"); w && !w->empty()) {
        sql += " AND walklist_id = ?";
        params.emplace_back(*w);
    }
    if (const auto since = request.arg("since"); since && !since->empty()) {
        sql += " AND recorded_at >= ?";
        params.emplace_back(*since);
    }
    const auto rows = caller.db->query(sql + " ORDER BY recorded_at", params);

    Json polyline = Json::array(), last_fix = nullptr, last_seen = nullptr;
    for (const auto& r : rows) {
        if (!track_usable(r)) continue;
        last_fix = Json::array({sql::value_json(r["lat"]), sql::value_json(r["lng"])});
        last_seen = sql::value_json(r["recorded_at"]);
        polyline.push_back(last_fix);
    }
    const auto name = caller.me.find("full_name");
    return web::Response::json(
        Json{{"canvasser_id", caller_id(caller)},
             {"canvasser_name", name == caller.me.end() ? Json(nullptr) : sql::value_json(name->second)},
             {"polyline", polyline},
             {"last_fix", last_fix},
             {"last_seen", last_seen},
             {"covered", geo::both_units(trail_km(rows))},
             {"covered_source", polyline.empty() ? "none" : "gps"},
             {"covered_detail", Json::object()}});
}

}  // namespace canvass::store::station_mode
