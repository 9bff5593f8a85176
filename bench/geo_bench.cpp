// The geo layer against references written here:
//   routes: optimise_route (default effort, no start point, a fresh cache each run) on 300 and
//           800 doors at fixed-seed random points in a 3 km square, beside nearest neighbour from
//           the southernmost door then first-improvement 2-opt until a pass makes no move, every
//           leg on the great circle, no table and no time box. The optimiser's tour must be no
//           longer; a time ratio above 0.5 means the table form or its convergence is broken.
//   upload: two batches of 5000 breadcrumbs through App::handle (JSON parsing and the covered
//           distance included) beside the same 10,000 INSERTs through sql::Db on the same file
//           (same columns and triggers, one commit per 5000). Goal: at most 2x.
// Each case takes three rounds, the two sides in turn; the goals are judged on the medians, and
// the ratio of the best runs is printed beside them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <random>
#include <vector>

#include "geo/optimiser.h"
#include "runtime/local_db.h"
#include "support/sessions.h"
#include "support/test_app.h"
#include "timing.h"

namespace {

using namespace canvass;

using bench::seconds_of;

// Prints both sides' runs and the ratio of the medians (and of the best runs); true when the
// median ratio meets the goal.
bool report(const std::string& what, const std::vector<double>& ours, const std::vector<double>& ref, bench::Goal way,
            double goal) {
    bench::print_spread("  " + what + ", ours", ours);
    bench::print_spread("  " + what + ", reference", ref);
    const double best = *std::min_element(ours.begin(), ours.end()) / *std::min_element(ref.begin(), ref.end());
    std::printf("  %s, ratio of the best runs: %.3f\n", what.c_str(), best);
    return bench::print_goal("  " + what + ", time ratio ours/reference", bench::per_run(ours, ref), way, goal);
}

double length_of(const std::vector<geo::LatLng>& pts, const std::vector<std::size_t>& tour) {
    std::vector<geo::LatLng> walk;
    for (auto p : tour) walk.push_back(pts[p]);
    return geo::chain_km(walk);
}

// The plain method: nearest neighbour from the southernmost door, then 2-opt to convergence.
std::vector<std::size_t> reference_tour(const std::vector<geo::LatLng>& pts) {
    const std::size_t n = pts.size();
    auto d = [&](std::size_t i, std::size_t j) { return geo::haversine_km(pts[i], pts[j]); };
    std::size_t south = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (pts[i].lat < pts[south].lat) south = i;
    std::vector<std::size_t> tour{south};
    std::vector<char> seen(n, 0);
    seen[south] = 1;
    while (tour.size() < n) {
        std::size_t best = n;
        double best_d = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (seen[i]) continue;
            const double di = d(tour.back(), i);
            if (best == n || di < best_d) best = i, best_d = di;
        }
        seen[best] = 1;
        tour.push_back(best);
    }
    for (bool improved = true; improved;) {
        improved = false;
        for (std::size_t i = 0; i + 3 <= n; ++i) {
            for (std::size_t k = i + 2; k + 2 <= n; ++k) {
                if (d(tour[i], tour[i + 1]) + d(tour[k], tour[k + 1]) >
                    d(tour[i], tour[k]) + d(tour[i + 1], tour[k + 1]) + 1e-12) {
                    std::reverse(tour.begin() + static_cast<long>(i + 1), tour.begin() + static_cast<long>(k + 1));
                    improved = true;
                }
            }
        }
    }
    return tour;
}

bool routes(std::size_t n) {
    std::mt19937 rng(20261217);
    const double span = 3.0 / 111.195;  // 3 km in degrees, about
    std::uniform_real_distribution<double> u(0.0, span);
    std::vector<geo::RouteDoor> doors;
    std::vector<geo::LatLng> pts;
    for (std::size_t i = 0; i < n; ++i) {
        const geo::LatLng p{-1.30 + u(rng), 36.80 + u(rng)};
        doors.emplace_back(static_cast<std::int64_t>(i + 1), p.lat, p.lng);
        pts.push_back(p);
    }
    geo::Route ours;
    std::vector<std::size_t> ref;
    const auto runs = bench::interleaved(3, {[&] {
                                                 geo::RouteCache cache;
                                                 ours = geo::optimise_route(cache, doors);
                                             },
                                             [&] { ref = reference_tour(pts); }});
    const double ours_km = length_of(pts, ours.order), ref_km = length_of(pts, ref);
    std::printf("routes %zu doors: optimiser %.3f km, reference %.3f km (goal: no longer: %s)\n", n, ours_km, ref_km,
                ours_km <= ref_km ? "met" : "NOT met");
    const bool fast = report("routes " + std::to_string(n), runs[0], runs[1], bench::Goal::at_most, 0.5);
    return ours_km <= ref_km && fast;
}

web::Json batch(int offset) {
    web::Json pts = web::Json::array();
    for (int i = 0; i < 5000; ++i) {
        pts.push_back({{"lat", -1.3 + 0.00005 * ((i + offset) % 400)},
                       {"lng", 36.8 + 0.00001 * (i % 50)},
                       {"accuracy_m", 8},
                       {"speed_ms", 1.2},
                       {"recorded_at", "2026-05-01T08:00:00Z"}});
    }
    return pts;
}

bool upload() {
    testing::TestApp t;
    {
        auto db = runtime::get_db(t.db_path());
        db.execute("INSERT INTO canvassers(id, username, full_name, canvasser_tid) VALUES (7, 'c7', 'Amina', 'canvasser_bench7')");
        db.execute("INSERT INTO walklists(id, name, walklist_tid) VALUES (1, 'A', 'walklist_bench1')");
        db.commit();
    }
    testing::set_session(t.client(), {{"user_id", 7}, {"role", "canvasser"}});
    const web::Json a = {{"canvasser_id", 7}, {"walklist_id", 1}, {"points", batch(0)}};
    const web::Json b = {{"canvasser_id", 7}, {"walklist_id", 1}, {"points", batch(1)}};
    auto clear = [&] {
        auto db = runtime::get_db(t.db_path());
        db.execute("DELETE FROM track_points");
        db.execute("DELETE FROM sync_outbox");  // each run queues its points afresh
        db.commit();
    };
    bool failed = false;
    std::vector<double> ours, ref;
    for (int round = 0; round < 3; ++round) {
        clear();
        ours.push_back(seconds_of([&] {
            for (const auto* body : {&a, &b}) failed = t.client().post("/api/geo/track", *body).status != 200 || failed;
        }));
        clear();
        ref.push_back(seconds_of([&] {
            auto db = runtime::get_db(t.db_path());
            for (const auto* body : {&a, &b}) {
                for (const auto& p : (*body)["points"]) {
                    db.execute("INSERT INTO track_points(canvasser_id, walklist_id, lat, lng, "
                               "accuracy_m, speed_ms, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                               {7, 1, p["lat"].get<double>(), p["lng"].get<double>(), p["accuracy_m"].get<double>(),
                                p["speed_ms"].get<double>(), p["recorded_at"].get<std::string>()});
                }
                db.commit();
            }
        }));
    }
    if (failed) {
        std::fprintf(stderr, "an upload through the application failed\n");
        return false;
    }
    std::printf("upload 2 x 5000 points, through the application beside plain INSERTs:\n");
    return report("upload", ours, ref, bench::Goal::at_most, 2.0);
}

}  // namespace

int main() {
    bool ok = routes(300);
    ok = routes(800) && ok;
    ok = upload() && ok;
    bench::print_load_average();
    return ok ? 0 : 1;
}
