/*
 * Holds the SELECTs for a station's rows and writes batches of them to the platform, one statement
 * per batch. Each writer chooses the rows to send, lets columns() turn them into one array per
 * column, and runs an INSERT that unnests those arrays side by side. For results and walklists the
 * statement returns the keys it wrote, and held_elsewhere looks up the rest only when some are
 * absent. Arrays are bound by position, so a writer's column list must keep the order of the
 * parameters in its statement.
 */
#include "hq/admin_ingest/writers.h"

#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

namespace canvass::store::admin_ingest {

// LEFT joins, so a result whose walklist, voter or address is absent is still read, with nulls in
// those columns.
const std::string _RESULT_SQL =
    "SELECT cr.id, cr.result_tid, cr.result, cr.notes, cr.canvassed_at, cr.canvasser_tid, w.walklist_tid, "
    "v.voter_tid, v.full_name AS voter_name, a.street, a.lat, a.lng FROM canvass_results cr "
    "LEFT JOIN walklists w ON w.id = cr.walklist_id LEFT JOIN voters v ON v.id = cr.voter_id "
    "LEFT JOIN addresses a ON a.id = v.address_id";

// completed_doors counts distinct voters: three results for one voter add 1. A walklist without
// results gets 0 and a null last_knock_at.
const std::string _WALKLIST_SQL =
    "SELECT w.id, w.walklist_tid, w.name, w.campaign_tid, w.assigned_to_tid, w.total_doors, w.distance_miles, "
    "w.scope_level, w.county_code, w.constituency_code, w.ward_code, w.note, "
    "(SELECT COUNT(DISTINCT cr.voter_id) FROM canvass_results cr WHERE cr.walklist_id = w.id) AS completed_doors, "
    "(SELECT MAX(cr.canvassed_at) FROM canvass_results cr WHERE cr.walklist_id = w.id) AS last_knock_at "
    "FROM walklists w";

// A point recorded outside a walklist is read too, with a null walklist_tid.
const std::string _TRACK_SQL =
    "SELECT t.id, t.canvasser_tid, t.recorded_at, t.lat, t.lng, t.accuracy_m, t.speed_ms, w.walklist_tid "
    "FROM track_points t LEFT JOIN walklists w ON w.id = t.walklist_id";

namespace {

// Device times and keys are compared byte by byte, whatever the database's collation.
constexpr const char* kResults =
    "INSERT INTO field_results AS f (result_tid, station_tid, walklist_tid, voter_tid, canvasser_tid, result, notes, "
    "voter_name, street, lat, lng, canvassed_at) "
    "SELECT u.result_tid, $1, u.walklist_tid, u.voter_tid, u.canvasser_tid, u.result, u.notes, u.voter_name, "
    "u.street, u.lat, u.lng, u.canvassed_at FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], "
    "$7::text[], $8::text[], $9::text[], $10::float8[], $11::float8[], $12::text[]) WITH ORDINALITY "
    "AS u(result_tid, walklist_tid, voter_tid, canvasser_tid, result, notes, voter_name, street, lat, lng, "
    "canvassed_at, ord) ORDER BY u.ord "
    "ON CONFLICT (result_tid) DO UPDATE SET walklist_tid = EXCLUDED.walklist_tid, voter_tid = EXCLUDED.voter_tid, "
    "canvasser_tid = EXCLUDED.canvasser_tid, result = EXCLUDED.result, notes = EXCLUDED.notes, "
    "voter_name = EXCLUDED.voter_name, street = EXCLUDED.street, lat = EXCLUDED.lat, lng = EXCLUDED.lng, "
    "canvassed_at = EXCLUDED.canvassed_at, received_at = now() "
    "WHERE f.canvassed_at COLLATE \"C\" <= EXCLUDED.canvassed_at COLLATE \"C\" "
    "AND f.station_tid = EXCLUDED.station_tid RETURNING f.result_tid";

// The closing WHERE skips a row another station holds, and RETURNING then omits its key, which is
// how the writer notices. Unlike the results statement it compares no times, so an older state of
// the station's own walklist also replaces the stored one.
constexpr const char* kWalklists =
    "INSERT INTO field_walklists AS f (walklist_tid, station_tid, name, campaign_tid, assigned_to_tid, total_doors, "
    "completed_doors, distance_miles, scope_level, county_code, constituency_code, ward_code, note, last_knock_at) "
    "SELECT u.walklist_tid, $1, u.name, u.campaign_tid, u.assigned_to_tid, u.total_doors, u.completed_doors, "
    "u.distance_miles, u.scope_level, u.county_code, u.constituency_code, u.ward_code, u.note, u.last_knock_at "
    "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::int[], $7::int[], $8::float8[], $9::text[], "
    "$10::text[], $11::text[], $12::text[], $13::text[], $14::text[]) WITH ORDINALITY "
    "AS u(walklist_tid, name, campaign_tid, assigned_to_tid, total_doors, completed_doors, distance_miles, "
    "scope_level, county_code, constituency_code, ward_code, note, last_knock_at, ord) ORDER BY u.ord "
    "ON CONFLICT (walklist_tid) DO UPDATE SET name = EXCLUDED.name, campaign_tid = EXCLUDED.campaign_tid, "
    "assigned_to_tid = EXCLUDED.assigned_to_tid, total_doors = EXCLUDED.total_doors, "
    "completed_doors = EXCLUDED.completed_doors, distance_miles = EXCLUDED.distance_miles, "
    "scope_level = EXCLUDED.scope_level, county_code = EXCLUDED.county_code, "
    "constituency_code = EXCLUDED.constituency_code, ward_code = EXCLUDED.ward_code, note = EXCLUDED.note, "
    "last_knock_at = EXCLUDED.last_knock_at, received_at = now() "
    "WHERE f.station_tid = EXCLUDED.station_tid RETURNING f.walklist_tid";

// DO NOTHING accepts the same point twice within one statement, so the rows need no merging first;
// ORDER BY u.ord makes the first one given the one that is stored.
constexpr const char* kTracks =
    "INSERT INTO field_track_points (station_tid, canvasser_tid, recorded_at, walklist_tid, lat, lng, accuracy_m, "
    "speed_ms) SELECT $1, u.canvasser_tid, u.recorded_at, u.walklist_tid, u.lat, u.lng, u.accuracy_m, u.speed_ms "
    "FROM unnest($2::text[], $3::text[], $4::text[], $5::float8[], $6::float8[], $7::float8[], $8::float8[]) "
    "WITH ORDINALITY AS u(canvasser_tid, recorded_at, walklist_tid, lat, lng, accuracy_m, speed_ms, ord) "
    "ORDER BY u.ord ON CONFLICT (station_tid, canvasser_tid, recorded_at) DO NOTHING";

sql::PgValue text_or_empty(const sql::Value& v) {
    if (v.is_null()) return std::string();
    return pg_of(v);
}

sql::PgValue zero_when_missing(const sql::Value& v) {
    if (v.is_null()) return 0;
    return pg_of(v);
}

// A number for a `real` column (accuracy, speed, planned miles), 0 when missing. A finite
// number beyond what the column holds is sent as the nearest value it holds, and one too small
// to be told from zero as 0: the database would refuse the number, and with it its row and every
// later row of the station. The station keeps the original.
sql::PgValue real_or_zero(const sql::Value& v) {
    // Null becomes 0 here, while text goes on unchanged as a parameter.
    if (!v.is_real() && !v.is_int()) return zero_when_missing(v);
    const double d = v.as_double();
    constexpr double most = std::numeric_limits<float>::max();
    // Infinity and NaN go through as they are, since a `real` column can hold them; without this
    // line infinity would be cut to the largest finite value below.
    if (!std::isfinite(d)) return d;
    // For example -1e39 is sent as about -3.4e38, keeping its sign.
    if (std::fabs(d) > most) return std::copysign(most, d);
    if (std::fabs(d) < std::numeric_limits<float>::denorm_min()) return std::copysign(0.0, d);
    return d;
}

// Text form of a key or time for comparing rows in memory: the whole number 12 gives "12". Null
// and the other kinds give an empty string, so rows without a key count as having the same one.
std::string key_text(const sql::Value& v) {
    if (v.is_text()) return v.as_text();
    if (v.is_int()) return std::to_string(v.as_int());
    return {};
}

// Column-wise arrays of the rows, one per listed column, by a value rule each.
using Rule = sql::PgValue (*)(const sql::Value&);
// The station goes in as $1 and the column at index i as $(i+2): canvassed_at, the eleventh column
// of a result, is bound to $12.
sql::PgParams columns(const std::string& tid, const std::vector<const Row*>& rows,
                      const std::vector<std::pair<const char*, Rule>>& cols) {
    sql::PgParams params{tid};
    std::vector<sql::PgValue> items;
    items.reserve(rows.size());
    for (const auto& [name, rule] : cols) {
        // Emptied for each column, so every array has exactly one entry per row, in row order. The
        // statement pairs the arrays by position, and a rule must therefore give a value, if only
        // null, for each row.
        items.clear();
        for (const Row* r : rows) items.push_back(rule((*r)[name]));
        params.emplace_back(sql::pg_array(items));
    }
    return params;
}

sql::PgValue as_read(const sql::Value& v) { return pg_of(v); }

// The keys sent that the statement neither inserted nor updated and that another station holds.
std::vector<std::string> held_elsewhere(sql::PgConnection& c, const char* table, const char* key,
                                        const std::string& tid, const std::vector<const Row*>& rows,
                                        const sql::PgResult& written) {
    // The callers send each key once, so as many returned rows as sent ones means every key was
    // written and the lookup can be skipped.
    if (written.rows.size() >= rows.size()) return {};
    std::vector<sql::PgValue> keys;
    for (const Row* r : rows) keys.push_back(pg_of((*r)[key]));
    std::vector<std::string> out;
    // A result is also left unwritten when this station's stored copy has a later time. The
    // station condition keeps those out: with 500 sent and 498 returned, one for each reason, only
    // the other station's key is listed.
    for (const auto& r : c.query(std::string("SELECT ") + key + " AS k FROM " + table + " WHERE " + key +
                                     " = ANY($1::text[]) AND station_tid <> $2 ORDER BY 1",
                                 {sql::pg_array(keys), tid}))
        out.push_back(r["k"].get<std::string>());
    return out;
}

}  // namespace

sql::PgValue pg_of(const sql::Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_int()) return static_cast<long long>(v.as_int());
    if (v.is_real()) return v.as_double();
    // The station keeps the original; the copy must take every row.
    if (v.is_text()) return sql::pg_storable_text(v.as_text());
    // A value of any further kind, such as a blob, is sent as null.
    return nullptr;
}

std::string _ph(long long n) {
    if (n <= 0) return {};
    std::string out;
    // n marks and n - 1 commas need 2n - 1 characters, 5 for "?,?,?", so the text never has to
    // grow.
    out.reserve(static_cast<std::size_t>(n) * 2);
    for (long long i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

std::vector<std::string> _put_results(sql::PgConnection& c, const std::string& tid, const std::vector<Row>& rows) {
    if (rows.empty()) return {};
    // One row per key with the effect of writing them in order: a later one replaces an earlier
    // one unless the earlier one's device time is later.
    std::vector<const Row*> kept;
    // Position in `kept` of each key. Postgres fails an ON CONFLICT DO UPDATE that would touch one
    // row twice, so a key may be sent only once per statement.
    std::unordered_map<std::string, std::size_t> at;
    for (const Row& r : rows) {
        const std::string key = key_text(r["result_tid"]);
        auto [it, fresh] = at.emplace(key, kept.size());
        if (fresh) {
            kept.push_back(&r);
        } else {
            const std::string before = key_text((*kept[it->second])["canvassed_at"]);
            // This must agree with the WHERE in kResults: bytes are compared and, on equal times,
            // the later row wins. With 10:00 first and 09:00 second on the same day, the first
            // stays. A missing time reads as empty text and so loses to any real one. The
            // replacement takes over the earlier row's place in the order.
            if (before <= key_text(r["canvassed_at"])) kept[it->second] = &r;
        }
    }
    // A missing canvassed_at is sent as empty text because a null would make the time comparison
    // in kResults null, and the stored row would then not be updated.
    const auto params = columns(tid, kept,
                                {{"result_tid", as_read}, {"walklist_tid", as_read}, {"voter_tid", as_read},
                                 {"canvasser_tid", as_read}, {"result", as_read}, {"notes", text_or_empty},
                                 {"voter_name", text_or_empty}, {"street", text_or_empty}, {"lat", as_read},
                                 {"lng", as_read}, {"canvassed_at", text_or_empty}});
    const auto written = c.exec(kResults, params);
    return held_elsewhere(c, "field_results", "result_tid", tid, kept, written);
}

std::vector<std::string> _put_walklists(sql::PgConnection& c, const std::string& tid, const std::vector<Row>& rows) {
    if (rows.empty()) return {};
    // The last copy of a key wins.
    std::vector<const Row*> kept;
    // As with results, each key may be sent only once, but here no time is compared: a later row
    // always takes the place of the earlier one.
    std::unordered_map<std::string, std::size_t> at;
    for (const Row& r : rows) {
        auto [it, fresh] = at.emplace(key_text(r["walklist_tid"]), kept.size());
        if (fresh)
            kept.push_back(&r);
        else
            kept[it->second] = &r;
    }
    // Missing counts and miles become 0 and a missing note becomes empty text, while last_knock_at
    // stays null to show that there was no knock.
    const auto params = columns(
        tid, kept,
        {{"walklist_tid", as_read}, {"name", as_read}, {"campaign_tid", as_read}, {"assigned_to_tid", as_read},
         {"total_doors", zero_when_missing}, {"completed_doors", zero_when_missing},
         {"distance_miles", real_or_zero}, {"scope_level", as_read}, {"county_code", as_read},
         {"constituency_code", as_read}, {"ward_code", as_read}, {"note", text_or_empty}, {"last_knock_at", as_read}});
    const auto written = c.exec(kWalklists, params);
    return held_elsewhere(c, "field_walklists", "walklist_tid", tid, kept, written);
}

std::vector<sql::PgValue> _deleted_walklists(const std::vector<Row>& read, const std::vector<Row>& held) {
    // Id and key are compared as a pair. If (7, "a") was read and the station now holds (7, "b"),
    // then "a" is reported as gone although id 7 still exists.
    std::set<std::pair<long long, std::string>> still;
    for (const Row& r : held)
        if (r["id"].is_int()) still.emplace(r["id"].as_int(), key_text(r["walklist_tid"]));
    std::vector<sql::PgValue> gone;
    // A row whose id is not a whole number is never reported, as it cannot be matched with what
    // the station holds.
    for (const Row& r : read)
        if (r["id"].is_int() && !still.contains({r["id"].as_int(), key_text(r["walklist_tid"])}))
            gone.push_back(pg_of(r["walklist_tid"]));
    return gone;
}

void _put_tracks(sql::PgConnection& c, const std::string& tid, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    std::vector<const Row*> all;
    all.reserve(rows.size());
    for (const Row& r : rows) all.push_back(&r);  // a point met twice: the first stays (DO NOTHING)
    // A missing accuracy is stored as 0, so such a point later passes the accuracy limit of the
    // live and trail queries.
    const auto params = columns(tid, all,
                                {{"canvasser_tid", as_read}, {"recorded_at", as_read}, {"walklist_tid", as_read},
                                 {"lat", as_read}, {"lng", as_read}, {"accuracy_m", real_or_zero},
                                 {"speed_ms", real_or_zero}});
    // The result is not looked at: the conflict key includes the station, so a skipped point can
    // only be one this station already has.
    c.exec(kTracks, params);
}

}  // namespace canvass::store::admin_ingest
