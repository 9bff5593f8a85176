// The routing engine client and road routes against a loopback engine: the address and profile
// settings, the availability probe and how long its result is served, the route request's text
// and the reasons of its failures, and road routes cut into chunks with their straight-line
// fallback, off-road counts and cache.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "core/numbers.h"
#include "fakes/routing_engine.h"
#include "roads/routing.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"

namespace canvass::roads::routing {
namespace {

using canvass::testing::FakeClock;
using canvass::testing::FakeRoutingEngine;
using canvass::testing::PeerAnswer;
using canvass::testing::ScopedEnv;

struct Client {
    FakeClock clock;
    runtime::Context ctx{clock, std::filesystem::temp_directory_path()};
    FakeRoutingEngine engine;
    ScopedEnv env;
    explicit Client(std::optional<std::string> profile = std::nullopt, std::optional<std::string> url = std::nullopt) {
        env.set("ROUTING_URL", url ? *url : engine.url());
        env.set("ROUTING_PROFILE", profile);
        load_routing(ctx);
        // Long enough for any answer on a loaded machine; the cases of an engine that answers
        // too late shorten it for themselves (timed_out).
        state(ctx).probe_timeout = 10.0;
        state(ctx).route_timeout = 10.0;
    }
    // The time-outs for an answer that comes after `answer`'s delay, or the long ones.
    void timeouts_for(const PeerAnswer& answer) {
        const double t = answer.delay.count() > 0 ? 0.5 : 10.0;
        state(ctx).probe_timeout = t;
        state(ctx).route_timeout = t;
    }
    std::string failure_of(const std::vector<geo::LatLng>& pts, bool steps = false) {
        try {
            _route_call(ctx, pts, steps);
        } catch (const RouteFailure& f) {
            return f.what();
        }
        return "(no failure)";
    }
};

// n points walking north-east from Nairobi's centre, about 140 m apart.
std::vector<geo::LatLng> walk(std::size_t n, double start_lat = -1.30) {
    std::vector<geo::LatLng> pts;
    for (std::size_t i = 0; i < n; ++i) pts.push_back({start_lat + 0.001 * i, 36.80 + 0.0005 * i});
    return pts;
}

TEST(RoutingEngine, AddressAndProfileSettings) {
    {
        ScopedEnv e{{"ROUTING_URL", " \thttp://engine:5000/osrm// "}};
        EXPECT_EQ(_base(), "http://engine:5000/osrm");
        e.set("ROUTING_URL", " //  ");
        EXPECT_EQ(_base(), "");
        e.unset("ROUTING_URL");
        EXPECT_EQ(_base(), "");
    }
    struct Case {
        std::optional<std::string> profile;
        std::string in_path;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "foot"}, {"", ""}, {"bike", "bike"}}) {
        FakeRoutingEngine engine;
        Client cl(c.profile, "  " + engine.url() + "///  ");
        // The client's engine is not asked: the address points at `engine`.
        EXPECT_TRUE(engine_available(cl.ctx));
        ASSERT_EQ(engine.peer().requests().size(), 1u);
        EXPECT_EQ(engine.peer().requests()[0].path, "/nearest/v1/" + c.in_path + "/36.8219,-1.2921");
        EXPECT_EQ(engine.peer().requests()[0].query, "");
        _route_call(cl.ctx, {{-1.2921, 36.8219}, {-1.29, 36.82}});
        ASSERT_EQ(engine.route_asks().size(), 1u);
        EXPECT_EQ(engine.peer().requests()[1].path,
                  "/route/v1/" + c.in_path + "/36.821900,-1.292100;36.820000,-1.290000");
    }
    // An address of blanks and slashes only is routing switched off: nothing is sent.
    Client off(std::nullopt, " / ");
    EXPECT_FALSE(engine_available(off.ctx));
    EXPECT_EQ(off.failure_of(walk(2)), "engine unreachable");
    EXPECT_EQ(off.engine.peer().request_count(), 0u);
}

TEST(RoutingEngine, ProbeResultIsServedForTwentySeconds) {
    Client cl;
    EXPECT_TRUE(engine_available(cl.ctx));
    cl.clock.advance(19.9);
    cl.engine.nearest(PeerAnswer::json(500, "{}"));
    EXPECT_TRUE(engine_available(cl.ctx));
    EXPECT_EQ(cl.engine.probe_count(), 1u);
    cl.clock.advance(0.1);
    EXPECT_FALSE(engine_available(cl.ctx));
    EXPECT_EQ(cl.engine.probe_count(), 2u);
    // A false result is served as long.
    cl.engine.nearest(PeerAnswer::json(200, R"({"code":"Ok"})"));
    cl.clock.advance(19.9);
    EXPECT_FALSE(engine_available(cl.ctx));
    EXPECT_EQ(cl.engine.probe_count(), 2u);
    cl.clock.advance(0.1);
    EXPECT_TRUE(engine_available(cl.ctx));
}

TEST(RoutingEngine, ProbeFailuresAnswerFalse) {
    PeerAnswer html = PeerAnswer::json(200, "<html>busy</html>");
    html.content_type = "text/html";
    PeerAnswer slow = PeerAnswer::json(200, R"({"code":"Ok"})");
    slow.delay = std::chrono::milliseconds(1500);
    struct Case {
        const char* what;
        PeerAnswer answer;
    };
    const std::vector<Case> cases{
        {"200 not Ok", PeerAnswer::json(200, R"({"code":"NoSegment"})")},
        {"200 without code", PeerAnswer::json(200, R"({"waypoints":[]})")},
        {"code not text", PeerAnswer::json(200, R"({"code":["Ok"]})")},
        {"500 whose body says Ok", PeerAnswer::json(500, R"({"code":"Ok"})")},
        {"an HTML page", html},
        {"a JSON list", PeerAnswer::json(200, R"(["Ok"])")},
        {"a dropped connection", PeerAnswer::dropped()},
        {"no answer in time", slow},
    };
    for (const auto& c : cases) {
        Client cl;
        cl.timeouts_for(c.answer);
        cl.engine.nearest(c.answer);
        EXPECT_FALSE(engine_available(cl.ctx)) << c.what;
        // The false is stored: the next calls inside 20 s send nothing.
        EXPECT_FALSE(engine_available(cl.ctx)) << c.what;
        EXPECT_EQ(cl.engine.probe_count(), 1u) << c.what;
    }
}

TEST(RoutingEngine, RouteRequestText) {
    Client cl;
    const auto answer = _route_call(cl.ctx, {{-1.2921, 36.8219}, {1e-7, -1e-7}, {-0.5, 36.123456789}});
    EXPECT_EQ(answer["code"], "Ok");
    auto reqs = cl.engine.peer().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/route/v1/foot/36.821900,-1.292100;-0.000000,0.000000;36.123457,-0.500000");
    EXPECT_EQ(reqs[0].query, "overview=full&geometries=geojson&steps=false&continue_straight=false");
    _route_call(cl.ctx, walk(2), true);
    EXPECT_EQ(cl.engine.peer().requests().back().query,
              "overview=full&geometries=geojson&steps=true&continue_straight=false");
    EXPECT_THROW(points_text({{std::nan(""), 1.0}}), std::invalid_argument);
}

// A point far out of range (a door typed with a wild latitude) is written whole, in the request
// and in the cache key: two routes that differ only after its hundreds of digits are two routes.
TEST(RoadRoute, PointsFarOutOfRangeAreWrittenWhole) {
    Client cl;
    const std::vector<geo::LatLng> a{{-1.2921, 36.8219}, {1e300, 36.0}}, b{{-1.2921, 36.8219}, {1e300, 37.0}};
    EXPECT_NE(route_key(a), route_key(b));
    const auto ra = road_route(cl.ctx, a), rb = road_route(cl.ctx, b);
    const auto asks = cl.engine.route_asks();
    ASSERT_EQ(asks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(asks[i].points.size(), 2u);
        EXPECT_EQ(asks[i].points[1].lat, 1e300);
        EXPECT_EQ(asks[i].points[1].lng, i == 0 ? 36.0 : 37.0);
    }
    EXPECT_NE(ra, rb);
    EXPECT_EQ(points_text({{-1e300, -1e300}}).size(), 2 * (1 + 301 + 7) + 1);
}

TEST(RoutingEngine, RouteFailureReasons) {
    PeerAnswer html = PeerAnswer::json(200, "<!doctype html><title>Bad gateway</title>");
    html.content_type = "text/html";
    PeerAnswer html_500 = html;
    html_500.status = 500;
    PeerAnswer slow = PeerAnswer::json(200, "{}");
    slow.delay = std::chrono::milliseconds(1500);
    struct Case {
        PeerAnswer answer;
        std::string reason;
    };
    const std::vector<Case> cases{
        {PeerAnswer::json(200, R"({"code":"Ok","routes":[]})"), "Ok"},
        {PeerAnswer::json(200, R"({"code":"Ok"})"), "Ok"},
        {PeerAnswer::json(200, R"({"routes":[{}]})"), "HTTP 200"},
        {PeerAnswer::json(200, R"({"code":"","routes":[{}]})"), "HTTP 200"},
        {PeerAnswer::json(404, R"({"message":"no such path"})"), "HTTP 404"},
        {PeerAnswer::json(404, R"({"code":"NoRoute","routes":[{}]})"), "NoRoute"},
        {PeerAnswer::json(400, R"({"code":"TooBig"})"), "TooBig"},
        {PeerAnswer::json(500, R"({"code":"Ok","routes":[{}]})"), "Ok"},
        {html, "unreadable answer"},
        {html_500, "unreadable answer"},
        {PeerAnswer::json(200, ""), "unreadable answer"},
        {PeerAnswer::dropped(), "engine unreachable"},
        {slow, "engine unreachable"},
    };
    Client cl;
    EXPECT_TRUE(engine_available(cl.ctx));
    const double probed_at = state(cl.ctx).status_at;
    // Each case on points of its own, answered so every time: the client may send a request
    // again on a fresh connection when a reused one was closed under it.
    double lat = -1.0;
    for (const auto& c : cases) {
        lat -= 0.01;
        cl.engine.fail_at(lat, 36.8, c.answer);
        cl.timeouts_for(c.answer);
        const std::string reason = cl.failure_of({{lat, 36.8}, {-1.5, 36.9}});
        EXPECT_EQ(reason, c.reason) << c.answer.body;
        EXPECT_EQ(reason.find(std::to_string(cl.engine.peer().port())), std::string::npos);
    }
    // Failed routes leave the stored probe result alone.
    EXPECT_EQ(state(cl.ctx).status_at, probed_at);
    EXPECT_TRUE(state(cl.ctx).status_ok);
    EXPECT_EQ(cl.engine.probe_count(), 1u);
}

// ---- Road routes -------------------------------------------------------------------------------

std::vector<std::size_t> chunk_sizes(const FakeRoutingEngine& engine) {
    std::vector<std::size_t> out;
    for (const auto& ask : engine.route_asks()) out.push_back(ask.points.size());
    return out;
}

TEST(RoadRoute, ChunksOverlapByOnePoint) {
    struct Case {
        std::size_t n;
        std::vector<std::size_t> chunks;
    };
    for (const auto& c : std::vector<Case>{{0, {}}, {1, {}}, {2, {2}}, {90, {90}}, {91, {90, 2}}, {200, {90, 90, 22}}}) {
        Client cl;
        const auto pts = walk(c.n);
        const auto r = road_route(cl.ctx, pts);
        EXPECT_EQ(chunk_sizes(cl.engine), c.chunks) << c.n;
        EXPECT_EQ(r->legs_km.size(), c.n > 1 ? c.n - 1 : 0) << c.n;
        EXPECT_FALSE(r->partial);
        EXPECT_EQ(r->off_road, 0);
        // A made line has a corner inside every leg: n points give 2n - 1 positions.
        EXPECT_EQ(r->coordinates.size(), c.n > 1 ? 2 * c.n - 1 : 0) << c.n;
        const auto asks = cl.engine.route_asks();
        for (std::size_t k = 1; k < asks.size(); ++k) {
            EXPECT_NEAR(asks[k].points.front().lat, asks[k - 1].points.back().lat, 1e-9);
        }
        if (c.n == 91) {
            EXPECT_NEAR(asks[1].points[0].lat, pts[89].lat, 1e-9);
        }
        if (c.n < 2) {
            EXPECT_EQ(r->road_km, 0.0);
            EXPECT_TRUE(state(cl.ctx)._CACHE.contains(route_key(pts)));
        }
    }
}

TEST(RoadRoute, LegsAreRoundedButTheTotalIsNot) {
    Client cl;
    const auto pts = walk(5);
    const auto r = road_route(cl.ctx, pts);
    double expected = 0;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        const double leg = geo::haversine_km(pts[i], pts[i + 1]) * cl.engine.factor;
        expected += leg;
        EXPECT_DOUBLE_EQ(r->legs_km[i], core::round_half_even(leg, 4));
        EXPECT_NE(r->legs_km[i], leg);
    }
    EXPECT_NEAR(r->road_km, expected, 1e-9);
    EXPECT_EQ(r->coordinates.front()[0], pts[0].lng);
    EXPECT_EQ(r->coordinates.front()[1], pts[0].lat);
}

TEST(RoadRoute, FallsBackPerChunk) {
    // Every request fails: the points themselves, joined by great circles.
    {
        Client cl;
        for (int i = 0; i < 3; ++i) cl.engine.fail_next(PeerAnswer::json(503, R"({"code":"Busy"})"));
        const auto pts = walk(200);
        cl.engine.snap(pts[5].lat, pts[5].lng, 500);
        const auto r = road_route(cl.ctx, pts);
        EXPECT_EQ(chunk_sizes(cl.engine), (std::vector<std::size_t>{90, 90, 22}));
        ASSERT_EQ(r->coordinates.size(), 200u);
        for (std::size_t i = 0; i < pts.size(); ++i) {
            EXPECT_EQ(r->coordinates[i][0], pts[i].lng);
            EXPECT_EQ(r->coordinates[i][1], pts[i].lat);
        }
        EXPECT_DOUBLE_EQ(r->legs_km[150], core::round_half_even(geo::haversine_km(pts[150], pts[151]), 4));
        EXPECT_TRUE(r->partial);
        EXPECT_EQ(r->off_road, 0);
    }
    // Only the middle chunk fails; off-road counts come from the two chunks that were routed.
    {
        Client cl;
        const auto pts = walk(200);
        cl.engine.fail_at(pts[120].lat, pts[120].lng, PeerAnswer::json(400, R"({"code":"NoSegment"})"));
        cl.engine.snap(pts[10].lat, pts[10].lng, 121);
        cl.engine.snap(pts[20].lat, pts[20].lng, 120);      // exactly the limit: not counted
        cl.engine.snap(pts[130].lat, pts[130].lng, 900);    // in the chunk that fell back
        cl.engine.snap(pts[190].lat, pts[190].lng, 120.5);
        cl.engine.snap(pts[195].lat, pts[195].lng, nullptr);
        const auto r = road_route(cl.ctx, pts);
        EXPECT_TRUE(r->partial);
        EXPECT_EQ(r->off_road, 2);
        ASSERT_EQ(r->legs_km.size(), 199u);
        // 179 positions of the first line, the 89 further points of the second chunk, then the
        // third line (43 positions) without its first.
        ASSERT_EQ(r->coordinates.size(), 179u + 89u + 42u);
        EXPECT_EQ(r->coordinates[178][1], pts[89].lat);
        EXPECT_EQ(r->coordinates[179][1], pts[90].lat);
        EXPECT_EQ(r->coordinates[179 + 88][1], pts[178].lat);
        EXPECT_NE(r->coordinates[179 + 89][0], pts[178].lng);  // the third line's corner
        EXPECT_DOUBLE_EQ(r->legs_km[100], core::round_half_even(geo::haversine_km(pts[100], pts[101]), 4));
        EXPECT_DOUBLE_EQ(r->legs_km[10],
                         core::round_half_even(geo::haversine_km(pts[10], pts[11]) * cl.engine.factor, 4));
    }
    // A boundary point far from the street is counted in both chunks that hold it.
    {
        Client cl;
        const auto pts = walk(100);
        cl.engine.snap(pts[89].lat, pts[89].lng, 130);
        EXPECT_EQ(road_route(cl.ctx, pts)->off_road, 2);
    }
    // Answers that say Ok but lack what a route needs fall back too.
    for (const char* body : {R"({"code":"Ok","routes":[{"legs":[{"distance":5}]}]})",
                             R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[1,2]]},"legs":[{"distance":"5"}]}]})",
                             R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[1,2]]},"legs":[]}],"waypoints":{}})",
                             R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[1,2]]},"legs":[]}],"waypoints":[{"distance":"far"}]})",
                             R"({"code":"Ok","routes":[{"geometry":{"coordinates":"none"},"legs":[]}]})",
                             R"({"code":"Ok","routes":[7]})",
                             // Ok, but not a route through the three points: legs missing or
                             // extra, or no line at all.
                             R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[1,2],[3,4]]},"legs":[]}]})",
                             R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[1,2],[3,4]]},"legs":[{"distance":5}]}]})",
                             R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[1,2],[3,4]]},"legs":[{"distance":5},{"distance":5},{"distance":5}]}]})",
                             R"({"code":"Ok","routes":[{"geometry":{"coordinates":[]},"legs":[{"distance":5},{"distance":5}]}]})",
                             R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[1,2],[3,4]]},"legs":[{"distance":5},{"distance":-5}]}]})"}) {
        Client cl;
        cl.engine.fail_next(PeerAnswer::json(200, body));
        const auto r = road_route(cl.ctx, walk(3));
        EXPECT_TRUE(r->partial) << body;
        EXPECT_EQ(r->coordinates.size(), 3u) << body;
        EXPECT_EQ(r->legs_km.size(), 2u) << body;
    }
}

TEST(RoadRoute, CacheHitsAndEviction) {
    Client cl;
    auto pts = walk(3);
    const auto first = road_route(cl.ctx, pts);
    EXPECT_EQ(road_route(cl.ctx, pts), first);
    auto near = pts;
    near[1].lat += 4e-6;  // the same after rounding to 5 decimals
    EXPECT_EQ(road_route(cl.ctx, near), first);
    EXPECT_EQ(cl.engine.route_asks().size(), 1u);

    // 64 routes stored; the first is looked up again, so the 65th removes the second.
    Client lru;
    std::vector<std::vector<geo::LatLng>> routes;
    for (int i = 0; i < 65; ++i) routes.push_back(walk(2, -1.0 - 0.01 * i));
    for (int i = 0; i < 64; ++i) road_route(lru.ctx, routes[i]);
    road_route(lru.ctx, routes[0]);
    road_route(lru.ctx, routes[64]);
    auto& cache = state(lru.ctx)._CACHE;
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_TRUE(cache.contains(route_key(routes[0])));
    EXPECT_FALSE(cache.contains(route_key(routes[1])));
    EXPECT_TRUE(cache.contains(route_key(routes[2])));
    EXPECT_EQ(lru.engine.route_asks().size(), 65u);
}

TEST(RoadRoute, RouteThatFellBackIsAskedAgainAfterTwentySeconds) {
    Client cl;
    const auto pts = walk(4);
    cl.engine.fail_next(PeerAnswer::json(503, R"({"code":"Unavailable"})"));
    const auto cut = road_route(cl.ctx, pts);
    EXPECT_TRUE(cut->partial);
    cl.clock.advance(19.9);
    EXPECT_EQ(road_route(cl.ctx, pts), cut);
    EXPECT_EQ(cl.engine.route_asks().size(), 1u);
    cl.clock.advance(0.1);
    const auto whole = road_route(cl.ctx, pts);
    EXPECT_FALSE(whole->partial);
    EXPECT_EQ(cl.engine.route_asks().size(), 2u);
    EXPECT_TRUE(cut->partial);  // the earlier caller's result is unchanged
    // A complete route is not asked again however old.
    cl.clock.advance(3600);
    EXPECT_EQ(road_route(cl.ctx, pts), whole);
    EXPECT_EQ(state(cl.ctx)._CACHE.size(), 1u);
}

TEST(RoadRoute, TwoThreadsOnOneKeyLeaveOneEntry) {
    Client cl;
    const auto pts = walk(30);
    std::shared_ptr<const RoadRoute> a, b;
    std::thread t1([&] { a = road_route(cl.ctx, pts); });
    std::thread t2([&] { b = road_route(cl.ctx, pts); });
    t1.join();
    t2.join();
    EXPECT_EQ(state(cl.ctx)._CACHE.size(), 1u);
    EXPECT_EQ(a->legs_km, b->legs_km);
    EXPECT_THROW(road_route(cl.ctx, {{1.0, INFINITY}, {1.0, 2.0}}), std::invalid_argument);
}

}  // namespace
}  // namespace canvass::roads::routing
