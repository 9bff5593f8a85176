// The geo layer against references written here:
//   routes: optimise_route (default effort, no start point, a fresh cache each run) on 300 and
//           800 doors at fixed-seed random points in a 3 km square, beside nearest neighbour from
//           the southernmost door then first-improvement 2-opt until a pass makes no move, every
//           leg on the great circle, no table and no time box. The optimiser's tour must be no
//           longer; a time ratio above 0.5 means the table form or its convergence is broken.
//   upload: two batches of 5000 breadcrumbs through App::handle (JSON parsing and the covered
//           distance included) beside the same 10,000 INSERTs through sql::Db on the same file
//           (same columns and triggers, one commit per 5000). Goal: at most 2x.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "geo/optimiser.h"
#include "runtime/local_db.h"
#include "support/sessions.h"
#include "support/test_app.h"
#include "timing.h"

namespace {

using namespace canvass;

using bench::best_of;
using bench::seconds_of;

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
        doors.push_back({static_cast<std::int64_t>(i + 1), p.lat, p.lng});
        pts.push_back(p);
    }
    geo::Route ours;
    const double t_ours = best_of(3, [&] {
        geo::RouteCache cache;
        ours = geo::optimise_route(cache, doors);
    });
    std::vector<std::size_t> ref;
    const double t_ref = best_of(1, [&] { ref = reference_tour(pts); });
    const double ours_km = length_of(pts, ours.order), ref_km = length_of(pts, ref);
    const double ratio = t_ours / t_ref;
    const bool ok = ours_km <= ref_km && ratio <= 0.5;
    std::printf("routes %4zu doors: optimiser %.3f km in %.3f s, reference %.3f km in %.3f s, time ratio %.3f "
                "(goal: no longer and <= 0.5: %s)\n",
                n, ours_km, t_ours, ref_km, t_ref, ratio, ok ? "met" : "NOT met");
    return ok;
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
        db.execute("INSERT INTO canvassers(id, username, full_name) VALUES (7, 'c7', 'Amina')");
        db.execute("INSERT INTO walklists(id, name) VALUES (1, 'A')");
        db.commit();
    }
    testing::set_session(t.client(), {{"user_id", 7}, {"role", "canvasser"}});
    const web::Json a = {{"canvasser_id", 7}, {"walklist_id", 1}, {"points", batch(0)}};
    const web::Json b = {{"canvasser_id", 7}, {"walklist_id", 1}, {"points", batch(1)}};
    auto clear = [&] {
        auto db = runtime::get_db(t.db_path());
        db.execute("DELETE FROM track_points");
        db.commit();
    };
    double t_ours = std::numeric_limits<double>::infinity(), t_ref = t_ours;
    for (int round = 0; round < 3; ++round) {
        clear();
        t_ours = std::min(t_ours, seconds_of([&] {
                              for (const auto* body : {&a, &b}) {
                                  if (t.client().post("/api/geo/track", *body).status != 200)
                                      std::fprintf(stderr, "upload failed\n");
                              }
                          }));
        clear();
        t_ref = std::min(t_ref, seconds_of([&] {
                             auto db = runtime::get_db(t.db_path());
                             for (const auto* body : {&a, &b}) {
                                 for (const auto& p : (*body)["points"]) {
                                     db.execute("INSERT INTO track_points(canvasser_id, walklist_id, lat, lng, "
                                                "accuracy_m, speed_ms, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                                {7, 1, p["lat"].get<double>(), p["lng"].get<double>(),
                                                 p["accuracy_m"].get<double>(), p["speed_ms"].get<double>(),
                                                 p["recorded_at"].get<std::string>()});
                                 }
                                 db.commit();
                             }
                         }));
    }
    const double ratio = t_ours / t_ref;
    std::printf("upload 2 x 5000 points: through the application %.3f s, plain INSERTs %.3f s, ratio %.2fx "
                "(goal <= 2x: %s)\n",
                t_ours, t_ref, ratio, ratio <= 2.0 ? "met" : "NOT met");
    return ratio <= 2.0;
}

}  // namespace

int main() {
    bool ok = routes(300);
    ok = routes(800) && ok;
    ok = upload() && ok;
    return ok ? 0 : 1;
}
