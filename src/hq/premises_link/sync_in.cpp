/*
 * Serves the sync of a linked station computer: it recognises the computer by its key, stores the
 * rows it pushes and hands it commands from headquarters. A push goes through _computer, a check
 * that the station is active, and _read_batch, which turns the JSON into rows before ingest writes
 * them in one transaction. An unusable entry is dropped without a word, while a list of the wrong
 * type or too many items refuses the whole batch. Commands go from queued to sent in sync_pull and
 * to applied or failed in sync_ack; one left unanswered is handed out again.
 */
#include "hq/premises_link/sync_in.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/numbers.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "geo/distance.h"
#include "hq/admin_ingest/writers.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "sql/pg.h"

namespace canvass::store::premises_link {

namespace {

constexpr const char* kNotRecognised = "This computer is not recognised.";
// Entries past this many are ignored, not refused. It must not fall below kPullBatch, or one
// acknowledgement could not close a full pull.
constexpr std::size_t kMaxAcks = 100;
constexpr int kPullBatch = 50;
constexpr double kMilesPerKm = 0.621371;

// Row pairs these names with values by position, so the order here must match the value list in
// canvasser_row; the same holds for the other three lists and their readers.
const std::vector<std::string> kCanvasserCols = {"canvasser_tid", "username", "full_name"};
const std::vector<std::string> kWalklistCols = {"walklist_tid", "name", "assigned_to_tid", "total_doors",
                                                "distance_miles"};
// Two names differ from those in the batch: street is filled from "address" and canvassed_at from
// "device_recorded_at".
const std::vector<std::string> kResultCols = {"result_tid", "walklist_tid", "voter_tid",  "canvasser_tid",
                                              "result",     "notes",        "voter_name", "street",
                                              "lat",        "lng",          "canvassed_at"};
const std::vector<std::string> kTrackCols = {"canvasser_tid", "recorded_at", "walklist_tid", "lat",
                                             "lng",           "accuracy_m",  "speed_ms"};

// Canvassers and walklists of this station take the values sent; another station's rows stay.
constexpr const char* kPutCanvassers =
    "INSERT INTO field_canvassers AS f (canvasser_tid, station_tid, username, full_name) "
    "SELECT u.canvasser_tid, $1, u.username, u.full_name FROM unnest($2::text[], $3::text[], $4::text[]) "
    "WITH ORDINALITY AS u(canvasser_tid, username, full_name, ord) ORDER BY u.ord "
    "ON CONFLICT (canvasser_tid) DO UPDATE SET username = EXCLUDED.username, full_name = EXCLUDED.full_name, "
    "received_at = now() WHERE f.station_tid = EXCLUDED.station_tid";

// Each array holds one column, in the order that ingest names them to columns_of; $1 is the
// station. Changing one of the two orders alone would put values in the wrong columns.
constexpr const char* kPutWalklists =
    "INSERT INTO field_walklists AS f (walklist_tid, station_tid, name, assigned_to_tid, total_doors, "
    "distance_miles) SELECT u.walklist_tid, $1, u.name, u.assigned_to_tid, u.total_doors, u.distance_miles "
    "FROM unnest($2::text[], $3::text[], $4::text[], $5::int[], $6::float8[]) "
    "WITH ORDINALITY AS u(walklist_tid, name, assigned_to_tid, total_doors, distance_miles, ord) ORDER BY u.ord "
    "ON CONFLICT (walklist_tid) DO UPDATE SET name = EXCLUDED.name, assigned_to_tid = EXCLUDED.assigned_to_tid, "
    "total_doors = EXCLUDED.total_doors, distance_miles = EXCLUDED.distance_miles, received_at = now() "
    "WHERE f.station_tid = EXCLUDED.station_tid";

// A member of an entry that a text column cannot take: a list or an object, or text holding a
// NUL character.
struct Unstorable {};

const Json& member_of(const Json& entry, const char* key) {
    // A shared null stands in for a missing member, so callers treat absent and null alike and the
    // returned reference stays valid after the call.
    static const Json absent;
    auto it = entry.find(key);
    return it == entry.end() ? absent : *it;
}

// The member as text the way identifiers and times are taken ("" for absent, null, false, zero).
std::string text_of(const Json& entry, const char* key) {
    const Json& v = member_of(entry, key);
    // The throw ends in read_entries, which drops this entry and goes on with the next.
    if (v.is_array() || v.is_object()) throw Unstorable{};
    std::string out = core::value_text(v);
    if (out.find('\0') != std::string::npos) throw Unstorable{};
    return out;
}

std::string cleaned(const Json& entry, const char* key, std::size_t n) {
    const Json& v = member_of(entry, key);
    if (v.is_array() || v.is_object()) throw Unstorable{};
    // The NUL is looked for after _clean, in the text that would be stored. Here it costs the
    // whole entry, where free_text would replace it.
    std::string out = _clean(v, n);
    if (out.find('\0') != std::string::npos) throw Unstorable{};
    return out;
}

// Free text of a knock or a walklist (notes, names, addresses), which the station keeps as the
// phone or the admin sent it: a NUL, which the platform cannot store, becomes U+FFFD, as the
// admin copy writes it, so that the knock itself is not lost for one character.
std::string free_text(const Json& entry, const char* key, std::size_t n) {
    const Json& v = member_of(entry, key);
    if (v.is_array() || v.is_object()) throw Unstorable{};
    return sql::pg_storable_text(_clean(v, n));
}

// An identifier passed on as sent: null when absent or empty.
sql::Value id_or_null(const Json& entry, const char* key) {
    std::string t = text_of(entry, key);
    if (t.empty()) return {};
    return t;
}

// A number for a `real` column: beyond its range (or too small to be told from zero) the
// column cannot hold it.
float real_column(double v) {
    // 1e39 turns into infinity and 1e-50 into 0, so both throw, while a true 0 passes. Callers
    // want only this check: they drop the float and put the double in the row.
    const float f = static_cast<float>(v);
    if (!std::isfinite(f) || (f == 0.0f && v != 0.0)) throw Unstorable{};
    return f;
}

bool on_earth(double lat, double lng) { return core::in_range(lat, -90, 90) && core::in_range(lng, -180, 180); }

std::optional<Row> canvasser_row(const Json& e) {
    const std::string tid = text_of(e, "canvasser_tid");
    // An empty result drops the entry just as Unstorable does; neither reaches the sender as an
    // error.
    if (!_SAFE_ID(tid)) return std::nullopt;
    const std::string username = cleaned(e, "username", 60);
    // "Present and not empty" is read on the value sent: a name of blanks only is kept empty.
    if (!core::truthy(member_of(e, "username"))) return std::nullopt;
    return Row(kCanvasserCols, {tid, username, free_text(e, "full_name", 80)});
}

std::optional<Row> walklist_row(const Json& e) {
    const std::string tid = text_of(e, "walklist_tid");
    if (!_SAFE_ID(tid)) return std::nullopt;
    std::string name = free_text(e, "name", 120);
    // A walklist without a usable name is kept under this one, whereas a canvasser without a
    // username is dropped.
    if (name.empty()) name = "Walklist";
    // Truncation goes toward zero, so 12.9 doors become 12; a missing or unreadable number becomes
    // 0. The range is tested while the value is still a double, because 2147483648 would not fit
    // the int column.
    const double doors = std::trunc(_f(member_of(e, "total_doors")).value_or(0.0));
    if (doors > std::numeric_limits<std::int32_t>::max() || doors < std::numeric_limits<std::int32_t>::min())
        throw Unstorable{};
    // A plan of 5 km gives 3.106855 miles, stored as 3.107.
    const double miles = core::round_half_even(_f(member_of(e, "planned_km")).value_or(0.0) * kMilesPerKm, 3);
    // Checked here because a value the column cannot hold would fail the INSERT for every walklist
    // in the batch, not just this one.
    real_column(miles);
    return Row(kWalklistCols, {tid, name, id_or_null(e, "assigned_tid"), static_cast<long long>(doors), miles});
}

std::optional<Row> result_row(const Json& e) {
    const std::string tid = text_of(e, "result_tid");
    if (!_SAFE_ID(tid)) return std::nullopt;
    const std::string result = cleaned(e, "result", 40);
    if (!core::truthy(member_of(e, "result"))) return std::nullopt;
    auto lat = _f(member_of(e, "lat"));
    auto lng = _f(member_of(e, "lng"));
    // A position off the earth is no position.
    if (lat && !core::in_range(*lat, -90, 90)) lat.reset();
    // Only the coordinate is cleared and the knock is still stored; track_row, by contrast, drops
    // a point that is off the earth.
    if (lng && !core::in_range(*lng, -180, 180)) lng.reset();
    // The values follow the order of kResultCols. The device's time is passed on as text, cut to
    // 40 characters and not parsed here.
    return Row(kResultCols, {tid, id_or_null(e, "walklist_tid"), id_or_null(e, "voter_tid"),
                             id_or_null(e, "canvasser_tid"), result, free_text(e, "notes", 1000),
                             free_text(e, "voter_name", 120), free_text(e, "address", 200), sql::Value(lat),
                             sql::Value(lng), core::cut_code_points(text_of(e, "device_recorded_at"), 40)});
}

std::optional<Row> track_row(const Json& e) {
    const std::string canvasser = text_of(e, "canvasser_tid");
    if (!_SAFE_ID(canvasser)) return std::nullopt;
    const std::string at = core::cut_code_points(text_of(e, "recorded_at"), 40);
    // A point without a time is useless as part of a track and is dropped.
    if (at.empty()) return std::nullopt;
    const double lat = _f(member_of(e, "lat")).value_or(0.0);
    const double lng = _f(member_of(e, "lng")).value_or(0.0);
    if (!on_earth(lat, lng)) return std::nullopt;
    // A missing accuracy or speed is stored as 0, not as null.
    const double accuracy = _f(member_of(e, "accuracy_m")).value_or(0.0);
    const double speed = _f(member_of(e, "speed_ms")).value_or(0.0);
    real_column(accuracy);
    real_column(speed);
    return Row(kTrackCols, {canvasser, at, id_or_null(e, "walklist_tid"), lat, lng, accuracy, speed});
}

// The list under `key`: absent is empty; anything but a list is refused.
const Json& list_of(const Json& batch, const char* key) {
    // Static, so that the reference returned for a missing list outlives the call.
    static const Json empty = Json::array();
    auto it = batch.find(key);
    if (it == batch.end()) return empty;
    if (!it->is_array()) throw Deny(std::string("'") + key + "' must be a list.", 400);
    return *it;
}

using RowReader = std::optional<Row> (*)(const Json&);
void read_entries(const Json& list, RowReader reader, std::vector<Row>& out) {
    for (const Json& e : list) {
        // Entries that are not objects are skipped, and so are those the reader turns down. The
        // rows keep the order of the list, which last_per_key relies on.
        if (!e.is_object()) continue;
        try {
            if (auto row = reader(e)) out.push_back(std::move(*row));
        } catch (const Unstorable&) {
        }
    }
}

// Of several rows under one key, the one whose write would stand last.
std::vector<Row> last_per_key(const std::vector<Row>& rows, const char* key) {
    std::vector<Row> kept;
    std::unordered_map<std::string, std::size_t> at;
    for (const Row& r : rows) {
        // For rows A1, B, A2, where A1 and A2 share a key, the result is A2, B: emplace leaves the
        // first index in place and the later row overwrites that slot. PostgreSQL refuses an ON
        // CONFLICT DO UPDATE that meets the same key twice in one statement, so the put statements
        // need this.
        auto [it, fresh] = at.emplace(r[key].as_text(), kept.size());
        if (fresh) kept.push_back(r);
        else kept[it->second] = r;
    }
    return kept;
}

sql::PgParams columns_of(const std::string& station_tid, const std::vector<Row>& rows,
                         const std::vector<std::string>& cols) {
    // Turns rows into columns: the station becomes $1, then each name in cols adds one array. For
    // canvassers, $2 holds the identifiers, $3 the usernames and $4 the full names, all of equal
    // length.
    sql::PgParams params{station_tid};
    for (const auto& c : cols) {
        std::vector<sql::PgValue> items;
        items.reserve(rows.size());
        for (const Row& r : rows) items.push_back(admin_ingest::pg_of(r[c]));
        params.emplace_back(sql::pg_array(items));
    }
    return params;
}

bool truthy_ack(const Json& entry) {
    auto it = entry.find("ok");
    // An entry without "ok" counts as a failure.
    return it != entry.end() && core::truthy(*it);
}

}  // namespace

sql::PgRow _computer(PremisesState& state, const web::Request& request) {
    ready(state);
    const std::string key = request.header("X-Canvass-Sync-Secret").value_or("");
    // The key is the computer's identifier, a dot and the secret, split at the first dot:
    // "abc.x.y" gives "abc" and "x.y". With no dot the secret stays empty and the key is refused.
    const auto dot = key.find('.');
    const std::string id = key.substr(0, dot);
    const std::string secret = dot == std::string::npos ? std::string() : key.substr(dot + 1);
    std::optional<sql::PgRow> row;
    // Only a well-formed identifier is looked up; otherwise row stays empty and is refused below.
    if (_TID(id)) row = state.platform().q1("SELECT * FROM premises_computers WHERE computer_tid = $1", {id});
    // A missing key, an unknown computer and a wrong secret all get the same answer. The row is
    // tested first because _text reads from it, and the secret is compared by its hash.
    if (!row || secret.empty() || !_same(_sha(secret), _text(*row, "token_hash")))
        throw DenyAfterPause(kNotRecognised, 401);
    // Tested after the secret, so only a caller holding the right key learns of the revocation.
    // The revoked flag sets this 401 apart from the one above.
    if (_text(*row, "status") != "active")
        throw Deny("This computer was disconnected by headquarters.", 401, Json{{"revoked", true}});
    return std::move(*row);
}

// Used for doors, kilometres, accuracy and speed as well as for coordinates; each caller decides
// what a missing number becomes.
std::optional<double> _f(const Json& value) { return geo::read_coord(value); }

// Counts rows as read, before last_per_key: two entries for one canvasser count as 2 although one
// row is written.
Json IngestBatch::accepted() const {
    return Json{{"canvassers", canvassers.size()},
                {"walklists", walklists.size()},
                {"results", results.size()},
                {"track_points", track_points.size()}};
}

IngestBatch _read_batch(const Json& batch) {
    const Json& canvassers = list_of(batch, "canvassers");
    const Json& walklists = list_of(batch, "walklists");
    const Json& results = list_of(batch, "results");
    const Json& tracks = list_of(batch, "track_points");
    // The limit is on the four lists together, and entries that would later be dropped count too.
    if (canvassers.size() + walklists.size() + results.size() + tracks.size() > MAX_ITEMS)
        throw Deny("Batch too large.", 413);
    IngestBatch out;
    read_entries(canvassers, canvasser_row, out.canvassers);
    read_entries(walklists, walklist_row, out.walklists);
    read_entries(results, result_row, out.results);
    read_entries(tracks, track_row, out.track_points);
    return out;
}

Json ingest(PremisesState& state, const std::string& station_tid, const Json& batch) {
    // Read before the transaction opens, so a refused batch never starts one.
    const IngestBatch read = _read_batch(batch);
    // The four kinds share one transaction, so a statement that fails undoes the others and the
    // computer can send the same batch again.
    state.platform().tx([&](sql::PgConnection& c) {
        // One statement per kind, with the effect of the entries written one by one in order.
        if (!read.canvassers.empty())
            c.exec(kPutCanvassers, columns_of(station_tid, last_per_key(read.canvassers, "canvasser_tid"),
                                              {"canvasser_tid", "username", "full_name"}));
        if (!read.walklists.empty())
            c.exec(kPutWalklists, columns_of(station_tid, last_per_key(read.walklists, "walklist_tid"),
                                             {"walklist_tid", "name", "assigned_to_tid", "total_doors",
                                              "distance_miles"}));
        // Results and track points are handed over with their duplicates, unlike the two kinds
        // above.
        admin_ingest::_put_results(c, station_tid, read.results);
        admin_ingest::_put_tracks(c, station_tid, read.track_points);
    });
    return read.accepted();
}

std::vector<AckEntry> _read_ack(const std::optional<Json>& body) {
    std::vector<AckEntry> out;
    // No body, or an empty one, means nothing to acknowledge; only a non-empty body that is not an
    // object is refused.
    if (!body || !core::truthy(*body)) return out;
    if (!body->is_object()) throw Deny("Expected a JSON object.", 400);
    auto results = body->find("results");
    if (results == body->end()) return out;
    if (!results->is_array()) throw Deny("'results' must be a list.", 400);
    // The limit counts places in the list, so skipped entries use it up as well.
    for (std::size_t i = 0; i < results->size() && i < kMaxAcks; ++i) {
        const Json& e = (*results)[i];
        if (!e.is_object()) continue;
        auto tid = e.find("command_tid");
        // A list or an object becomes empty text, which then has to pass _TID like the rest.
        const std::string command = tid == e.end() || tid->is_array() || tid->is_object() ? std::string()
                                                                                          : core::value_text(*tid);
        if (!_TID(command)) continue;
        auto error = e.find("error");
        out.push_back({command, truthy_ack(e), error == e.end() ? std::string() : _clean(*error, 200)});
    }
    return out;
}

// Shows only that the server answers. The key is not looked at, so a 200 does not mean that the
// computer is still linked.
web::Response sync_health(PremisesState&, web::Request&) { return web::Response::json(200, Json{{"ok", true}}); }

// Choosing and marking happen in one statement. With 60 commands queued, the first pull returns 50
// and the next the other 10. If an answer is lost on the way, its commands come again after two
// minutes, so a computer may receive the same command twice. RETURNING promises no order, hence
// the second ORDER BY.
web::Response sync_pull(PremisesState& state, web::Request& request) {
    const sql::PgRow computer = _computer(state, request);
    // Due: queued, or sent over two minutes ago without an answer. Oldest first, so that of two
    // commands for one canvasser the later is carried out last.
    const auto rows = state.platform().q(
        "WITH due AS (SELECT command_tid FROM premises_commands WHERE computer_tid = $1 AND "
        "(status = 'queued' OR (status = 'sent' AND sent_at < now() - interval '2 minutes')) "
        "ORDER BY created_at, command_tid LIMIT " + std::to_string(kPullBatch) + "), "
        "sent AS (UPDATE premises_commands c SET status = 'sent', sent_at = now() FROM due "
        "WHERE c.command_tid = due.command_tid RETURNING c.command_tid, c.kind, c.payload, c.created_at) "
        "SELECT command_tid, kind, payload FROM sent ORDER BY created_at, command_tid",
        {_text(computer, "computer_tid")});
    Json commands = Json::array();
    for (const auto& r : rows) {
        // A payload that is missing or not an object is sent as {}, so the computer can count on
        // an object.
        Json payload = r.contains("payload") && r["payload"].is_object() ? r["payload"] : Json::object();
        commands.push_back(Json{{"command_tid", r["command_tid"]}, {"kind", r["kind"]}, {"payload", payload}});
    }
    // Only commands is ever filled; the other lists are always sent empty.
    return web::Response::json(200, Json{{"ok", true},
                                         {"walklists", Json::array()},
                                         {"canvassers", Json::array()},
                                         {"installs", Json::array()},
                                         {"targets", Json::array()},
                                         {"commands", commands},
                                         {"server_time", core::format_utc_z(std::floor(state.clock().now()))}});
}

web::Response sync_ack(PremisesState& state, web::Request& request) {
    const sql::PgRow computer = _computer(state, request);
    // Part of the WHERE below, so a computer can close only commands addressed to itself.
    const std::string computer_tid = _text(computer, "computer_tid");
    // Each entry is written by its own statement. If one fails, those before it stay closed, and
    // sending the whole list again does no harm, since closed commands no longer match.
    for (const AckEntry& e : _read_ack(request.json_silent())) {
        // Closed only while open: an applied or failed command stays as it was. A password
        // hash leaves headquarters once its command is closed.
        state.platform().q(
            "UPDATE premises_commands SET status = $3, applied_at = now(), result = $4, "
            "payload = CASE WHEN kind = 'set_password' THEN '{}'::jsonb ELSE payload END "
            "WHERE command_tid = $1 AND computer_tid = $2 AND status IN ('sent', 'queued')",
            {e.command_tid, computer_tid, e.ok ? "applied" : "failed", e.result});
    }
    return web::Response::json(200, Json{{"ok", true}});
}

web::Response sync_in(PremisesState& state, web::Request& request) {
    const sql::PgRow computer = _computer(state, request);
    const std::string station_tid = _text(computer, "station_tid");
    auto station = state.registry().get_by_tid(station_tid);
    // The computer may still be linked while its station is suspended. Only the push is stopped by
    // this; sync_pull and sync_ack do not look at the station.
    if (!station || station->status != "active") throw Deny("This polling station is suspended.", 409);
    const auto body = request.json_silent();
    if (!body || !body->is_object()) throw Deny("Expected a JSON object.", 400);

    // Stored before the computer's row is updated, so last_seen_at and received_total move only
    // for a batch that was written.
    const Json accepted = ingest(state, station_tid, *body);
    // 2 canvassers, 1 walklist, 30 results and 100 points add 133 to received_total.
    std::int64_t total = 0;
    for (const auto& [kind, n] : accepted.items()) total += n.get<std::int64_t>();
    state.platform().q(
        "UPDATE premises_computers SET last_seen_at = now(), last_ip = $2, received_total = received_total + $3 "
        "WHERE computer_tid = $1",
        {_text(computer, "computer_tid"), _client(request), total});
    // Sent back as it came, or null when absent. It is not compared with earlier batches, so a
    // repeated batch is read and counted again.
    auto batch_id = body->find("batch_id");
    return web::Response::json(
        200, Json{{"ok", true}, {"accepted", accepted}, {"batch_id", batch_id == body->end() ? Json() : *batch_id}});
}

}  // namespace canvass::store::premises_link
