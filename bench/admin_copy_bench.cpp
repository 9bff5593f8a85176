// The admin copy of one local station: 200 walklists, 20,000 results and 20,000 track points
// queued in its outbox, copied by drain_all into empty field tables; then every result edited
// and copied again (updates of the results, their walklists rewritten). Reference in the same
// run: the same rows of each case as CSV through psql's \copy into temporary tables and one
// INSERT ... SELECT ... ON CONFLICT per table with the same rules, into the same tables.
// Three rounds, each on a station of its own, the sides in turn; prints each side's rows per
// second and "admin copy/psql ceiling" run by run for each case.
//
// Needs the test cluster's PostgreSQL: eval "$(scripts/pg-test-cluster start)".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "core/clock.h"
#include "runtime/context.h"
#include "hq/admin_ingest/admin_ingest.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "pg_app.h"
#include "timing.h"

namespace {

using namespace canvass;
namespace ai = store::admin_ingest;

// These two counts multiply out to 200 x 100 = 20,000 voters, with one result each. seed() and the
// stored-rows check in main both take their totals from here, so a changed count carries through
// to both.
constexpr int kWalklists = 200;
constexpr int kPerWalklist = 100;  // results, and voters, per walklist
// Keep this at 86,400 or less. seed() turns the counter into a time of day, and counters 86,400
// apart give the same time for the same canvasser, because 200 divides 86,400. The track key would
// then treat the second point as a duplicate, and the stored total would fall short.
constexpr int kPoints = 20000;

// In COPY's CSV format an unquoted empty field is NULL and a quoted one is an empty string. A null
// value therefore becomes nothing at all, or a pair of quotes when empty_when_missing is set.
// Present values are quoted with inner quotes doubled: say "hi" becomes "say ""hi""".
std::string text_csv(const sql::Value& v, bool empty_when_missing = false) {
    if (v.is_null()) return empty_when_missing ? "\"\"" : "";
    std::string s = v.is_text() ? v.as_text() : (v.is_int() ? std::to_string(v.as_int()) : std::to_string(v.as_double()));
    std::string out = "\"";
    for (char ch : s) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}
// Numbers go unquoted, and a null becomes an empty field, which COPY reads as NULL, or 0 when
// zero_when_missing is set.
std::string number_csv(const sql::Value& v, bool zero_when_missing = false) {
    if (v.is_null()) return zero_when_missing ? "0" : "";
    if (v.is_int()) return std::to_string(v.as_int());
    char buf[40];
    // Seventeen significant digits bring a double back to exactly the same value when PostgreSQL
    // parses it, so coordinates do not drift on the psql side. The longest such text, with sign
    // and exponent, fits well within 40 characters.
    std::snprintf(buf, sizeof buf, "%.17g", v.as_double());
    return buf;
}

// The station's records as the copy would write them, one CSV file per table.
void write_csv(store::StationDB& d, const std::filesystem::path& dir, bool tracks) {
    std::filesystem::create_directories(dir);
    // The streams close when the function returns, so the files are complete before psql opens
    // them. t.csv is created even without tracks and then stays empty.
    std::ofstream w(dir / "w.csv"), r(dir / "r.csv"), t(dir / "t.csv");
    // The order of fields here must match the columns of tw in script(), because \copy without a
    // column list assigns them by position. The same holds for r.csv with tr and t.csv with tt.
    for (const auto& x : d.query(ai::_WALKLIST_SQL))
        w << text_csv(x["walklist_tid"]) << "," << text_csv(x["name"]) << "," << text_csv(x["campaign_tid"]) << ","
          << text_csv(x["assigned_to_tid"]) << "," << number_csv(x["total_doors"], true) << ","
          << number_csv(x["completed_doors"], true) << "," << number_csv(x["distance_miles"], true) << ","
          << text_csv(x["scope_level"]) << "," << text_csv(x["county_code"]) << "," << text_csv(x["constituency_code"])
          << "," << text_csv(x["ward_code"]) << "," << text_csv(x["note"], true) << "," << text_csv(x["last_knock_at"])
          << "\n";
    // A missing canvassed_at is written as an empty string, not NULL. The upsert compares this
    // column with <=, and a NULL there would make the condition unknown, so the update would be
    // skipped.
    for (const auto& x : d.query(ai::_RESULT_SQL))
        r << text_csv(x["result_tid"]) << "," << text_csv(x["walklist_tid"]) << "," << text_csv(x["voter_tid"]) << ","
          << text_csv(x["canvasser_tid"]) << "," << text_csv(x["result"]) << "," << text_csv(x["notes"], true) << ","
          << text_csv(x["voter_name"], true) << "," << text_csv(x["street"], true) << "," << number_csv(x["lat"]) << ","
          << number_csv(x["lng"]) << "," << text_csv(x["canvassed_at"], true) << "\n";
    if (tracks)
        for (const auto& x : d.query(ai::_TRACK_SQL))
            t << text_csv(x["canvasser_tid"]) << "," << text_csv(x["recorded_at"]) << "," << text_csv(x["walklist_tid"])
              << "," << number_csv(x["lat"]) << "," << number_csv(x["lng"]) << "," << number_csv(x["accuracy_m"], true)
              << "," << number_csv(x["speed_ms"], true) << "\n";
}

// The station's records: walklists of voters, one result a voter, and track points.
void seed(store::StationDB& d) {
    d.transaction([&](store::StationTx& tx) {
        const std::string walklists = std::to_string(kWalklists), voters = std::to_string(kWalklists * kPerWalklist),
                          per = std::to_string(kPerWalklist), points = std::to_string(kPoints);
        // The recursive query counts from 1 to the number of walklists. Later inserts work out
        // addresses by arithmetic on row ids, so they need a station file whose ids start at 1.
        tx.execute("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + walklists + ") "
                   "INSERT INTO walklists (walklist_tid, name, total_doors, distance_miles, note, ward_code) "
                   "SELECT printf('walklist_b%03d', i), 'Walklist ' || i, " + per + ", 2.5, 'Start at the church', 'W1' FROM k");
        // One address per walklist is enough: all 100 voters of the list hang on it, and the
        // results find their walklist through it.
        tx.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city, lat, lng) "
                   "SELECT 'address_b' || id, id, 1, 'Moi Avenue', 'Nairobi', -1.28, 36.82 FROM walklists");
        // Integer division puts voters on addresses in blocks of 100: voter 100 gives 1 + 99 / 100
        // = 1, and voter 101 gives 1 + 100 / 100 = 2.
        tx.execute("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + voters + ") "
                   "INSERT INTO voters (voter_tid, address_id, full_name) "
                   "SELECT printf('voter_b%05d', i), 1 + (i - 1) / " + per + ", 'Voter Name' FROM k");
        // The voter's id doubles as the second of the day: id 3725 is stamped 01:02:05, and the
        // last, 20,000, is stamped 05:33:20. All stamps share one date, which main later moves
        // forward by a day.
        tx.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, notes, canvassed_at) "
                   "SELECT printf('result_b%05d', v.id), v.id, a.walklist_id, 'canvasser_b' || a.walklist_id, 'Supporter', "
                   "'Call back after six', printf('2026-11-01T%02d:%02d:%02dZ', v.id / 3600 % 24, v.id / 60 % 60, v.id % 60) "
                   "FROM voters v JOIN addresses a ON a.id = v.address_id");
        // Points go round the walklists in turn: i = 1 belongs to list 2, i = 199 to list 200 and
        // i = 200 to list 1. Each canvasser gets 100 points, 200 seconds apart, so no two share a
        // track key.
        tx.execute("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + points + ") "
                   "INSERT INTO track_points (canvasser_tid, walklist_id, lat, lng, accuracy_m, speed_ms, recorded_at) "
                   "SELECT 'canvasser_b' || (1 + i % " + walklists + "), 1 + i % " + walklists + ", -1.28, 36.82, 5.5, 1.1, "
                   "printf('2026-11-01T%02d:%02d:%02dZ', i / 3600 % 24, i / 60 % 60, i % 60) FROM k");
    });
}

// One transaction: the files into temporary tables, one upsert per table with the copy's rules.
std::string script(const std::filesystem::path& dir, const std::string& tid, bool tracks) {
    // The CSV files have no station column, so the station's id enters each INSERT ... SELECT as a
    // quoted constant.
    const std::string st = "'" + tid + "'";
    // ON_ERROR_STOP makes psql stop and exit with a non-zero status when a statement fails, which
    // is what main tests. Without it psql would carry on and could report success. Temporary
    // tables end with the session, so the names are free again for the next run.
    std::string s =
        "\\set ON_ERROR_STOP on\nBEGIN;\n"
        "CREATE TEMP TABLE tw (walklist_tid text, name text, campaign_tid text, assigned_to_tid text, total_doors int, "
        "completed_doors int, distance_miles float8, scope_level text, county_code text, constituency_code text, "
        "ward_code text, note text, last_knock_at text);\n"
        "CREATE TEMP TABLE tr (result_tid text, walklist_tid text, voter_tid text, canvasser_tid text, result text, "
        "notes text, voter_name text, street text, lat float8, lng float8, canvassed_at text);\n"
        "CREATE TEMP TABLE tt (canvasser_tid text, recorded_at text, walklist_tid text, lat float8, lng float8, "
        "accuracy_m float8, speed_ms float8);\n";
    // \copy is a psql command that ends at the newline, so it has no semicolon and must stay on
    // one line. psql itself reads the file, so the database server needs no access to the
    // directory.
    s += "\\copy tw FROM '" + (dir / "w.csv").string() + "' CSV\n";
    s += "\\copy tr FROM '" + (dir / "r.csv").string() + "' CSV\n";
    if (tracks) s += "\\copy tt FROM '" + (dir / "t.csv").string() + "' CSV\n";
    // Walklists carry no time comparison: an incoming row replaces the stored one whenever the
    // same station owns it. A row with the same key from another station is left as it was.
    s += "INSERT INTO field_walklists AS f (walklist_tid, station_tid, name, campaign_tid, assigned_to_tid, total_doors, "
         "completed_doors, distance_miles, scope_level, county_code, constituency_code, ward_code, note, last_knock_at) "
         "SELECT walklist_tid, " + st + ", name, campaign_tid, assigned_to_tid, total_doors, completed_doors, "
         "distance_miles, scope_level, county_code, constituency_code, ward_code, note, last_knock_at FROM tw "
         "ON CONFLICT (walklist_tid) DO UPDATE SET name = EXCLUDED.name, campaign_tid = EXCLUDED.campaign_tid, "
         "assigned_to_tid = EXCLUDED.assigned_to_tid, total_doors = EXCLUDED.total_doors, "
         "completed_doors = EXCLUDED.completed_doors, distance_miles = EXCLUDED.distance_miles, "
         "scope_level = EXCLUDED.scope_level, county_code = EXCLUDED.county_code, "
         "constituency_code = EXCLUDED.constituency_code, ward_code = EXCLUDED.ward_code, note = EXCLUDED.note, "
         "last_knock_at = EXCLUDED.last_knock_at, received_at = now() WHERE f.station_tid = EXCLUDED.station_tid;\n";
    // A result is replaced only by one stamped at the same time or later, from the same station.
    // Collation "C" compares bytes, which is time order for stamps of one fixed format: the edited
    // results, dated a day later, pass, and an older copy arriving late would not.
    s += "INSERT INTO field_results AS f (result_tid, station_tid, walklist_tid, voter_tid, canvasser_tid, result, notes, "
         "voter_name, street, lat, lng, canvassed_at) SELECT result_tid, " + st + ", walklist_tid, voter_tid, "
         "canvasser_tid, result, notes, voter_name, street, lat, lng, canvassed_at FROM tr "
         "ON CONFLICT (result_tid) DO UPDATE SET walklist_tid = EXCLUDED.walklist_tid, voter_tid = EXCLUDED.voter_tid, "
         "canvasser_tid = EXCLUDED.canvasser_tid, result = EXCLUDED.result, notes = EXCLUDED.notes, "
         "voter_name = EXCLUDED.voter_name, street = EXCLUDED.street, lat = EXCLUDED.lat, lng = EXCLUDED.lng, "
         "canvassed_at = EXCLUDED.canvassed_at, received_at = now() WHERE f.canvassed_at COLLATE \"C\" <= "
         "EXCLUDED.canvassed_at COLLATE \"C\" AND f.station_tid = EXCLUDED.station_tid;\n";
    // A track point is not updated once stored; a repeat of the same station, canvasser and time
    // is dropped.
    if (tracks)
        s += "INSERT INTO field_track_points (station_tid, canvasser_tid, recorded_at, walklist_tid, lat, lng, accuracy_m, "
             "speed_ms) SELECT " + st + ", canvasser_tid, recorded_at, walklist_tid, lat, lng, accuracy_m, speed_ms "
             "FROM tt ON CONFLICT (station_tid, canvasser_tid, recorded_at) DO NOTHING;\n";
    // The commit belongs to the script, so its cost falls inside the time measured for psql.
    return s + "COMMIT;\n";
}

}  // namespace

// Exits with 2 when there is no test server, 1 when psql fails or the two sides store different
// totals, and 0 otherwise.
int main() {
    if (!bench::have_test_server()) return 2;
    bench::PgApp setup("admin_copy_bench");
    auto& pg = setup.pg();
    auto& data = setup.data();
    auto& t = setup.app();
    auto& ctx = t.context();
    auto& platform = *ctx.platform;
    platform.platform_ready();
    auto& reg = ctx.state<store::Registry>();
    const std::string psql = bench::psql_binary();
    auto count = [&](const char* sql) { return platform.q1(sql)->begin()->get<long long>(); };
    // Only results already changed to 'Opposed' are counted. seed() writes 'Supporter', so a
    // result that the second pass failed to update is missing from the sum.
    auto stored_now = [&] {
        return count("SELECT count(*) FROM field_results WHERE result = 'Opposed'") +
               count("SELECT count(*) FROM field_track_points") + count("SELECT count(*) FROM field_walklists");
    };
    std::vector<double> ours_first, ours_again, psql_first, psql_again;
    long long first_rows = 0, again_rows = 0;
    for (int round = 0; round < 3; ++round) {
        // Every round seeds the same walklist and result ids under a different station. Rows left
        // from the round before would conflict on those ids, and the station condition would then
        // block the update.
        platform.q("TRUNCATE field_walklists, field_results, field_track_points");
        const store::StationRow row = reg.register_station({.code = "BENCH" + std::to_string(round), .name = "Bench"});
        auto d = reg.db_for(row);
        // This runs before seed(), so none of the benchmark's records are copied outside the
        // clock.
        ai::drain_all(ctx, row);  // connections and statements warm
        seed(*d);
        const auto first_dir = data.path() / ("first" + std::to_string(round));
        const auto again_dir = data.path() / ("again" + std::to_string(round));
        // The files must be written before the edit below, or the reference's first case would
        // load the edited results.
        write_csv(*d, first_dir, true);

        // Times one drain and passes the number of copied records out through rows. Each round
        // overwrites that number, so the report uses the last round's counts for all rounds.
        auto drain = [&](long long& rows) {
            return bench::seconds_of([&] { rows = ai::drain_all(ctx, row, 1000)["copied"].get<long long>(); });
        };
        ours_first.push_back(drain(first_rows));
        // The stamp moves a day ahead together with the result, so the edited row is the newer one
        // under the upsert's time rule. No track point changes, which is why the next CSV set
        // leaves tracks out.
        d->execute("UPDATE canvass_results SET result = 'Opposed', canvassed_at = replace(canvassed_at, '2026-11-01', '2026-11-02')");
        write_csv(*d, again_dir, false);
        ours_again.push_back(drain(again_rows));
        // Taken before the tables are emptied for psql, which must start from the same empty
        // state.
        const long long stored = stored_now();

        platform.q("TRUNCATE field_walklists, field_results, field_track_points");
        auto reference = [&](const std::filesystem::path& dir, bool tracks) {
            // The temporary stream is destroyed at the end of this statement, so run.sql is
            // flushed and closed before psql reads it.
            std::ofstream(dir / "run.sql") << script(dir, row.station_tid, tracks);
            // -X ignores the user's psqlrc, so personal settings cannot alter the run. The
            // measured time includes psql's start and its connection.
            const std::string command = psql + " -q -X -d '" + pg.url() + "' -f '" + (dir / "run.sql").string() + "'";
            return bench::seconds_of([&] {
                if (std::system(command.c_str()) != 0) {
                    std::cerr << "psql failed\n";
                    std::exit(1);
                }
            });
        };
        // The order matters: the second script measures updates only because the first has just
        // inserted the same rows.
        psql_first.push_back(reference(first_dir, true));
        psql_again.push_back(reference(again_dir, false));
        const long long stored_ref = stored_now();
        // Both sides must reach 20,000 results + 20,000 points + 200 walklists = 40,200. Comparing
        // them only with each other would miss the same shortfall on both.
        if (stored != stored_ref || stored != kWalklists * kPerWalklist + kPoints + kWalklists) {
            std::cerr << "the two runs stored different rows (" << stored << " and " << stored_ref << ")\n";
            return 1;
        }
    }

    // Rows: the records each case writes (the outbox rows of the first; the edited results and
    // the walklists they rewrite in the second), the same for both sides.
    const double rows_first = static_cast<double>(first_rows);
    // The outbox count leaves out the rewritten walklists, so they are added: 20,000 edited
    // results make 20,200 rows.
    const double rows_again = static_cast<double>(again_rows + kWalklists);
    std::printf("3 interleaved rounds, each on a new station\n");
    std::printf("admin copy into empty tables: %lld outbox rows\n", first_rows);
    bench::print_spread("  admin copy, rows/s", bench::per_run(rows_first, ours_first), "", 1, 0);
    bench::print_spread("  psql \\copy, rows/s", bench::per_run(rows_first, psql_first), "", 1, 0);
    // Both sides write the same rows, so psql's time over ours equals our rate over psql's. If
    // psql takes 2 s and the copy 4 s, this prints 0.50; higher is better, and 1.00 means level
    // with psql.
    bench::print_spread("  admin copy/psql ceiling", bench::per_run(psql_first, ours_first), "", 1, 2);
    std::printf("admin copy of every result edited: %lld outbox rows\n", again_rows);
    bench::print_spread("  admin copy, rows/s", bench::per_run(rows_again, ours_again), "", 1, 0);
    bench::print_spread("  psql \\copy, rows/s", bench::per_run(rows_again, psql_again), "", 1, 0);
    bench::print_spread("  admin copy/psql ceiling", bench::per_run(psql_again, ours_again), "", 1, 2);
    bench::print_load_average();
    return 0;
}
