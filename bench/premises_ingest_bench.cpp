// Sync batches of a linked station computer written into the admin copy: batches of 2000
// entries (500 canvassers, walklists, results and track points each) through `ingest` into
// empty field tables, then the same ids again as updates (later result times). Reference in the
// same run: the same rows as CSV through psql's \copy into temporary tables and one
// INSERT ... SELECT ... ON CONFLICT per table with the same rules, each batch one transaction.
// Three rounds, the sides in turn; prints each side's rows per second and "premises ingest/psql"
// run by run for each case.
//
// Needs the test cluster's PostgreSQL: eval "$(scripts/pg-test-cluster start)".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "runtime/context.h"
#include "platform/database/platform_db.h"
#include "hq/premises_link/common.h"
#include "hq/premises_link/sync_in.h"
#include "pg_app.h"
#include "timing.h"

namespace {

using namespace canvass;
using web::Json;

// Builds two generations of the same rows, as JSON in memory and as CSV on disk, then times two
// writers over them: ingest() called in process and psql run as a child process. batch_of and
// write_csv must stay in step, since both derive ids, times and values from the same batch, index
// and round. Round 0 creates the rows and round 1 comes back to their ids, so an update run needs
// the insert run before it. main empties the field tables before each side's pair of runs and
// afterwards compares a count of changed results, stopping when the two sides disagree.
constexpr int kBatches = 10;
constexpr int kPerKind = 500;
constexpr const char* kStation = "station_bench";

// The id depends on its arguments alone, so a second round names the same rows and lands on the
// conflict path: ("cv", 3, 7) gives "cv-3-7" every time.
std::string id(const char* kind, int batch, int i) {
    return std::string(kind) + "-" + std::to_string(batch) + "-" + std::to_string(i);
}
// Fixed-width UTC text, so comparing two values byte by byte also orders them in time. The round
// picks the day and i counts seconds: (1, 75) gives 2026-05-02T00:01:15Z. The single day digit
// holds for rounds 0 to 8.
std::string at(int round, int i) {
    char t[32];
    std::snprintf(t, sizeof t, "2026-05-0%dT%02d:%02d:%02dZ", 1 + round, i / 3600 % 24, i / 60 % 60, i % 60);
    return t;
}

// Between rounds the ids stay and a few values move: total_doors goes from 40 to 41, the result
// from supporter to undecided, and its time forward by a day. Every index i makes one canvasser,
// one walklist assigned to them, one result and one track point, so references inside a batch
// resolve within that batch.
Json batch_of(int b, int round) {
    Json c = Json::array(), w = Json::array(), r = Json::array(), t = Json::array();
    for (int i = 0; i < kPerKind; ++i) {
        const std::string cv = id("cv", b, i);
        c.push_back({{"canvasser_tid", cv}, {"username", "user" + std::to_string(i)}, {"full_name", "Canvasser Name"}});
        w.push_back({{"walklist_tid", id("wl", b, i)}, {"name", "Walklist " + std::to_string(i)}, {"assigned_tid", cv},
                     {"total_doors", 40 + round}, {"planned_km", 2.5}});
        r.push_back({{"result_tid", id("r", b, i)}, {"canvasser_tid", cv}, {"walklist_tid", id("wl", b, i)},
                     {"voter_tid", id("v", b, i)}, {"voter_name", "Voter Name"}, {"address", "Moi Avenue, Nairobi"},
                     {"lat", -1.28}, {"lng", 36.82}, {"result", round ? "undecided" : "supporter"},
                     {"notes", "Call back after six"}, {"device_recorded_at", at(round, i)}});
        // The time is taken from round 0 whatever the round, so the second pass repeats the same
        // station, canvasser and time, and the reference's insert skips these rows as duplicates.
        t.push_back({{"canvasser_tid", cv}, {"walklist_tid", id("wl", b, i)}, {"lat", -1.28}, {"lng", 36.82},
                     {"accuracy_m", 5.5}, {"speed_ms", 1.1}, {"recorded_at", at(0, i)}});
    }
    return {{"canvassers", c}, {"walklists", w}, {"results", r}, {"track_points", t}, {"batch_id", "batch_x"}};
}

// Quotes every value and doubles the quotes inside it, so that commas stay data: a "b", c becomes
// "a ""b"", c". A quoted empty value is also read by PostgreSQL's CSV format as an empty string
// rather than NULL.
std::string csv(const std::string& v) {
    std::string out = "\"";
    for (char ch : v) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

// One CSV file per kind and batch with the values as ingest would store them.
void write_csv(const std::filesystem::path& dir, int b, int round) {
    // The four streams close when the function returns, which puts the files fully on disk before
    // psql is started on them.
    std::ofstream c(dir / ("c" + std::to_string(b) + ".csv")), w(dir / ("w" + std::to_string(b) + ".csv")),
        r(dir / ("r" + std::to_string(b) + ".csv")), t(dir / ("t" + std::to_string(b) + ".csv"));
    for (int i = 0; i < kPerKind; ++i) {
        const std::string cv = id("cv", b, i);
        c << csv(cv) << "," << csv("user" + std::to_string(i)) << "," << csv("Canvasser Name") << "\n";
        // The JSON side carries planned_km 2.5 while this column holds miles: 2.5 x 0.6214 is
        // about 1.553. Change the two together.
        w << csv(id("wl", b, i)) << "," << csv("Walklist " + std::to_string(i)) << "," << csv(cv) << ","
          << 40 + round << "," << 1.553 << "\n";
        // The \copy lines name no columns, so the order here has to match the temporary table tr
        // exactly; the address goes into its street column. The same holds for the other three
        // files and their tables.
        r << csv(id("r", b, i)) << "," << csv(id("wl", b, i)) << "," << csv(id("v", b, i)) << "," << csv(cv) << ","
          << csv(round ? "undecided" : "supporter") << "," << csv("Call back after six") << "," << csv("Voter Name")
          << "," << csv("Moi Avenue, Nairobi") << ",-1.28,36.82," << csv(at(round, i)) << "\n";
        t << csv(cv) << "," << csv(at(0, i)) << "," << csv(id("wl", b, i)) << ",-1.28,36.82,5.5,1.1\n";
    }
}

// Returns one psql script for all batches. The temporary tables live as long as the session, so
// they are created once, ahead of the first transaction, and reused. ON_ERROR_STOP makes psql end
// with a failing exit status at the first error, which is what the caller checks.
std::string script(const std::filesystem::path& dir) {
    std::string s =
        "\\set ON_ERROR_STOP on\n"
        "CREATE TEMP TABLE tc (canvasser_tid text, username text, full_name text);\n"
        "CREATE TEMP TABLE tw (walklist_tid text, name text, assigned_to_tid text, total_doors int, distance_miles real);\n"
        "CREATE TEMP TABLE tr (result_tid text, walklist_tid text, voter_tid text, canvasser_tid text, result text, "
        "notes text, voter_name text, street text, lat float8, lng float8, canvassed_at text);\n"
        "CREATE TEMP TABLE tt (canvasser_tid text, recorded_at text, walklist_tid text, lat float8, lng float8, "
        "accuracy_m real, speed_ms real);\n";
    for (int b = 0; b < kBatches; ++b) {
        const std::string n = std::to_string(b);
        // Emptying the staging tables inside the transaction keeps the previous batch's rows from
        // being inserted again with this one.
        s += "BEGIN;\nTRUNCATE tc, tw, tr, tt;\n";
        // \copy reads the file on the client side, so the database server needs no access to this
        // folder. A backslash command ends at the line break, hence one line for each.
        s += "\\copy tc FROM '" + (dir / ("c" + n + ".csv")).string() + "' CSV\n";
        s += "\\copy tw FROM '" + (dir / ("w" + n + ".csv")).string() + "' CSV\n";
        s += "\\copy tr FROM '" + (dir / ("r" + n + ".csv")).string() + "' CSV\n";
        s += "\\copy tt FROM '" + (dir / ("t" + n + ".csv")).string() + "' CSV\n";
        // The WHERE on the update lets a station change its own rows only: an id already held by
        // another station is left as it is, without an error.
        s += std::string("INSERT INTO field_canvassers AS f (canvasser_tid, station_tid, username, full_name) SELECT "
                         "canvasser_tid, '") + kStation +
             "', username, full_name FROM tc ON CONFLICT (canvasser_tid) DO UPDATE SET username = EXCLUDED.username, "
             "full_name = EXCLUDED.full_name, received_at = now() WHERE f.station_tid = EXCLUDED.station_tid;\n";
        s += std::string("INSERT INTO field_walklists AS f (walklist_tid, station_tid, name, assigned_to_tid, "
                         "total_doors, distance_miles) SELECT walklist_tid, '") + kStation +
             "', name, assigned_to_tid, total_doors, distance_miles FROM tw ON CONFLICT (walklist_tid) DO UPDATE SET "
             "name = EXCLUDED.name, assigned_to_tid = EXCLUDED.assigned_to_tid, total_doors = EXCLUDED.total_doors, "
             "distance_miles = EXCLUDED.distance_miles, received_at = now() WHERE f.station_tid = EXCLUDED.station_tid;\n";
        // Besides the station rule, a stored result gives way only to one that is as late or
        // later. A row from 2026-05-01T00:01:15Z is replaced by one from 2026-05-02T00:01:15Z, but
        // not the other way round. COLLATE "C" makes this a plain byte comparison, independent of
        // the database's locale.
        s += std::string("INSERT INTO field_results AS f (result_tid, station_tid, walklist_tid, voter_tid, "
                         "canvasser_tid, result, notes, voter_name, street, lat, lng, canvassed_at) SELECT result_tid, '") +
             kStation +
             "', walklist_tid, voter_tid, canvasser_tid, result, notes, voter_name, street, lat, lng, canvassed_at "
             "FROM tr ON CONFLICT (result_tid) DO UPDATE SET walklist_tid = EXCLUDED.walklist_tid, voter_tid = "
             "EXCLUDED.voter_tid, canvasser_tid = EXCLUDED.canvasser_tid, result = EXCLUDED.result, notes = "
             "EXCLUDED.notes, voter_name = EXCLUDED.voter_name, street = EXCLUDED.street, lat = EXCLUDED.lat, lng = "
             "EXCLUDED.lng, canvassed_at = EXCLUDED.canvassed_at, received_at = now() WHERE f.canvassed_at COLLATE \"C\" "
             "<= EXCLUDED.canvassed_at COLLATE \"C\" AND f.station_tid = EXCLUDED.station_tid;\n";
        // A track point has no update: the first one stored for a station, canvasser and time
        // stays. COMMIT closes the batch, so its four tables change together.
        s += std::string("INSERT INTO field_track_points (station_tid, canvasser_tid, recorded_at, walklist_tid, lat, "
                         "lng, accuracy_m, speed_ms) SELECT '") + kStation +
             "', canvasser_tid, recorded_at, walklist_tid, lat, lng, accuracy_m, speed_ms FROM tt "
             "ON CONFLICT (station_tid, canvasser_tid, recorded_at) DO NOTHING;\nCOMMIT;\n";
    }
    return s;
}

}  // namespace

int main() {
    if (!bench::have_test_server()) return 2;
    bench::PgApp setup("premises_ingest_bench");
    auto& pg = setup.pg();
    auto& data = setup.data();
    auto& t = setup.app();
    auto& platform = *t.context().platform;
    auto& state = store::premises_link::premises_state(t.context());
    store::premises_link::ready(state);
    platform.q("INSERT INTO polling_stations (station_tid, code, name, status, storage, db_url, created_at) VALUES "
               "($1, 'BENCH', 'Bench', 'active', 'local', 'file:unused.db', now())",
               {kStation});
    // Empties the tables whole, without regard to station, so that the insert runs start from
    // nothing.
    auto clear = [&] { platform.q("TRUNCATE field_canvassers, field_walklists, field_results, field_track_points"); };

    std::vector<Json> first, again;
    // Both generations are built ahead of the measurement, which keeps the cost of making the JSON
    // out of the ingest times.
    for (int b = 0; b < kBatches; ++b) {
        first.push_back(batch_of(b, 0));
        again.push_back(batch_of(b, 1));
    }
    // 10 batches x 4 kinds x 500 entries = 20,000 rows, the same for an insert run and an update
    // run.
    const double rows = static_cast<double>(kBatches) * 4 * kPerKind;
    auto ours = [&](const std::vector<Json>& batches) {
        return bench::seconds_of([&] {
            for (const auto& b : batches) store::premises_link::ingest(state, kStation, b);
        });
    };
    const std::string psql = bench::psql_binary();
    std::vector<std::string> commands;
    for (int round = 0; round < 2; ++round) {
        const auto dir = data.path() / ("csv" + std::to_string(round));
        std::filesystem::create_directories(dir);
        for (int b = 0; b < kBatches; ++b) write_csv(dir, b, round);
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before a command uses it.
        std::ofstream(dir / "run.sql") << script(dir);
        // -X keeps a personal psqlrc from changing the run and -q drops the chatter. The index in
        // commands equals the round, which is how reference() picks its script.
        commands.push_back(psql + " -q -X -d '" + pg.url() + "' -f '" + (dir / "run.sql").string() + "'");
    }
    // The time covers the whole psql process: its start, the connection, the temporary tables and
    // all batches.
    auto reference = [&](int round) {
        return bench::seconds_of([&] {
            if (std::system(commands[round].c_str()) != 0) {
                std::cerr << "psql failed\n";
                std::exit(1);
            }
        });
    };
    // Only round 1 writes undecided, so after an update run this counts the results that were
    // really replaced: 10 x 500 = 5,000 when all were.
    auto undecided = [&] { return (*platform.q1("SELECT count(*) AS n FROM field_results WHERE result = 'undecided'"))["n"]; };

    // Warm both paths once (connections, plans), then measure, the sides in turn.
    ours({first[0]});
    std::vector<double> ours_insert, ours_update, psql_insert, psql_update;
    for (int round = 0; round < 3; ++round) {
        clear();
        ours_insert.push_back(ours(first));
        ours_update.push_back(ours(again));
        // Has to be read before the next clear(), which removes the rows ingest stored.
        const auto stored = undecided();
        clear();
        psql_insert.push_back(reference(0));
        psql_update.push_back(reference(1));
        if (stored != undecided()) {
            std::cerr << "the two runs stored different rows\n";
            return 1;
        }
    }

    auto rates = [&](const std::vector<double>& seconds) { return bench::per_run(rows, seconds); };
    std::printf("%d batches of %d rows, 3 interleaved rounds\n", kBatches, 4 * kPerKind);
    bench::print_spread("ingest, empty tables, rows/s", rates(ours_insert), "", 1, 0);
    bench::print_spread("psql \\copy, empty tables, rows/s", rates(psql_insert), "", 1, 0);
    // Dividing psql's seconds by ingest's gives the ratio of their speeds, as both handled the
    // same rows: 0.2 s against 0.4 s is 0.5, and above 1 ingest was the faster.
    bench::print_spread("premises ingest/psql, empty tables", bench::per_run(psql_insert, ours_insert), "", 1, 2);
    bench::print_spread("ingest, the same ids again, rows/s", rates(ours_update), "", 1, 0);
    bench::print_spread("psql \\copy, the same ids again, rows/s", rates(psql_update), "", 1, 0);
    bench::print_spread("premises ingest/psql, the same ids again", bench::per_run(psql_update, ours_update), "", 1, 2);
    bench::print_load_average();
    return 0;
}
