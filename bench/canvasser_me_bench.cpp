// A signed-in canvasser's GET /api/v2/me at headquarters, in process (App::handle, no transport),
// on the test cluster's PostgreSQL: the session, the station's registry row from the platform
// database (and the local registry copy it is merged into), the account read from the station's
// file and the answer. Beside it in the same run, the floor that every such request pays: the
// platform database round trip alone (SELECT 1 on a pooled connection). Five rounds of 2,000
// requests each, taking turns; prints both per request, the ratio of the two, and the processor
// time of this process per request (the server's side of the round trip, PostgreSQL's not
// included).
//
// Under callgrind, the requests alone: valgrind --tool=callgrind --collect-atstart=no
// --toggle-collect='*me_requests*' canvasser_me_bench 200
//
// usage: canvasser_me_bench [requests a round, 2000 when left out]
// Needs the test cluster's PostgreSQL: eval "$(scripts/pg-test-cluster start)".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hq/field/canvasser_accounts.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "pg_app.h"
#include "runtime/context.h"
#include "timing.h"
#include "web/test_client.h"

namespace {

using namespace canvass;

// Kept out of line so that callgrind can count it alone.
[[gnu::noinline]] int me_requests(web::TestClient& client, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += client.get("/api/v2/me").status == 200;
    return ok;
}

[[gnu::noinline]] void round_trips(store::Platform& platform, int n) {
    for (int i = 0; i < n; ++i) platform.q("SELECT 1");
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (n < 1) {
        std::fprintf(stderr, "usage: canvasser_me_bench [requests a round, 2000 when left out]\n");
        return 2;
    }
    if (!bench::have_test_server()) return 2;
    bench::PgApp setup("canvasser_me_bench");
    auto& ctx = setup.app().context();
    auto& platform = *ctx.platform;
    platform.platform_ready();
    auto& reg = ctx.state<store::Registry>();
    const std::string tid = "station_mebench", code = "MEBENCH";
    platform.q("INSERT INTO polling_stations (station_tid, code, name, status, storage, db_url) VALUES "
               "($1, $2, 'Me Bench', 'active', 'local', $3)",
               {tid, code, "file:" + (reg.data_dir() / (tid + ".db")).string()});
    const auto row = *reg.get_by_code(code);
    store::field::create(reg, ctx.clock(), row, "cv", "bench-password-1", "Bench Canvasser");

    web::TestClient& client = setup.app().client();
    const auto login = client.post("/api/v2/login", {{"username", "cv"}, {"password", "bench-password-1"}, {"station", code}});
    if (login.status != 200 || me_requests(client, 1) != 1) {
        std::fprintf(stderr, "the canvasser could not sign in and read /api/v2/me: %s\n", login.body.c_str());
        return 1;
    }
    std::vector<double> me_s, trip_s, me_cpu, trip_cpu;
    int failed = 0;
    for (int r = 0; r < 5; ++r) {
        auto u = bench::usage_now();
        trip_s.push_back(bench::seconds_of([&] { round_trips(platform, n); }));
        trip_cpu.push_back(bench::usage_now().cpu_s - u.cpu_s);
        u = bench::usage_now();
        me_s.push_back(bench::seconds_of([&] { failed += n - me_requests(client, n); }));
        me_cpu.push_back(bench::usage_now().cpu_s - u.cpu_s);
    }
    std::printf("%d requests a round, 5 rounds taking turns%s\n", n, failed ? " (SOME FAILED)" : "");
    bench::print_spread("canvasser's /api/v2/me, per request", me_s, "us", 1e6 / n, 1);
    bench::print_spread("  processor time", me_cpu, "us", 1e6 / n, 1);
    bench::print_spread("platform round trip alone (SELECT 1), per request", trip_s, "us", 1e6 / n, 1);
    bench::print_spread("  processor time", trip_cpu, "us", 1e6 / n, 1);
    bench::print_spread("me / round trip", bench::per_run(me_s, trip_s), "", 1, 2);
    bench::print_load_average();
    platform.q("DELETE FROM polling_stations WHERE station_tid = $1", {tid});
    return failed ? 1 : 0;
}
