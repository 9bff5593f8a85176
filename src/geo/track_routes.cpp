// GPS breadcrumbs: the phone's batch upload and a canvasser's trail.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/json_text.h"
#include "core/numbers.h"
#include "core/timefmt.h"
#include "geo/constants.h"
#include "geo/covered.h"
#include "geo/handlers.h"
#include "identity/installs.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::geo {
namespace {

using nlohmann::json;

// The 413 text in ingest_track spells this number out, so the two have to change together.
constexpr std::size_t kMaxPoints = 5000;
// Shared answer for a body that is no object, a missing or empty field, `points` that is no array,
// and a canvasser_id that is no whole number.
const char* const kRequired = "canvasser_id and points[] required";

// Whether the session may act for canvasser `cid`: an admin for anyone, a canvasser for himself.
bool may_act_for(const web::Request& request, std::int64_t cid) {
    if (runtime::_is_admin(request)) return true;
    const auto own = runtime::_session_canvasser_id(request);
    // An own id that is no whole number yields an empty optional, which equals no cid, so such a
    // session is refused instead of being matched by accident.
    return own && whole_number(*own) == cid;
}

// accuracy_m / speed_ms: absent is 0, a number or numeric text is that number, anything else null.
sql::Value measure(const json& point, const char* name) {
    const auto it = point.find(name);
    // Absent is stored as 0 and unreadable as NULL, so the two stay distinct in track_points.
    if (it == point.end()) return 0;
    const auto v = read_coord(*it);
    return v ? sql::Value(*v) : sql::Value();
}

}  // namespace

// Stores a batch in one pass: session, body shape, permission and batch size are checked before
// the database is opened, then bad points are skipped one by one while the rest go in under a
// single commit. The answer carries both counts and the distance covered, measured with the new
// points in place.
web::Response ingest_track(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    json body = request.json_strict();
    // An empty body becomes an empty object and so ends in the same 400 as missing fields.
    if (!core::truthy(body)) body = json::object();
    if (!body.is_object()) return web::Response::error(400, kRequired);
    const json canvasser = body.value("canvasser_id", json());
    const json points = body.value("points", json::array());
    // An empty batch is refused here, so the loop below has at least one point. The array test is
    // still needed because a filled object would pass as truthy.
    if (!core::truthy(canvasser) || !core::truthy(points) || !points.is_array())
        return web::Response::error(400, kRequired);
    const auto cid = whole_number(canvasser);
    if (!cid) return web::Response::error(400, kRequired);
    // Checked ahead of the database lookup, so a canvasser who names another id gets this denial
    // whether or not that id exists.
    if (!may_act_for(request, *cid)) return runtime::_deny("You can only submit your own location");
    // The whole batch is refused and nothing of it is stored: 5000 points pass, 5001 do not.
    if (points.size() > kMaxPoints)
        return web::Response::error(413, "Batch too large — send at most 5000 points per call");

    const auto install = identity::current_install(request);
    auto db = runtime::get_db(ctx.db_path());
    if (!db.one("SELECT 1 FROM canvassers WHERE id = ?", {*cid})) {
        db.close();
        return web::Response::error(404, "Canvasser not found");
    }
    // A walklist that is gone (or never was) keeps the points with no walklist, so a retry of the
    // same batch cannot fail for ever.
    const json sent = body.value("walklist_id", json());
    // Two ids are kept from here on. If walklist 77 was deleted, sent_wid stays 77 for the covered
    // distance while wid stays NULL for the stored rows.
    sql::Value sent_wid;  // as sent, for the covered distance; text that is no id matches nothing
    if (const auto w = whole_number(sent)) sent_wid = *w;
    else if (core::truthy(sent)) sent_wid = sent.dump();
    sql::Value wid;
    // The integer test keeps text away from the lookup, so wid is either NULL or the id of a
    // walklist found here.
    if (sent_wid.is_int() && db.one("SELECT 1 FROM walklists WHERE id = ?", {sent_wid})) wid = sent_wid;
    // The install_tid column may be missing from the table, so the statement is built with seven
    // or eight placeholders. The parameter row in the loop must follow the same flag.
    const auto columns = db.columns("track_points");
    const bool with_install = std::find(columns.begin(), columns.end(), "install_tid") != columns.end();
    const std::string insert =
        std::string("INSERT INTO track_points(canvasser_id, walklist_id, lat, lng, accuracy_m, speed_ms, recorded_at") +
        (with_install ? ", install_tid) VALUES (?, ?, ?, ?, ?, ?, ?, ?)" : ") VALUES (?, ?, ?, ?, ?, ?, ?)");
    // Taken once, so the points of a batch that carry no time of their own share one stamp.
    const std::string now = core::format_utc_z(ctx.clock().now());

    std::int64_t stored = 0, skipped = 0;
    for (const auto& point : points) {
        std::optional<double> lat, lng;
        // Both keys are tested first because operator[] on a const json object requires the key to
        // exist.
        if (point.is_object() && point.contains("lat") && point.contains("lng")) {
            lat = read_coord(point["lat"]);
            lng = read_coord(point["lng"]);
        }
        const bool on_earth = lat && lng && core::in_range(*lat, -90, 90) && core::in_range(*lng, -180, 180);
        // Both coordinates must be practically zero to be dropped as a null fix: 0,0 is skipped,
        // while lat 0 with lng 10 is a real place on the equator and stays.
        if (!on_earth || (std::fabs(*lat) < 1e-9 && std::fabs(*lng) < 1e-9)) {
            ++skipped;
            continue;
        }
        // Missing, null and empty times fall back to the batch stamp. A number is kept as its
        // text, so 1700000000 becomes "1700000000", and an array or object costs the point its
        // place.
        sql::Value recorded_at = now;
        if (const auto it = point.find("recorded_at"); it != point.end()) {
            if (it->is_array() || it->is_object()) {
                ++skipped;
                continue;
            }
            if (it->is_string()) {
                if (!it->get_ref<const std::string&>().empty()) recorded_at = it->get<std::string>();
            } else if (!it->is_null()) {
                recorded_at = it->dump();
            }
        }
        // The order must match the column list in `insert`, with the install last.
        sql::Params row{*cid, wid, *lat, *lng, measure(point, "accuracy_m"), measure(point, "speed_ms"), recorded_at};
        if (with_install) row.push_back(install);
        db.execute(insert, row);
        ++stored;
    }
    // One commit for the batch, after the last insert.
    db.commit();
    // Uses the id as sent and not wid, so a retry for a deleted walklist still asks about that
    // walklist.
    const Covered covered = covered_km(db, sent_wid, *cid);
    db.close();
    return web::Response::json(200, json{{"ok", true},
                                         {"stored", stored},
                                         {"skipped", skipped},
                                         {"covered", both_units(covered.km)},
                                         {"covered_source", covered.source},
                                         {"covered_detail", covered.detail}});
}

// Answers the trail as a polyline of [lat, lng] pairs in time order, with the newest accepted fix
// and the covered distance. An unknown canvasser seen by an admin gets a 200 with an empty name.
web::Response canvasser_track(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    const std::int64_t cid = request.int_arg("cid");
    if (!may_act_for(request, cid)) return runtime::_deny("You can only view your own location history");

    sql::Value wid;  // a walklist_id that is no whole number matches nothing
    if (auto w = request.arg("walklist_id"); w && !w->empty()) {
        const auto n = core::parse_int_trimmed(*w);
        // "12" is bound as the number 12, and "abc" is bound as text instead of being dropped,
        // since dropping it would widen the answer to the whole trail.
        wid = n ? sql::Value(*n) : sql::Value(*w);
    }
    std::string sql = "SELECT lat, lng, accuracy_m, recorded_at FROM track_points WHERE canvasser_id = ?";
    sql::Params params{cid};
    if (!wid.is_null()) {
        sql += " AND walklist_id = ?";
        params.push_back(wid);
    }
    // Compared in SQL as the text received. It narrows the polyline and last_fix but not the
    // covered distance, which is asked for without it.
    if (auto since = request.arg("since"); since && !since->empty()) {
        sql += " AND recorded_at >= ?";
        params.push_back(*since);
    }
    auto db = runtime::get_db(ctx.db_path());
    // Ascending order matters: the loop below leaves the last accepted row in last_fix and
    // last_seen.
    const auto rows = db.query(sql + " ORDER BY recorded_at ASC", params);
    const Covered covered = covered_km(db, wid, cid);
    const auto name = db.one("SELECT full_name FROM canvassers WHERE id = ?", {cid});
    db.close();

    json polyline = json::array();
    json last_fix = nullptr, last_seen = nullptr;
    for (const auto& row : rows) {
        // A fix without a readable accuracy counts as 0 m and is kept. Written as a negated <= so
        // that NaN, which fails every comparison, is dropped too. Rejected rows do not move
        // last_fix either.
        if (!(read_coord(row["accuracy_m"]).value_or(0.0) <= MAX_ACCURACY_M)) continue;
        last_fix = json::array({sql::value_json(row["lat"]), sql::value_json(row["lng"])});
        last_seen = sql::value_json(row["recorded_at"]);
        polyline.push_back(last_fix);
    }
    return web::Response::json(200, json{{"canvasser_id", cid},
                                         {"canvasser_name", name ? sql::value_json((*name)[0]) : json("")},
                                         {"polyline", std::move(polyline)},
                                         {"last_fix", std::move(last_fix)},
                                         {"last_seen", std::move(last_seen)},
                                         {"covered", both_units(covered.km)},
                                         {"covered_source", covered.source},
                                         {"covered_detail", covered.detail}});
}

}  // namespace canvass::geo
