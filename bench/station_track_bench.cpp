// GPS uploads in station mode: a polling station's database on a local file, one canvasser
// signed in at POST /api/login. Times two uploads of 5000 breadcrumbs each through App::handle
// with FIELD_API=v2 (the second with new times, so the covered distance reads back 10,000 fixes;
// JSON parsing, the duplicate lookups, the insert batch and the read-back included), beside the
// same 10,000 INSERTs straight through sql::Db on the same file (same columns, so the same
// outbox trigger runs; one commit per 5000). Three rounds, the sides in turn; the tables are
// emptied before every run. Goal: at most 2x (the median of the rounds' ratios).
//
// Needs the test cluster's PostgreSQL: eval "$(scripts/pg-test-cluster start)".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>
#include <string>

#include "runtime/context.h"
#include "sql/db.h"
#include "hq/field/canvasser_accounts.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "platform/stations/local_backend.h"
#include "pg_app.h"
#include "timing.h"

namespace {

using namespace canvass;
using web::Json;

constexpr int kPoints = 5000, kRounds = 3;

// 5000 fixes a few metres apart, one second apart from `first_second` on.
Json batch(int first_second) {
    Json pts = Json::array();
    for (int i = 0; i < kPoints; ++i) {
        const int s = first_second + i;
        char when[32];
        std::snprintf(when, sizeof when, "2026-05-01T%02d:%02d:%02dZ", 6 + s / 3600, s / 60 % 60, s % 60);
        pts.push_back({{"lat", -1.3 + 0.00005 * (s % 400)},
                       {"lng", 36.8 + 0.00001 * (s % 50)},
                       {"accuracy_m", 8},
                       {"speed_ms", 1.2},
                       {"recorded_at", when}});
    }
    return pts;
}

}  // namespace

int main() {
    if (!bench::have_test_server()) return 2;
    bench::PgApp setup("station_track_bench", {{"FIELD_API", "v2"}});
    auto& t = setup.app();
    auto& ctx = t.context();
    auto& platform = *ctx.platform;
    auto& reg = ctx.state<store::Registry>();
    platform.platform_ready();
    const std::string url = "file:" + (reg.data_dir() / "station_bench.db").string();
    platform.q("INSERT INTO polling_stations (station_tid, code, name, status, storage, db_url, created_at) VALUES "
               "('station_bench', 'BENCH', 'Bench', 'active', 'local', $1, now())",
               {url});
    const auto row = *reg.get_by_code("BENCH");
    const std::string canvasser = store::field::create(reg, ctx.clock(), row, "cv", "bench-pw", "Canvasser", {});
    auto station = reg.db_for(row);
    const auto wl = *station->execute("INSERT INTO walklists (walklist_tid, name) VALUES ('walklist_b', 'B')").lastrowid;
    const auto me = station->scalar("SELECT id FROM canvassers WHERE canvasser_tid = ?", {canvasser})->as_int();

    web::TestClient client(t.app());
    const auto login = client.post("/api/login", Json{{"username", "cv"}, {"password", "bench-pw"}, {"station", "BENCH"}});
    if (login.status != 200) {
        std::cerr << "the sign-in failed: " << login.body << "\n";
        return 1;
    }
    const Json a{{"canvasser_id", me}, {"walklist_id", wl}, {"points", batch(0)}};
    const Json b{{"canvasser_id", me}, {"walklist_id", wl}, {"points", batch(kPoints)}};
    auto clear = [&] {
        station->execute("DELETE FROM track_points");
        station->execute("DELETE FROM sync_outbox");
    };

    std::vector<double> ours, plain;
    std::string last;
    for (int round = 0; round < kRounds; ++round) {
        clear();
        ours.push_back(bench::seconds_of([&] {
                            for (const Json* body : {&a, &b}) {
                                const auto r = client.post("/api/geo/track", *body);
                                if (r.status != 200) std::cerr << "upload failed: " << r.body << "\n";
                                last = r.body;
                            }
                        }));
        clear();
        plain.push_back(bench::seconds_of([&] {
                             auto db = sql::Db::open(store::local_path(url));
                             for (const Json* body : {&a, &b}) {
                                 for (const auto& p : (*body)["points"])
                                     db.execute("INSERT INTO track_points (canvasser_tid, walklist_id, lat, lng, "
                                                "accuracy_m, speed_ms, recorded_at, install_tid) VALUES "
                                                "(?, ?, ?, ?, ?, ?, ?, ?)",
                                                {canvasser, wl, p["lat"].get<double>(), p["lng"].get<double>(),
                                                 p["accuracy_m"].get<double>(), p["speed_ms"].get<double>(),
                                                 p["recorded_at"].get<std::string>(), sql::Value()});
                                 db.commit();
                             }
                         }));
    }
    std::printf("second upload answered: %s\n", last.c_str());
    std::printf("station mode upload 2 x %d points:\n", kPoints);
    bench::print_spread("  through the application", ours);
    bench::print_spread("  plain INSERTs", plain);
    bench::print_goal("  ratio application/plain", bench::per_run(ours, plain), bench::Goal::at_most, 2.0, "x");
    bench::print_load_average();
    return 0;
}
