// The field API's walking-distance helpers: exact vectors, the greedy order and its ties.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/numbers.h"
#include "field/route_distance.h"

namespace canvass::field {
namespace {

using Json = nlohmann::json;

Json door(double lat, double lng, int id = 0) { return Json{{"id", id}, {"lat", lat}, {"lng", lng}}; }

// One degree along a great circle is 6371 km × π / 180, or about 111.195 km. The comparisons are
// exact, so even a reordering of the arithmetic that changes the last bit fails here.
TEST(RouteDistance, GreatCircleAndMiles) {
    EXPECT_EQ(haversine_km(1, 0, 2, 0), 111.19492664455873);
    EXPECT_EQ(haversine_km(-3, 0, -2, 0), 111.19492664455873);
    EXPECT_EQ(haversine_km(0, 0, 0, 1), 111.19492664455873);
    EXPECT_EQ(haversine_km(-1.3, 36.8, -1.3, 36.8), 0.0);
    EXPECT_EQ(km_to_miles(1), 0.621371);
    // For opposite points the haversine term reaches 1, and rounding can push it just past that,
    // where the inverse sine has no value. The result has to stay a number.
    EXPECT_FALSE(std::isnan(haversine_km(0, 0, 0, 180)));
    EXPECT_FALSE(std::isnan(haversine_km(10, 20, -10, -160)));  // antipodal
}

TEST(RouteDistance, WalklistMilesOverDoorsWithALatitude) {
    struct Case {
        const char* what;
        Json doors;
        double miles;
    };
    // One degree is 111.1949 km, times 0.621371 gives 69.0933 miles. Latitude 0 is treated like a
    // missing one: the door at (0, 9) drops out and the other two keep their single leg. The
    // three-door cases give the same miles in either order because the walk is sorted out first.
    const std::vector<Case> cases = {
        {"no doors", Json::array(), 0.0},
        {"one door", Json::array({door(1, 0)}), 0.0},
        {"no latitude", Json::array({Json{{"lng", 3}}, Json{{"lat", nullptr}, {"lng", 3}}, door(0, 5)}), 0.0},
        {"latitudes 1 and 2", Json::array({door(2, 0), door(1, 0)}), 69.0933},
        {"latitude 0 left out", Json::array({door(2, 0), door(0, 9), door(1, 0)}), 69.0933},
        {"three doors, given south last", Json::array({door(-1.30, 36.80), door(-1.29, 36.80), door(-1.31, 36.80)}), 1.3819},
        {"three doors, given mixed", Json::array({door(-1.29, 36.80), door(-1.31, 36.80), door(-1.30, 36.80)}), 1.3819},
    };
    for (const auto& c : cases) EXPECT_EQ(compute_route_distance(c.doors), c.miles) << c.what;
    // The filter looks at the latitude alone, so a door with a latitude but a null longitude is
    // kept and then fails instead of being skipped.
    EXPECT_THROW(compute_route_distance(Json::array({door(1, 0), Json{{"lat", 2}, {"lng", nullptr}}})), std::exception);
}

TEST(RouteDistance, GreedyOrderStartsSouthAndKeepsTheFirstOfATie) {
    // The ids follow the order of input, while the latitudes make door 3 the southernmost. The
    // walk is therefore 3, 1, 2.
    const std::vector<Json> three = {door(-1.30, 36.80, 1), door(-1.29, 36.80, 2), door(-1.31, 36.80, 3)};
    const auto walk = _nearest_neighbour(three);
    ASSERT_EQ(walk.size(), 3u);
    EXPECT_EQ(walk[0]["id"], 3);
    EXPECT_EQ(walk[1]["id"], 1);
    EXPECT_EQ(walk[2]["id"], 2);
    // Two legs of 0.01 degree each, about 1.112 km apiece.
    EXPECT_EQ(_chain_km(walk), 2.2238985328911767);

    // From (-1.5, 36.75) both candidates lie exactly 39.307668080050476 km away.
    EXPECT_EQ(haversine_km(-1.5, 36.75, -1.25, 36.5), 39.307668080050476);
    EXPECT_EQ(haversine_km(-1.5, 36.75, -1.25, 37.0), 39.307668080050476);
    // The two tied doors swap places between the passes, and the one listed first has to win both
    // times. A comparison that accepts equal distances would pick the later one.
    for (int first : {1, 2}) {
        const Json a = door(-1.25, 36.5, 1), b = door(-1.25, 37.0, 2);
        const auto tie = _nearest_neighbour({door(-1.5, 36.75, 0), first == 1 ? a : b, first == 1 ? b : a});
        EXPECT_EQ(tie[1]["id"], first);
    }
    EXPECT_EQ(_nearest_neighbour({door(2, 0, 1), door(1, 0, 2)})[0]["id"], 2);
    EXPECT_EQ(_nearest_neighbour({door(2, 0, 1)})[0]["id"], 1);
    EXPECT_EQ(_chain_km({door(2, 0)}), 0.0);
}

TEST(RouteDistance, CanvassedMilesCountOnlyWorkedDoors) {
    const Json doors = Json::array({door(2, 0, 1), door(1, 0, 2), door(3, 0, 3), Json{{"id", 4}, {"lat", nullptr}}});
    EXPECT_EQ(compute_canvassed_distance(doors, {}), 0.0);
    // Door 4 has no latitude, which leaves a single worked door and so no leg.
    EXPECT_EQ(compute_canvassed_distance(doors, {1, 4}), 0.0);
    // Doors 1 and 2 lie one degree apart. Door 3 was not worked and must not lengthen the chain.
    EXPECT_EQ(compute_canvassed_distance(doors, {1, 2, 4}), 69.0933);
}

// The walklist miles equal the greedy walk and compensated sum done door object by door object,
// on clustered doors with repeats and exact ties (doors on a grid, some twice), and on doors
// spread over the globe (poles, the date line, near antipodes) where far doors are passed over
// unmeasured.
TEST(RouteDistance, MilesMatchTheWalkOverDoorObjects) {
    // A generator of its own with a fixed start gives the same doors on each run, so a failing
    // round can be repeated. The unsigned product wraps at 64 bits, which C++ defines.
    std::uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1, which a
        // double holds exactly.
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (int round = 0; round < 40; ++round) {
        Json doors = Json::array();
        // From 2 doors in the first round to 275 in the last.
        const int n = 2 + round * 7;
        for (int i = 0; i < n; ++i) {
            // Rounds take turns: grid, a small cluster, globe. The grid has 10 × 10 points, so
            // from round 15, with its 107 doors, repeated doors are certain.
            const bool grid = round % 3 == 0, globe = round % 3 == 2;
            double lat = grid ? -1.3 + 0.001 * static_cast<int>(next() * 10) : -1.3 + next() * 0.05;
            double lng = grid ? 36.8 + 0.001 * static_cast<int>(next() * 10) : 36.8 + next() * 0.05;
            if (globe) {
                // Of each ten doors one sits at the north pole and one at the south pole. The
                // longitudes 180 and -180 below name the same meridian, so a distance that ignores
                // the wrap shows up.
                lat = i % 5 == 0 ? (i % 10 == 0 ? 90.0 : -90.0) : next() * 180 - 90;
                lng = i % 7 == 0 ? (i % 14 == 0 ? 180.0 : -180.0) : next() * 360 - 180;
            }
            doors.push_back(Json{{"id", i}, {"lat", lat}, {"lng", lng}});
        }
        // Taken unfiltered, while compute_route_distance leaves out latitude 0. The two agree as
        // long as no generated door lies exactly on the equator.
        const std::vector<Json> kept(doors.begin(), doors.end());
        const double km = _chain_km(_nearest_neighbour(kept));
        // The sum is turned into miles first and rounded once at the end. Rounding the kilometres
        // or the single legs would give other digits.
        EXPECT_EQ(compute_route_distance(doors), core::round_half_even(km_to_miles(km), 4)) << round;
    }
}

}  // namespace
}  // namespace canvass::field
