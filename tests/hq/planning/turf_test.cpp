// The turf cut: which side each item lands on, the compactness scores that choose the cut,
// and what it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hq/planning/clean.h"
#include "hq/planning/turf.h"

namespace canvass::store::planning {
namespace {

// Only w has a default, so rows that don't weigh anything can stop after the position. Here lat
// comes before lng, the reverse of the x, y order used for ward boundaries.
struct Item {
    int id;
    double lat, lng;
    double w = 1;
};

// Reduces a side to its ids in the order returned, so one comparison checks both membership and
// order.
std::vector<int> ids(const std::vector<Item>& v) {
    std::vector<int> out;
    for (const auto& i : v) out.push_back(i.id);
    return out;
}

// left and right list the expected ids in output order, which is the order along the winning axis
// and not the input order.
struct CutCase {
    std::string name;
    std::vector<Item> items;
    double frac;
    bool weighted;
    std::vector<int> left, right;
};

TEST(TurfCut, SidesFollowTheTargetTheClampAndTheMoreCompactOrder) {
    // The sides are 0.1 degrees of latitude by 0.2 of longitude, so pairing the points by
    // longitude leaves the closer neighbours together.
    const std::vector<Item> rect_ke = {{1, -1.3, 36.7}, {2, -1.3, 36.9}, {3, -1.2, 36.7}, {4, -1.2, 36.9}};
    const std::vector<Item> rect_tall = {{1, 0, 0}, {2, 10, 0}, {3, 0, 1}, {4, 10, 1}};
    const std::vector<Item> square60 = {{1, 59.5, 10}, {2, 60.5, 10}, {3, 59.5, 11}, {4, 60.5, 11}};
    // The points lie on a diagonal, so both axes sort them as 2, 3, 1. The input order differs
    // from that, which shows that the cut sorts.
    const std::vector<Item> three = {{1, 0.3, 36.3}, {2, 0.1, 36.1}, {3, 0.2, 36.2}};
    // The left run is the one whose weight comes nearest to frac times the total. Weights 5,1,1,1
    // at a half aim for 4, and the first item's 5 is only 1 away. Three equal items aim for 1.5,
    // where runs of one and two tie. Strictly between 0 and 1, each side of two or more items
    // keeps at least one. At frac 1 the run ends once the total is reached, so weightless items at
    // the end fall to the right.
    const std::vector<CutCase> cases = {
        {"none", {}, 0.5, false, {}, {}},
        {"one", {{7, 1, 1}}, 0.5, false, {7}, {}},
        {"two, the western left", {{1, 0.5, 36.9}, {2, 0.6, 36.1}}, 0.5, false, {2}, {1}},
        {"two on one meridian, the southern left", {{1, 0.6, 36.1}, {2, 0.5, 36.1}}, 0.3, false, {2}, {1}},
        {"two at one place, input order", {{1, 0.5, 36.1}, {2, 0.5, 36.1}}, 0.5, false, {1}, {2}},
        {"three at a half: the shorter run wins the tie", three, 0.5, false, {2}, {3, 1}},
        {"three at a third", three, 1.0 / 3.0, false, {2}, {3, 1}},
        {"three at 0.9: clamped to keep one right", three, 0.9, false, {2, 3}, {1}},
        {"weights 5,1,1,1: the heavy one alone",
         {{1, 0, 36.1, 5}, {2, 0.01, 36.2, 1}, {3, 0.02, 36.3, 1}, {4, 0.03, 36.4, 1}}, 0.5, true, {1}, {2, 3, 4}},
        {"frac 0: left empty", three, 0.0, false, {}, {2, 3, 1}},
        {"frac below 0: left empty", three, -0.5, false, {}, {2, 3, 1}},
        {"frac 1: right empty", three, 1.0, false, {2, 3, 1}, {}},
        {"frac above 1: right empty", three, 1.5, false, {2, 3, 1}, {}},
        {"frac 1 with weightless items last",
         {{1, 0.1, 36.1, 1}, {2, 0.2, 36.2, 1}, {3, 0.3, 36.3, 0}}, 1.0, true, {1, 2}, {3}},
        {"all weights 0 at a half: the first item only",
         {{1, 0.3, 36.3, 0}, {2, 0.1, 36.1, 0}, {3, 0.2, 36.2, 0}}, 0.5, true, {2}, {3, 1}},
        {"all weights 0 at frac 1: left empty",
         {{1, 0.3, 36.3, 0}, {2, 0.1, 36.1, 0}, {3, 0.2, 36.2, 0}}, 1.0, true, {}, {2, 3, 1}},
        {"Nairobi rectangle: west-east", rect_ke, 0.5, false, {1, 3}, {2, 4}},
        {"tall rectangle: south-north", rect_tall, 0.5, false, {1, 3}, {2, 4}},
        {"square at 60 degrees: the scale makes south-north win", square60, 0.5, false, {1, 3}, {2, 4}},
    };
    auto weight = [](const Item& i) { return i.w; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [l, r] = c.weighted ? cut(c.items, c.frac, weight) : cut(c.items, c.frac);
        EXPECT_EQ(ids(l), c.left);
        EXPECT_EQ(ids(r), c.right);
    }
}

TEST(TurfCut, ScoresMeasureEachSideAroundItsCentreWithTheLongitudeScale) {
    const double sx_ke = std::cos(-1.25 * M_PI / 180);
    const std::vector<Item> west = {{1, -1.3, 36.7}, {3, -1.2, 36.7}}, east = {{2, -1.3, 36.9}, {4, -1.2, 36.9}};
    const std::vector<Item> south = {{1, -1.3, 36.7}, {2, -1.3, 36.9}}, north = {{3, -1.2, 36.7}, {4, -1.2, 36.9}};
    // Each column has no spread in longitude, so the scale drops out: two points 0.05 from their
    // centre give 0.005 a side, 0.01 in all.
    EXPECT_NEAR(_sse(west, sx_ke) + _sse(east, sx_ke), 0.01, 1e-12);
    // Each row's points lie 0.1 from the centre before scaling, which gives 0.04 times the squared
    // scale, about 0.03998. The wider tolerance absorbs that difference.
    EXPECT_NEAR(_sse(south, sx_ke) + _sse(north, sx_ke), 0.04, 1e-4);
    EXPECT_NEAR(_sse(std::vector<Item>{{1, 0, 0}, {2, 10, 0}}, 1) * 2, 100, 1e-9);
    const double sx60 = std::cos(60 * M_PI / 180);
    // At 60 degrees one degree of longitude counts as half, so each point is 0.25 from the centre:
    // 0.125 a side, doubled for the matching side. The next line's 1.0 loses to this 0.25, hence
    // the south-north cut of square60.
    EXPECT_NEAR(_sse(std::vector<Item>{{1, 59.5, 10}, {3, 59.5, 11}}, sx60) * 2, 0.25, 1e-12);
    EXPECT_NEAR(_sse(std::vector<Item>{{1, 59.5, 10}, {2, 60.5, 10}}, sx60) * 2, 1.0, 1e-12);
    EXPECT_EQ(_sse(std::vector<Item>{}, 1), 0.0);
}

TEST(TurfCut, ReturnsNewListsOfTheCallersRecordsAndLeavesTheInputAlone) {
    std::vector<Item> items = {{1, 0.3, 36.3}, {2, 0.1, 36.1}, {3, 0.2, 36.2}, {4, 0.4, 36.4}};
    const auto before = ids(items);
    auto [l, r] = cut(items, 0.5);
    // Emptying a returned side before the comparison shows that it shares no storage with the
    // input.
    l.clear();
    EXPECT_EQ(ids(items), before);
    // An index view: the sides hold the very records.
    std::vector<const Item*> view;
    // The pointers refer into items, so that vector must not grow or be reordered while the view
    // is in use.
    for (const auto& i : items) view.push_back(&i);
    auto [pl, pr] = cut(view, 0.5);
    ASSERT_EQ(pl.size(), 2u);
    EXPECT_EQ(pl[0], &items[1]);
    EXPECT_EQ(pl[1], &items[2]);
    EXPECT_EQ(pr[0], &items[0]);
}

TEST(TurfCut, RefusesAnItemWithoutAFinitePosition) {
    // NaN compares false with everything, so it has no place in a sorted order and must be refused
    // before sorting.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(cut(std::vector<Item>{{1, 0.1, 36.1}, {2, nan, 36.2}}, 0.5), std::invalid_argument);
    EXPECT_THROW(cut(std::vector<Item>{{1, 0.1, INFINITY}, {2, 0.2, 36.2}}, 0.5), std::invalid_argument);
    // Positions may also be optional, and an absent one is refused just as a non-finite one is.
    struct Maybe {
        std::optional<double> lat, lng;
    };
    EXPECT_THROW(cut(std::vector<Maybe>{{0.1, 36.1}, {std::nullopt, std::nullopt}}, 0.5), std::invalid_argument);
    // One item is never read.
    EXPECT_EQ(cut(std::vector<Maybe>{{std::nullopt, std::nullopt}}, 0.5).first.size(), 1u);
}

TEST(CleanValue, FalseValuesAreEmptyAndTextIsCleanedThenCut) {
    using nlohmann::json;
    // The limit counts characters and is applied after whitespace runs have been collapsed and the
    // ends trimmed, so a cut can leave a trailing space: "abc def" at 4 gives "abc ". In the last
    // row the two-byte letter counts once, so 8 characters take 9 bytes. The literals are split
    // before b and c because a hex escape would otherwise swallow them as digits.
    const std::vector<std::tuple<json, std::size_t, std::string>> cases = {
        {"  one\ttwo\n\nthree  ", 40, "one two three"},
        {nullptr, 40, ""},
        {false, 40, ""},
        {0, 40, ""},
        {"", 40, ""},
        {json::array(), 40, ""},
        {123, 40, "123"},
        {1.5, 40, "1.5"},
        {true, 40, "True"},
        {"abc def", 4, "abc "},
        {std::string(50, 'x'), 40, std::string(40, 'x')},
        {"a\xC2\xA0\xC2\x85\xE2\x80\xA8" "b\x7f" "c", 40, "a b c"},
        {"Wanjik\xC5\xA9 Mwangi", 8, "Wanjik\xC5\xA9 "},
    };
    for (const auto& [v, n, want] : cases) EXPECT_EQ(_clean(v, n), want) << v.dump();
}

}  // namespace
}  // namespace canvass::store::planning
