// Tile arithmetic and the fast coordinate rounding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "core/numbers.h"
#include "roads/rounding.h"
#include "roads/tiles.h"

namespace canvass::roads {
namespace {

TEST(TileArithmetic, PointsToTiles) {
    const struct {
        const char* what;
        double lng, lat;
        int z;
        std::int64_t x, y;
    } cases[] = {
        {"Nairobi at zoom 15", 36.8219, -1.2921, 15, 19735, 16501},
        {"Nairobi at zoom 13", 36.8219, -1.2921, 13, 4933, 4125},
        {"zoom 0, far north-east", 179.9, 85, 0, 0, 0},
        {"zoom 0, far south-west", -179.9, -85, 0, 0, 0},
        {"zoom 2, longitude 180 is the last column", 180, 0, 2, 3, 2},
        {"zoom 2, longitude -180", -180, 0, 2, 0, 2},
        {"zoom 2, longitude -181", -181, 0, 2, 0, 2},
        {"zoom 2, latitude 90 is the first row", 0, 90, 2, 2, 0},
        {"zoom 2, latitude -90 is the last row", 0, -90, 2, 2, 3},
        {"zoom 2, latitude 85.06 as 85.0511", 0, 85.06, 2, 2, 0},
        {"zoom 2, latitude 85.0511", 0, 85.0511, 2, 2, 0},
        {"zoom 1, the origin", 0, 0, 1, 1, 1},
        {"zoom 1, a hair west and north of it", -1e-9, 1e-9, 1, 0, 0},
        {"box corner south-west", 36.81, -1.30, 15, 19734, 16502},
        {"box corner north-east", 36.83, -1.28, 15, 19736, 16500},
        {"zoom 20 past the latitude limit", 0, 89, 20, 524288, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lnglat_to_tile(c.lng, c.lat, c.z), std::make_pair(c.x, c.y)) << c.what;
    }
}

TEST(TileArithmetic, TilePointsToDegrees) {
    const struct {
        const char* what;
        double px, py;
        double lng, lat;
    } cases[] = {
        {"north-west corner", 0, 0, 36.815185546875, -1.2852925793638552},
        {"centre: 2048 / 4096 is a half, not 0", 2048, 2048, 36.8206787109375, -1.2907843554331346},
        {"the far corner", 4096, 4096, 36.826171875, -1.2962761196418153},
    };
    for (const auto& c : cases) {
        const auto [lng, lat] = tile_point_to_lnglat(19735, 16501, 15, c.px, c.py, 4096);
        EXPECT_EQ(lng, c.lng) << c.what;
        EXPECT_EQ(lat, c.lat) << c.what;
    }
    // The far corner is the north-west corner of the tile diagonally south-east.
    EXPECT_EQ(tile_point_to_lnglat(19735, 16501, 15, 4096, 4096, 4096), tile_point_to_lnglat(19736, 16502, 15, 0, 0, 4096));
    // A point strictly inside a tile comes back to that tile, at several zooms and extents.
    for (int z : {1, 9, 15, 20}) {
        const std::int64_t n = std::int64_t{1} << z;
        for (double f : {0.001, 0.37, 0.999}) {
            const std::int64_t tx = static_cast<std::int64_t>(f * n) % n, ty = (n / 2 + z) % n;
            for (double extent : {512.0, 4096.0}) {
                const auto [lng, lat] = tile_point_to_lnglat(tx, ty, z, extent * 0.3, extent * 0.7, extent);
                EXPECT_EQ(lnglat_to_tile(lng, lat, z), std::make_pair(tx, ty)) << z << " " << f;
            }
        }
    }
}

// The converter of one tile gives the very same doubles, for extents that are powers of two and
// for one that is not.
TEST(TileArithmetic, ConverterGivesTheSameDoubles) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> unit(-5000, 9000);
    for (int z : {0, 3, 15, 22}) {
        for (double extent : {4096.0, 512.0, 1000.0}) {
            const std::int64_t n = std::int64_t{1} << z, tx = n / 3, ty = (2 * n) / 3;
            const TileConverter c(tx, ty, z, extent);
            for (int i = 0; i < 2000; ++i) {
                const double px = unit(rng), py = unit(rng);
                const auto [lng, lat] = tile_point_to_lnglat(tx, ty, z, px, py, extent);
                ASSERT_EQ(std::bit_cast<std::uint64_t>(c.lng(px)), std::bit_cast<std::uint64_t>(lng)) << z << " " << extent;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(c.lat(py)), std::bit_cast<std::uint64_t>(lat)) << z << " " << extent;
            }
        }
    }
}

// The box of the worked example covers three columns by three rows, the south-west corner
// giving the larger row.
TEST(TileArithmetic, WindowOfABox) {
    const auto [x0, y1] = lnglat_to_tile(36.81, -1.30, 15);
    const auto [x1, y0] = lnglat_to_tile(36.83, -1.28, 15);
    EXPECT_EQ((x1 - x0 + 1) * (y1 - y0 + 1), 9);
    EXPECT_GT(y1, y0);
}

bool same_double(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

void expect_as_core(double x, int k) {
    const Rounded r = round_decimals(x, k);
    const double want = core::round_half_even(x, k);
    ASSERT_TRUE(same_double(r.value, want)) << std::hexfloat << x << " to " << k << ": " << r.value << " vs " << want;
    const double scaled = std::nearbyint(want * std::pow(10.0, k));
    if (std::fabs(scaled) < 0x1p62) {
        ASSERT_EQ(static_cast<double>(r.scaled), scaled) << x;
    }
}

TEST(Rounding, SameDoubleAsCoreOnRandomValuesAndTies) {
    std::mt19937_64 rng(20260501);
    std::uniform_real_distribution<double> lat(-90, 90), lng(-180, 180), small(-1e-3, 1e-3);
    for (int i = 0; i < 50000; ++i) {
        for (int k : {3, 5, 6}) {
            expect_as_core(lat(rng), k);
            expect_as_core(lng(rng), k);
            expect_as_core(small(rng), k);
        }
        // Six-decimal values rounded again to five, as line keys are.
        const double six = core::round_half_even(lng(rng), 6);
        expect_as_core(six, 5);
    }
    // Exact binary ties: m/128 has seven decimals, m/64 six, m/16 four.
    for (int whole : {-37, -1, 0, 36}) {
        for (int m = -256; m <= 256; ++m) {
            expect_as_core(whole + m / 128.0, 6);
            expect_as_core(whole + m / 64.0, 5);
            expect_as_core(whole + m / 16.0, 3);
        }
    }
    // Near-ties that are not exact, zeros of both signs, and numbers too large to scale.
    for (double x : {0.0000005, -0.0000005, 2.675, 1.0000005, 36.8219995, -0.0, 0.0, -1e-9, 1e300, -3e17}) {
        for (int k : {3, 5, 6}) {
            expect_as_core(x, k);
        }
    }
}

}  // namespace
}  // namespace canvass::roads
