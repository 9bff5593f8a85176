// Walklists near a point, through GET /api/walklists/nearby on a real canvassing.db: the request
// rules, which doors count and how they are tallied, the two orders, the region labels and
// eligibility, who owns a walklist, and a campaign with tens of thousands of walklists.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <cstdio>

#include "roads/nearby.h"
#include "sql/db.h"
#include "support/fixtures.h"
#include "support/sessions.h"
#include "support/test_app.h"
#include "web/router.h"

namespace canvass::roads::nearby {
namespace {

using canvass::testing::Door;
using canvass::testing::Fixture;
using canvass::testing::set_session;
using canvass::testing::sign_in;
using canvass::testing::TestApp;
using web::Json;

constexpr double kLat = -1.2921, kLng = 36.8219;  // where the canvasser stands
constexpr double kKmPerDeg = 12742.0176 / 2 * 3.141592653589793 / 180.0;

// The latitude `km` due north of the point.
double north(double km) { return kLat + km / kKmPerDeg; }
// A door `km` due north, with the given voters.
Door door_north(double km, std::vector<std::string> voters = {}) {
    return Door{.lat = north(km), .lng = kLng, .voters = std::move(voters)};
}
std::string exact(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

struct NearbyApp {
    TestApp t;
    Fixture f{t.db_path()};
    web::TestClient& c() { return t.client(); }
    web::TestResponse ask(const std::string& query = "") {
        return c().get("/api/walklists/nearby?lat=" + exact(kLat) + "&lng=" + exact(kLng) + query);
    }
    Json found(const std::string& query = "") {
        auto r = ask(query);
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        return r.json();
    }
    // The names of the walklists found, in the answer's order.
    std::vector<std::string> names(const std::string& query = "") {
        std::vector<std::string> out;
        const auto body = found(query);
        for (const auto& w : body["walklists"]) out.push_back(w["name"]);
        return out;
    }
    void sql(const std::string& statement, const sql::Params& params = {}) {
        auto db = t.db();
        db.execute(statement, params);
        db.commit();
    }
};

TEST(WalklistsNearby, RequestRules) {
    NearbyApp a;
    const auto camp = a.f.campaign("C");
    a.f.walklist("Near", camp.id, {door_north(0.1)});
    EXPECT_EQ(a.ask().json(), (Json{{"error", "Sign in required"}}));
    set_session(a.c(), {{"role", "canvasser"}, {"user_id", nullptr}});
    EXPECT_EQ(a.ask().status, 403);

    sign_in(a.c(), {.user_id = 1, .role = "admin"});
    const Json need = {{"error", "lat and lng are required numbers"}, {"code", "bad_point"}};
    const Json earth = {{"error", "That is not a place on Earth"}, {"code", "bad_point"}};
    struct Case {
        std::string query;
        Json answer;
    };
    const std::vector<Case> refused = {
        {"lng=36.8", need},  {"lat=-1.2&lng=east", need}, {"lat=&lng=36.8", need},
        {"lat=90.5&lng=36.8", earth}, {"lat=nan&lng=36.8", earth}, {"lat=1&lng=inf", earth}, {"lat=1&lng=-180.01", earth},
    };
    for (const auto& c : refused) {
        auto r = a.c().get("/api/walklists/nearby?" + c.query);
        EXPECT_EQ(r.status, 400) << c.query;
        EXPECT_EQ(r.json(), c.answer) << c.query;
    }
    // The poles and the date line are places on Earth.
    for (const char* q : {"lat=90&lng=36.8", "lat=-1.2&lng=-180", "lat=-90&lng=180"}) {
        auto r = a.c().get(std::string("/api/walklists/nearby?") + q);
        EXPECT_EQ(r.status, 200) << q;
        EXPECT_EQ(r.json()["count"], 0) << q;
    }

    // The radius: a default for nothing that reads as a number, clamped otherwise; never an error.
    const std::vector<std::pair<std::string, double>> radii = {
        {"", 10.0},           {"&radius_km=", 10.0},     {"&radius_km=far", 10.0}, {"&radius_km=nan", 10.0},
        {"&radius_km=inf", 50.0}, {"&radius_km=-inf", 0.2}, {"&radius_km=0", 0.2},   {"&radius_km=-5", 0.2},
        {"&radius_km=1000", 50.0}, {"&radius_km=%202.5%20", 2.5},
    };
    for (const auto& [q, km] : radii) {
        const auto body = a.found(q);
        EXPECT_EQ(body["radius_km"], km) << q;
        EXPECT_EQ(body["count"], 1) << q;
    }
    // The sort is "doors" only when asked exactly so.
    for (const auto& [q, sort] : std::vector<std::pair<std::string, std::string>>{
             {"", "distance"}, {"&sort=distance", "distance"}, {"&sort=Doors", "distance"}, {"&sort=doors", "doors"}}) {
        EXPECT_EQ(a.found(q)["sort"], sort) << q;
    }
}

TEST(WalklistsNearby, WhichDoorsCountAndTheirTally) {
    NearbyApp a;
    const auto camp = a.f.campaign("C");
    const auto other_camp = a.f.campaign("D");
    const auto amina = a.f.canvasser("amina", camp.id, "Amina W");
    // A: a door 0.5 km north whose only result is "Not Home", one 1 km north with no voters, one
    // finished 0.2 km north, one with no position, one at (0, 0) and one 30 km north.
    auto wa = a.f.walklist("A", camp.id,
                           {door_north(0.5, {"Njeri"}), door_north(1.0), door_north(0.2, {"Otieno"}),
                            Door{.street = "No position"}, Door{.lat = 0, .lng = 0}, door_north(30)},
                           amina.id);
    a.f.knock(wa.doors[0].voters[0].id, wa.id, amina.id, "Not Home");
    a.f.knock(wa.doors[2].voters[0].id, wa.id, amina.id, "Supporter");
    // B: its one door's voter has a result, but on walklist A: still unfinished for B. A result
    // by any canvasser on B itself finishes a door.
    auto wb = a.f.walklist("B", camp.id, {door_north(3, {"Kamau"}), door_north(4, {"Wafula"})});
    a.f.knock(wb.doors[0].voters[0].id, wa.id, amina.id, "Supporter");
    a.f.knock(wb.doors[1].voters[0].id, wb.id, std::nullopt, "Undecided");
    // C: every door finished or beyond the radius; E: only a door at (0, 0).
    auto wc = a.f.walklist("C", camp.id, {door_north(2, {"Achieng"}), door_north(12)});
    a.f.knock(wc.doors[0].voters[0].id, wc.id, amina.id, "Refused");
    a.f.walklist("E", camp.id, {Door{.lat = 0, .lng = 0}});
    // T: two doors of equal distance, the first read is the start.
    a.f.walklist("T", other_camp.id, {Door{.lat = north(6), .lng = kLng, .street = "First"},
                                      Door{.lat = north(6), .lng = kLng, .street = "Second"}});

    sign_in(a.c(), {.user_id = 1, .role = "admin"});
    const auto body = a.found();
    EXPECT_EQ(body["count"], 3);
    ASSERT_EQ(body["walklists"].size(), 3u);
    const auto& A = body["walklists"][0];
    EXPECT_EQ(A["name"], "A");
    EXPECT_EQ(A["id"], wa.id);
    EXPECT_EQ(A["campaign_id"], camp.id);
    EXPECT_EQ(A["assigned_to"], amina.id);
    EXPECT_EQ(A["canvasser_name"], "Amina W");
    EXPECT_EQ(A["total_doors"], 6);
    EXPECT_EQ(A["nearest_km"], 0.5);
    EXPECT_EQ(A["doors_near"], 2);
    EXPECT_EQ(A["remaining"], 5);  // every unfinished door of the walklist, wherever it lies
    EXPECT_EQ(A["start"], (Json{{"lat", north(0.5)}, {"lng", kLng}, {"seq", 1}, {"street", ""}}));
    EXPECT_EQ(A["scope_label"], "National");
    EXPECT_FALSE(A.contains("eligibility"));
    const auto& B = body["walklists"][1];
    EXPECT_EQ(B["name"], "B");
    EXPECT_EQ(B["nearest_km"], 3.0);
    EXPECT_EQ(B["doors_near"], 1);
    EXPECT_EQ(B["remaining"], 1);
    EXPECT_TRUE(B["canvasser_name"].is_null());
    const auto& T = body["walklists"][2];
    EXPECT_EQ(T["start"]["street"], "First");
    EXPECT_EQ(T["doors_near"], 2);

    // The campaign filter: empty is none; one no walklist carries finds nothing.
    EXPECT_EQ(a.names("&campaign_id="), (std::vector<std::string>{"A", "B", "T"}));
    EXPECT_EQ(a.names("&campaign_id=" + std::to_string(other_camp.id)), (std::vector<std::string>{"T"}));
    EXPECT_TRUE(a.names("&campaign_id=999").empty());
    // A smaller radius leaves out what lies beyond it, even inside the box.
    EXPECT_EQ(a.names("&radius_km=2.9"), (std::vector<std::string>{"A"}));
}

TEST(WalklistsNearby, TheRadiusAndTheBox) {
    NearbyApp a;
    const auto camp = a.f.campaign("C");
    // Exactly at the radius counts; due east the box reaches only about 0.99888 of it.
    a.f.walklist("Edge", camp.id, {door_north(7.3)});
    const double edge_km = _hav_km(kLat, kLng, north(7.3), kLng);
    sign_in(a.c(), {.user_id = 1, .role = "admin"});
    EXPECT_EQ(a.names("&radius_km=" + exact(edge_km)), (std::vector<std::string>{"Edge"}));
    EXPECT_TRUE(a.names("&radius_km=" + exact(std::nextafter(edge_km, 0.0))).empty());

    NearbyApp e;
    const auto camp_e = e.f.campaign("C");
    const double r = 5;
    const double east_deg = 1.0 / (kKmPerDeg * std::cos(kLat * 3.141592653589793 / 180));  // about 1 km east
    auto east = [&](double share) {
        // The longitude due east at `share` of the radius, found by halving.
        double lo = 0, hi = 10 * r * east_deg;
        for (int i = 0; i < 200; ++i) {
            const double mid = (lo + hi) / 2;
            (_hav_km(kLat, kLng, kLat, kLng + mid) < share * r ? lo : hi) = mid;
        }
        return kLng + lo;
    };
    e.f.walklist("East 0.999", camp_e.id, {Door{.lat = kLat, .lng = east(0.999)}});
    e.f.walklist("East 0.998", camp_e.id, {Door{.lat = kLat, .lng = east(0.998)}});
    sign_in(e.c(), {.user_id = 1, .role = "admin"});
    EXPECT_EQ(e.names("&radius_km=5"), (std::vector<std::string>{"East 0.998"}));
}

TEST(WalklistsNearby, OrdersRoundingAndTheCut) {
    NearbyApp a;
    const auto camp = a.f.campaign("C");
    // Nearest doors 1.231 and 1.234 km away both show 1.23: by distance the one with more doors
    // near comes first; by doors likewise, and among equal door counts the nearer.
    a.f.walklist("One door 1.231", camp.id, {door_north(1.231)});
    a.f.walklist("Two doors 1.234", camp.id, {door_north(1.234), door_north(8)});
    a.f.walklist("Three doors 5", camp.id, {door_north(5), door_north(5.1), door_north(5.2)});
    a.f.walklist("One door 0.4", camp.id, {door_north(0.4)});
    sign_in(a.c(), {.user_id = 1, .role = "admin"});
    const auto body = a.found();
    EXPECT_EQ(body["walklists"][1]["nearest_km"], 1.23);
    EXPECT_EQ(body["walklists"][2]["nearest_km"], 1.23);
    EXPECT_EQ(a.names(), (std::vector<std::string>{"One door 0.4", "Two doors 1.234", "One door 1.231", "Three doors 5"}));
    EXPECT_EQ(a.names("&sort=doors"),
              (std::vector<std::string>{"Three doors 5", "Two doors 1.234", "One door 0.4", "One door 1.231"}));

    // More than 40 found: the first 40 of the chosen order.
    {
        auto db = a.t.db();
        for (int i = 0; i < 45; ++i) {
            const auto wid = db.execute("INSERT INTO walklists(name, campaign_id, walklist_tid) VALUES(?, ?, ?)",
                                        {"Far " + std::to_string(i), camp.id, "walklist_far" + std::to_string(i)})
                                 .lastrowid;
            db.execute("INSERT INTO addresses(walklist_id, seq_num, lat, lng, address_tid) VALUES(?, 1, ?, ?, ?)",
                       {wid, north(9.9 - i * 0.01), kLng, "address_far" + std::to_string(i)});
        }
        db.commit();
    }
    const auto many = a.found();
    EXPECT_EQ(many["count"], 40);
    EXPECT_EQ(many["walklists"].size(), 40u);
    EXPECT_EQ(many["walklists"][39]["name"], "Far 9");  // 4 near ones, then the nearest 36 far ones
}

TEST(WalklistsNearby, OwnershipEligibilityAndWhoAsks) {
    NearbyApp a;
    const auto camp = a.f.campaign("C");
    const auto amina = a.f.canvasser("amina", camp.id);
    const auto brian = a.f.canvasser("brian", camp.id);
    a.f.walklist("Amina's", camp.id, {door_north(1)}, amina.id);
    a.f.walklist("Brian's", camp.id, {door_north(2)}, brian.id);
    a.f.walklist("Free", camp.id, {door_north(3)});
    a.sql("UPDATE canvassers SET county_code='047', constituency_code='288', ward_code='1444' WHERE id=?", {amina.id});
    a.sql("UPDATE walklists SET scope_level='county', county_code='047' WHERE name=?", {"Amina's"});
    a.sql("UPDATE walklists SET scope_level='county', county_code='001' WHERE name=?", {"Free"});

    auto flags = [&](const std::string& query = "") {
        std::vector<std::tuple<std::string, bool, bool, bool, std::string>> out;
        const auto body = a.found(query);
        for (const auto& w : body["walklists"]) {
            out.emplace_back(w["name"], w["mine"], w["open"], w["taken"], w.value("eligibility", "-"));
        }
        return out;
    };
    using F = std::vector<std::tuple<std::string, bool, bool, bool, std::string>>;
    sign_in(a.c(), {.user_id = amina.id, .role = "canvasser"});
    EXPECT_EQ(flags(), (F{{"Amina's", true, false, false, "eligible"},
                          {"Brian's", false, false, true, "eligible"},
                          {"Free", false, true, false, "outside_region"}}));
    EXPECT_EQ(flags("&eligible=1"), (F{{"Amina's", true, false, false, "eligible"},
                                       {"Brian's", false, false, true, "eligible"}}));
    EXPECT_EQ(flags("&eligible=true").size(), 3u);  // only "1" filters
    EXPECT_EQ(a.found()["walklists"][0]["scope_label"], "047 County");  // no name for the code: the code

    // An admin: mine nowhere, taken on every assigned walklist, no eligibility and no filter.
    sign_in(a.c(), {.user_id = amina.id, .role = "admin"});
    const F admin_sees = {{"Amina's", false, false, true, "-"}, {"Brian's", false, false, true, "-"},
                          {"Free", false, true, false, "-"}};
    EXPECT_EQ(flags(), admin_sees);
    EXPECT_EQ(flags("&eligible=1"), admin_sees);

    // A canvasser whose row is gone: no eligibility, and asking for eligible ones finds none.
    sign_in(a.c(), {.user_id = 999, .role = "canvasser"});
    EXPECT_EQ(std::get<4>(flags()[0]), "-");
    EXPECT_TRUE(flags("&eligible=1").empty());
    // A typed-identifier text as the user id names no canvasser: nothing is his, no eligibility.
    set_session(a.c(), {{"role", "canvasser"}, {"user_id", amina.tid}});
    EXPECT_EQ(flags("&eligible=1"), (F{{"Amina's", false, false, true, "-"}, {"Brian's", false, false, true, "-"},
                                       {"Free", false, true, false, "-"}}));
}

// The walklist and remaining queries go in slices below the connection's parameter limit and give
// the same answer; a campaign of 40,000 walklists in the box still answers.
TEST(WalklistsNearby, ManyWalklists) {
    NearbyApp a;
    const auto camp = a.f.campaign("C");
    // Walklist i has a door 0.001 × (i mod 5000) km north, and an even one a second door with no
    // position.
    a.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999) "
          "INSERT INTO walklists(id, name, campaign_id, walklist_tid) SELECT i + 1, 'W' || i, ?, 'walklist_w' || i FROM n",
          {camp.id});
    a.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999) "
          "INSERT INTO addresses(walklist_id, seq_num, lat, lng, address_tid) "
          "SELECT i + 1, 1, ? + 0.001 * (i % 5000) / ?, ?, 'address_w' || i FROM n",
          {kLat, kKmPerDeg, kLng});
    a.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 2 FROM n WHERE i < 39998) "
          "INSERT INTO addresses(walklist_id, seq_num, address_tid) SELECT i + 1, 2, 'address_x' || i FROM n");
    sign_in(a.c(), {.user_id = 1, .role = "admin"});
    const auto body = a.found("&sort=doors");
    EXPECT_EQ(body["count"], 40);
    EXPECT_EQ(body["walklists"][0]["nearest_km"], 0.0);
    EXPECT_EQ(body["walklists"][0]["remaining"], 2);

    auto db = a.t.db();
    const auto whole = find_nearby(db, kLat, kLng, 0.3, std::nullopt, std::nullopt, false, "doors");
    sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 50);
    EXPECT_EQ(find_nearby(db, kLat, kLng, 0.3, std::nullopt, std::nullopt, false, "doors"), whole);
    EXPECT_EQ(whole.size(), LIMIT);
    // Within the rounding, walklists stay in the order read: W1, 1 m away, before W5000 on the spot.
    EXPECT_EQ(whole[0]["name"], "W0");
    EXPECT_EQ(whole[1]["name"], "W1");
    EXPECT_EQ(whole[1]["remaining"], 1);
}

TEST(WalklistsNearby, TheDistance) {
    EXPECT_NEAR(_hav_km(0, 0, 1, 0), 111.19508, 1e-5);
    EXPECT_EQ(_hav_km(kLat, kLng, kLat, kLng), 0.0);
    // Antipodes: the term under the root is held at 1, never a hair above it.
    EXPECT_NEAR(_hav_km(0, 0, 0, 180), 12742.0176 * 3.141592653589793 / 2, 1e-6);
    EXPECT_FALSE(std::isnan(_hav_km(45, -170, -45, 10)));
}

// The literal path wins over the field API's one-walklist rule, whichever is registered first.
TEST(WalklistsNearby, TheLiteralPathWins) {
    for (const bool field_first : {true, false}) {
        web::Router router;
        std::size_t field = 0, nearby = 0;
        if (field_first) field = router.add("/api/walklists/<wid_str>", {"GET"});
        nearby = router.add("/api/walklists/nearby", {"GET"});
        if (!field_first) field = router.add("/api/walklists/<wid_str>", {"GET"});
        std::map<std::string, std::string> args;
        const auto m = router.match("/api/walklists/nearby", "GET", args);
        EXPECT_EQ(m.rule, nearby) << field_first;
        EXPECT_EQ(router.match("/api/walklists/17", "GET", args).rule, field) << field_first;
    }
    // And in the application as the start-up builds it.
    NearbyApp a;
    sign_in(a.c(), {.user_id = 1, .role = "admin"});
    EXPECT_EQ(a.found()["count"], 0);
}

}  // namespace
}  // namespace canvass::roads::nearby
