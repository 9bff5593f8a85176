// A walklist's planned, walked and remaining distance in station mode.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "geo/geo.h"
#include "station_mode_fixture.h"

namespace canvass::store::station_mode {
namespace {

// Great-circle km on the 12742 km earth diameter, written out here on its own.
double leg_km(double lat1, double lng1, double lat2, double lng2) {
    // Degrees to radians, as the sine and cosine below expect.
    const double r = std::numbers::pi / 180.0;
    // The haversine formula, which stays accurate for doors close together.
    const double a = std::pow(std::sin((lat2 - lat1) * r / 2), 2) +
                     std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin((lng2 - lng1) * r / 2), 2);
    // The diameter already holds the factor 2 of the formula. For 0.01 degrees of longitude at
    // latitude -1.28 this gives about 1.1117 km.
    return 12742.0 * std::asin(std::sqrt(a));
}

struct Distance : StationMode {
    // Numbers the result ids, so that repeated knocks on one voter still get distinct ones.
    int knocks = 0;
    // The caller gives the time because the door chain is ordered by it. The canvasser is jo
    // whoever the walklist belongs to.
    void knock(StationDB& d, std::int64_t voter_id, std::int64_t wid, const std::string& at,
               const std::string& result = "Supporter") {
        d.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, canvassed_at) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  {"result_" + std::to_string(++knocks), voter_id, wid, jo, result, at});
    }
    Json get(std::int64_t wid) {
        const auto r = client.get("/api/walklists/" + std::to_string(wid) + "/distance");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
};

// The steps build on each other: the later checks on the third walklist count the knock made at
// the start.
TEST_F(Distance, EdgeCases) {
    ASSERT_EQ(sign_in("jo").status, 200);
    auto d = db("ABC");
    // A walklist assigned to someone else answers all the same.
    const auto empty = walklist(*d, "walklist_e", "Empty", ann, "national", std::nullopt, std::nullopt, 25);
    const auto one = walklist(*d, "walklist_1", "One", jo);
    door(*d, one, 1, -1.28, 36.80);
    const auto zero_door = door(*d, one, 2, 0.0, 0.0);
    knock(*d, voter(*d, zero_door, "voter_z"), one, "2026-03-01 08:00:00");
    const auto other = walklist(*d, "walklist_o", "Other", jo);

    // The stored count of 12 is reported although only three doors exist; the doors are counted
    // only where the stored count is 0.
    const auto three = walklist(*d, "walklist_3", "Three", jo, "national", std::nullopt, std::nullopt, 12);
    // Three doors in a line, 0.01 degrees apart, so the shortest route is a, b, c or its reverse,
    // with two equal legs.
    const auto a = door(*d, three, 1, -1.28, 36.80), b = door(*d, three, 2, -1.28, 36.81),
               c = door(*d, three, 3, -1.28, 36.82);
    const auto va = voter(*d, a, "voter_a"), vb = voter(*d, b, "voter_b"), vc = voter(*d, c, "voter_c");
    knock(*d, vb, three, "2026-03-01 09:00:00", "Not Home");
    knock(*d, va, other, "2026-03-01 07:00:00");  // filed under another walklist: nothing here

    // Taken before the first request, so the comparison at the end would show a write by any of
    // them.
    const Json stored_row = d->one("SELECT * FROM walklists WHERE id = ?", {three})->to_json();
    Json r = get(empty);
    EXPECT_EQ(r, (Json{{"walklist_id", empty}, {"total_miles", 0.0}, {"total_km", 0.0}, {"canvassed_miles", 0.0},
                       {"canvassed_km", 0.0}, {"canvassed_source", "door_chain"}, {"canvassed_detail", Json::object()},
                       {"remaining_miles", 0.0}, {"completed_doors", 0}, {"total_doors", 25},
                       {"segments", Json::array()}, {"persisted", false}}));

    // One located door and one at (0, 0), knocked: counted, but part of no route or chain.
    r = get(one);
    EXPECT_EQ(r["total_doors"], 2);  // stored 0: the doors read
    EXPECT_EQ(r["completed_doors"], 1);
    EXPECT_EQ(r["total_km"], 0.0);
    EXPECT_EQ(r["canvassed_km"], 0.0);
    EXPECT_EQ(r["segments"], Json::array());

    // "Not Home" completes a door; one knocked door walks nothing.
    r = get(three);
    EXPECT_EQ(r["total_doors"], 12);
    EXPECT_EQ(r["completed_doors"], 1);
    EXPECT_EQ(r["canvassed_km"], 0.0);
    EXPECT_EQ(r["canvassed_miles"], 0.0);
    // With b knocked, the remaining route runs straight from a to c, about 2.223 km or 1.382
    // miles.
    const double ab = leg_km(-1.28, 36.80, -1.28, 36.81), bc = leg_km(-1.28, 36.81, -1.28, 36.82),
                 ac = leg_km(-1.28, 36.80, -1.28, 36.82);
    EXPECT_NEAR(r["total_km"].get<double>(), ab + bc, 2e-3);
    EXPECT_NEAR(r["remaining_miles"].get<double>(), ac * 0.621371, 2e-3);  // a and c only
    ASSERT_EQ(r["segments"].size(), 2u) << r;
    for (const auto& s : r["segments"]) {
        // The route may run either way, so only neighbouring sequence numbers are required, not
        // their direction.
        EXPECT_EQ(std::abs(s["from_seq"].get<int>() - s["to_seq"].get<int>()), 1) << r;
        // Each leg is about 0.6908 miles, rounded to four places.
        EXPECT_DOUBLE_EQ(s["distance_miles"].get<double>(), std::round(ab * 0.621371 * 1e4) / 1e4);
    }

    // The door chain follows each door's first knock: c, then a, then b (a later knock on c
    // changes nothing).
    knock(*d, vc, three, "2026-03-01 08:00:00");
    // The knock on b was inserted first but is dated 09:00, so it comes last: the chain follows
    // the times, not the order of the rows.
    knock(*d, va, three, "2026-03-01 08:30:00");
    // A second voter behind the same door, so the completed count stays at 3.
    knock(*d, voter(*d, c, "voter_c2"), three, "2026-03-01 10:00:00");
    r = get(three);
    EXPECT_EQ(r["completed_doors"], 3);
    EXPECT_EQ(r["remaining_miles"], 0.0);
    // From c to a and back to b is about 3.335 km. The miles below are converted from the
    // unrounded sum and then rounded.
    EXPECT_DOUBLE_EQ(r["canvassed_km"].get<double>(), std::round((ac + ab) * 1e4) / 1e4);
    EXPECT_DOUBLE_EQ(r["canvassed_miles"].get<double>(), std::round((ac + ab) * 0.621371 * 1e4) / 1e4);
    // Nothing is stored.
    EXPECT_EQ(d->one("SELECT * FROM walklists WHERE id = ?", {three})->to_json(), stored_row);
}

TEST_F(Distance, UnknownWalklistAndCachedRoutes) {
    ASSERT_EQ(sign_in("jo").status, 200);
    // The walklist exists, but in another station's database than the caller's. It is requested
    // before this test adds one to ABC, where a row with the same id could answer instead.
    const auto elsewhere = walklist(*db("BCD"), "walklist_x", "Elsewhere", std::nullopt);
    auto r = client.get("/api/walklists/" + std::to_string(elsewhere) + "/distance");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json(), (Json{{"error", "Not found"}}));
    // This is 2 to the power 64, plus 1: an id that wrapped around in 64 bits would become 1 and
    // might find a row.
    EXPECT_EQ(client.get("/api/walklists/18446744073709551617/distance").status, 404);

    auto d = db("ABC");
    const auto w = walklist(*d, "walklist_c", "Cached", jo);
    // Five doors in a zigzag, with longitude growing from 36.800 to 36.808 and latitude
    // alternating between two values.
    for (int i = 0; i < 5; ++i) door(*d, w, i + 1, -1.28 + 0.001 * (i % 2), 36.80 + 0.002 * i);
    const auto first = get(w);
    auto& cache = geo::route_cache(ctx);
    // Read after the first request, which had to work out the route; the same count after the
    // second shows that it came from the cache.
    const auto solves = cache.solves();
    EXPECT_EQ(get(w), first);
    EXPECT_EQ(cache.solves(), solves);
}

}  // namespace
}  // namespace canvass::store::station_mode
