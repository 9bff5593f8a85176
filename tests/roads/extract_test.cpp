// Road extraction on writer archives: window and zoom, classification, box test, line keys,
// names, row order and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/numbers.h"
#include "roads/pmtiles.h"
#include "roads/rounding.h"
#include "roads_fixture.h"
#include "support/temp_dir.h"

namespace canvass::roads {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using canvass::testing::mvt_lines;
using canvass::testing::mvt_point;
using canvass::testing::mvt_polygon;
using canvass::testing::mvt_tile;
using canvass::testing::TempDir;
using canvass::testing::write_pmtiles;

using Props = MvtProperties;
// An empty detail or name leaves its property out of the feature, so this helper cannot make an
// empty kind_detail or name. The kind itself is written even when it is empty.
Props kind(std::string k, std::string detail = "", std::string name = "") {
    Props p{{"kind", std::move(k)}};
    if (!detail.empty()) p.emplace_back("kind_detail", std::move(detail));
    if (!name.empty()) p.emplace_back("name", std::move(name));
    return p;
}

// Works on bytes: a two-byte UTF-8 letter taken 41 times gives 82 bytes but 41 characters, which
// is what the name limit case relies on.
std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

// One tile (kX, kY) with the features; the box is the inner half of the tile.
RoadPack extract_one(const std::vector<MvtFeature>& features, const PmtilesOptions& options = {}) {
    TempDir dir;
    // The archive holds this single tile, so any row that comes back stems from the given
    // features.
    write_pmtiles(dir / "m.pmtiles", {{kZ, kX, kY, roads_tile(features)}}, options);
    return extract(dir / "m.pmtiles", inside_tile(kX, kY));
}

// Looks the row's points up through the pack, which keeps the points of its rows in one shared
// list. The row is not range checked here, so callers assert the number of roads first.
std::vector<LatLng> points(const RoadPack& pack, std::size_t row) { return pack.latlngs_of(pack.roads[row]); }

// Builds the expected value for a position in a tile. The at() helper answers longitude first
// while LatLng is latitude first, so the two swap places, and both are rounded to six decimals
// because the pack gives its points back at that precision.
std::array<double, 2> latlng(std::int64_t tx, std::int64_t ty, double px, double py) {
    const auto [lng, lat] = at(tx, ty, px, py);
    return {round_decimals(lat, 6).value, round_decimals(lng, 6).value};
}

// Each case puts one feature alone in a tile. The class follows the kind: highway 0, major and
// medium road 1, minor road 2, path 3, and 4 for a missing or unknown kind. The detail falls back
// to 17 when it is missing or unknown. Rail, ferry and the like drop the feature whether they
// stand in the kind or in the detail.
TEST(Extract, ClassifiesAndSkips) {
    const std::vector<MvtPoint> line = {{1000, 1000}, {3000, 3000}};
    // With rows at 0 the class, detail and name are fillers that the loop does not read.
    const struct {
        const char* what;
        MvtFeature feature;
        int rows, road_class, detail;
        std::string name;
    } cases[] = {
        {"minor road", road(line, kind("minor_road", "residential", "Moi Avenue")), 1, 2, 5, "Moi Avenue"},
        {"a link counts as its road", road(line, kind("major_road", "primary_link")), 1, 1, 2, ""},
        {"pmap:kind path", road(line, {{"pmap:kind", std::string("path")}}), 1, 3, 17, ""},
        {"no kind at all", road(line, {}), 1, 4, 17, ""},
        {"empty kind falls through", road(line, {{"kind", std::string()}, {"pmap:kind", std::string("highway")}}), 1, 0, 17, ""},
        {"unknown kind and detail", road(line, kind("boulevard", "grand")), 1, 4, 17, ""},
        {"medium road", road(line, kind("medium_road", "tertiary")), 1, 1, 4, ""},
        {"rail", road(line, kind("rail")), 0, 0, 0, ""},
        {"ferry", road(line, kind("ferry")), 0, 0, 0, ""},
        {"transit", road(line, kind("transit")), 0, 0, 0, ""},
        {"aerialway", road(line, kind("aerialway")), 0, 0, 0, ""},
        {"piste", road(line, kind("piste")), 0, 0, 0, ""},
        {"aeroway", road(line, kind("aeroway")), 0, 0, 0, ""},
        {"pier_area", road(line, kind("pier_area")), 0, 0, 0, ""},
        {"minor road with rail detail", road(line, kind("minor_road", "rail")), 0, 0, 0, ""},
        {"ferry link detail", road(line, kind("minor_road", "ferry_link")), 0, 0, 0, ""},
        {"a point", mvt_point({2000, 2000}, kind("minor_road")), 0, 0, 0, ""},
        {"a polygon", mvt_polygon({{{1000, 1000}, {3000, 1000}, {3000, 3000}}}, kind("minor_road")), 0, 0, 0, ""},
        {"a one-point line", road({{2000, 2000}}), 0, 0, 0, ""},
        {"41 two-byte letters cut to 40", road(line, kind("path", "", repeat("\xc3\xa9", 41))), 1, 3, 17, repeat("\xc3\xa9", 40)},
    };
    for (const auto& c : cases) {
        const auto pack = extract_one({c.feature});
        // Must be an ASSERT: the checks below read roads[0], which does not exist in an empty
        // pack.
        ASSERT_EQ(pack.roads.size(), static_cast<std::size_t>(c.rows)) << c.what;
        if (c.rows == 0) continue;
        EXPECT_EQ(pack.roads[0].road_class, c.road_class) << c.what;
        EXPECT_EQ(pack.roads[0].detail, c.detail) << c.what;
        EXPECT_EQ(pack.roads[0].name, c.name) << c.what;
        // The points come back in drawing order, and a line with two points keeps both.
        EXPECT_EQ(points(pack, 0), (std::vector<LatLng>{latlng(kX, kY, 1000, 1000), latlng(kX, kY, 3000, 3000)}))
            << c.what;
    }
    // A multi-line feature gives one row per part, all alike.
    const auto multi = extract_one({mvt_lines({{{1000, 1000}, {1500, 1500}}, {{2000, 2000}, {2500, 2600}, {2700, 2700}}},
                                              kind("minor_road", "service", "Lane"))});
    // Rows are split by part but share the feature's properties, so the second row must repeat the
    // name and the detail, with 6 standing for service.
    ASSERT_EQ(multi.roads.size(), 2u);
    // The count is that of the part's own points, 3 here, and not the 5 of the whole feature.
    EXPECT_EQ(multi.roads[1].count, 3u);
    EXPECT_EQ(multi.roads[1].name, "Lane");
    EXPECT_EQ(multi.roads[1].detail, 6);

    // A layer whose extent is no power of two converts with its own extent.
    TempDir dir;
    // With extent 1000 the point at x = 777 lies 0.777 of the way across the tile. Read with the
    // usual 4096 it would land at about 0.19, so a fixed extent in the reader shows up here.
    write_pmtiles(dir / "m.pmtiles",
                  {{kZ, kX, kY, canvass::testing::mvt_tile({{.name = "roads", .extent = 1000u, .features = {road({{250, 250}, {777, 333}})}}})}});
    const auto odd = extract(dir / "m.pmtiles", inside_tile(kX, kY));
    ASSERT_EQ(odd.roads.size(), 1u);
    const auto [lng, lat] = tile_point_to_lnglat(kX, kY, kZ, 777, 333, 1000);
    // Index 1 is the line's second point, (777, 333). The conversion gives longitude first, hence
    // the swap.
    EXPECT_EQ(points(odd, 0)[1], (LatLng{round_decimals(lat, 6).value, round_decimals(lng, 6).value}));
}

// A line stays when its span only touches an edge of the box; just past the edge it goes.
TEST(Extract, StrictEdgesAndPointsOutsideKept) {
    TempDir dir;
    // Vertical and horizontal lines at known places in the tile.
    const auto south_line = latlng(kX, kY, 2000, 3000);  // a horizontal line's latitude
    // Tile y grows southwards, so y = 1000 is the northern line and y = 3000 the southern one.
    const auto north_line = latlng(kX, kY, 2000, 1000);
    const auto west_line = latlng(kX, kY, 1000, 2000);
    const auto east_line = latlng(kX, kY, 3000, 2000);
    write_pmtiles(dir / "m.pmtiles",
                  {{kZ, kX, kY,
                    roads_tile({road({{1500, 3000}, {2500, 3000}}, kind("path", "", "south")),
                                road({{1500, 1000}, {2500, 1000}}, kind("path", "", "north")),
                                road({{1000, 1500}, {1000, 2500}}, kind("path", "", "west")),
                                road({{3000, 1500}, {3000, 2500}}, kind("path", "", "east")),
                                // Running far past the tile's edge: its outer point stays as it is.
                                road({{2000, 2000}, {9000, -3000}}, kind("path", "", "long"))})}});
    // Extracts anew from the same archive for each box, so differences between the lists come from
    // the box alone. All the lines sit in one tile, which keeps the names in feature order.
    auto names = [&](const Box& b) {
        std::vector<std::string> out;
        for (const auto& r : extract(dir / "m.pmtiles", b).roads) out.push_back(r.name);
        return out;
    };
    // Box takes west, south, east, north, while index 0 of a LatLng is latitude and 1 is
    // longitude. Each edge is the rounded coordinate of one line, so the four lines lie exactly on
    // the four edges.
    const Box touching{west_line[1], south_line[0], east_line[1], north_line[0]};
    EXPECT_EQ(names(touching), (std::vector<std::string>{"south", "north", "west", "east", "long"}));
    // One unit in the sixth decimal is the smallest step between two rounded coordinates, so
    // moving an edge by it puts the line on that edge just outside.
    const double hair = 1e-6;
    // Each of the four calls from here pulls in one edge and must lose that edge's line and no
    // other. The long line starts in the middle of the box and stays throughout.
    EXPECT_EQ(names({touching.west, touching.south + hair, touching.east, touching.north}),
              (std::vector<std::string>{"north", "west", "east", "long"}));
    EXPECT_EQ(names({touching.west, touching.south, touching.east, touching.north - hair}),
              (std::vector<std::string>{"south", "west", "east", "long"}));
    EXPECT_EQ(names({touching.west + hair, touching.south, touching.east, touching.north}),
              (std::vector<std::string>{"south", "north", "east", "long"}));
    EXPECT_EQ(names({touching.west, touching.south, touching.east - hair, touching.north}),
              (std::vector<std::string>{"south", "north", "west", "long"}));
    const auto pack = extract(dir / "m.pmtiles", touching);
    // The long line is the last feature and so the last row. Its end lies beyond the tile's 4096
    // units to the east and above its top edge, and must come back neither clipped nor clamped.
    EXPECT_EQ(pack.latlngs_of(pack.roads.back()).back(), latlng(kX, kY, 9000, -3000));
    // The record keeps the box as given, unrounded.
    const Box odd{36.81712345678901, -1.2899999999, 36.8212121212, -1.2866666};
    const auto kept = extract(dir / "m.pmtiles", odd);
    EXPECT_EQ(kept.bbox.west, odd.west);
    // The JSON list runs west, south, east, north, the same order as Box.
    EXPECT_EQ(kept.to_json()["bbox"], nlohmann::json({odd.west, odd.south, odd.east, odd.north}));
}

// A key holds the points at five decimals, in an order that does not depend on the drawing
// direction. In the first line -1284567 micro-degrees becomes -128457 and 36821234 becomes
// 3682123. The key starts from the other end, -128568, although the line was drawn from -128457.
TEST(Extract, LineKeys) {
    std::vector<std::int64_t> key;
    const std::vector<Micro> line = {{-1284567, 36821234}, {-1285678, 36820001}};
    line_key(line, key);
    EXPECT_EQ(key, (std::vector<std::int64_t>{-128568, 3682000, -128457, 3682123}));
    std::vector<std::int64_t> other_way;
    const std::vector<Micro> drawn_back = {{-1285678, 36820001}, {-1284567, 36821234}};
    line_key(drawn_back, other_way);
    EXPECT_EQ(other_way, key);

    // Each key number is the six-decimal double rounded again to five decimals on its exact value:
    // random values, and values whose double is an exact tie (multiples of 1/64).
    std::mt19937 rng(7);
    // Micro-degrees over the full range of longitude, from -180 to 180 degrees.
    std::uniform_int_distribution<std::int32_t> micro(-180000000, 180000000);
    std::vector<std::int32_t> values;
    for (int i = 0; i < 20000; ++i) values.push_back(micro(rng));
    // 1/64 degree is 0.015625, which a double holds exactly, so each odd k lies halfway between
    // two five-decimal values and the half-even rule decides: k = 1 gives 0.01562.
    for (std::int32_t k = -4000; k <= 4000; ++k) values.push_back(k * 15625);  // k / 64 degrees
    // These end in 5 as well, but their doubles are not exact, so the tiny error decides the side.
    // Integer arithmetic that treats them as ties could differ from the double.
    for (std::int32_t v : {5, -5, 15, -15, 25, 36820005, -1284565}) values.push_back(v);
    for (std::int32_t v : values) {
        const std::vector<Micro> one = {{v, v}};
        line_key(one, key);
        const double five = core::round_half_even(v / 1e6, 5);
        // Multiplying by 1e5 can miss the whole number by a hair, so nearbyint restores it before
        // the comparison. One ASSERT failure ends the test instead of printing thousands.
        ASSERT_EQ(static_cast<double>(key[0]), std::nearbyint(five * 1e5)) << v;
    }

    // Copies from neighbouring tiles: the same line drawn from the next tile, the other way round
    // and under another name, and again in the same tile with other points beyond five decimals.
    TempDir dir;
    // A tile is 4096 units wide, so x = 500 and -1096 in the eastern tile are 4596 and 3000 in
    // this one: Second is First drawn backwards. Name and kind take no part in the match.
    write_pmtiles(dir / "m.pmtiles",
                  {{kZ, kX, kY, roads_tile({road({{3000, 2000}, {4596, 2100}}, kind("minor_road", "", "First")),
                                            road({{3000, 2000}, {4596, 2100}}, kind("path", "", "Same tile")),
                                            road({{100, 100}, {200, 300}, {250, 310}}, kind("path", "", "After"))})},
                   {kZ, kX + 1, kY, roads_tile({road({{500, 2100}, {-1096, 2000}}, kind("highway", "", "Second"))})}});
    const auto pack = extract(dir / "m.pmtiles", tiles_box(kX, kY, kX + 1, kY));
    ASSERT_EQ(pack.roads.size(), 2u);
    EXPECT_EQ(pack.roads[0].name, "First");
    // The first row in extraction order wins with its own properties: class 2 from minor_road
    // stays, although the later copy is a highway.
    EXPECT_EQ(pack.roads[0].road_class, 2);
    // The line after a dropped copy keeps its own points.
    EXPECT_EQ(pack.roads[1].name, "After");
    EXPECT_EQ(points(pack, 1), (std::vector<LatLng>{latlng(kX, kY, 100, 100), latlng(kX, kY, 200, 300), latlng(kX, kY, 250, 310)}));
    // Two points for First and three for After: dropped copies leave nothing behind in the shared
    // list.
    EXPECT_EQ(pack.points.size(), 5u);
}

// Rows come by tile column west to east, then row north to south, then feature order.
TEST(Extract, RowOrderAndMissingTiles) {
    TempDir dir;
    std::vector<PmtilesTile> tiles;
    // The names carry column, row and feature letter, so the expected list shows the order
    // directly.
    for (std::int64_t dx = 0; dx < 3; ++dx) {
        for (std::int64_t dy = 0; dy < 3; ++dy) {
            const std::string n = std::to_string(dx) + std::to_string(dy);
            // Three kinds of gap, a tile left out, an empty tile and a tile without a roads layer,
            // must each give no rows and no failure.
            if (n == "11") continue;  // missing
            if (n == "12") {
                tiles.push_back({kZ, std::uint64_t(kX + dx), std::uint64_t(kY + dy), ""});  // empty
                continue;
            }
            if (n == "20") {  // no roads layer
                tiles.push_back({kZ, std::uint64_t(kX + dx), std::uint64_t(kY + dy),
                                 mvt_tile({{.name = "places", .features = {mvt_point({1, 1})}}})});
                continue;
            }
            tiles.push_back({kZ, std::uint64_t(kX + dx), std::uint64_t(kY + dy),
                             roads_tile({road({{100, 100}, {200, 200}}, kind("path", "", n + "a")),
                                         road({{300, 300}, {400, 400}}, kind("path", "", n + "b"))})});
        }
    }
    write_pmtiles(dir / "m.pmtiles", tiles);
    ExtractStats stats;
    const auto pack = extract(dir / "m.pmtiles", tiles_box(kX, kY, kX + 2, kY + 2), std::nullopt, &stats);
    std::vector<std::string> names;
    for (const auto& r : pack.roads) names.push_back(r.name);
    // Six of the nine tiles carry two roads each, which makes twelve names.
    EXPECT_EQ(names, (std::vector<std::string>{"00a", "00b", "01a", "01b", "02a", "02b", "10a", "10b", "21a", "21b", "22a", "22b"}));
    // The count covers the whole 3 by 3 window, including the tile that the archive lacks.
    EXPECT_EQ(stats.tiles_asked, 9u);
    EXPECT_EQ(pack.zoom, 15);
}

TEST(Extract, WindowLimitAndZoom) {
    TempDir dir;
    const auto tile = roads_tile({road({{100, 100}, {200, 200}})});
    write_pmtiles(dir / "m.pmtiles", {{kZ, kX, kY, tile}});
    ExtractStats stats;
    const auto twenty = extract(dir / "m.pmtiles", tiles_box(kX, kY, kX + 19, kY + 19), std::nullopt, &stats);
    // 20 by 20 tiles is still accepted, and the one more row of tiles below is refused.
    EXPECT_EQ(stats.tiles_asked, 400u);
    EXPECT_EQ(twenty.roads.size(), 1u);
    // Reset so that the zero checked after the refused call cannot be hidden by the 400 counted
    // here.
    stats = {};
    try {
        extract(dir / "m.pmtiles", tiles_box(kX, kY, kX + 19, kY + 20), std::nullopt, &stats);
        FAIL() << "read 20 by 21 tiles";
    } catch (const PlainReason& e) {
        EXPECT_STREQ(e.what(), "area too large");
    }
    // The refusal comes before any tile is asked for.
    EXPECT_EQ(stats.tiles_asked, 0u);

    // Without an asked zoom the header's maximum is used, but no more than 15. An asked zoom wins
    // over both, even above the header's maximum, as 16 over 14 shows.
    const struct {
        int header_max;
        std::optional<int> asked;
        int used;
    } zooms[] = {{14, std::nullopt, 14}, {16, std::nullopt, 15}, {14, 16, 16}, {15, 3, 3}};
    for (const auto& z : zooms) {
        write_pmtiles(dir / "z.pmtiles", {{kZ, kX, kY, tile}}, {.max_zoom = z.header_max});
        EXPECT_EQ(extract(dir / "z.pmtiles", inside_tile(kX, kY), z.asked).zoom, z.used) << z.header_max;
    }
    // The archive left by the last round is a valid one, so the asked zoom of 31 is what raises
    // the error.
    EXPECT_THROW(extract(dir / "z.pmtiles", inside_tile(kX, kY), 31), ArchiveError);
}

TEST(Extract, FailuresAreNotPlainReasons) {
    TempDir dir;
    // The kind tells which step failed. The second case puts a vertex about 488,000 tiles to the
    // east (2000000000 / 4096). The third declares compression 3, which is brotli in PMTiles, and
    // its error comes from decoding and not from gzip.
    const struct {
        const char* what;
        std::vector<PmtilesTile> tiles;
        PmtilesOptions options;
        const char* kind;
    } cases[] = {
        {"a damaged tile", {{kZ, kX, kY, "\x1f\x8b garbage", true}}, {}, "gzip_error"},
        {"a vertex thousands of degrees away", {{kZ, kX, kY, roads_tile({road({{0, 0}, {2000000000, 0}})})}}, {}, "decode_error"},
        {"brotli tiles go to the decoder as they are", {{kZ, kX, kY, "\x0b\x02\x80garbage", true}}, {.tile_compression = 3}, "decode_error"},
    };
    for (const auto& c : cases) {
        write_pmtiles(dir / "m.pmtiles", c.tiles, c.options);
        try {
            extract(dir / "m.pmtiles", inside_tile(kX, kY));
            // ADD_FAILURE and not FAIL, so that the remaining cases still run.
            ADD_FAILURE() << c.what;
        } catch (const MapReadError& e) {
            EXPECT_STREQ(e.kind(), c.kind) << c.what;
        }
    }
    // A file that is not there has its own error type, apart from the read errors above.
    EXPECT_THROW(extract(dir / "missing.pmtiles", inside_tile(kX, kY)), FileError);
}

}  // namespace
}  // namespace canvass::roads
