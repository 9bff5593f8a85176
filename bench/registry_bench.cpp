// Station registry lookups on the test cluster's PostgreSQL (TEST_DATABASE_URL): 5,000 stations,
// all in the local registry copy; get_by_tid of an unchanged station (every field API request
// makes one) beside the same q1 alone, 2,000 of each a round, five rounds taking turns. Goal:
// q1 time / lookup time at least 0.8 (the median of the rounds). Also prints lookups per second
// answered from the copy with the platform database unreachable.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/settings.h"
#include "sql/pg.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "platform/stations/station_cache.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "timing.h"

using namespace canvass;
using Clock = std::chrono::steady_clock;

int main() {
    auto server = core::env_get("TEST_DATABASE_URL");
    if (!server || server->empty()) {
        std::fprintf(stderr, "TEST_DATABASE_URL is not set: start one with eval \"$(scripts/pg-test-cluster start)\"\n");
        return 2;
    }
    testing::TempDir dir("registry-bench");
    core::env_set("DATABASE_URL", *server);
    core::env_set("DB_DIR", dir.path().string());
    auto platform = std::make_shared<store::Platform>();
    platform->platform_ready();
    platform->q("DELETE FROM polling_stations WHERE station_tid LIKE 'station_bench%'");
    constexpr int kStations = 5000, kLookups = 2000;
    platform->conn([&](sql::PgConnection& c) {
        std::vector<sql::PgParams> rows;
        for (int i = 0; i < kStations; ++i) {
            const std::string n = std::to_string(i);
            rows.push_back({"station_bench" + n, "BENCH-" + n, "Bench " + n, "file:" + (dir / ("s" + n + ".db")).string()});
        }
        c.exec_many("INSERT INTO polling_stations (station_tid, code, name, storage, db_url) VALUES ($1, $2, $3, 'local', $4)",
                    rows);
    });
    testing::FakeClock clock;
    auto cache = std::make_shared<store::StationCache>(clock, store::StationDbSettings{});
    store::Registry reg(platform, *cache, dir.path());
    if (reg.list_stations().size() < static_cast<std::size_t>(kStations)) return 1;  // fills the copy

    const std::string tid = "station_bench2500";
    auto time = [&](auto&& fn) {
        const auto start = Clock::now();
        for (int i = 0; i < kLookups; ++i) fn();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const std::string sql = "SELECT " + store::COLS + " FROM polling_stations WHERE station_tid = $1";
    // Alternating rounds, so that a busy moment weighs on both sides alike.
    std::vector<double> q1, lookup;
    for (int round = 0; round < 5; ++round) {
        q1.push_back(time([&] { platform->q1(sql, {tid}); }));
        lookup.push_back(time([&] { reg.get_by_tid(tid); }));
    }
    std::printf("%d stations in the copy, %d lookups a round\n", kStations, kLookups);
    bench::print_spread("q1 alone, per lookup", q1, "us", 1e6 / kLookups, 1);
    bench::print_spread("get_by_tid, per lookup", lookup, "us", 1e6 / kLookups, 1);
    bench::print_goal("q1/get_by_tid ratio", bench::per_run(q1, lookup), bench::Goal::at_least, 0.8);
    bench::print_load_average();
    std::fflush(stdout);

    core::env_set("DATABASE_URL", "");
    store::Registry down(std::make_shared<store::Platform>(), *cache, dir.path());
    std::freopen("/dev/null", "w", stdout);  // the outage line of every fallback
    const double from_copy = time([&] { down.get_by_tid(tid); });
    std::fprintf(stderr, "lookups from the copy with the platform database unreachable: %.0f/s\n", kLookups / from_copy);
    core::env_set("DATABASE_URL", *server);
    platform->q("DELETE FROM polling_stations WHERE station_tid LIKE 'station_bench%'");
    return 0;
}
