// The routing routes through the application on a real canvassing.db with a loopback engine:
// who may ask, answers without an engine, a walklist's road route (origin, order, mode, done
// doors, one stop, the ratio), the sentence of each step, and directions with their failures.
#include <gtest/gtest.h>

#include "fakes/routing_engine.h"
#include "roads/routing.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "support/sessions.h"
#include "support/test_app.h"
#include "web/test_client.h"

namespace canvass::roads::routing {
namespace {

using canvass::testing::Door;
using canvass::testing::FakeRoutingEngine;
using canvass::testing::Fixture;
using canvass::testing::PeerAnswer;
using canvass::testing::ScopedEnv;
using canvass::testing::sign_in;
using canvass::testing::TestApp;

// A signed-in application wired to its own loopback engine. Members are built in the order they
// are declared, and each needs the ones above it: the engine must be listening before env can
// store its address, env must be set before the application starts, and f opens the database that
// t created. They are destroyed in reverse, so the application is gone before its settings and its
// engine. Keep this order when adding a member.
struct RoutingApp {
    FakeRoutingEngine engine;
    ScopedEnv env{{"ROUTING_URL", engine.url()}};
    TestApp t;
    Fixture f{t.db_path()};
    std::int64_t camp = f.campaign("Westlands").id;
    RoutingApp() {
        // Long enough for any answer on a loaded machine; the engine answering too late is a case
        // of its own with a short one.
        state(t.context()).probe_timeout = 10.0;
        state(t.context()).route_timeout = 10.0;
        // The session belongs to t.client(), the same client that get() uses, so every request
        // made through this struct is a canvasser's. Cases for someone not signed in need a
        // TestApp of their own.
        sign_in(t.client(), {.user_id = 3, .role = "canvasser"});
    }
    web::TestResponse get(const std::string& target) { return t.client().get(target); }
    // Uses EXPECT because gtest's ASSERT macros cannot return from a function that has a result. A
    // wrong status is therefore reported with target and body, and the caller still goes on with
    // whatever the body parses to.
    Json ok(const std::string& target) {
        auto r = get(target);
        EXPECT_EQ(r.status, 200) << target << " " << r.body;
        return r.json();
    }
    // The query is appended as it stands, so callers write the leading "?" themselves.
    std::string road(std::int64_t wid, const std::string& query = "") {
        return "/api/routing/walklists/" + std::to_string(wid) + "/road-route" + query;
    }
    // The points of the last route request, as "lat,lng" with 4 decimals.
    std::vector<std::string> last_points() {
        std::vector<std::string> out;
        // Reads the engine's record, not the answer. A route served from the cache sends no
        // request, and this would then still give the points of the request before it; the cases
        // below therefore change the points each time they look here.
        const auto asks = engine.route_asks();
        if (asks.empty()) return out;
        for (const auto& p : asks.back().points) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.4f,%.4f", p.lat, p.lng);
            out.push_back(buf);
        }
        return out;
    }
};

// Fixes the order of the checks: sign-in first, then whether an engine answers, and only then the
// arguments and the walklist.
TEST(RoutingRoutes, SignInAndNoEngine) {
    const Json deny = {{"error", "Sign in required"}};
    const std::vector<std::string> targets = {"/api/routing/status", "/api/routing/walklists/999/road-route?origin=x",
                                              "/api/routing/directions"};
    {
        // Declared before the application so that it starts without an address. Both end with this
        // block, before RoutingApp sets ROUTING_URL for itself.
        ScopedEnv no_engine{{"ROUTING_URL", std::nullopt}};
        TestApp t;
        for (const auto& target : targets) {
            auto r = t.client().get(target);
            EXPECT_EQ(r.status, 403) << target;
            EXPECT_EQ(r.json(), deny) << target;
        }
        sign_in(t.client(), {.user_id = 1, .role = "admin"});
        // The profile is reported even when there is no engine to use it.
        EXPECT_EQ(t.client().get(targets[0]).json(), (Json{{"available", false}, {"profile", "foot"}}));
        // No argument is read: a missing walklist, a bad origin and missing points all answer so.
        for (const auto& target : {targets[1], targets[2], std::string("/api/routing/directions?from=1&to=x")}) {
            auto r = t.client().get(target);
            EXPECT_EQ(r.status, 200) << target;
            EXPECT_EQ(r.json(), (Json{{"available", false}})) << target;
        }
    }
    RoutingApp a;
    EXPECT_EQ(a.ok("/api/routing/status"), (Json{{"available", true}, {"profile", "foot"}}));
    // With an engine present the lookup is reached, so the walklist that got a plain "not
    // available" above is now a 404.
    EXPECT_EQ(a.get(a.road(999)).status, 404);
    EXPECT_EQ(a.get(a.road(999)).json(), (Json{{"error", "Walklist not found"}}));
    a.engine.nearest(PeerAnswer::json(503, "{}"));
    // The good probe result is served for 20 s, so the 503 set above shows only once the clock has
    // moved that far.
    a.t.clock().advance(20);
    // Walklist 999 again, now 200 instead of 404: the probe comes before the lookup here too.
    EXPECT_EQ(a.ok(a.road(999)), (Json{{"available", false}}));
}

TEST(RoutingRoutes, OriginForms) {
    RoutingApp a;
    const auto wl = a.f.walklist("A", a.camp, {{.lat = -1.300, .lng = 36.800}, {.lat = -1.301, .lng = 36.801}});
    const Json bad = {{"error", "origin must be \"lat,lng\""}};
    struct Case {
        std::string origin;
        int status;
        std::string first;  // the first point sent, when answered
    };
    // An empty origin counts as none given, so the route starts at the first door. Blanks around
    // either number are dropped, and the limits 90 and 180 are themselves allowed. "nan" and "inf"
    // can be read as numbers by common parsers, so they are listed to show that being numeric is
    // not enough.
    const std::vector<Case> cases{
        {"", 200, "-1.3000,36.8000"},
        {" -1.2990 , 36.7990 ", 200, "-1.2990,36.7990"},
        {"0,0", 200, "0.0000,0.0000"},
        {"90,180", 200, "90.0000,180.0000"},
        {"-90,-180", 200, "-90.0000,-180.0000"},
        {"1,2,3", 400, ""},
        {"1", 400, ""},
        {"a,1", 400, ""},
        {",1", 400, ""},
        {"91,0", 400, ""},
        {"0,180.5", 400, ""},
        {"nan,1", 400, ""},
        {"inf,1", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = a.get(a.road(wl.id, "?order=seq&origin=" + c.origin));
        EXPECT_EQ(r.status, c.status) << c.origin;
        if (c.status == 400) {
            EXPECT_EQ(r.json(), bad) << c.origin;
            continue;
        }
        EXPECT_EQ(a.last_points().front(), c.first) << c.origin;
        EXPECT_EQ(r.json()["stop_count"], 2) << c.origin;
        // The origin adds a point but not a stop: two doors alone give one leg, while origin plus
        // two doors is three points and two legs, with stop_count still 2.
        EXPECT_EQ(r.json()["legs_km"].size(), c.origin.empty() ? 1u : 2u) << c.origin;
    }
}

TEST(RoutingRoutes, WalklistRoadRouteAnswer) {
    RoutingApp a;
    // Four doors but three stops: the one without a position is left out of the route. The last
    // door has no voters, which does not keep it off the route.
    const auto wl = a.f.walklist("Parklands", a.camp,
                                 {{.lat = -1.2600, .lng = 36.8100, .voters = {"Wanjiru"}},
                                  {.lat = -1.2620, .lng = 36.8120, .voters = {"Otieno", "Akinyi"}},
                                  {.street = "No position", .voters = {"Kamau"}},
                                  {.lat = -1.2610, .lng = 36.8110}});
    const auto other = a.f.walklist("Other", a.camp, {{.lat = -1.0, .lng = 36.0}});
    // Door 1 done here; door 2's voter has a result on another walklist only.
    a.f.knock(wl.doors[0].voters[0].id, wl.id, std::nullopt, "Not Home");
    a.f.knock(wl.doors[1].voters[1].id, other.id, std::nullopt, "Supporter");

    auto body = a.ok(a.road(wl.id, "?order=seq"));
    EXPECT_EQ(a.last_points(), (std::vector<std::string>{"-1.2600,36.8100", "-1.2620,36.8120", "-1.2610,36.8110"}));
    EXPECT_EQ(body["available"], true);
    EXPECT_EQ(body["walklist_id"], wl.id);
    EXPECT_EQ(body["name"], "Parklands");
    EXPECT_EQ(body["order"], "seq");
    EXPECT_EQ(body["mode"], "all");
    EXPECT_EQ(body["stop_count"], 3);
    EXPECT_EQ(body["geometry"]["type"], "LineString");
    // The made line has a corner inside each leg, so 3 points give 2 * 3 - 1 = 5 positions.
    EXPECT_EQ(body["geometry"]["coordinates"].size(), 5u);
    // GeoJSON order, longitude first, the reverse of the "lat,lng" used in queries.
    EXPECT_EQ(body["geometry"]["coordinates"][0], (Json{36.81, -1.26}));
    EXPECT_EQ(body["legs_km"].size(), 2u);
    EXPECT_EQ(body["partial"], false);
    EXPECT_EQ(body["off_road_stops"], 0);
    // Summed in the order walked with order=seq, door 1 to 2 to 4. The straight figure follows the
    // same stops as the road figure, so the two can be compared.
    const double straight = geo::haversine_km(-1.26, 36.81, -1.262, 36.812) + geo::haversine_km(-1.262, 36.812, -1.261, 36.811);
    EXPECT_EQ(body["straight"], geo::both_units(straight));
    EXPECT_EQ(body["road"], geo::both_units(straight * a.engine.factor));
    // Road over straight. Every made leg is its great circle times engine.factor, so this number
    // is tied to the fake's factor and changes with it.
    EXPECT_EQ(body["ratio"], 1.25);

    // Misspelt order: optimised, and echoed as sent; "remaining" drops only door 1.
    body = a.ok(a.road(wl.id, "?order=Seq&mode=remaining"));
    EXPECT_EQ(body["order"], "Seq");
    EXPECT_EQ(body["mode"], "remaining");
    EXPECT_EQ(body["stop_count"], 2);
    // Sorted because the case is about which doors remain, not about which of the two the
    // optimiser starts from. The door without voters has nothing recorded and so counts as
    // remaining.
    auto pts = a.last_points();
    std::sort(pts.begin(), pts.end());
    EXPECT_EQ(pts, (std::vector<std::string>{"-1.2610,36.8110", "-1.2620,36.8120"}));
    // The optimised order walks 1, 3, 2 (the middle door between the others).
    body = a.ok(a.road(wl.id));
    const auto order = a.last_points();
    // Only the middle position is checked, so walking the line from either end passes.
    EXPECT_EQ(order[1], "-1.2610,36.8110");
    EXPECT_EQ(body["order"], "optimised");
    EXPECT_EQ(body["mode"], "all");
    // A mode other than the exact "remaining" drops no door, just as an order other than "seq" is
    // optimised.
    EXPECT_EQ(a.ok(a.road(wl.id, "?mode=Remaining"))["stop_count"], 3);
}

TEST(RoutingRoutes, FewStopsSamePlaceAndSeqTies) {
    RoutingApp a;
    // Neither door has a usable position: one has none, and a latitude of 0.0 is treated the same
    // way.
    const auto none = a.f.walklist("Unmapped", a.camp, {{.street = "a"}, {.lat = 0.0, .lng = 36.8}});
    const Json empty = {{"available", true}, {"walklist_id", none.id}, {"geometry", nullptr}, {"stop_count", 0}};
    EXPECT_EQ(a.ok(a.road(none.id)), empty);
    // An origin does not help when there is no stop to walk to.
    EXPECT_EQ(a.ok(a.road(none.id, "?origin=-1.3,36.8")), empty);
    const auto done = a.f.walklist("Done", a.camp, {{.lat = -1.3, .lng = 36.8, .voters = {"W"}}});
    a.f.knock(done.doors[0].voters[0].id, done.id, std::nullopt, "Refused");
    // Here the doors have positions, but the mode removes the only one, with the same count of 0.
    EXPECT_EQ(a.ok(a.road(done.id, "?mode=remaining"))["stop_count"], 0);

    const auto one = a.f.walklist("One", a.camp, {{.lat = -1.3, .lng = 36.8}});
    EXPECT_EQ(a.ok(a.road(one.id)),
              (Json{{"available", true}, {"walklist_id", one.id}, {"geometry", nullptr}, {"stop_count", 1}}));
    // One stop gives no line by itself; with an origin there are two points, hence one leg.
    auto body = a.ok(a.road(one.id, "?origin=-1.301,36.8"));
    EXPECT_EQ(body["stop_count"], 1);
    EXPECT_EQ(body["legs_km"].size(), 1u);
    // Counts every route request of this test so far, so the answers with a null geometry above
    // sent none.
    EXPECT_EQ(a.engine.route_asks().size(), 1u);

    // Two doors at one position remain two stops. The straight distance is 0, which leaves nothing
    // to divide by, so the ratio is null.
    const auto same = a.f.walklist("Same", a.camp, {{.lat = -1.3, .lng = 36.8}, {.lat = -1.3, .lng = 36.8}});
    body = a.ok(a.road(same.id));
    EXPECT_EQ(body["ratio"], nullptr);
    EXPECT_EQ(body["straight"]["km"], 0.0);

    // Equal seq_num keep their read order; a door without one comes last.
    const auto ties = a.f.walklist("Ties", a.camp,
                                   {{.lat = -1.31, .lng = 36.8}, {.lat = -1.32, .lng = 36.8}, {.lat = -1.33, .lng = 36.8},
                                    {.lat = -1.34, .lng = 36.8}});
    auto db = a.t.db();
    // Doors 1 and 3 share 5, door 4 gets 1 and door 2 none, so the walk is 4, 1, 3, 2.
    db.execute("UPDATE addresses SET seq_num=5 WHERE id IN (?,?)", {ties.doors[0].id, ties.doors[2].id});
    db.execute("UPDATE addresses SET seq_num=1 WHERE id=?", {ties.doors[3].id});
    db.execute("UPDATE addresses SET seq_num=NULL WHERE id=?", {ties.doors[1].id});
    // Without the commit another connection would not see the new numbers.
    db.commit();
    db.close();
    a.ok(a.road(ties.id, "?order=seq"));
    EXPECT_EQ(a.last_points(), (std::vector<std::string>{"-1.3400,36.8000", "-1.3100,36.8000", "-1.3300,36.8000",
                                                         "-1.3200,36.8000"}));
}

TEST(RoutingRoutes, InstructionSentences) {
    struct Case {
        Json step;
        std::string text;
    };
    // A null name leaves the key out altogether, which is a different step from one whose name is
    // "". Both kinds appear below and must read the same.
    auto m = [](Json maneuver, Json name = nullptr) {
        Json s = {{"maneuver", std::move(maneuver)}};
        if (!name.is_null()) s["name"] = std::move(name);
        return s;
    };
    // Bearings fall into eight sectors of 45 degrees centred on the compass points, and a bearing
    // on an edge goes to the next one clockwise: 22.5 is north-east, 337.5 is north. They wrap
    // both ways, so -45 is 315 and 810 is 90; a missing one is 0. Elsewhere a missing or null
    // modifier on a turn means straight, hyphens become spaces, and an exit of 0 or null is no
    // exit number. The texts are compared exactly, including the blank after a bare "Merge ".
    const std::vector<Case> cases{
        {m({{"type", "depart"}, {"bearing_after", 40}}), "Head north-east"},
        {m({{"type", "depart"}, {"bearing_after", 337.5}}), "Head north"},
        {m({{"type", "depart"}, {"bearing_after", 22.5}}), "Head north-east"},
        {m({{"type", "depart"}, {"bearing_after", -45}}), "Head north-west"},
        {m({{"type", "depart"}, {"bearing_after", 180}}, "Moi Avenue"), "Head south on Moi Avenue"},
        {m({{"type", "depart"}}), "Head north"},
        {m({{"type", "depart"}, {"bearing_after", 720 + 90}}), "Head east"},
        {m({{"type", "arrive"}, {"modifier", "right"}}), "You have arrived \u2014 door is on your right"},
        {m({{"type", "arrive"}, {"modifier", "left"}}), "You have arrived \u2014 door is on your left"},
        {m({{"type", "arrive"}, {"modifier", "straight"}}), "You have arrived"},
        {m({{"type", "turn"}, {"modifier", "straight"}}, "Kenyatta Avenue"), "Continue straight onto Kenyatta Avenue"},
        {m({{"type", "end of road"}}), "Continue straight"},
        {m({{"type", "turn"}, {"modifier", "left"}}, "Tom Mboya Street"), "Turn left onto Tom Mboya Street"},
        {m({{"type", "turn"}, {"modifier", "slight-right"}}), "Turn slight right"},
        {m({{"type", "roundabout"}, {"exit", 2}}), "At the roundabout take exit 2"},
        {m({{"type", "rotary"}, {"exit", 0}}, "Uhuru Highway"), "Go around the roundabout onto Uhuru Highway"},
        {m({{"type", "roundabout turn"}, {"exit", nullptr}}), "Go around the roundabout"},
        {m({{"type", "exit roundabout"}}, "Haile Selassie"), "Exit the roundabout onto Haile Selassie"},
        {m({{"type", "merge"}}, "Mombasa Road"), "Merge onto Mombasa Road"},
        {m({{"type", "merge"}}), "Merge "},
        {m({{"type", "merge"}, {"modifier", "slight-left"}}, "A104"), "Merge slight left onto A104"},
        {m({{"type", "fork"}, {"modifier", "right"}}), "Keep right"},
        {m({{"type", "fork"}}), "Take the fork"},
        {m({{"type", "continue"}, {"modifier", "uturn"}}), "Continue uturn"},
        {m({{"type", "continue"}, {"modifier", "straight"}}), "Continue straight"},
        {m({{"type", "new name"}}, "Ngong Road"), "Continue on Ngong Road"},
        {m({{"type", "notification"}}), "Continue straight"},
        {Json{{"name", ""}}, "Continue straight"},
        {m({{"type", "turn"}, {"modifier", nullptr}}, ""), "Continue straight"},
        {Json::object(), "Continue straight"},
    };
    for (const auto& c : cases) EXPECT_EQ(_instruction(c.step), c.text) << c.step.dump();
}

TEST(RoutingRoutes, Directions) {
    RoutingApp a;
    const Json bad = {{"error", "from and to must be \"lat,lng\""}};
    // Nothing given, each point alone, a latitude out of range, and text: one sentence answers
    // them all, so a client cannot tell which point was wrong.
    for (const auto& q : {"", "?from=-1.3,36.8", "?to=-1.3,36.8", "?from=-1.3,36.8&to=91,0", "?from=x&to=-1.3,36.8"}) {
        auto r = a.get(std::string("/api/routing/directions") + q);
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_EQ(r.json(), bad) << q;
    }
    // The second step has an empty location and no distance, and the third has no name. Such gaps
    // are filled in rather than failing the whole answer: null lat and lng, 0 metres, and a
    // sentence without a street.
    a.engine.steps(Json::array({{{"maneuver", {{"type", "depart"}, {"bearing_after", 90}, {"location", {36.8, -1.3}}}},
                                 {"name", "Moi Avenue"},
                                 {"distance", 12.5}},
                                {{"maneuver", {{"type", "turn"}, {"modifier", "left"}, {"location", Json::array()}}},
                                 {"name", "Kimathi Street"}},
                                {{"maneuver", {{"type", "arrive"}, {"modifier", "right"}, {"location", {36.801, -1.301}}}},
                                 {"distance", 13.5}}}));
    auto body = a.ok("/api/routing/directions?from=-1.3,36.8&to=-1.301,36.801");
    EXPECT_EQ(a.engine.route_asks().back().query, "overview=full&geometries=geojson&steps=true&continue_straight=false");
    EXPECT_EQ(body["available"], true);
    EXPECT_EQ(body["geometry"]["type"], "LineString");
    const double km = geo::haversine_km(-1.3, 36.8, -1.301, 36.801);
    // nearbyint rounds halves to even in the default mode, the same rule the step distances below
    // show.
    EXPECT_EQ(body["straight_meters"], static_cast<std::int64_t>(std::nearbyint(km * 1000)));
    EXPECT_EQ(body["meters"], static_cast<std::int64_t>(std::nearbyint(km * 1000 * a.engine.factor)));
    // Checked separately because Json treats an integer and a float of equal value as equal, so
    // the comparison above would accept either.
    EXPECT_TRUE(body["meters"].is_number_integer());
    // The engine's location is longitude first and is turned round here. 12.5 becomes 12 and 13.5
    // becomes 14, which rounding halves up or down would not both give.
    EXPECT_EQ(body["steps"],
              (Json::array({{{"text", "Head east on Moi Avenue"}, {"meters", 12}, {"lat", -1.3}, {"lng", 36.8}, {"type", "depart"}},
                            {{"text", "Turn left onto Kimathi Street"}, {"meters", 0}, {"lat", nullptr}, {"lng", nullptr}, {"type", "turn"}},
                            {{"text", "You have arrived \u2014 door is on your right"},
                             {"meters", 14},
                             {"lat", -1.301},
                             {"lng", 36.801},
                             {"type", "arrive"}}})));

    // Minutes round half to even; from = to measures 0 straight metres.
    struct Minutes {
        double seconds;
        int minutes;
    };
    // In minutes these are 1.5, 2.5, 0.5, just under 0.5, and 3.5. Only rounding halves to even
    // gives 2, 2, 0, 0 and 4.
    for (const auto& c : std::vector<Minutes>{{90, 2}, {150, 2}, {30, 0}, {29, 0}, {210, 4}}) {
        a.engine.answer_with([&](const FakeRoutingEngine::RouteAsk&) {
            // A null geometry and no legs still make an answer here, with an empty step list,
            // whereas a road route would fall back on the same reply.
            return Json{{"code", "Ok"},
                        {"routes", {{{"distance", 2.5}, {"duration", c.seconds}, {"geometry", nullptr}, {"legs", Json::array()}}}}};
        });
        // The same two points on each pass with a different duration expected, so directions have
        // to be asked afresh and not served from a store.
        body = a.ok("/api/routing/directions?from=-1.3,36.8&to=-1.3,36.8");
        EXPECT_EQ(body["minutes"], c.minutes) << c.seconds;
        EXPECT_EQ(body["meters"], 2);
        EXPECT_EQ(body["straight_meters"], 0);
        EXPECT_EQ(body["steps"], Json::array());
    }
    // The handler holds a reference to the loop's c, which no longer exists here, so it must not
    // stay installed.
    a.engine.answer_with(nullptr);
}

TEST(RoutingRoutes, DirectionsEngineFailures) {
    RoutingApp a;
    PeerAnswer html = PeerAnswer::json(200, "<html><body>502 Bad Gateway</body></html>");
    html.content_type = "text/html";
    PeerAnswer slow = PeerAnswer::json(200, "{}");
    slow.delay = std::chrono::milliseconds(1500);
    struct Case {
        PeerAnswer answer;
        std::string reason;
    };
    // A code other than "Ok" is itself the reason, and without a code the HTTP status is. The last
    // five say Ok but cannot be used: a distance that is text, one too large for whole metres in
    // 64 bits, negative figures for the route or a step, and a step that is not an object. They
    // are failures, not answers with odd numbers.
    const std::vector<Case> cases{
        {PeerAnswer::json(200, R"({"code":"NoRoute","message":"Impossible route between points"})"), "NoRoute"},
        {PeerAnswer::json(500, R"({"message":"internal"})"), "HTTP 500"},
        {html, "unreadable answer"},
        {PeerAnswer::dropped(), "engine unreachable"},
        {slow, "engine unreachable"},
        {PeerAnswer::json(200, R"({"code":"Ok","routes":[{"distance":"far","duration":1}]})"), "unreadable answer"},
        {PeerAnswer::json(200, R"({"code":"Ok","routes":[{"distance":1e300,"duration":1}]})"), "unreadable answer"},
        {PeerAnswer::json(200, R"({"code":"Ok","routes":[{"distance":-5,"duration":1}]})"), "unreadable answer"},
        {PeerAnswer::json(200, R"({"code":"Ok","routes":[{"distance":5,"duration":-600}]})"), "unreadable answer"},
        {PeerAnswer::json(200, R"({"code":"Ok","routes":[{"distance":5,"duration":1,"legs":[{"steps":[{"distance":-3}]}]}]})"),
         "unreadable answer"},
        {PeerAnswer::json(200, R"({"code":"Ok","routes":[{"distance":1,"duration":1,"legs":[{"steps":[3]}]}]})"),
         "unreadable answer"},
    };
    const std::string port = std::to_string(a.engine.peer().port());
    double lat = -1.0;
    for (const auto& c : cases) {
        // A latitude for each case keeps its failure apart from the earlier ones, which stay set
        // in the engine.
        lat -= 0.01;
        a.engine.fail_at(lat, 36.8, c.answer);
        // Set on every pass so the short limit does not carry over to the next case. 0.5 s is well
        // under the slow answer's 1.5 s, and the probe is not delayed, so its limit stays long.
        state(a.t.context()).route_timeout = c.answer.delay.count() > 0 ? 0.5 : 10.0;
        auto r = a.get("/api/routing/directions?from=" + std::to_string(lat) + ",36.8&to=-1.301,36.801");
        EXPECT_EQ(r.status, 502) << c.reason;
        // available stays true: the engine passed its probe, and only this route failed.
        EXPECT_EQ(r.json(), (Json{{"available", true}, {"error", "No walking route found (" + c.reason + ")"}}));
        // The reason reaches the browser, so it must not carry the engine's port or host.
        EXPECT_EQ(r.body.find(port), std::string::npos);
        EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos);
    }
}

}  // namespace
}  // namespace canvass::roads::routing
