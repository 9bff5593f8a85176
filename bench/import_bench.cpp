// The CSV import end to end in process: a generated 8 MiB file of 50,000 rows (five voters a
// door, one padding column nobody reads, every door inside one ward of a boundary file beside
// the program) previewed and committed through App::handle onto a fresh local station file,
// beside the sqlite3 shell's ".mode csv" and ".import" of the same file into a fresh database.
// Three rounds taking turns; medians, with the spread. Goal: commit / sqlite3 .import at most 3.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include <unistd.h>

#include "timing.h"
#include "app/startup.h"
#include "geo/geo.h"
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "hq/planning/imports.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "platform/stations/station_cache.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/ward_geojson.h"
#include "web/session.h"
#include "web/test_client.h"

using namespace canvass;

namespace {

// Builds the file in memory, because the same bytes go into the JSON request and onto disk for the
// shell. Sixty-four bytes are held back from the limit, and the division rounds down, so the
// padded rows cannot pass it: a limit of 8 MiB gives 167 bytes a row.
std::string make_csv() {
    std::string s = "street,city,lat,lng,name,age,priority,padding\n";
    const int rows = 50000;
    // Each row padded so that the file ends just under the size limit.
    const std::size_t per_row = (store::planning::MAX_BYTES - s.size() - 64) / rows;
    char buf[256];
    for (int i = 0; i < rows; ++i) {
        // Five rows in a run share a door: rows 0 to 4 are door 0 and rows 5 to 9 door 1, which
        // makes 10,000 doors in all.
        const int door = i / 5;
        // Doors form a 100 by 100 grid from -1.30, 36.78 to about -1.2703, 36.8097, inside the
        // rectangle of the ward written in main. The text ends with a comma, so the padding added
        // next falls into the eighth column.
        std::snprintf(buf, sizeof buf, "%d Bench Road,Kibera,%.6f,%.6f,Voter %d,%d,%s,", door,
                      -1.30 + (door % 100) * 0.0003, 36.78 + (door / 100) * 0.0003, i, 18 + i % 80,
                      i % 7 == 0 ? "yes" : "");
        std::string row(buf);
        // One byte of each row's share is kept for the newline. A row already at its share gets no
        // padding, which also keeps the unsigned subtraction from wrapping below zero.
        if (row.size() + 1 < per_row) row.append(per_row - row.size() - 1, 'p');
        s += row;
        s += '\n';
    }
    return s;
}

}  // namespace

int main() {
    testing::TempDir dir("import-bench");
    testing::ScopedEnv env{{"DATABASE_URL", std::nullopt}, {"DB_DIR", (dir / "data").string()}, {"APP_ENV", std::nullopt},
                           {"ADMIN_INGEST_KICK", "0"}};
    const auto program = dir / "program";
    std::filesystem::create_directories(program);
    // The boundary file has to exist before load_geo is called on the context that points to this
    // directory.
    testing::WardFile().ward("0001", "Bench", "Nairobi", {36.70, -1.40, 36.90, -1.20}).write(program / "kenya_wards.geojson");

    runtime::Context ctx(core::system_clock(), program);
    auto platform = std::make_shared<store::Platform>();
    ctx.platform = platform;
    geo::load_geo(ctx);
    auto& cache = ctx.emplace_state<store::StationCache>(core::system_clock(), store::StationDbSettings{});
    auto& reg = ctx.emplace_state<store::Registry>(platform, cache, program);
    // Every round writes into fresh databases: a station file on disk, the same station kind on
    // a memory-backed folder (the commit without waiting for the disk) and the shell's database.
    constexpr int kRounds = 3;
    // Without /dev/shm the "memory" stations land in the temporary directory, and the figures for
    // them then include that disk. The report prints the directory used.
    const std::filesystem::path shm = std::filesystem::exists("/dev/shm") ? "/dev/shm" : dir.path();
    std::vector<store::StationRow> disk_rows, mem_rows;
    std::vector<std::filesystem::path> mem_files;
    for (int r = 0; r < kRounds; ++r) {
        store::StationRow row;
        row.station_tid = "station_bench" + std::to_string(r);
        row.code = "BENCH" + std::to_string(r);
        row.name = "Bench Primary";
        row.ward_code = "0001";
        row.status = "active";
        row.storage = "local";
        row.db_url = "file:" + (dir / ("station" + std::to_string(r) + ".db")).string();
        row.created_at = row.updated_at = "2026-03-01T08:15:30+00:00";
        store::StationRow mem = row;
        mem.station_tid = "station_bench_mem" + std::to_string(r);
        mem.code = "BENCHMEM" + std::to_string(r);
        // These files may lie outside the temporary directory, so they are listed for removal at
        // the end. The process id in the name keeps two runs at the same time from sharing a file.
        mem_files.push_back(shm / ("import-bench-" + std::to_string(::getpid()) + "-" + std::to_string(r) + ".db"));
        mem.db_url = "file:" + mem_files.back().string();
        disk_rows.push_back(row);
        mem_rows.push_back(mem);
    }
    std::vector<store::StationRow> all = disk_rows;
    all.insert(all.end(), mem_rows.begin(), mem_rows.end());
    // The hand-made rows go straight into the registry's cache instead of through
    // register_station, so the requests below can name these stations by code.
    reg._cache_put(all);

    app::keep_answer_sized_blocks();  // as the server's start-up does
    web::AppSettings settings;
    settings.secret_key = "bench";
    web::App app("bench", settings);
    // The import routes join the group before the group is registered with the application.
    web::RouteGroup bp = store::field::make_field_bp(ctx);
    store::planning::add_import_routes(bp, ctx);
    app.register_group(bp);
    web::TestClient client(app);
    // The cookie is signed with the same key and stored under the same name as in the settings
    // given to the application; otherwise the session would not be recognised.
    client.set_cookie(settings.session.cookie_name, web::sign_session(settings.secret_key, {{"role", "admin"}}));

    const std::string csv = make_csv();
    const auto file = dir / "doors.csv";
    // The unnamed stream closes at the end of this statement, so the shell later finds the whole
    // file. Binary mode keeps the bytes identical to those sent in the request.
    std::ofstream(file, std::ios::binary) << csv;
    std::vector<double> preview_s, commit_s, mem_s, shell_s, ratios;
    long voters = 0;
    for (int r = 0; r < kRounds; ++r) {
        web::Json body{{"station", disk_rows[r].code}, {"csv", csv}, {"filename", "bench.csv"}};
        // The request's bytes are made before the clock starts: writing them is the sender's work.
        std::string text = body.dump();
        // text is captured by reference, so filling it again further down points the same helper
        // at the memory-backed station.
        auto post = [&](const char* target) { return client.post_body(target, text, "application/json"); };
        int status = 0;
        std::string refused;
        // Only the request is timed. The status is checked after the clock stops, and 200 is
        // expected here, while a commit must answer 201.
        preview_s.push_back(bench::seconds_of([&] {
            auto res = post("/api/v2/imports/preview");
            status = res.status;
            if (status != 200) refused = res.body.substr(0, 200);
        }));
        if (status != 200) {
            std::fprintf(stderr, "preview answered %d: %s\n", status, refused.c_str());
            return 1;
        }
        std::string answer;
        commit_s.push_back(bench::seconds_of([&] {
            auto res = post("/api/v2/imports/commit");
            status = res.status;
            answer = res.body.substr(0, 200);
        }));
        if (status != 201) {
            std::fprintf(stderr, "commit answered %d: %s\n", status, answer.c_str());
            return 1;
        }
        // Read back from the station file outside the clock, so the report shows what was stored,
        // not what was sent. The last round's number is the one printed.
        voters = reg.db_for(disk_rows[r])->scalar("SELECT COUNT(*) FROM voters")->as_int();
        // Only the station changes, so both commits carry the same CSV. The body is written out
        // again before the clock starts, as it was for the first one.
        body["station"] = mem_rows[r].code;
        text = body.dump();
        mem_s.push_back(bench::seconds_of([&] { status = post("/api/v2/imports/commit").status; }));
        if (status != 201) {
            std::fprintf(stderr, "the commit in memory answered %d\n", status);
            return 1;
        }
        // Each round needs a new database: .import takes the header as column names only when the
        // table does not exist yet, and would otherwise add it as a row. The time includes
        // starting the shell.
        const std::string cmd = "sqlite3 '" + (dir / ("shell" + std::to_string(r) + ".db")).string() +
                                "' -cmd '.mode csv' '.import " + file.string() + " doors' > /dev/null";
        int rc = 0;
        shell_s.push_back(bench::seconds_of([&] { rc = std::system(cmd.c_str()); }));
        if (rc != 0) {
            std::fprintf(stderr, "the sqlite3 shell failed (%d)\n", rc);
            return 1;
        }
        ratios.push_back(commit_s.back() / shell_s.back());
    }
    // The stations are closed before their files are deleted. SQLite may leave a write-ahead log
    // and a shared-memory file beside each database, so both suffixes are removed too; remove()
    // accepts a file that is not there.
    cache.close_all();
    for (const auto& f : mem_files)
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(f.string() + suffix);

    // The vector is taken by value, so sorting it for the minimum and maximum leaves the caller's
    // runs in round order.
    auto line = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("%s: min %.3f s, median %.3f s, max %.3f s\n", what, v.front(), bench::median(v), v.back());
    };
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    std::printf("CSV of %zu bytes, 50000 rows, %ld voters written; %d interleaved rounds; load average %.2f %.2f %.2f\n",
                csv.size(), voters, kRounds, load[0], load[1], load[2]);
    line("preview", preview_s);
    line("commit", commit_s);
    line(("commit, station file in " + shm.string()).c_str(), mem_s);
    line("sqlite3 .import", shell_s);
    // Printed before the sort below, while the ratios still stand in the order of the rounds.
    std::printf("rounds, commit/sqlite3 .import in turn:");
    for (const double r : ratios) std::printf(" %.2f", r);
    std::printf("\n");
    std::sort(ratios.begin(), ratios.end());
    // This is the ratio of the medians, not the median of the ratios. Commits of 2, 3 and 4 s
    // beside imports of 1, 1 and 2 s print 3.00, although the rounds themselves gave 2, 3 and 2.
    std::printf("import/sqlite3 .import: %.2f (goal <= 3; rounds %.2f to %.2f)\n", bench::median(commit_s) / bench::median(shell_s),
                ratios.front(), ratios.back());
    // Compares the memory-backed commit with the shell's import into its database in the temporary
    // directory, so the two sides need not be on the same storage.
    std::printf("import in memory/sqlite3 .import: %.2f\n", bench::median(mem_s) / bench::median(shell_s));
    return 0;
}
