// Walklist facts, the hull and its area, the ranking of where to start and the rule-based
// briefing.
#include <gtest/gtest.h>

#include <cmath>

#include "assist/facts.h"
#include "assist/rules.h"

namespace canvass::assist {
namespace {

using core::OrderedJson;
using Pts = std::vector<PlanePoint>;

TEST(Hull, CornersCounterClockwiseFromTheSmallestPoint) {
    struct Case {
        const char* what;
        Pts in, want;
    } cases[] = {
        {"none", {}, {}},
        {"one", {{1, 1}}, {{1, 1}}},
        {"two, sorted", {{2, 0}, {1, 5}}, {{1, 5}, {2, 0}}},
        {"repeats dropped", {{3, 3}, {1, 1}, {3, 3}, {1, 1}}, {{1, 1}, {3, 3}}},
        {"one line gives its two ends", {{0, 2}, {0, 0}, {0, 1}, {0, 3}}, {{0, 0}, {0, 3}}},
        {"triangle", {{0, 1}, {1, 0}, {0, 0}}, {{0, 0}, {1, 0}, {0, 1}}},
        {"inner and edge points are no corners",
         {{2, 2}, {0, 0}, {1, 1}, {2, 0}, {0, 2}, {1, 0}, {0, 1}, {2, 2}},
         {{0, 0}, {2, 0}, {2, 2}, {0, 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(_hull(c.in), c.want) << c.what;
}

TEST(HullArea, ProjectedAtTheMeanLatitude) {
    const std::vector<LatLng> triangle = {{0.0, 0.0}, {0.0, 0.01}, {0.01, 0.0}};
    const auto closed_form = [](double mean_lat) {
        return 0.5 * (0.01 * 111.32 * std::cos(mean_lat * 3.141592653589793 / 180)) * (0.01 * 110.574);
    };
    EXPECT_NEAR(area_km2(triangle), closed_form(0.01 / 3), 1e-12);
    // A point inside adds no corner but moves the mean latitude, so the area changes slightly.
    auto inside = triangle;
    inside.push_back({0.002, 0.002});
    EXPECT_NEAR(area_km2(inside), closed_form(0.012 / 4), 1e-12);
    EXPECT_NE(area_km2(inside), area_km2(triangle));

    struct Case {
        const char* what;
        std::vector<LatLng> pts;
    } zero[] = {
        {"none", {}},
        {"two", {{-1.3, 36.8}, {-1.31, 36.81}}},
        {"one point thrice", {{-1.3, 36.8}, {-1.3, 36.8}, {-1.3, 36.8}}},
        {"along one meridian", {{-1.30, 36.8}, {-1.31, 36.8}, {-1.32, 36.8}, {-1.35, 36.8}}},
    };
    for (const auto& c : zero) EXPECT_EQ(area_km2(c.pts), 0.0) << c.what;
}

OrderedJson row(const OrderedJson& total, const OrderedJson& miles, const char* scope = nullptr) {
    OrderedJson w = {{"id", 7}, {"name", "Kibera North"}, {"total_doors", total}, {"distance_miles", miles},
                     {"voter", "never sent"}};
    if (scope) w["scope_label"] = scope;
    return w;
}

// Three positions whose hull is exactly `e`-wide around the equator: d = 0.0001 degrees of
// latitude either side and `e` degrees east, so the mean latitude is 0.
std::vector<LatLng> exact_triangle(double e, int extra_repeats = 0) {
    std::vector<LatLng> pts = {{-0.0001, 0.0}, {0.0001, 0.0}, {0.0, e}};
    for (int i = 0; i < extra_repeats; ++i) pts.push_back({0.0, e});
    return pts;
}
constexpr double kTwoKm2 = 1.6248144681227359;         // gives exactly 2.0 km²
constexpr double kHundredthKm2 = 0.00812407234061368;  // gives exactly 0.01 km²

TEST(WalklistFacts, MembersInOrderAndEveryThreshold) {
    ASSERT_EQ(area_km2(exact_triangle(kTwoKm2)), 2.0);
    ASSERT_EQ(area_km2(exact_triangle(kHundredthKm2)), 0.01);
    const auto f = facts_from(row(40, 3.25, "Nairobi County"), exact_triangle(kTwoKm2), 12);
    EXPECT_EQ(f.dump(),
              R"({"id":7,"name":"Kibera North","region":"Nairobi County","doors":40,"done":12,"remaining":28,)"
              R"("route_miles":3.2,"area_km2":2.0,"doors_per_km2":2,"doors_per_mile":8.6})");

    struct Case {
        const char* what;
        OrderedJson w;
        std::vector<LatLng> pts;
        std::int64_t done;
        OrderedJson want;  // the members that matter here
    } cases[] = {
        {"no located doors", row(10, 2.0), {}, 0, {{"area_km2", 0.0}, {"doors_per_km2", nullptr}, {"doors_per_mile", 5.0}}},
        {"null doors and route", row(nullptr, nullptr), exact_triangle(kTwoKm2), 0,
         {{"doors", 0}, {"remaining", 0}, {"route_miles", 0.0}, {"doors_per_mile", nullptr}}},
        {"done above doors", row(5, 2.0), {}, 9, {{"remaining", 0}, {"doors_per_mile", nullptr}}},
        {"area exactly 0.01", row(5, 1.0), exact_triangle(kHundredthKm2), 0, {{"area_km2", 0.01}, {"doors_per_km2", nullptr}}},
        {"route exactly 0.05", row(5, 0.05), {}, 0, {{"route_miles", 0.1}, {"doors_per_mile", nullptr}}},
        {"route just above 0.05", row(5, 0.0501), {}, 0, {{"doors_per_mile", 99.8}}},
        {"5 doors over 2 km2, half to even", row(5, 0), exact_triangle(kTwoKm2, 2), 0, {{"doors_per_km2", 2}}},
        {"7 doors over 2 km2, half to even", row(5, 0), exact_triangle(kTwoKm2, 4), 0, {{"doors_per_km2", 4}}},
        {"per mile tie to even", row(1, 4.0), {}, 0, {{"doors_per_mile", 0.2}}},
        {"route 2.25 ties to even", row(0, 2.25), {}, 0, {{"route_miles", 2.2}}},
        {"route 2.675 is held below the half", row(0, "2.675"), {}, 0, {{"route_miles", 2.7}}},
        {"empty scope label", row(0, 0, ""), {}, 0, {{"region", "National"}}},
        {"no scope label", row(0, 0), {}, 0, {{"region", "National"}}},
    };
    for (const auto& c : cases) {
        const auto got = facts_from(c.w, c.pts, c.done);
        for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got.at(k), v) << c.what << ": " << k << " in " << got.dump();
    }
    // A row short of what the facts need, or a route that is no number, is the caller's error.
    OrderedJson no_route = row(1, 1);
    no_route.erase("distance_miles");
    EXPECT_THROW(facts_from(no_route, {}, 0), std::invalid_argument);
    EXPECT_THROW(facts_from(row(1, "far"), {}, 0), std::invalid_argument);
    EXPECT_THROW(facts_from(row("many", 1), {}, 0), std::invalid_argument);
}

OrderedJson fact(const char* name, std::int64_t remaining, const OrderedJson& per_mile, double miles = 1.0) {
    return {{"name", name}, {"remaining", remaining}, {"route_miles", miles}, {"doors_per_mile", per_mile}};
}

std::vector<std::string> names(const OrderedJson& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f.at("name"));
    return out;
}

TEST(Rank, MostDoorsPerMileThenMostRemainingStable) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        OrderedJson facts;
        V want;
    } cases[] = {
        {"empty", OrderedJson::array(), {}},
        {"nothing remaining", OrderedJson::array({fact("A", 0, nullptr), fact("B", 0, 3.0)}), {}},
        {"per mile first", OrderedJson::array({fact("A", 50, 2.0), fact("B", 5, 9.5), fact("C", 9, nullptr)}), V{"B", "A", "C"}},
        {"null sorts as 0, then remaining",
         OrderedJson::array({fact("A", 3, 0.0), fact("B", 8, nullptr), fact("C", 5, 0.0)}), V{"B", "C", "A"}},
        {"full ties keep their order",
         OrderedJson::array({fact("B", 4, 1.5), fact("A", 4, 1.5), fact("Z", 0, 9.0), fact("C", 4, 1.5)}), V{"B", "A", "C"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(rank(c.facts)), c.want) << c.what;
    const OrderedJson one = OrderedJson::array({fact("A", 2, 1.0)});
    EXPECT_EQ(rank(one), one);  // the facts themselves, whole
}

TEST(RulesBriefing, WorkedExamplesAndEdges) {
    const auto list = [](std::initializer_list<OrderedJson> items) { return OrderedJson(items); };
    struct Case {
        OrderedJson ranked;
        long long finished;
        const char* text;
    } cases[] = {
        {list({fact("A", 40, 12.5, 3.2), fact("B", 9, 8.0, 1.0), fact("C", 14, 2.0, 7.0)}), 0,
         "Start with A: 40 doors left, about 12.5 doors per mile of walking. C is more spread out (7.0 miles), so "
         "keep it for when you have transport."},
        {list({fact("A", 40, 13.3, 3.0), fact("B", 9, 1.8, 5.0)}), 0,
         "Start with A: 40 doors left, about 13.3 doors per mile of walking. Then B."},
        {list({fact("A", 40, nullptr, 0.0)}), 3, "Start with A: 40 doors left."},
        {list({fact("A", 1, 0.0, 0.0), fact("B", 1, 0.0, 9.0)}), 0, "Start with A: 1 doors left. Then B."},
        {list({fact("A", 2, 7.0, 3.2), fact("B", 1, 1.0, 6.4)}), 0,
         "Start with A: 2 doors left, about 7.0 doors per mile of walking. Then B."},
        {list({fact("A", 2, 7.0, 3.2), fact("B", 1, 1.0, 6.5)}), 0,
         "Start with A: 2 doors left, about 7.0 doors per mile of walking. B is more spread out (6.5 miles), so keep "
         "it for when you have transport."},
        {OrderedJson::array(), 2, "All your assigned walklists are finished."},
        {OrderedJson::array(), 0, "You have no assigned walklists yet. Ask your supervisor to assign you one."},
    };
    for (const auto& c : cases) EXPECT_EQ(rules_briefing(c.ranked, c.finished), c.text);
}

}  // namespace
}  // namespace canvass::assist
