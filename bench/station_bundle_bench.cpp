// The offline shift bundle in station mode: a polling station's database on a local file with
// 10 walklists x 300 doors x 3 voters assigned to one canvasser, half the voters knocked, a
// campaign named in the platform database. Times GET /api/offline/bundle through App::handle
// with FIELD_API=v2 (the whole JSON answer written). Reference in the same run: the sqlite3 shell
// running exactly the station statements the bundle runs (recorded with their bound values and
// written to a script) on the same file with -json output to /dev/null, less the shell's time on
// an empty script.
//
// Needs the test cluster's PostgreSQL: eval "$(scripts/pg-test-cluster start)".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "hq/field/canvasser_accounts.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "hq/station_mode/compat.h"
#include "platform/stations/addresses.h"
#include "platform/stations/local_backend.h"
#include "support/pg_database.h"
#include "support/recording_backend.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "timing.h"

namespace {

using namespace canvass;
using Clock = std::chrono::steady_clock;
using web::Json;

// Fills a station database, signs a canvasser in and times the bundle request against the sqlite3
// shell reading the same file. The shell's script comes from the application itself: the bundle is
// built once over a recording connection, and expanded() turns each recorded statement and its
// values into plain SQL. That recorded bundle has to carry the same walklists as the one served
// over the API, or the run stops. The timed rounds then alternate the request, the text building
// alone, the shell on the script and the shell on an empty file.
constexpr int kWalklists = 10, kDoors = 300, kVoters = 3, kRuns = 15;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Stores 10 walklists, 3,000 doors, 9,000 voters and 4,500 results in one transaction; a commit
// for each row would make the setup far slower.
void seed(store::StationDB& db, const std::string& canvasser) {
    db.transaction([&](store::StationTx& tx) {
        int voter = 0;
        for (int w = 1; w <= kWalklists; ++w) {
            // Rows below refer to their parent by the number SQLite gave it, not by its text id,
            // so each insert's lastrowid is kept for the next level.
            const auto wl = *tx.execute("INSERT INTO walklists (walklist_tid, name, campaign_tid, assigned_to_tid, "
                                        "total_doors, distance_miles) VALUES (?, ?, 'campaign_bench', ?, ?, 1.5)",
                                        {"walklist_b" + std::to_string(w), "List " + std::to_string(w), canvasser, kDoors})
                                 .lastrowid;
            for (int d = 0; d < kDoors; ++d) {
                // The doors of a list run north in a straight line: door 0 lies at latitude -1.3
                // and door 299 at -1.2701. Each list has its own longitude, and seq_num starts at
                // 1.
                const auto door = *tx.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city, lat, "
                                              "lng) VALUES (?, ?, ?, 'Moi Ave', 'Nairobi', ?, ?)",
                                              {"address_b" + std::to_string(w) + "_" + std::to_string(d), wl, d + 1,
                                               -1.3 + d * 1e-4, 36.8 + w * 1e-3})
                                      .lastrowid;
                for (int v = 0; v < kVoters; ++v) {
                    // Counts on across doors and lists, from 1 to 9,000, which keeps the voter and
                    // result ids unique.
                    ++voter;
                    const auto vid = *tx.execute("INSERT INTO voters (voter_tid, address_id, full_name, age) "
                                                 "VALUES (?, ?, 'Voter', 40)",
                                                 {"voter_b" + std::to_string(voter), door})
                                          .lastrowid;
                    // Odd voters get a result, so doors alternate: voters 1 to 3 give two knocked,
                    // voters 4 to 6 give one.
                    if (voter % 2)
                        tx.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, "
                                   "result, notes, canvassed_at) VALUES (?, ?, ?, ?, 'Canvassed', 'ok', "
                                   "'2026-05-01 08:00:00')",
                                   {"result_b" + std::to_string(voter), vid, wl, canvasser});
                }
            }
        }
    });
}

// A bound value as an SQL literal.
std::string literal(const sql::Value& v) {
    if (v.is_null()) return "NULL";
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_real()) {
        char buf[40];
        // Seventeen significant digits bring back the exact same double when read: 0.1 is written
        // as 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", v.as_double());
        return buf;
    }
    std::string out = "'";
    // A quote inside the text is doubled, as SQL requires: O'Brien becomes 'O''Brien'.
    for (char c : v.as_text()) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The statement with its "?" placeholders replaced by the values, in order.
std::string expanded(const std::string& sql, const sql::Params& args) {
    // Walks the statement once and appends to a new string, so a question mark inside an inserted
    // value is not taken for a placeholder. With the value 7, SELECT '?', ? becomes SELECT '?', 7.
    std::string out;
    std::size_t next = 0;
    bool quoted = false;
    for (char c : sql) {
        // A doubled quote inside a literal flips this twice and so leaves it unchanged.
        if (c == '\'') quoted = !quoted;
        // Once the values have run out, further question marks are copied as they stand.
        if (c == '?' && !quoted && next < args.size()) {
            out += literal(args[next++]);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int main() {
    if (!std::getenv("TEST_DATABASE_URL")) {
        std::cerr << "Set TEST_DATABASE_URL (eval \"$(scripts/pg-test-cluster start)\") and run again.\n";
        return 2;
    }
    testing::PgDatabase pg(false);
    testing::TempDir data("station_bundle_bench");
    // Declared after the database and the folder whose locations it publishes, and before the
    // application, which has to be made with these settings in place. The locals are destroyed in
    // the reverse order.
    testing::ScopedEnv env{{"DATABASE_URL", pg.url()},
                           {"DB_DIR", data.path().string()},
                           {"SECRETS_KEY", "station bundle bench key"},
                           {"APP_ENV", std::nullopt},
                           {"ADMIN_INGEST_KICK", "0"},
                           {"FIELD_API", "v2"}};
    testing::TestApp t(testing::TestApp::Options{{}, true, &core::system_clock()});
    auto& ctx = t.context();
    auto& platform = *ctx.platform;
    auto& reg = ctx.state<store::Registry>();
    platform.platform_ready();
    platform.q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_bench', 'Bench campaign')");
    // The station's file is placed in the registry's own data folder. The same URL later opens the
    // recording connection and gives the shell its path.
    const std::string url = "file:" + (reg.data_dir() / "station_bench.db").string();
    platform.q("INSERT INTO polling_stations (station_tid, code, name, status, storage, db_url, created_at) VALUES "
               "('station_bench', 'BENCH', 'Bench', 'active', 'local', $1, now())",
               {url});
    const auto row = *reg.get_by_code("BENCH");
    // The returned id is what seed() writes as the assignee of every walklist, which ties the
    // bundle's content to this account.
    const std::string canvasser =
        store::field::create(reg, ctx.clock(), row, "cv", "bench-pw", "Canvasser", {.campaign_tid = "campaign_bench"});
    auto station = reg.db_for(row);
    seed(*station, canvasser);

    web::TestClient client(t.app());
    const auto login = client.post("/api/login", Json{{"username", "cv"}, {"password", "bench-pw"}, {"station", "BENCH"}});
    if (login.status != 200) throw std::runtime_error("the sign-in failed: " + login.body);
    // This untimed request serves two ends: its body is the yardstick for the recorded bundle, and
    // the timed rounds no longer include the first call's one-off work.
    auto first = client.get("/api/offline/bundle");
    if (first.status != 200) throw std::runtime_error("the bundle failed: " + first.body);

    // The same reads on a recording connection to the same file: the caller's account, then the bundle.
    auto recorder = std::make_unique<testing::RecordingBackend>(store::make_station_backend(url, std::nullopt, {}));
    // Kept because ownership moves to traced on the next line; the pointer is good for as long as
    // traced holds the backend.
    auto* rec = recorder.get();
    store::StationDB traced(std::move(recorder), url, "trace");
    // Read through the recording connection, so the account lookup is part of the shell's script
    // as well.
    const auto me = store::field::get(traced, canvasser);
    const Json again = store::station_mode::_bundle(ctx, traced, *me);
    // Only the walklists are compared; other parts of the answer are not checked here.
    if (again["walklists"] != first.json()["walklists"]) throw std::runtime_error("the recorded bundle differs");
    // Copied out before the connection is closed, so the script no longer depends on the recorder.
    const auto calls = rec->calls();
    traced.close();

    const auto file = store::local_path(url);
    const auto script = data.path() / "bundle.sql", empty = data.path() / "empty.sql";
    std::size_t statements = 0;
    {
        // The inner block closes both files, so the shell later finds the script complete. Nothing
        // is written to the second one; opening it creates the empty script.
        std::ofstream out(script), none(empty);
        // One recorded call may hold several statements, with their values at the same index; a
        // statement without an entry there is written with no values. The count is of statements,
        // not calls.
        for (const auto& c : calls)
            for (std::size_t i = 0; i < c.sqls.size(); ++i, ++statements)
                out << expanded(c.sqls[i], i < c.args.size() ? c.args[i] : sql::Params{}) << ";\n";
    }
    std::vector<double> app_runs, shell_runs, empty_runs, build_runs;
    std::size_t bytes = 0;
    for (int i = 0; i < kRuns; ++i) {
        // The clock is read before and after the request alone; checking the status and taking the
        // size fall outside.
        const auto start = Clock::now();
        auto r = client.get("/api/offline/bundle");
        app_runs.push_back(seconds_since(start));
        if (r.status != 200) throw std::runtime_error("the bundle failed: " + r.body);
        bytes = r.body.size();
        const auto built = Clock::now();
        // The same text built directly on the open station database, without the request handling
        // around it, to show how much of the request this part takes.
        const std::string text = store::station_mode::_bundle_text(ctx, *station, *me);
        build_runs.push_back(seconds_since(built));
        shell_runs.push_back(bench::sqlite_shell_seconds(file, script));
        empty_runs.push_back(bench::sqlite_shell_seconds(file, empty));
    }
    // The start-up is taken off as a difference of medians: 30 ms with the script and 5 ms without
    // leave 25 ms, and a bundle of 40 ms then gives a ratio of 1.6.
    const double app = bench::median(app_runs), shell = bench::median(shell_runs) - bench::median(empty_runs);
    std::printf("station bundle: %zu station statements, %zu bytes of JSON\n", statements, bytes);
    std::printf("GET /api/offline/bundle in station mode, in process: %.1f ms (median of %d)\n", app * 1000, kRuns);
    std::printf("  of which the bundle's text written from the station's rows: %.1f ms\n", bench::median(build_runs) * 1000);
    std::printf("sqlite3 -json on the same statements: %.1f ms (less %.1f ms start-up)\n", shell * 1000,
                bench::median(empty_runs) * 1000);
    // The goal is printed for the reader; missing it does not change the exit status.
    std::printf("ratio bundle/shell: %.2f (goal <= 2)\n", app / shell);
    bench::print_spread("  bundle", app_runs, "ms", 1000, 1);
    // These are the raw shell times with the start-up still in them, so they read higher than the
    // figure above.
    bench::print_spread("  sqlite3 -json with its start-up", shell_runs, "ms", 1000, 1);
    bench::print_spread("  sqlite3 start-up alone", empty_runs, "ms", 1000, 1);
    bench::print_load_average();
    return 0;
}
