#include "geo/tour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "geo/constants.h"

namespace canvass::geo {
namespace {

// A monotonic clock that moves by `step` seconds at every read, so a deadline passes after a
// known number of reads.
struct SteppingClock final : core::Clock {
    explicit SteppingClock(double step) : step(step) {}
    double now() const override { return monotonic(); }
    double monotonic() const override {
        ++reads;
        return t += step;
    }
    double step;
    mutable double t = 0.0;
    mutable int reads = 0;
};

// index 0 (-1.30, 36.80), 1 (-1.29, 36.81), 2 (-1.29, 36.80), 3 (-1.30, 36.81)
const std::vector<LatLng> kSquare{{-1.30, 36.80}, {-1.29, 36.81}, {-1.29, 36.80}, {-1.30, 36.81}};

TEST(Tours, SquareWithCrossingDiagonalsIsUncrossedInBothForms) {
    Tour list{0, 1, 2, 3};
    EXPECT_EQ(_two_opt(kSquare, list), (Tour{0, 2, 1, 3}));
    const Matrix D = _planar_matrix(kSquare);
    Tour table{0, 1, 2, 3};
    EXPECT_EQ(_two_opt_matrix(D, table, 2.0), (Tour{0, 2, 1, 3}));
    // A second run finds nothing more to do.
    EXPECT_EQ(_two_opt_matrix(D, table, 2.0), (Tour{0, 2, 1, 3}));
}

TEST(Tours, NearestNeighbourTiesGoToTheLowerIndexInBothForms) {
    const std::vector<LatLng> pts{{-1.30, 36.80}, {-1.29, 36.80}, {-1.29, 36.80}, {-1.31, 36.80}};
    EXPECT_EQ(_nearest_neighbour(pts, 0), (Tour{0, 1, 2, 3}));
    EXPECT_EQ(_nn_matrix(_planar_matrix(pts), 0), (Tour{0, 1, 2, 3}));
    EXPECT_EQ(_nearest_neighbour({{-1.3, 36.8}}, 0), (Tour{0}));
    const Matrix one = _planar_matrix({{-1.3, 36.8}});
    EXPECT_EQ(one.d, (std::vector<double>{0.0}));
}

TEST(Tours, ShortToursAndEmptyTimeBoxesComeBackUnchanged) {
    const Matrix D = _planar_matrix(kSquare);
    for (Tour t : {Tour{}, Tour{0}, Tour{1, 0}, Tour{0, 1, 2}}) {
        const Tour before = t;
        EXPECT_EQ(_two_opt(kSquare, t), before);
        EXPECT_EQ(_two_opt_matrix(D, t, 2.0), before);
    }
    for (double box : {0.0, -1.0}) {
        Tour t{0, 1, 2, 3};
        SteppingClock frozen(0.0);
        EXPECT_EQ(_two_opt_matrix(D, t, box, frozen), (Tour{0, 1, 2, 3})) << box;
        Tour l{0, 1, 2, 3};
        EXPECT_EQ(_two_opt(kSquare, l, box, frozen), (Tour{0, 1, 2, 3})) << box;
    }
}

TEST(Tours, EndsStayAndNoZeroGainMoveIsMade) {
    // Doors on one line walked back and forth: every move keeps the first and last stop.
    std::vector<LatLng> line;
    for (int i = 0; i < 9; ++i) line.push_back({-1.3, 36.80 + 0.001 * ((i * 5) % 9)});
    Tour t{0, 1, 2, 3, 4, 5, 6, 7, 8};
    _two_opt(line, t);
    EXPECT_EQ(t.front(), 0u);
    EXPECT_EQ(t.back(), 8u);
    // Identical points: every move breaks even, so none is made.
    const std::vector<LatLng> same(5, LatLng{-1.3, 36.8});
    Tour s{4, 2, 0, 1, 3};
    EXPECT_EQ(_two_opt_matrix(_planar_matrix(same), s, 2.0), (Tour{4, 2, 0, 1, 3}));
}

TEST(Tours, DeadlinePassingMidPassKeepsTheMovesMadeBeforeIt) {
    // Twelve doors on a line, visited in a zig-zag that needs many moves. The clock moves 1 s
    // per read and the box is 3.5 s: the start read (t=1), the pass check (t=2 < 4.5), i=0
    // (t=3), i=1 (t=4), then i=2 reads t=5 > 4.5 and the pass ends; the loop check reads t=6
    // and no second pass starts.
    std::vector<LatLng> pts;
    for (int i = 0; i < 12; ++i) pts.push_back({-1.3, 36.80 + 0.001 * i});
    const Tour zigzag{0, 11, 1, 10, 2, 9, 3, 8, 4, 7, 5, 6};

    Tour full = zigzag;
    _two_opt(pts, full);

    for (bool table : {false, true}) {
        Tour cut = zigzag;
        SteppingClock clock(1.0);
        if (table) _two_opt_matrix(_planar_matrix(pts), cut, 3.5, clock);
        else _two_opt(pts, cut, 3.5, clock);
        EXPECT_EQ(clock.reads, 6) << table;
        EXPECT_NE(cut, zigzag) << table;  // moves made for i = 0 and 1 stay
        auto length = [&](const Tour& t) {
            std::vector<LatLng> walk;
            for (auto p : t) walk.push_back(pts[p]);
            return chain_km(walk).km;
        };
        EXPECT_LT(length(cut), length(zigzag)) << table;
        EXPECT_GT(length(cut), length(full) + 1e-9) << table;  // the pass stopped early
    }
}

TEST(Tours, PlanarMatrixIsSymmetricAndEquirectangular) {
    const double ky = std::numbers::pi / 180.0 * EARTH_KM;
    const Matrix meridian = _planar_matrix({{-30.0, 36.8}, {-29.5, 36.8}});
    EXPECT_NEAR(meridian.at(0, 1), 0.5 * ky, 1e-9);
    const Matrix parallel = _planar_matrix({{40.0, 10.0}, {40.0, 10.25}});
    EXPECT_NEAR(parallel.at(0, 1), 0.25 * ky * std::cos(40.0 * std::numbers::pi / 180.0), 1e-9);
    const Matrix sq = _planar_matrix(kSquare);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sq.at(i, i), 0.0);
        for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(sq.at(i, j), sq.at(j, i));
    }
}

}  // namespace
}  // namespace canvass::geo
