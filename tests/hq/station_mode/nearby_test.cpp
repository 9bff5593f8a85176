// Near Me in station mode: walklists with unfinished doors around the caller.
#include <gtest/gtest.h>

#include <cstdio>
#include <numbers>

#include "core/numbers.h"
#include "roads/nearby.h"
#include "station_mode_fixture.h"

namespace canvass::store::station_mode {
namespace {

// Asks for walklists around a fixed point and checks refusals, limits, ranking and the fields of
// each entry. The helper below turns kilometres into degrees of latitude, so doors can be placed
// due north or south at a chosen distance. Doors, voters and knocks are written straight to the
// station database, and only the search goes through the client. The caller has to be signed in
// first, since the search refuses anyone else before it reads the query.
constexpr double kLat = -1.28, kLng = 36.80;
// Degrees of latitude for `km` on the 12742.0176 km earth diameter.
double deg(double km) { return km / (12742.0176 / 2 * std::numbers::pi / 180.0); }

struct Nearby : StationMode {
    int knocks = 0;
    // Writes the row directly, so a test can mark any door without passing the knock route's
    // checks. The counter gives each row its own result_tid.
    void knock(StationDB& d, std::int64_t voter_id, std::int64_t wid, const std::string& result) {
        d.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result) "
                  "VALUES (?, ?, ?, ?, ?)",
                  {"result_" + std::to_string(++knocks), voter_id, wid, jo, result});
    }
    web::TestResponse get(const std::string& query) { return client.get("/api/walklists/nearby" + query); }
    // Keeps the order of the answer, so comparing the names also checks the ranking.
    static std::vector<std::string> names(const Json& answer) {
        std::vector<std::string> out;
        for (const auto& w : answer["walklists"]) out.push_back(w["name"]);
        return out;
    }
};

TEST_F(Nearby, RefusalsRadiusAndSort) {
    // The caller check comes before the arguments.
    auto r = get("");
    EXPECT_EQ(r.status, 401) << r.body;

    ASSERT_EQ(sign_in("jo").status, 200);
    const std::string need = "lat and lng are required numbers", off = "That is not a place on Earth";
    struct Bad {
        std::string query, error;
    };
    // Absent or unreadable numbers get the first message, numbers outside the globe the second.
    // "nan" reads as a number, so it belongs to the second; since NaN fails every comparison, a
    // test for too small or too large alone would let it through.
    for (const auto& c : {Bad{"?lng=36.8", need}, Bad{"?lat=abc&lng=36.8", need}, Bad{"?lat=-1.2", need},
                          Bad{"?lat=91&lng=36.8", off}, Bad{"?lat=0&lng=-180.5", off}, Bad{"?lat=nan&lng=0", off}}) {
        r = get(c.query);
        EXPECT_EQ(r.status, 400) << c.query;
        EXPECT_EQ(r.json(), (Json{{"error", c.error}, {"code", "bad_point"}})) << c.query;
    }

    struct Ok {
        std::string query;
        double radius;
        std::string sort;
    };
    // The limits of the globe are themselves allowed. The radius is held between 0.2 and 50, so 0
    // becomes 0.2 and infinity 50, while text and NaN fall back to 10. An unknown sort, even
    // "DOORS" in capitals, falls back to distance without an error.
    for (const auto& c : {Ok{"?lat=-90&lng=180", 10.0, "distance"}, Ok{"&radius_km=0", 0.2, "distance"},
                          Ok{"&radius_km=100", 50.0, "distance"}, Ok{"&radius_km=abc", 10.0, "distance"},
                          Ok{"&radius_km=inf", 50.0, "distance"}, Ok{"&radius_km=nan", 10.0, "distance"},
                          Ok{"&sort=DOORS", 10.0, "distance"}, Ok{"&sort=doors", 10.0, "doors"}}) {
        // A case beginning with "?" brings its own point; the others are only a tail and are added
        // to the standard one.
        r = get(c.query.front() == '?' ? c.query : "?lat=-1.28&lng=36.8" + c.query);
        ASSERT_EQ(r.status, 200) << c.query << r.body;
        EXPECT_EQ(r.json(), (Json{{"radius_km", c.radius}, {"sort", c.sort}, {"count", 0}, {"walklists", Json::array()}}))
            << c.query;
    }
}

TEST_F(Nearby, DoorStatesOrderAndEntries) {
    ASSERT_EQ(sign_in("jo").status, 200);
    auto d = db("ABC");
    // Mine: a finished door nearest, a "Not Home" door at 0.296 km, a door at (0, 0) and a far one.
    const auto mine = walklist(*d, "walklist_m", "Mine", jo);
    // A door counts as finished once its voter has a result such as "Supporter", but "Not Home"
    // leaves it open. The search must therefore pass over this nearest door and start at the
    // second.
    knock(*d, voter(*d, door(*d, mine, 1, kLat + deg(0.1), kLng), "voter_1"), mine, "Supporter");
    knock(*d, voter(*d, door(*d, mine, 2, kLat + deg(0.296), kLng), "voter_2"), mine, "Not Home");
    door(*d, mine, 3, 0.0, 0.0);
    door(*d, mine, 4, kLat + deg(20), kLng);
    // Open: two doors without voters, the nearest at 0.304 km.
    const auto open = walklist(*d, "walklist_o", "Open", std::nullopt);
    door(*d, open, 1, kLat - deg(0.35), kLng);
    door(*d, open, 2, kLat - deg(0.304), kLng);
    // Taken, and only for a ward: one door that fixes the radius exactly, one in the box's corner.
    const auto taken = walklist(*d, "walklist_t", "Taken", ann, "ward", "1441");
    // The radius is set to the computed distance of this door, about 0.40 km, so the door lies
    // exactly on the circle and shows that the edge is included.
    const double edge_lat = kLat + 0.003, edge_lng = kLng + 0.002;
    door(*d, taken, 1, edge_lat, edge_lng);
    const double radius = roads::nearby::_hav_km(kLat, kLng, edge_lat, edge_lng);
    // Lies 0.9 of the radius north and as much east, about 1.27 radii away in a straight line. It
    // falls inside the square around the circle but outside the circle, so a search that stops at
    // the square would count it.
    door(*d, taken, 2, kLat + 0.9 * radius / 110.574, kLng + 0.9 * radius / (111.32 * std::cos(kLat * std::numbers::pi / 180)));
    // Done: every door finished.
    const auto done = walklist(*d, "walklist_d", "Done", jo);
    // This door is at the caller's own position, yet its walklist must not appear, because nothing
    // on it is left to do.
    knock(*d, voter(*d, door(*d, done, 1, kLat, kLng), "voter_3"), done, "Moved");

    char radius_text[40];
    // Seventeen significant digits bring a double back unchanged. A shorter text could round the
    // radius down and lose the door that lies on its edge.
    std::snprintf(radius_text, sizeof radius_text, "%.17g", radius);
    const std::string at = std::string("?lat=-1.28&lng=36.8&radius_km=") + radius_text;
    auto r = get(at);
    ASSERT_EQ(r.status, 200) << r.body;
    Json a = r.json();
    EXPECT_EQ(a["radius_km"], radius);
    EXPECT_EQ(a["count"], 3);
    // Both at 0.3 km once rounded: the one with more doors near comes first.
    EXPECT_EQ(names(a), (std::vector<std::string>{"Open", "Mine", "Taken"}));
    struct Want {
        double km;
        int near, remaining, seq;
        bool mine, open, taken;
    };
    // Rows follow the order of the answer. "Mine" has one door near but three remaining: the "Not
    // Home" door, the one at (0, 0) and the one 20 km away. "Open" starts at its second door, as
    // 0.304 km is nearer than 0.35.
    const Want want[] = {{0.3, 2, 2, 2, false, true, false}, {0.3, 1, 3, 2, true, false, false},
                         {core::round_half_even(radius, 2), 1, 2, 1, false, false, true}};
    for (int i = 0; i < 3; ++i) {
        const Json& w = a["walklists"][i];
        SCOPED_TRACE(w.value("name", ""));
        EXPECT_EQ(w["nearest_km"], want[i].km);
        EXPECT_EQ(w["doors_near"], want[i].near);
        EXPECT_EQ(w["remaining"], want[i].remaining);
        EXPECT_EQ(w["start"]["seq"], want[i].seq);
        EXPECT_EQ(w["start"]["street"], "Moi Ave");
        EXPECT_EQ(w["mine"], want[i].mine);
        EXPECT_EQ(w["open"], want[i].open);
        EXPECT_EQ(w["taken"], want[i].taken);
        EXPECT_TRUE(w["campaign_id"].is_null());
        EXPECT_EQ(w["distance_miles"], 0.0);
        EXPECT_TRUE(w.contains("scope_label") && w.contains("eligibility") && w.contains("canvasser_name"));
    }
    // The ward walklist is still listed for a caller without a region, with the reason given, so
    // that the client can explain it.
    EXPECT_EQ(a["walklists"][2]["eligibility"], "region_not_set");
    no_secret(r);

    // The door stored at (0, 0) is no candidate even where it would lie.
    EXPECT_EQ(get("?lat=0&lng=0&radius_km=1").json()["count"], 0);

    // The eligible filter now drops "Taken", whose region condition jo does not meet. Sorting by
    // doors puts "Open" first with two near against one.
    r = get(at + "&sort=doors&eligible=1");
    a = r.json();
    EXPECT_EQ(a["sort"], "doors");
    EXPECT_EQ(names(a), (std::vector<std::string>{"Open", "Mine"}));
    EXPECT_EQ(a["count"], 2);
}

TEST_F(Nearby, AtMostFortyNearestFirst) {
    ASSERT_EQ(sign_in("jo").status, 200);
    auto d = db("ABC");
    for (int i = 0; i < 45; ++i) {
        const auto w = walklist(*d, "walklist_" + std::to_string(i), "W" + std::to_string(100 + i), std::nullopt);
        // Distances run from 4.5 km for the first walklist down to 0.1 km for the last, all inside
        // the default 10 km, so only the cap can remove any. The farthest are stored first, so
        // cutting to 40 before sorting would keep the wrong ones.
        door(*d, w, 1, kLat + deg(0.1 * (45 - i)), kLng);
    }
    const Json a = get("?lat=-1.28&lng=36.8").json();
    EXPECT_EQ(a["count"], 40);
    ASSERT_EQ(a["walklists"].size(), 40u);
    EXPECT_EQ(a["walklists"][0]["name"], "W144");
    // The fortieth nearest is i = 5, at 4.0 km; the five beyond it, W100 to W104, are the ones
    // dropped.
    EXPECT_EQ(a["walklists"][39]["name"], "W105");
}

}  // namespace
}  // namespace canvass::store::station_mode
