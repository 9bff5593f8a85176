/*
 * Pins the distance helpers to fixed numbers: great-circle lengths, sums along a chain of points,
 * the test for a usable position, the kilometre and mile JSON, and the text signature of a set of
 * doors. The tests share no state. A length made by haversine_km is summed by chain_km and rounded
 * for output by both_units, so a change in the first shows up in the others.
 */
#include "geo/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace canvass::geo {
namespace {

TEST(DistanceHelpers, GreatCircleDistances) {
    struct Case {
        LatLng a, b;
        double km;
    };
    // One degree on the equator is 1/180 of the pole-to-pole case: 20015.114442 / 180 =
    // 111.195080.
    const Case cases[] = {
        {{0, 0}, {0, 1}, 111.1950802335329},
        {{-1.2921, 36.8219}, {-1.2864, 36.8172}, 0.8214059465162677},
        {{-1.2921, 36.8219}, {-1.2921, 36.8219}, 0.0},
        {{-87.5, 0}, {87.5, 180}, 20015.114442035923},  // antipodal: clamped, never NaN
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(haversine_km(c.a, c.b), c.km);
        // Exact equality, not the tolerance used above: swapping the ends must not change even the
        // last bit.
        EXPECT_EQ(haversine_km(c.a, c.b), haversine_km(c.b, c.a));
    }
    EXPECT_EQ(haversine_km({0, 0}, {0, 1}), 111.1950802335329);
    EXPECT_EQ(haversine_km({-1.2921, 36.8219}, {-1.2864, 36.8172}), 0.8214059465162677);
}

TEST(DistanceHelpers, ChainLengthKeepsTheIntegerZeroAndCountsEveryPoint) {
    const LatLng a{-1.29, 36.82}, b{-1.30, 36.83}, origin{0, 0};
    EXPECT_TRUE(chain_km({}).integer_zero);
    EXPECT_TRUE(chain_km({a}).integer_zero);
    // Two points make one leg, so the sum is a floating 0.0 even though nobody moved; the integer
    // zero is kept for chains with no leg.
    const Km same = chain_km({a, a});
    EXPECT_FALSE(same.integer_zero);
    EXPECT_EQ(same.km, 0.0);
    EXPECT_DOUBLE_EQ(chain_km({a, b, a}), 2 * haversine_km(a, b));
    // A chain takes 0,0 as an ordinary point, although has_fix refuses a zero latitude.
    EXPECT_DOUBLE_EQ(chain_km({a, origin, b}), haversine_km(a, origin) + haversine_km(origin, b));
}

TEST(DistanceHelpers, PositionTest) {
    struct Case {
        const char* point;
        bool fix;
    };
    // Number-like text counts, also with spaces around it. A latitude too close to zero does not:
    // 1e-9 is refused and 2e-9 passes.
    const Case cases[] = {
        {R"({"lat": "-1.29", "lng": "36.82"})", true},
        {R"({"lat": " -1.29 ", "lng": 36.82})", true},
        {R"({"lat": 0, "lng": 36.8})", false},
        {R"({"lat": -1.29})", false},
        {R"({"lat": null, "lng": 36.8})", false},
        {R"({"lat": "north", "lng": 36.8})", false},
        {R"({"lat": "nan", "lng": 36.8})", false},
        {R"({"lat": 1e-9, "lng": 36.8})", false},
        {R"({"lat": 2e-9, "lng": 36.8})", true},
        {R"({"lat": [1], "lng": 36.8})", false},
        {R"({"lat": {"v": 1}, "lng": 36.8})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_fix(Json::parse(c.point)), c.fix) << c.point;
    // JSON has no NaN number, so this case goes in as a double.
    EXPECT_FALSE(fix_of(std::numeric_limits<double>::quiet_NaN(), 36.8));
}

TEST(DistanceHelpers, BothUnitsRoundHalfEvenAndKeepTheIntegerZero) {
    EXPECT_EQ(both_units(111.1950802335329).dump(), R"({"km":111.195,"miles":69.093})");
    // 0.0625 is exact in binary and therefore a true tie at three decimals; half-even gives 0.062
    // where half-up would give 0.063.
    EXPECT_EQ(both_units(0.0625).dump(), R"({"km":0.062,"miles":0.039})");
    EXPECT_EQ(both_units(chain_km({})).dump(), R"({"km":0,"miles":0.0})");
    EXPECT_EQ(both_units(0.0).dump(), R"({"km":0.0,"miles":0.0})");
}

TEST(DistanceHelpers, DoorSetSignatureSeesMovesAndSwapsThatCountAndSumMiss) {
    const std::vector<SignedDoor> doors{{20, {-1.3, 36.8}}, {12, {-1.29, 36.81}}, {15, {-1.28, 36.82}}};
    const std::string sig = door_set_signature(doors);
    // Three doors, and 20 + 12 + 15 = 47; the 16 characters after the second colon depend on the
    // positions.
    EXPECT_EQ(sig.substr(0, 5), "3:47:");
    EXPECT_EQ(sig.size(), 5u + 16u);
    // Stored route lengths carry this text: it must stay what it has always been.
    EXPECT_EQ(sig.substr(5), "92a6f7730cb6b5b7");
    EXPECT_EQ(door_set_signature({doors[1], doors[2], doors[0]}), sig);  // order-free

    auto moved = doors;
    // About one metre north: count and sum stay 3 and 47, so the tail alone can differ.
    moved[0].pos.lat += 0.00001;
    auto swapped = doors;
    std::swap(swapped[0].pos, swapped[1].pos);
    EXPECT_NE(door_set_signature(moved), sig);
    EXPECT_NE(door_set_signature(swapped), sig);
    EXPECT_EQ(door_set_signature({}).substr(0, 4), "0:0:");

    // A door typed with a wild latitude prints hundreds of digits; a move of its longitude after
    // them must still show.
    const std::vector<SignedDoor> wild{{7, {1e300, 36.5}}};
    EXPECT_NE(door_set_signature({{7, {1e300, 36.6}}}), door_set_signature(wild));
}

}  // namespace
}  // namespace canvass::geo
