/*
 * Checks the outline drawn around a set of doors and the area inside it. convex_hull turns points
 * into a ring, hull_area_km2 measures that ring, and drawable_ring widens a ring without area into
 * a small box. Points are longitude first.
 */
#include "geo/hull.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/numbers.h"

namespace canvass::geo {
namespace {

TEST(Hull, OutlinesAndAreas) {
    struct Case {
        const char* name;
        std::vector<LngLat> points;
        Ring ring;
        double area;  // to two decimals
    };
    const Ring square{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
    // The triangle is not exactly half the square (6154.40), because the longitude scale follows
    // the mean latitude of the ring entries: (0+0+1+0)/4 = 0.25 for the triangle and 0.4 for the
    // square.
    const Case cases[] = {
        {"empty", {}, {}, 0.0},
        {"one", {{36.8, -1.3}}, {{36.8, -1.3}}, 0.0},
        {"duplicates", {{36.8, -1.3}, {36.8, -1.3}, {36.8, -1.3}}, {{36.8, -1.3}}, 0.0},
        {"two, sorted and not closed", {{1, 1}, {0, 2}}, {{0, 2}, {1, 1}}, 0.0},
        {"collinear", {{1, 1}, {0, 0}, {2, 2}}, {{0, 0}, {2, 2}, {0, 0}}, 0.0},
        {"triangle", {{0, 0}, {0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {1, 0}, {0, 1}, {0, 0}}, 6154.49},
        {"square with inner and edge points", {{1, 1}, {0.5, 0.5}, {0, 1}, {0.5, 0}, {1, 0}, {0, 0}}, square,
         12308.80},
    };
    for (const auto& c : cases) {
        const Ring ring = convex_hull(c.points);
        EXPECT_EQ(ring, c.ring) << c.name;
        EXPECT_DOUBLE_EQ(core::round_half_even(hull_area_km2(ring), 2), c.area) << c.name;
    }
    // The direction of travel must not change the size or sign of the area.
    EXPECT_EQ(hull_area_km2(Ring(square.rbegin(), square.rend())), hull_area_km2(square));
    EXPECT_NEAR(111.32 * std::cos(0.4 * M_PI / 180), 111.317287, 1e-6);  // kx of the square
}

TEST(Hull, DegenerateOutlinesAreDrawnAsSmallBoxes) {
    const Ring square{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
    EXPECT_EQ(drawable_ring(square), square);
    EXPECT_TRUE(drawable_ring({}).empty());
    // One point, two points, and a collinear set whose hull is closed but flat.
    for (const Ring& hull : {Ring{LngLat{36.8, -1.3}}, Ring{{36.8, -1.3}, {36.81, -1.29}},
                             convex_hull({{36.5, -1.5}, {36.75, -1.25}, {37, -1}})}) {
        const Ring r = drawable_ring(hull);
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(r.front(), r.back());
        EXPECT_GT(hull_area_km2(r), 0.0);
        // Counter-clockwise: the signed shoelace sum is positive.
        double s = 0;
        for (std::size_t i = 0; i + 1 < r.size(); ++i) s += r[i][0] * r[i + 1][1] - r[i + 1][0] * r[i][1];
        EXPECT_GT(s, 0.0);
        // The box starts 0.0001 degrees west of the first hull point, roughly 11 metres.
        EXPECT_NEAR(r[0][0], hull.front()[0] - 0.0001, 1e-12);
    }
}

}  // namespace
}  // namespace canvass::geo
