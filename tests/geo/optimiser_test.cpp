/*
 * Exercises the walking-route search and the cache in front of it. optimise_route takes a cache,
 * doors, an optional start and an effort, and returns positions into the caller's door list plus a
 * length in kilometres. Each test makes its own RouteCache, so solves() and size() begin at zero;
 * the first counts searches and so tells a hit from a miss. The helpers that choose starting doors
 * and share out the time are tested directly.
 */
#include "geo/optimiser.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "geo/constants.h"

namespace canvass::geo {
namespace {

RouteDoor door(std::int64_t id, std::optional<double> lat, std::optional<double> lng) { return {id, lat, lng}; }

// Six doors around Nairobi, one of them without a position.
std::vector<RouteDoor> six() {
    return {door(1, -1.300, 36.800), door(2, -1.295, 36.810), door(3, std::nullopt, 36.8),
            door(4, -1.290, 36.805), door(5, -1.305, 36.812), door(6, -1.298, 36.790)};
}

// Recomputes a route's length independently: the legs between doors plus, with a start, the leg to
// the first door. There is no leg back. The order may hold only doors with both coordinates, since
// they are dereferenced unchecked.
double walked(const std::vector<RouteDoor>& doors, const Route& r, std::optional<LatLng> origin = std::nullopt) {
    std::vector<LatLng> pts;
    for (auto p : r.order) pts.push_back({*doors[p].lat, *doors[p].lng});
    double km = chain_km(pts);
    if (origin && !pts.empty()) km += haversine_km(*origin, pts.front());
    return km;
}

TEST(Optimiser, FewerThanTwoMappedDoorsNeitherSolvesNorTouchesTheCache) {
    RouteCache cache;
    // Neither door is mapped: 0,0 counts as no position, just like a missing latitude.
    const std::vector<RouteDoor> none{door(1, 0, 0), door(2, std::nullopt, 36.8)};
    const std::vector<RouteDoor> one{door(1, 0, 0), door(2, -1.3, 36.8)};
    EXPECT_TRUE(optimise_route(cache, none).order.empty());
    const Route r = optimise_route(cache, one);
    // The result is position 1 in the input, not the door's id 2.
    EXPECT_EQ(r.order, (std::vector<std::size_t>{1}));
    EXPECT_EQ(r.km, 0.0);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.solves(), 0u);
}

TEST(Optimiser, CacheKeysHitsAndMisses) {
    // Each case runs `first` then `second` on a fresh cache and says whether the second hits.
    struct Case {
        const char* name;
        std::vector<RouteDoor> first, second;
        std::optional<LatLng> o1, o2;
        double e1, e2;
        bool hit;
    };
    auto reordered = six();
    // Positions are returned by index, so the same doors in another order need their own entry.
    std::swap(reordered[0], reordered[5]);
    auto nudged = six();
    // -1.295 becomes -1.2949996, which rounds back to -1.295000; the 2e-6 used below gives
    // -1.294998 and so a new key.
    nudged[1].lat = *nudged[1].lat + 4e-7;  // same to 6 decimals
    auto moved = six();
    moved[1].lat = *moved[1].lat + 2e-6;
    auto renamed = six();
    renamed[1].id = std::string("2");
    const LatLng start{-1.2995, 36.7995};
    // Each part of the key has its own precision: six decimals for doors, five for the start, two
    // for the effort. So 36.799504 equals 36.79950, and 2.004 equals 2.00. A start that has_fix
    // would refuse is treated as no start.
    const Case cases[] = {
        {"same call", six(), six(), std::nullopt, std::nullopt, 2.0, 2.0, true},
        {"coordinates equal to 6 decimals", six(), nudged, std::nullopt, std::nullopt, 2.0, 2.0, true},
        {"a door moved", six(), moved, std::nullopt, std::nullopt, 2.0, 2.0, false},
        {"text id in place of an integer", six(), renamed, std::nullopt, std::nullopt, 2.0, 2.0, false},
        {"another input order", six(), reordered, std::nullopt, std::nullopt, 2.0, 2.0, false},
        {"start moved below the 5th decimal", six(), six(), start, LatLng{-1.299504, 36.799504}, 2.0, 2.0, true},
        {"start moved", six(), six(), start, LatLng{-1.2996, 36.7995}, 2.0, 2.0, false},
        {"start at 0,0 is no start", six(), six(), std::nullopt, LatLng{0, 0}, 2.0, 2.0, true},
        {"start without a fix", six(), six(), std::nullopt, LatLng{0, 36.8}, 2.0, 2.0, true},
        {"effort equal to 2 decimals", six(), six(), std::nullopt, std::nullopt, 2.0, 2.004, true},
        {"other effort", six(), six(), std::nullopt, std::nullopt, 2.0, 1.0, false},
    };
    for (const auto& c : cases) {
        RouteCache cache;
        const Route r1 = optimise_route(cache, c.first, c.o1, c.e1);
        const Route r2 = optimise_route(cache, c.second, c.o2, c.e2);
        // A miss must both search and store, so the two counters move together.
        EXPECT_EQ(cache.solves(), c.hit ? 1u : 2u) << c.name;
        EXPECT_EQ(cache.size(), c.hit ? 1u : 2u) << c.name;
        if (c.hit) {
            EXPECT_EQ(r2.km, r1.km) << c.name;  // the stored length, even from the older start
        }
        for (auto p : r2.order) EXPECT_TRUE(c.second[p].lat.has_value()) << c.name;
        // Six doors less the one without a position.
        EXPECT_EQ(r2.order.size(), 5u) << c.name;
    }
}

TEST(Optimiser, AHitAnswersWithTheNewCallsOwnDoors) {
    RouteCache cache;
    const auto doors = six();
    const Route first = optimise_route(cache, doors);
    // Same mapped doors behind two extra unmapped ones: the key is the same, the positions are
    // this call's.
    std::vector<RouteDoor> shifted{door(90, std::nullopt, std::nullopt), door(91, 0, 0)};
    // Putting the extra doors in front moves each real door by two places. An order cached as raw
    // input positions would now point at the wrong doors, two of them unmapped.
    shifted.insert(shifted.end(), doors.begin(), doors.end());
    const Route second = optimise_route(cache, shifted);
    EXPECT_EQ(cache.solves(), 1u);
    ASSERT_EQ(second.order.size(), first.order.size());
    for (std::size_t i = 0; i < first.order.size(); ++i) EXPECT_EQ(second.order[i], first.order[i] + 2);
    EXPECT_EQ(second.km, first.km);
    EXPECT_EQ(in_route_order(shifted, second)[0].id, in_route_order(doors, first)[0].id);
}

TEST(Optimiser, LeastRecentlyUsedEntryLeavesFirstAndALookupRefreshes) {
    RouteCache cache;
    auto pair_of = [](int k) {
        // The second door moves 0.0001 degrees per step, well above the six-decimal rounding, so
        // each k has its own key. The + 1 keeps the two doors apart at k = 0.
        return std::vector<RouteDoor>{door(1, -1.3, 36.8), door(2, -1.3 + 0.0001 * (k + 1), 36.8)};
    };
    for (int k = 0; k < 256; ++k) optimise_route(cache, pair_of(k));
    EXPECT_EQ(cache.size(), 256u);
    optimise_route(cache, pair_of(0));  // a hit: now the newest
    EXPECT_EQ(cache.solves(), 256u);
    optimise_route(cache, pair_of(256));  // evicts pair 1, the oldest
    EXPECT_EQ(cache.size(), 256u);
    optimise_route(cache, pair_of(0));
    EXPECT_EQ(cache.solves(), 257u);  // pair 0 survived
    optimise_route(cache, pair_of(1));
    EXPECT_EQ(cache.solves(), 258u);  // pair 1 was gone
}

TEST(Optimiser, SeedsAndTimeBoxes) {
    // Seeds: nearest to the start, southernmost, northernmost, westernmost; first of equals.
    const std::vector<LatLng> pts{{-1.30, 36.80}, {-1.31, 36.81}, {-1.31, 36.79}, {-1.28, 36.82}};
    // Doors 1 and 2 tie for southernmost and the earlier wins; 3 is northernmost and 2
    // westernmost.
    EXPECT_EQ(_seeds(pts, std::nullopt), (std::vector<std::size_t>{1, 3, 2}));
    EXPECT_EQ(_seeds(pts, LatLng{-1.2999, 36.8001}), (std::vector<std::size_t>{0, 1, 3, 2}));
    // The door nearest the start is also the northernmost, and a repeated seed is dropped: three
    // remain instead of four.
    EXPECT_EQ(_seeds(pts, LatLng{-1.2799, 36.8201}), (std::vector<std::size_t>{3, 1, 2}));
    EXPECT_EQ(_seeds({{-1.3, 36.8}, {-1.2, 36.9}}, std::nullopt), (std::vector<std::size_t>{0, 1}));

    struct Box {
        double effort;
        std::size_t seeds;
        double seconds;
    };
    // The effort is divided evenly among the seeds, but no share falls below 0.25 seconds. 0.6
    // over 3 seeds would be 0.2 and becomes 0.25, so the total can exceed the effort.
    for (const Box& b : {Box{2.0, 4, 0.5}, Box{2.0, 3, 2.0 / 3}, Box{0.0, 3, 0.25}, Box{0.6, 3, 0.25},
                         Box{1.0, 4, 0.25}, Box{1.0, 1, 1.0}}) {
        EXPECT_DOUBLE_EQ(_seed_time_box(b.effort, b.seeds), b.seconds) << b.effort << "/" << b.seeds;
    }
}

TEST(Optimiser, EqualLengthsKeepTheEarlierSeedAndRoutesStartAtASeed) {
    RouteCache cache;
    // Two doors: the south seed's route and the north seed's route are equally long.
    const std::vector<RouteDoor> two{door(1, -1.29, 36.80), door(2, -1.30, 36.80)};
    // The south seed, position 1, is tried before the north seed. Its route stays because an
    // equally long one does not replace it.
    EXPECT_EQ(optimise_route(cache, two).order, (std::vector<std::size_t>{1, 0}));

    const auto doors = six();
    const LatLng start{-1.2895, 36.8055};
    const Route r = optimise_route(cache, doors, start);
    EXPECT_EQ(r.order.front(), 3u);  // the door nearest the start (id 4)
    // With a start, the reported length includes the walk from there to the first door.
    EXPECT_DOUBLE_EQ(r.km, walked(doors, r, start));
}

TEST(Optimiser, TableUpTo800DoorsListAbove_BothMeasuredOnTheGreatCircle) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> d(0.0, 0.02);
    // One size on each side of the limit. Whatever distances the search uses inside, the reported
    // length must match a fresh great-circle sum over the returned order.
    for (std::size_t n : {800u, 801u}) {
        std::vector<RouteDoor> doors;
        for (std::size_t i = 0; i < n; ++i)
            doors.push_back(door(static_cast<std::int64_t>(i), -1.3 + d(rng), 36.8 + d(rng)));
        RouteCache cache;
        // Effort 0.0 falls to the smallest time box per seed, which keeps these large cases short.
        const Route r = optimise_route(cache, doors, std::nullopt, 0.0);
        EXPECT_EQ(r.order.size(), n);
        EXPECT_DOUBLE_EQ(r.km, walked(doors, r)) << n;
    }
}

TEST(Optimiser, TwoThreadsMissingOneKeyLeaveOneEntry) {
    RouteCache cache;
    const auto doors = six();
    std::thread a([&] { optimise_route(cache, doors); });
    std::thread b([&] { optimise_route(cache, doors); });
    a.join();
    b.join();
    EXPECT_EQ(cache.size(), 1u);
    // Both threads may miss before either stores, so one or two searches are fine; what matters is
    // that the shared key ends as a single entry.
    EXPECT_GE(cache.solves(), 1u);
}

}  // namespace
}  // namespace canvass::geo
