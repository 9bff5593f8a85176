// Station databases: one batch of 1,000 track_points INSERTs through StationDB.batch on a
// migrated local file, beside the same batch through the pipeline back end to the loopback
// FakePipeline (its own migrated file, the same journal and sync settings). Runs alternate;
// each side's median is taken and the row counts are checked. Goal: pipeline/local at most 3.0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_pipeline.h"
#include "platform/stations/local_backend.h"
#include "platform/stations/remote_backend.h"
#include "platform/stations/station_migrations.h"
#include "support/temp_dir.h"
#include "timing.h"

namespace {

using namespace canvass;
using Clock = std::chrono::steady_clock;

// Both databases live in one temporary folder and are migrated before any timing. Each run then
// builds a fresh batch for each side, times only the batch call and files the seconds under that
// side. A wrong result count or a wrong final row count ends the program with 1, while a missed
// ratio goal is only printed and leaves the exit code at 0.
constexpr int kRows = 1000;
constexpr int kRuns = 15;

// The run number goes only into the canvasser id, so both sides get identical rows in a run;
// within it the coordinates step by 1e-5, from latitude -1.28 at row 0 to -1.27001 at row 999.
std::vector<store::Statement> batch_of(int run) {
    std::vector<store::Statement> out;
    out.reserve(kRows);
    for (int i = 0; i < kRows; ++i)
        out.emplace_back("INSERT INTO track_points (canvasser_tid, lat, lng, accuracy_m, speed_ms, recorded_at) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         sql::Params{"CV-" + std::to_string(run), -1.28 + i * 1e-5, 36.82 + i * 1e-5, 5.0, 1.2,
                                     "2026-03-01T08:15:30+00:00"});
    return out;
}

// Takes a copy, so the caller's times stay in run order for the pairing in per_run. Needs at least
// one value; with 15 runs it returns index 7, the eighth smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    testing::TempDir dir("station-db-bench");
    const std::string local_url = "file:" + (dir / "local.db").string();
    store::StationDB local(std::make_unique<store::LocalBackend>(local_url), local_url, "BENCH-L");
    store::run_migrations(local);

    // Declared before remote, so it is destroyed after the back end that uses its URL.
    testing::FakePipeline fake({.db = dir / "remote.db", .keep_bodies = false, .keep_connections = true});
    store::StationDB remote(std::make_unique<store::RemoteBackend>(fake.url(), std::nullopt, [] {}), fake.url(), "BENCH-R");
    store::run_migrations(remote);

    std::vector<double> local_s, remote_s;
    // Nothing is deleted between runs, so both tables grow alike: run 14 starts on 14,000 rows.
    for (int run = 0; run < kRuns; ++run) {
        for (auto* side : {&local, &remote}) {
            // Built before the clock starts, which keeps statement construction out of the figure.
            auto stmts = batch_of(run);
            const auto start = Clock::now();
            auto results = side->batch(stmts);
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            if (results.size() != static_cast<std::size_t>(kRows)) {
                std::fprintf(stderr, "a batch answered %zu results\n", results.size());
                return 1;
            }
            (side == &local ? local_s : remote_s).push_back(s);
        }
    }
    for (auto* side : {&local, &remote}) {
        const auto n = side->scalar("SELECT count(*) FROM track_points")->as_int();
        // 1,000 rows times 15 runs must leave 15,000 on each side.
        if (n != static_cast<std::int64_t>(kRows) * kRuns) {
            std::fprintf(stderr, "%s holds %lld rows\n", side->station_id.c_str(), static_cast<long long>(n));
            return 1;
        }
    }
    const double l = median(local_s), r = median(remote_s);
    std::printf("local batch of %d: %.2f ms (median of %d)\n", kRows, l * 1000, kRuns);
    std::printf("pipeline batch of %d: %.2f ms (median of %d)\n", kRows, r * 1000, kRuns);
    // A ratio of the two medians, which can differ from the median of the paired ratios printed
    // below.
    std::printf("pipeline/local ratio: %.2f (goal <= 3.0)\n", r / l);
    bench::print_spread("  local batch", local_s, "ms", 1000, 2);
    bench::print_spread("  pipeline batch", remote_s, "ms", 1000, 2);
    bench::print_spread("  pipeline/local, run by run", bench::per_run(remote_s, local_s), "", 1, 2);
    bench::print_load_average();
    return 0;
}
