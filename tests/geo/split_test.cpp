/*
 * Covers dividing a large turf into smaller walklists, from the arithmetic to the HTTP endpoint.
 * _split_k decides how many parts are needed and _kmeans labels each point with its part. On the
 * endpoint, GET previews and POST applies: it creates walklists, moves the mapped doors and leaves
 * the rest on the source. The later tests check that an apply happens completely or not at all,
 * also when requests race or the turf changes after planning.
 */
#include "geo/split.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/numbers.h"
#include "geo/geo_fixture.h"

namespace canvass::geo {
namespace {

using web::Json;

TEST(Split, NumberOfParts) {
    struct Case {
        std::size_t n;
        double km, max_km;
        long long max_doors;
        std::optional<long long> k;
    };
    // The larger of the two needs wins, rounded up and capped at the number of doors. First case:
    // 12.3 / 8 gives 2 and 130 / 60 gives 3, so 3. With 50 km at 2.5 the need is 20, capped at 10
    // doors. A quotient that overflows, or a door limit of 0, gives no answer.
    const Case cases[] = {
        {130, 12.3, 8, 60, 3}, {130, 30, 8, 60, 4}, {130, 1, 8, 200, 1}, {5, 1, 8, 1, 5},
        {10, 50, 2.5, 60, 10}, {10, 1e300, 1e-300, 60, std::nullopt}, {10, 1, 8, 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(_split_k(c.n, c.km, c.max_km, c.max_doors), c.k) << c.n << " " << c.km;
}

TEST(Split, Clustering) {
    // 130 points on a line: after one pass each seed (positions 0, 43 and 86) is in its own cluster.
    std::vector<LatLng> line;
    for (int i = 0; i < 130; ++i) line.push_back({-1.3, 36.8 + 0.001 * i});
    // The third argument limits the passes. Seeds sit at i * 130 / 3 in whole numbers: 0, 43 and
    // 86.
    const auto one_pass = _kmeans(line, 3, 1);
    EXPECT_EQ(one_pass[0], 0);
    EXPECT_EQ(one_pass[43], 1);
    EXPECT_EQ(one_pass[86], 2);
    const auto done = _kmeans(line, 3);
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));  // compact runs along the line
    EXPECT_EQ(done.back(), 2);

    // Seeds at A and B; C lies half way and goes to the lower cluster.
    EXPECT_EQ(_kmeans({{-1.3, 0.0}, {-1.3, 2.0}, {-1.3, 1.0}}, 2, 1), (std::vector<int>{0, 1, 0}));
    // One shared position: every seed coincides and everything stays in cluster 0.
    EXPECT_EQ(_kmeans(std::vector<LatLng>(5, LatLng{-1.3, 36.8}), 3), std::vector<int>(5, 0));
    // Values of k at or below 1, equal to the number of points, and above it must still give one
    // valid label per point.
    for (long long k : {1LL, 0LL, -2LL, 3LL, 4LL}) EXPECT_EQ(_kmeans(std::vector<LatLng>(3, LatLng{-1.3, 36.8}), k), std::vector<int>(3, 0)) << k;
}

// Provides a turf whose natural division is known: two groups of six doors. ids holds the first
// block at 0 to 5 and the second at 6 to 11; the unmapped door is kept apart because a split must
// not move it.
class TurfSplit : public GeoApi {
protected:
    // Two blocks of six doors 3 km apart plus one door without a position.
    void SetUp() override {
        // The base set-up comes first, since the walklist refers to the campaign it inserts.
        GeoApi::SetUp();
        wl = walklist("Kilimani");
        for (int block = 0; block < 2; ++block) {
            // 0.027 degrees of latitude is about 3 km, against some 55 m between neighbours. The i
            // % 3 term shifts longitude so that each block has an outline with area instead of a
            // line.
            for (int i = 0; i < 6; ++i) ids.push_back(door(wl, -1.30 + 0.027 * block + 0.0005 * i, 36.78 + 0.0004 * (i % 3)));
        }
        unmapped = door(wl, std::nullopt, std::nullopt);
        // One knock on a door that will move, so a test can see which walklist the result keeps.
        knock(ids[0], wl);
        as_admin();
    }
    std::string path(const std::string& query = "") {
        return "/api/geo/walklists/" + std::to_string(wl) + "/split" + query;
    }
    std::int64_t wl = 0, unmapped = 0;
    std::vector<std::int64_t> ids;
};

TEST_F(TurfSplit, RefusalsInOrder) {
    as_canvasser();
    EXPECT_EQ(client().get(path()).error(), "Only an admin can split a turf");
    as_admin();
    // Both the walklist and max_km are wrong here; the missing walklist must be reported first.
    EXPECT_EQ(client().get("/api/geo/walklists/999/split?max_km=abc").error(), "Walklist not found");
    struct Case {
        const char* query;
        const char* error;
    };
    // max_doors has to be whole, while max_km may have decimals, as the 2.5 request after the loop
    // shows. 1e-320 is positive but smaller than any normal double, and is refused like zero.
    const Case cases[] = {
        {"?max_doors=2.5", "max_km and max_doors must be numbers"},
        {"?max_doors=abc", "max_km and max_doors must be numbers"},
        {"?max_km=", "max_km and max_doors must be numbers"},
        {"?max_km=0", "max_km and max_doors must be numbers above 0"},
        {"?max_km=-1", "max_km and max_doors must be numbers above 0"},
        {"?max_doors=0", "max_km and max_doors must be numbers above 0"},
        {"?max_km=1e-320", "max_km and max_doors must be numbers above 0"},
        {"?k=2.5", "k must be a whole number"},
    };
    for (const auto& c : cases) {
        const auto r = client().post(path(c.query), Json::object());
        EXPECT_EQ(r.status, 400) << c.query;
        EXPECT_EQ(r.error(), c.error) << c.query;
    }
    EXPECT_EQ(client().get(path("?max_km=2.5")).status, 200);
    // One mapped door is too few to divide, even with a second door on the list.
    const auto lonely = walklist("Lonely");
    door(lonely, -1.3, 36.8);
    door(lonely, std::nullopt, std::nullopt);
    EXPECT_EQ(client().get("/api/geo/walklists/" + std::to_string(lonely) + "/split").error(),
              "Turf has no mapped addresses to split");
    // Kilimani and Lonely: the refused POST requests created nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM walklists"), 2);
}

TEST_F(TurfSplit, PreviewShowsThePartsAndWritesNothing) {
    // There are 12 mapped doors. Asking for one part or fewer, or for as many parts as doors or
    // more, gives a single part holding them all.
    for (const char* k : {"1", "0", "-2", "12", "99"}) {
        const Json one = client().get(path(std::string("?k=") + k)).json();
        EXPECT_EQ(one["count"], 1) << k;
        EXPECT_EQ(one["sub_turfs"][0]["name"], "Kilimani_s1") << k;
        EXPECT_EQ(one["sub_turfs"][0]["doors"], 12) << k;
    }
    const Json j = client().get(path("?k=2")).json();
    EXPECT_EQ(j["applied"], false);
    EXPECT_EQ(j["created"], Json::array());
    EXPECT_EQ(j["before"]["doors"], 12);
    EXPECT_EQ(j["count"], 2);
    const Json& sub = j["sub_turfs"][0];
    // A preview creates no walklist, so a part has no id to report.
    EXPECT_FALSE(sub.contains("walklist_id"));
    EXPECT_EQ(sub["doors"], 6);
    EXPECT_EQ(sub["voters"], 6);
    EXPECT_LT(sub["centroid"][0].get<double>(), 0.0);  // latitude first
    EXPECT_GT(sub["hull"][0][0].get<double>(), 36.0);   // longitude first
    const double before_area = j["before"]["area_km2"], sub_area = sub["area_km2"];
    EXPECT_EQ(before_area, core::round_half_even(before_area, 2));
    EXPECT_EQ(sub_area, core::round_half_even(sub_area, 3));
    // Shows that the third decimal is really there: the part's area changes when rounded to two.
    // This depends on the door spacing chosen in SetUp.
    EXPECT_NE(sub_area, core::round_half_even(sub_area, 2));
    EXPECT_EQ(j["longest_route"]["km"], std::max(j["sub_turfs"][0]["route"]["km"].get<double>(),
                                                 j["sub_turfs"][1]["route"]["km"].get<double>()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM walklists"), 1);
    // The 12 mapped doors and the one without a position.
    EXPECT_EQ(count("SELECT COUNT(*) FROM addresses WHERE walklist_id = " + std::to_string(wl)), 13);
}

TEST_F(TurfSplit, ApplyMovesDoorsAndVotersAndKeepsTheRest) {
    const Json j = client().post(path("?k=2"), Json::object()).json();
    ASSERT_EQ(j["applied"], true);
    ASSERT_EQ(j["created"].size(), 2u);
    for (const auto& sub : j["sub_turfs"]) {
        const auto id = sub["walklist_id"].get<std::int64_t>();
        const auto row = *db.one("SELECT * FROM walklists WHERE id = ?", {id});
        EXPECT_EQ(row["name"].as_text(), sub["name"].get<std::string>());
        EXPECT_EQ(row["campaign_id"].as_int(), 1);
        EXPECT_TRUE(row["assigned_to"].is_null());
        EXPECT_EQ(row["total_doors"].as_int(), 6);
        // The stored mileage must be the very number in the answer, not a second calculation.
        EXPECT_EQ(row["distance_miles"].as_double(), sub["route"]["miles"].get<double>());
        EXPECT_EQ(row["note"].as_text(), "Split from Kilimani");
        EXPECT_EQ(row["walklist_tid"].as_text(), sub["walklist_tid"].get<std::string>());
        EXPECT_EQ(row["target_voters"].as_int(), 0);
        // Stops are listed in walking order, and the doors are renumbered from 1 in that order.
        int seq = 1;
        for (const auto& stop : sub["stops"]) {
            const auto door_row = *db.one("SELECT walklist_id, seq_num FROM addresses WHERE id = ?", {stop["id"].get<std::int64_t>()});
            EXPECT_EQ(door_row[0].as_int(), id);
            EXPECT_EQ(door_row[1].as_int(), seq++);
        }
    }
    // Voters hang on their address, so they follow the door without being changed themselves.
    EXPECT_EQ(count("SELECT COUNT(*) FROM voters v JOIN addresses a ON a.id = v.address_id WHERE a.walklist_id != " +
                    std::to_string(wl)),
              12);
    EXPECT_EQ(count("SELECT walklist_id FROM canvass_results"), wl);  // knocks keep the source walklist
    const auto source = *db.one("SELECT total_doors, distance_miles FROM walklists WHERE id = ?", {wl});
    EXPECT_EQ(source[0].as_int(), 1);  // the door without a position stays
    EXPECT_EQ(source[1].as_double(), 0.0);
    EXPECT_EQ(count("SELECT walklist_id FROM addresses WHERE id = " + std::to_string(unmapped)), wl);
    // Only the unmapped door is left on the source, so a second split finds nothing to divide.
    EXPECT_EQ(client().post(path(), Json::object()).error(), "Turf has no mapped addresses to split");
}

TEST_F(TurfSplit, AFailureMidApplyLeavesTheDatabaseAsItWas) {
    // Fails on the second new walklist, when the first has already been inserted. The counts below
    // hold only if that insert is rolled back too.
    db.execute_script("CREATE TRIGGER refuse BEFORE INSERT ON walklists WHEN NEW.name LIKE '%_s2' "
                      "BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_EQ(client().post(path("?k=2"), Json::object()).status, 500);
    EXPECT_EQ(count("SELECT COUNT(*) FROM walklists"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM addresses WHERE walklist_id = " + std::to_string(wl)), 13);
}

TEST_F(TurfSplit, TwoAppliesAtOnceMoveEveryDoorOnce) {
    // Each thread gets its own client and session; the application and database are shared.
    web::TestClient second(t.app());
    testing::set_session(second, {{"user_id", 1}, {"role", "admin"}});
    int status[2] = {0, 0};
    std::thread a([&] { status[0] = client().post(path("?k=2"), Json::object()).status; });
    std::thread b([&] { status[1] = second.post(path("?k=3"), Json::object()).status; });
    a.join();
    b.join();
    // Different k values make the two plans differ, so doors from both would be noticeable. One
    // apply wins; the other is refused, with a code that may depend on whether it had planned
    // before the winner committed.
    EXPECT_EQ(std::count(std::begin(status), std::end(status), 200), 1) << status[0] << " " << status[1];
    for (int s : status) EXPECT_TRUE(s == 200 || s == 409 || s == 400) << s;
    // Every mapped door sits on exactly one new walklist, and no new walklist is empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM addresses WHERE walklist_id != " + std::to_string(wl)), 12);
    EXPECT_EQ(count("SELECT COUNT(*) FROM walklists w WHERE id != " + std::to_string(wl) +
                    " AND NOT EXISTS (SELECT 1 FROM addresses a WHERE a.walklist_id = w.id)"),
              0);
    // The stored totals must agree with the 12 doors that moved; a door counted by both applies
    // would raise the sum.
    EXPECT_EQ(count("SELECT SUM(total_doors) FROM walklists WHERE id != " + std::to_string(wl)), 12);
}

TEST_F(TurfSplit, AnApplyPlannedOnAnOlderTurfIsRefused) {
    // This connection changes a door under its write lock: the split plans on the committed turf,
    // waits for the lock, then finds the turf changed.
    db.begin_immediate();
    db.execute("UPDATE addresses SET lat = NULL WHERE id = ?", {ids[5]});
    web::TestResponse answer;
    std::thread split([&] { answer = client().post(path("?k=2"), Json::object()); });
    // Gives the request time to plan on the old turf and reach the lock. Too short, and it might
    // plan after the commit and succeed with 11 mapped doors; longer than the lock wait allows,
    // and it would fail for another reason.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    db.commit();
    // The answer is written by the other thread, so it may be read only after the join.
    split.join();
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.error(), "The turf changed while it was being split. Load the preview again and retry.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM walklists"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM addresses WHERE walklist_id = " + std::to_string(wl)), 13);
}

}  // namespace
}  // namespace canvass::geo
