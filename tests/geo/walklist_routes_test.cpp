/*
 * Checks the walklist route and distance endpoints from request to stored row. The tests place
 * doors at known spacings, so the expected kilometres can be worked out by hand, then compare the
 * JSON answer and, where a route may be stored, the route_cache and walklists rows. Doors, knocks
 * and breadcrumbs are written before the request that reads them, and each test signs in as a
 * canvasser once its signed-out checks are done. Several checks compare dumped text instead of
 * values, because the JSON library treats 0 and 0.0 as equal.
 */
#include <gtest/gtest.h>

#include "geo/distance.h"
#include "geo/geo_fixture.h"

namespace canvass::geo {
namespace {

using web::Json;

// The order of refusals is pinned by requests that break more than one rule, so moving a check in
// the handler changes the status seen here.
TEST_F(GeoApi, RouteChecksSignInThenWalklistThenOrigin) {
    const auto wl = walklist();
    EXPECT_EQ(client().get("/api/geo/walklists/1/route").status, 403);
    EXPECT_EQ(client().post("/api/geo/walklists/1/route", Json::object()).error(), "Sign in required");
    as_canvasser();
    // Both the walklist and the origin are wrong here; the 404 shows that the walklist is looked
    // up before the origin is read.
    const auto missing = client().get("/api/geo/walklists/99/route?origin=bad");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error(), "Walklist not found");
    const std::string base = "/api/geo/walklists/" + std::to_string(wl) + "/route";
    // One number, three numbers, letters, non-finite values and missing halves all get the same
    // 400. A parser that takes "nan" or "inf" as a number must still refuse them.
    for (const char* bad : {"1.5", "1,2,3", "a,b", "nan,1", "1,inf", ",", "1,"}) {
        const auto r = client().get(base + "?origin=" + web::url_decode(bad));
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.error(), "origin must be \"lat,lng\"") << bad;
    }
    // The %20 on either side of the comma decodes to blanks, which are trimmed from both numbers.
    const auto spaced = client().get(base + "?origin=-1.29%20,%2036.82");
    EXPECT_EQ(spaced.status, 200);
    EXPECT_EQ(spaced.json()["origin"], (Json{{"lat", -1.29}, {"lng", 36.82}}));
    // An empty origin counts as no origin and is not a malformed one.
    EXPECT_TRUE(client().get(base + "?origin=").json()["origin"].is_null());
}

TEST_F(GeoApi, RouteOfAnEmptyWalklistStoresNothing) {
    const auto wl = walklist();
    as_canvasser();
    const auto r = client().post("/api/geo/walklists/" + std::to_string(wl) + "/route", Json::object());
    ASSERT_EQ(r.status, 200);
    // The raw body is searched because the list-order length of no doors is the integer 0 while
    // its miles are 0.0, a difference that a parsed comparison would miss.
    EXPECT_EQ(r.body.find("\"unoptimised\":{\"km\":0,\"miles\":0.0}") != std::string::npos, true) << r.body;
    const Json j = r.json();
    EXPECT_EQ(j["stops"], Json::array());
    EXPECT_EQ(j["stop_count"], 0);
    EXPECT_EQ(j["planned"].dump(), R"({"km":0.0,"miles":0.0})");
    EXPECT_EQ(j["saved"].dump(), R"({"km":0.0,"miles":0.0})");
    EXPECT_EQ(j["saved_pct"].dump(), "0.0");
    EXPECT_EQ(j["persisted"], false);  // nothing was written
    EXPECT_EQ(count("SELECT COUNT(*) FROM route_cache"), 0);
}

TEST_F(GeoApi, RouteNumbersStopsMarksCanvassedDoorsAndRoutesTheRemaining) {
    const auto wl = walklist();
    // The last argument is the place in the list. It differs from west-to-east order, so the list
    // order and the planned order give different lengths.
    const auto a = door(wl, -1.3, 36.80, 3);
    const auto b = door(wl, -1.3, 36.81, 1);
    door(wl, 0, 36.805, 2);  // no position: in no stop, no length
    const auto c = door(wl, -1.3, 36.82, 4);
    knock(b, wl);  // "Not Home" still counts as canvassed
    as_canvasser();
    const std::string base = "/api/geo/walklists/" + std::to_string(wl) + "/route";

    const Json all = client().get(base).json();
    ASSERT_EQ(all["stop_count"], 3);
    EXPECT_EQ(all["mode"], "all");
    const auto& stops = all["stops"];
    EXPECT_EQ(stops[0]["stop"], 1);
    // Without an origin nothing leads to the first stop, so its leg is zero.
    EXPECT_EQ(stops[0]["leg_km"].dump(), "0.0");
    // 0.01 degrees of longitude at latitude -1.3 is about 1.1117 km.
    EXPECT_EQ(stops[1]["leg_km"], 1.1117);
    for (const char* member : {"id", "address_tid", "seq_num", "street", "city", "lat", "lng", "stop", "canvassed",
                               "leg_km"})
        EXPECT_TRUE(stops[0].contains(member)) << member;
    // The exact count makes an added member fail as well as a lost one.
    EXPECT_EQ(stops[0].size(), 10u);
    for (const auto& s : stops) EXPECT_EQ(s["canvassed"], s["id"] == b);
    // List order b (1), a (3), c (4) walks back past b: the optimised order saves that leg.
    EXPECT_EQ(all["planned"]["km"], 2.223);
    // List order walks b to a (1.112 km), then a to c (2.223 km), 3.335 km in all. The planned
    // order needs 2.223 km, so the saving is 1.112 / 3.335, or 33.3 percent.
    EXPECT_EQ(all["unoptimised"]["km"], 3.335);
    EXPECT_EQ(all["saved_pct"], 33.3);

    const Json left = client().get(base + "?mode=remaining").json();
    EXPECT_EQ(left["stop_count"], 2);
    for (const auto& s : left["stops"]) {
        EXPECT_EQ(s["canvassed"], false);
        EXPECT_TRUE(s["id"] == a || s["id"] == c);
    }
    // Any other mode routes everything, is echoed as sent and is never stored.
    const auto upper = client().post(base + "?mode=ALL", Json::object());
    // The mode is matched by case: "ALL" is not "all", so it still routes three stops but loses
    // the right to be stored.
    EXPECT_EQ(upper.json()["mode"], "ALL");
    EXPECT_EQ(upper.json()["stop_count"], 3);
    EXPECT_EQ(upper.json()["persisted"], false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM route_cache"), 0);
}

TEST_F(GeoApi, PostStoresThePlannedLengthWithoutTheOriginLeg) {
    const auto wl = walklist();
    const auto a = door(wl, -1.3, 36.8);
    const auto b = door(wl, -1.3 + 4.0 * kDegPerKm, 36.8);
    as_canvasser();
    const std::string base = "/api/geo/walklists/" + std::to_string(wl) + "/route";
    // The origin lies 0.01 degrees south of door a, about 1.112 km, so the answer is about 5.112
    // km while the stored plan is 4 km.
    const Json r = client().post(base + "?origin=-1.31,36.8", Json::object()).json();
    EXPECT_EQ(r["persisted"], true);
    EXPECT_GT(r["planned"]["km"].get<double>(), 5.0);  // the answer keeps the 1.1 km leg
    auto row = db.one("SELECT w.distance_miles, c.ordered_ids, c.planned_km, c.hull FROM walklists w "
                      "JOIN route_cache c ON c.walklist_id = w.id WHERE w.id = ?",
                      {wl});
    ASSERT_TRUE(row);
    // 4 km times 0.621371 is 2.4855 miles, kept as 2.485.
    EXPECT_EQ((*row)[0].as_double(), 2.485);
    // The cached ids are a signature built from door ids together with their positions.
    EXPECT_EQ((*row)[1].as_text(), door_set_signature({{a, {-1.3, 36.8}}, {b, {-1.3 + 4.0 * kDegPerKm, 36.8}}}));
    EXPECT_NEAR((*row)[2].as_double(), 4.0, 1e-9);
    EXPECT_EQ((*row)[3].as_text(), "[]");

    // A second store replaces the length and keeps the hull; a GET never stores.
    db.execute("UPDATE route_cache SET hull = '[[1,2]]', planned_km = 0 WHERE walklist_id = ?", {wl});
    db.commit();
    client().get(base);
    // The planted 0 is still there after the GET; a store would have put 4 back.
    EXPECT_EQ(db.scalar("SELECT planned_km FROM route_cache").as_double(), 0.0);
    EXPECT_EQ(client().post(base, Json::object()).json()["persisted"], true);
    EXPECT_NEAR(db.scalar("SELECT planned_km FROM route_cache").as_double(), 4.0, 1e-9);
    EXPECT_EQ(db.scalar("SELECT hull FROM route_cache").as_text(), "[[1,2]]");
}

// The walklist's length and the cache row must change together. The trigger makes the cache insert
// fail, and the planted 9.5 miles shows whether the other write was undone, since this route is
// only about 0.69 miles.
TEST_F(GeoApi, AStoreFailingHalfWayLeavesBothRowsAsTheyWere) {
    const auto wl = walklist();
    door(wl, -1.3, 36.8);
    door(wl, -1.29, 36.8);
    db.execute("UPDATE walklists SET distance_miles = 9.5 WHERE id = ?", {wl});
    db.commit();
    db.execute_script("CREATE TRIGGER refuse BEFORE INSERT ON route_cache BEGIN SELECT RAISE(ABORT, 'no'); END;");
    as_canvasser();
    EXPECT_EQ(client().post("/api/geo/walklists/" + std::to_string(wl) + "/route", Json::object()).status, 500);
    EXPECT_EQ(db.scalar("SELECT distance_miles FROM walklists WHERE id = ?", {wl}).as_double(), 9.5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM route_cache"), 0);
}

TEST_F(GeoApi, DistanceAnswersPlannedCoveredAndRemaining) {
    EXPECT_EQ(client().get("/api/geo/walklists/1/distance").status, 403);
    as_canvasser();
    EXPECT_EQ(client().get("/api/geo/walklists/99/distance").error(), "Walklist not found");

    const auto empty = walklist("Empty");
    const Json e = client().get("/api/geo/walklists/" + std::to_string(empty) + "/distance").json();
    EXPECT_EQ(e["planned"]["km"].dump(), "0.0");
    EXPECT_EQ(e["remaining_route"]["km"].dump(), "0.0");
    EXPECT_EQ(e["doors_total"], 0);
    EXPECT_EQ(e["pct_doors"].dump(), "0.0");
    EXPECT_EQ(e["pct_route"].dump(), "0.0");
    EXPECT_EQ(e["routed_from_live_position"], false);

    // Doors at 0, 1 and 4 km up a meridian (planned 4 km), worked 1 -> 0 -> 4 (5 km walked).
    const auto wl = walklist();
    const auto d0 = door(wl, -1.3, 36.8);
    const auto d1 = door(wl, -1.3 + kDegPerKm, 36.8);
    const auto d4 = door(wl, -1.3 + 4 * kDegPerKm, 36.8);
    for (int i = 0; i < 5; ++i) door(wl, std::nullopt, std::nullopt);  // 8 doors, 3 mapped
    // The knock times set the walking order: door 1 first, then 0, then 4, which is 1 km plus 4
    // km.
    knock(d1, wl, "2026-05-01 09:00:00");
    knock(d0, wl, "2026-05-01 09:10:00", "Canvassed");
    knock(d4, wl, "2026-05-01 09:20:00");
    const std::string path = "/api/geo/walklists/" + std::to_string(wl) + "/distance";
    Json d = client().get(path).json();
    EXPECT_EQ(d["planned"]["km"], 4.0);
    EXPECT_EQ(d["covered_source"], "visits");
    // 5 km walked over 4 km planned is 125 percent; the share is not capped at 100.
    EXPECT_EQ(d["pct_route"], 125.0);
    EXPECT_EQ(d["doors_total"], 8);
    EXPECT_EQ(d["doors_done"], 3);
    // The five unmapped doors still count as remaining, although they add nothing to the route.
    EXPECT_EQ(d["doors_remaining"], 5);
    EXPECT_EQ(d["pct_doors"], 37.5);
    EXPECT_EQ(d["remaining_route"]["km"].dump(), "0.0");  // no mapped door left
    EXPECT_EQ(d["origin_leg"]["km"].dump(), "0.0");

    // The newest breadcrumb of either canvasser is where the remaining route starts.
    const auto wl2 = walklist("B");
    const auto near = door(wl2, -1.2, 36.8);
    door(wl2, -1.2 + kDegPerKm, 36.8);
    const auto far = door(wl2, -1.2 + 2 * kDegPerKm, 36.8);
    knock(far, wl2);
    crumb(7, wl2, -1.2 - kDegPerKm, 36.8, "2026-05-01T09:00:00Z");
    crumb(8, wl2, -1.2 - 0.5 * kDegPerKm, 36.8, "2026-05-01T09:05:00Z");
    d = client().get("/api/geo/walklists/" + std::to_string(wl2) + "/distance").json();
    EXPECT_EQ(d["routed_from_live_position"], true);
    // Canvasser 8's crumb is the later one and lies 0.5 km south of the nearest open door;
    // starting from canvasser 7's would give 1.0.
    EXPECT_EQ(d["origin_leg"]["km"], 0.5);
    // The remaining route includes the origin leg: 0.5 km to the first open door and 1 km to the
    // second. The knocked far door is left out.
    EXPECT_EQ(d["remaining_route"]["km"], 1.5);
    EXPECT_EQ(d["pct_doors"], 33.3);
    (void)near;
}

}  // namespace
}  // namespace canvass::geo
