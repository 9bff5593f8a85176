// The equal-size split into compact groups and the import plan built on it: group sizes and
// order, the ward check and its warnings, walking order, extent and length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "geo/geo.h"
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "hq/planning/imports.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/ward_geojson.h"

namespace canvass::store::planning {
namespace {

// Checks how located doors are cut into compact groups of nearly equal size, and how plan turns
// such groups into walklists. The first tests call split directly on generated doors, passing
// pointers so that a door can be followed by its address. The later ones use a fixture holding a
// temporary program folder, a context and a station row, and send CSV text through plan to read
// its report and lists. The ward check there depends on both the row's ward code and a boundary
// file, which ward_file sets together.
std::vector<Door> located_doors(std::size_t n, unsigned seed = 7) {
    // A fixed seed makes a run repeatable, but the standard leaves the algorithm of the real
    // distribution to the library, so the doors can differ between platforms. Tests should check
    // properties that hold for any positions, not particular coordinates.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> lat(-1.32, -1.26), lng(36.78, 36.86);
    std::vector<Door> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(Door{"S" + std::to_string(i), "", lat(rng), lng(rng), {{"V", 0, 0}}, static_cast<long>(i + 2)});
    return out;
}

// The pointers lead into the caller's vector, so it must outlive the groups made from them and
// must not grow in the meantime.
std::vector<const Door*> view(const std::vector<Door>& doors) {
    std::vector<const Door*> v;
    for (const auto& d : doors) v.push_back(&d);
    return v;
}

std::vector<std::size_t> sizes(const std::vector<Group>& groups) {
    std::vector<std::size_t> out;
    for (const auto& g : groups) out.push_back(g.size());
    return out;
}

TEST(ImportSplit, GroupSizesFollowTheHalving) {
    // Each row gives the number of doors, the most a list may hold, and the sizes in group order.
    // The number of groups is the quotient rounded up: 100 doors at 40 need three, of 33, 33 and
    // 34. The order matters as well as the sizes, as 11 doors at 5 give 4, 3, 4.
    const std::vector<std::tuple<std::size_t, int, std::vector<std::size_t>>> table = {
        {40, 40, {40}},
        {41, 40, {20, 21}},
        {81, 40, {27, 27, 27}},
        {100, 40, {33, 33, 34}},
        {121, 40, {30, 30, 30, 31}},
        {11, 5, {4, 3, 4}},
        {201, 45, {40, 40, 40, 40, 41}},
        {1, 40, {1}},
        {0, 40, {}},
    };
    for (const auto& [n, per, want] : table) {
        const auto doors = located_doors(n);
        EXPECT_EQ(sizes(split(view(doors), per)), want) << n << " doors, " << per << " a list";
        // Every door at one place: the cut still splits by count.
        std::vector<Door> same = doors;
        for (auto& d : same) d.lat = -1.3, d.lng = 36.8;
        EXPECT_EQ(sizes(split(view(same), per)), want) << n << " doors at one place";
    }
}

TEST(ImportSplit, KeepsOrderWhereNoCutIsMadeAndPutsUnlocatedDoorsLast) {
    auto doors = located_doors(40);
    // Exactly 40 doors fit one list, so nothing is cut. The comparison below is of addresses, so
    // it proves the same doors in the same order.
    const auto one = split(view(doors), 40);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], view(doors));  // as given
    // 41 doors: the 20 lie west (or south) of the 21.
    auto more = located_doors(41);
    const auto two = split(view(more), 40);
    ASSERT_EQ(sizes(two), (std::vector<std::size_t>{20, 21}));
    // The starting values lie outside any real latitude or longitude, so the first door replaces
    // them.
    double max_w_lng = -999, min_e_lng = 999, max_w_lat = -999, min_e_lat = 999;
    for (auto* d : two[0]) max_w_lng = std::max(max_w_lng, *d->lng), max_w_lat = std::max(max_w_lat, *d->lat);
    for (auto* d : two[1]) min_e_lng = std::min(min_e_lng, *d->lng), min_e_lat = std::min(min_e_lat, *d->lat);
    // Either axis may have been cut, so being apart on one is enough. Equality is allowed because
    // doors on both sides may share the coordinate at the cut.
    EXPECT_TRUE(max_w_lng <= min_e_lng || max_w_lat <= min_e_lat);
    // Mixed input: 85 unlocated doors in runs of 40 after the located groups, in file order;
    // a door at latitude 0 is located.
    std::vector<Door> mixed;
    auto loc = located_doors(10);
    for (int i = 0; i < 95; ++i) {
        // Takes a located door at i = 0, 9, up to 81, which is ten in all. At i = 90 the second
        // condition fails, so the other 85 are unlocated.
        if (i % 9 == 0 && i / 9 < 10) mixed.push_back(loc[static_cast<std::size_t>(i / 9)]);
        else mixed.push_back(Door{"U" + std::to_string(i), "", std::nullopt, std::nullopt, {{"V", 0, 0}}, i});
    }
    mixed.push_back(Door{"Equator", "", 0.0, 36.8, {{"V", 0, 0}}, 200});
    const auto groups = split(view(mixed), 40);
    // Ten located doors and the one on the equator make 11, which fit one group. The 85 others
    // fill runs of 40, 40 and 5.
    ASSERT_EQ(sizes(groups), (std::vector<std::size_t>{11, 40, 40, 5}));
    for (auto* d : groups[0]) EXPECT_TRUE(d->lat.has_value());
    std::vector<const Door*> unloc;
    for (std::size_t g = 1; g < groups.size(); ++g)
        for (auto* d : groups[g]) unloc.push_back(d);
    // Looking across all the unlocated groups joined together also catches runs that are each in
    // order but come out in the wrong sequence.
    EXPECT_TRUE(std::is_sorted(unloc.begin(), unloc.end(), [](auto* a, auto* b) { return a->line < b->line; }));
}

TEST(ImportSplit, LocatedGroupsAreFewAndEvenForEveryCountAndSize) {
    const auto located = located_doors(2000, 11);
    std::vector<Door> unlocated(300, Door{"U", "", std::nullopt, std::nullopt, {}, 0});
    // A failed ASSERT leaves only this lambda, so the loops below carry on with the next count.
    auto check = [&](std::size_t n, int per) {
        std::vector<const Door*> doors;
        for (std::size_t i = 0; i < n; ++i) doors.push_back(&located[i]);
        // Scatters one unlocated door for every seven located ones through the front of the input,
        // so split has to separate them itself. The largest count, 2000, needs 285 of the 300
        // available.
        for (std::size_t i = 0; i < n / 7; ++i) doors.insert(doors.begin() + static_cast<std::ptrdiff_t>(i * 3), &unlocated[i]);
        const auto groups = split(doors, per);
        // The fewest groups that can hold n doors, by division rounded up: 613 doors at 5 need
        // 123. Groups before index k must be located, and those from k on unlocated.
        const std::size_t k = (n + static_cast<std::size_t>(per) - 1) / static_cast<std::size_t>(per);
        std::set<const Door*> seen;
        std::size_t lo = SIZE_MAX, hi = 0;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            ASSERT_FALSE(groups[g].empty());
            const bool is_located = groups[g].front()->lat.has_value();
            ASSERT_EQ(is_located, g < k) << n << "/" << per;
            for (auto* d : groups[g]) {
                ASSERT_EQ(d->lat.has_value(), is_located);
                // The unlocated doors are identical copies, so only their addresses can show that
                // one was placed twice. The size check after the loop shows that none was lost.
                ASSERT_TRUE(seen.insert(d).second);
            }
            if (is_located) lo = std::min(lo, groups[g].size()), hi = std::max(hi, groups[g].size());
        }
        ASSERT_EQ(seen.size(), doors.size()) << n << "/" << per;
        // With no located doors, lo still holds its starting value, and the difference would mean
        // nothing.
        if (k) {
            ASSERT_LE(hi - lo, 1u) << n << "/" << per;
        }
        ASSERT_LE(hi, static_cast<std::size_t>(per));
    };
    // Every count to 400 with small and large sizes, counts to 2000 in steps, and every size
    // from 5 to 300 on one count.
    for (std::size_t n = 0; n <= 400; ++n)
        for (int per : {5, 7, 40}) check(n, per);
    for (std::size_t n = 401; n <= 2000; n += 53)
        for (int per : {5, 300}) check(n, per);
    for (int per = 5; per <= 300; ++per) check(613, per);
}

// The context is built from the clock and the folder's path, and members are initialised in the
// order they are declared, so ctx must stay below both.
struct ImportPlanTest : ::testing::Test {
    testing::TempDir program{"plan-program"};
    testing::FakeClock clock;
    runtime::Context ctx{clock, program.path()};
    StationRow row;
    void SetUp() override {
        // Runs before any boundary file exists in the folder. The row is also left without a ward
        // code, so the ward check is off until a test turns it on.
        geo::load_geo(ctx);
        row.station_tid = "station_P";
        row.code = "P1";
        row.name = "Plan School";
    }
    // The rectangle is given as west, south, east, north: {36.0, -2.0, 37.0, -1.0} covers
    // longitudes 36 to 37 and latitudes -2 to -1. Setting the code as well matters, since without
    // it plan does not test the ward at all.
    void ward_file(const std::string& code, testing::Rect r) {
        testing::WardFile().ward(code, "W", "C", r).write(program / "kenya_wards.geojson");
        row.ward_code = code;
    }
    // Gives the refusal's text, or "planned" when plan returns, so one comparison covers both
    // outcomes.
    std::string refusal(const std::string& text, bool drop = false) {
        try {
            plan(ctx, row, text, 40, "", drop);
        } catch (const field::Deny& d) {
            EXPECT_EQ(d.code, 400);
            return d.what();
        }
        return "planned";
    }
};

TEST_F(ImportPlanTest, RefusesAFileWithoutUsableDoors) {
    EXPECT_EQ(refusal("street,lat,lng\n"), "No usable doors in the file.");
    // Both rows are rejected, one for its empty street and one for its latitude, so the message
    // points to the listed problems. A file with only a header has none to point to.
    EXPECT_EQ(refusal("street,lat,lng\n,1,1\nA,x,1\n"), "No usable doors in the file. Check the first problems listed.");
    ward_file("0007", {36.0, -2.0, 37.0, -1.0});
    // The row itself is valid, but its door lies outside the ward. Dropping it leaves nothing to
    // plan, while keeping it is enough for a plan.
    EXPECT_EQ(refusal("street,lat,lng\nA,5,5\n", true), "No usable doors in the file.");
    EXPECT_EQ(refusal("street,lat,lng\nA,5,5\n", false), "planned");
}

TEST_F(ImportPlanTest, TheWardCheckCountsDropsAndWarns) {
    // Seven rows make five doors, as the two Out2 rows share a street and position and the two
    // None rows share a street without one. The ages x and y are the two that are ignored; a blank
    // age is not counted.
    const std::string text = "street,lat,lng,name,age\nIn1,-1.3,36.8,a,40\nOut1,5,5,b,x\nOut2,5.1,5,c,\nOut2,5.1,5,d,\n"
                             "Out3,6,6,e,\nNone,,,f,\nNone,,,g,y\n";
    // No ward code: nothing tested, no warning about the boundary.
    auto p = plan(ctx, row, text, 40, "", true);
    EXPECT_EQ(p.report.outside_ward, 0);
    EXPECT_EQ(p.report.doors, 5);
    EXPECT_EQ(p.report.warnings, (std::vector<std::string>{
                                     "2 row(s) have no coordinates: they are kept, but cannot be routed or mapped.",
                                     "2 age value(s) were not a number between 1 and 120 and were ignored."}));
    // A ward code without a boundary file.
    row.ward_code = "0007";
    p = plan(ctx, row, text, 40, "", false);
    EXPECT_EQ(p.report.warnings.front(),
              "This station's ward boundary is not available, so the ward check was skipped.");
    // The skipped ward check adds one warning ahead of the two about coordinates and ages.
    EXPECT_EQ(p.report.warnings.size(), 3u);
    EXPECT_EQ(p.report.outside_ward, 0);
    // With the boundary: three doors outside, kept unless dropped; unlocated doors always stay.
    ward_file("0007", {36.0, -2.0, 37.0, -1.0});
    p = plan(ctx, row, text, 40, "", false);
    // Counts doors and not rows: Out2 has two voters but is one door.
    EXPECT_EQ(p.report.outside_ward, 3);
    EXPECT_EQ(p.report.doors, 5);
    EXPECT_EQ(p.report.warnings.front(),
              "3 door(s) are outside this station's ward. They will be loaded unless you choose to drop them.");
    p = plan(ctx, row, text, 40, "", true);
    EXPECT_EQ(p.report.outside_ward, 3);
    EXPECT_EQ(p.report.doors, 2);
    EXPECT_EQ(p.report.voters, 7);  // the dropped doors' voters still counted
    EXPECT_EQ(p.report.warnings.front(), "3 door(s) outside this station's ward were dropped.");
    // Adds up the doors in the lists themselves, to show that the dropped ones are gone from them
    // and not just from the report's count.
    long in_lists = 0;
    for (const auto& w : p.walklists) in_lists += static_cast<long>(w.doors.size());
    EXPECT_EQ(in_lists, 2);
}

TEST_F(ImportPlanTest, WalklistsComeInGroupOrderWithWalkingOrderExtentAndLength) {
    std::string text = "street,lat,lng\n";
    // Each door moves a little north while the longitude cycles through four values: L5 is at
    // -1.295, 36.802.
    for (int i = 0; i < 12; ++i)
        text += "L" + std::to_string(i) + "," + std::to_string(-1.30 + i * 0.001) + "," +
                std::to_string(36.80 + (i % 4) * 0.002) + "\n";
    for (int i = 0; i < 7; ++i) text += "U" + std::to_string(i) + ",,\n";
    auto p = plan(ctx, row, text, 5, "", false);
    std::vector<std::size_t> got;
    for (const auto& w : p.walklists) got.push_back(w.doors.size());
    // Twelve located doors at five a list need three groups of four. The seven unlocated ones
    // follow as a full list of five and the remaining two.
    EXPECT_EQ(got, (std::vector<std::size_t>{4, 4, 4, 5, 2}));
    EXPECT_EQ(p.walklists[3].doors.front()->street, "U0");
    EXPECT_EQ(p.walklists[4].doors.back()->street, "U6");
    EXPECT_EQ(p.walklists[4].km, 0.0);
    EXPECT_EQ(p.walklists[4].miles, 0.0);
    EXPECT_FALSE(p.walklists[4].bbox.has_value());
    EXPECT_GT(p.walklists[0].km, 0.0);
    // The miles come from the kilometres as the walklist holds them, so the two figures shown
    // together agree.
    EXPECT_EQ(p.walklists[0].miles, _miles(p.walklists[0].km));
    // The same text planned twice: the same doors at each position.
    auto again = plan(ctx, row, text, 5, "", false);
    for (std::size_t i = 0; i < p.walklists.size(); ++i) {
        // Compares which doors each list holds, whatever their walking order, and a multiset would
        // also count a repeated street.
        std::multiset<std::string> a, b;
        for (auto* d : p.walklists[i].doors) a.insert(d->street);
        for (auto* d : again.walklists[i].doors) b.insert(d->street);
        EXPECT_EQ(a, b) << i;
    }
    // 41 located doors, 40 a list: 20 and 21.
    text = "street,lat,lng\n";
    // The digits are appended as text, so i = 10 gives -1.20, 36.810. Some longitudes repeat, but
    // each street is different, so there are still 41 doors.
    for (int i = 0; i < 41; ++i) text += "D" + std::to_string(i) + ",-1.2" + std::to_string(i % 10) + ",36.8" + std::to_string(i) + "\n";
    p = plan(ctx, row, text, 40, "", false);
    ASSERT_EQ(p.walklists.size(), 2u);
    EXPECT_EQ(p.walklists[0].doors.size(), 20u);
    EXPECT_EQ(p.walklists[1].doors.size(), 21u);
}

TEST_F(ImportPlanTest, ExtentLengthAndTheDoorOnTheEquator) {
    auto p = plan(ctx, row, "street,lat,lng,name\nA,-1.30,36.80,x\nB,-1.28,36.82,y\nB,-1.28,36.82,z\nC,-1.29,36.79,w\n",
                  40, "", false);
    ASSERT_EQ(p.walklists.size(), 1u);
    // The extent is lowest latitude, lowest longitude, highest latitude, highest longitude. Its
    // corners may come from different doors: here A gives the south, C the west and B the other
    // two.
    EXPECT_EQ(*p.walklists[0].bbox, (std::array<double, 4>{-1.30, 36.79, -1.28, 36.82}));
    EXPECT_EQ(p.walklists[0].voters, 4);
    p = plan(ctx, row, "street,lat,lng\nOne,-1.3,36.8\n", 40, "", false);
    // One door leaves nothing to walk, and its extent shrinks to a point instead of being absent
    // as it is for unlocated doors.
    EXPECT_EQ(p.walklists[0].km, 0.0);
    EXPECT_EQ(*p.walklists[0].bbox, (std::array<double, 4>{-1.3, 36.8, -1.3, 36.8}));
    // The optimiser leaves out a door at latitude 0; the walklist keeps it, last.
    p = plan(ctx, row, "street,lat,lng\nEq,0,36.8\nA,0.01,36.8\nB,0.02,36.8\n", 40, "", false);
    const auto& w = p.walklists[0];
    ASSERT_EQ(w.doors.size(), 3u);
    EXPECT_EQ(w.doors[2]->street, "Eq");
    EXPECT_NEAR(w.km, 1.112, 0.001);  // A to B only
    // The southern edge is still the equator, so the extent covers Eq even though the length does
    // not.
    EXPECT_EQ((*w.bbox)[0], 0.0);
    // Miles are rounded to two decimals: 10 km is 6.2137 miles and gives 6.21, while 0.8 km is
    // 0.497 and gives 0.5.
    for (const auto& [km, miles] : std::vector<std::pair<double, double>>{{10.0, 6.21}, {2.5, 1.55}, {0.8, 0.5}, {1.0, 0.62}})
        EXPECT_EQ(_miles(km), miles) << km;
}

}  // namespace
}  // namespace canvass::store::planning
