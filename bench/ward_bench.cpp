// Ward boundaries against their references, on the PostgreSQL server named by TEST_DATABASE_URL
// (scripts/pg-test-cluster start gives one):
//   load:   the real Kenya ward file through import_geojson, beside ogr2ogr loading the same file
//           into a scratch table of the same server; best of three each (goal: at most 6x);
//   lookup: 10,000 fixed-seed points inside the counties, each through GET /api/regions/locate on
//           the whole application on one thread, beside psql running the covering-ward statement
//           for each point in one session, three rounds taking turns, medians (goal: at most 4x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <stdlib.h>

#include "core/clock.h"
#include "regions/reference_load.h"
#include "regions/ward_import.h"
#include "sql/pg.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "timing.h"
#include "support/ward_geojson.h"

namespace {

using namespace canvass;

using bench::best_of;
using bench::seconds_of;

// Runs a command through the shell; the bench's own paths and the test server's URL only.
void run_command(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void report(const char* what, double ours, double reference, double goal) {
    const double ratio = ours / reference;
    std::printf("%-7s ours %.3f s  reference %.3f s  ratio %.2fx  (goal <= %.0fx: %s)\n", what, ours, reference,
                ratio, goal, ratio <= goal ? "met" : "NOT met");
}

}  // namespace

int main() {
    const char* url_env = std::getenv("TEST_DATABASE_URL");
    if (!url_env || !*url_env) {
        std::cerr << "Set TEST_DATABASE_URL (eval \"$(scripts/pg-test-cluster start)\") and run again.\n";
        return 2;
    }
    const std::string url = url_env;
    ::setenv("DATABASE_URL", url.c_str(), 1);  // the platform reads it at each use
    const auto wards = testing::kenya_wards_path();

    testing::TestApp app(testing::TestApp::Options{{}, true, &core::system_clock()});
    auto& platform = *app.context().platform;
    {
        auto pg = sql::PgConnection::open(url);
        pg.exec("DROP TABLE IF EXISTS region_geom");
        pg.exec("DROP TABLE IF EXISTS bench_ogr_wards");
    }
    {
        const auto list = testing::region_list_from_wards(wards);
        auto db = app.db();
        regions::load_reference(db, list.counties, list.constituencies, list.wards);
    }

    const auto quiet = [](const std::string&) {};
    const double ours_load =
        best_of(3, [&] { regions::geo::import_geojson(platform, wards, app.db_path(), quiet); });
    const double ogr_load = best_of(3, [&] {
        run_command("ogr2ogr -overwrite -f PostgreSQL " + quoted("PG:" + url) + " " + quoted(wards.string()) +
                    " -nln bench_ogr_wards -lco GEOMETRY_NAME=geom -nlt PROMOTE_TO_MULTI -q");
    });

    // Fixed-seed points inside the loaded counties.
    std::vector<std::pair<double, double>> points;
    {
        auto pg = sql::PgConnection::open(url);
        for (const auto& r : pg.query("SELECT ST_X(g) AS x, ST_Y(g) AS y FROM (SELECT (ST_Dump(ST_GeneratePoints("
                                      "ST_Union(geom), 10000, 20261217))).geom AS g FROM region_geom "
                                      "WHERE level='county') p")) {
            points.emplace_back(r["y"].get<double>(), r["x"].get<double>());
        }
        pg.exec("DROP TABLE IF EXISTS bench_ogr_wards");
    }

    auto& client = app.client();
    int located = 0;
    auto ours_run = [&] {
        located = 0;
        char target[128];
        for (const auto& [lat, lng] : points) {
            std::snprintf(target, sizeof target, "/api/regions/locate?lat=%.7f&lng=%.7f", lat, lng);
            const auto r = client.get(target);
            if (r.status != 200) throw std::runtime_error("locate answered " + std::to_string(r.status) + ": " + r.body);
            // The answer's members come in key order, so a found ward reads as this text; the
            // answer is not parsed here, which is the caller's work, not the server's.
            located += r.body.find("\"ward\":{\"code\":") != std::string::npos;
        }
    };

    testing::TempDir dir("ward-bench");
    const auto script = dir.path() / "lookups.sql";
    {
        std::ofstream out(script);
        out.precision(10);
        for (const auto& [lat, lng] : points) {
            out << "SELECT code, parent_code FROM region_geom WHERE level='ward' AND "
                   "ST_Covers(geom, ST_SetSRID(ST_MakePoint("
                << lng << "," << lat << "),4326)) LIMIT 1;\n";
        }
    }
    auto psql_run = [&] {
        run_command("psql -X -q -v ON_ERROR_STOP=1 -o /dev/null -d " + quoted(url) + " -f " + quoted(script.string()));
    };
    // The covering-ward statement alone through the platform pool, with its parameters bound as
    // the route binds them: what the request adds beyond it is the rest of "ours".
    auto statement_run = [&] {
        for (const auto& [lat, lng] : points)
            (void)platform.q1("SELECT code, parent_code, xmin::text AS v FROM region_geom WHERE level='ward' AND "
                              "ST_Covers(geom, ST_SetSRID(ST_MakePoint($1,$2),4326)) LIMIT 1",
                              {lng, lat});
    };
    // The three take turns, three rounds, so that a passing load weighs on all alike.
    std::vector<double> ours_runs, psql_runs, statement_runs;
    for (int round = 0; round < 3; ++round) {
        ours_runs.push_back(seconds_of(ours_run));
        psql_runs.push_back(seconds_of(psql_run));
        statement_runs.push_back(seconds_of(statement_run));
    }
    const double ours_lookup = bench::median(ours_runs);
    const double psql_lookup = bench::median(psql_runs);

    std::printf("ward file %s; %zu points, %d inside a ward\n", wards.filename().c_str(), points.size(), located);
    report("load", ours_load, ogr_load, 6);
    report("lookup", ours_lookup, psql_lookup, 4);
    auto spread = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("  %s runs: min %.3f s, median %.3f s, max %.3f s\n", what, v.front(), bench::median(v), v.back());
    };
    spread("lookup, ours", ours_runs);
    spread("lookup, psql", psql_runs);
    spread("the statement alone through the platform pool", statement_runs);
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
