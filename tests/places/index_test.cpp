// The place index built from map files: what is kept, merged and weighed, the zoom scanned, the
// state of an index against its map file, and a failed build that leaves the old index in place.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "places/index.h"
#include "places_fixture.h"
#include "support/temp_dir.h"

namespace canvass::places {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using canvass::testing::mvt_line;
using canvass::testing::mvt_points;
using canvass::testing::Sint;
using canvass::testing::TempDir;

// The lowest east bound, in 1e-7 degrees, whose margin still takes in longitude `lng`.
std::int32_t east_e7_reaching(double lng) {
    // The estimate may be off by rounding, so the search starts three steps below it and climbs,
    // testing the sum in doubles. The first k that passes is the lowest.
    auto k = static_cast<std::int32_t>(std::floor((lng - kBoundsMarginDeg) * 1e7)) - 3;
    while (!(lng <= k / 10000000.0 + kBoundsMarginDeg)) ++k;
    return k;
}

// The rows are compared by position, so this also fixes their order: tile by tile, and by first
// appearance within a tile.
TEST(PlaceIndex, WhatIsKeptMergedAndWeighed) {
    TempDir dir;
    const auto [x0, y0] = kNairobi;
    const std::string long_name(80, 'a');

    // A place just at the east margin and one a tile unit further out.
    auto o = bounds_of(x0, y0, x0 + 1, y0 + 1);
    // A point may lie far outside its own tile: 4088 + 18641 = 22729 units is over five tile
    // widths of 4096 from the left edge. The east bound, a margin's width back from it, then falls
    // inside tile x0 + 1.
    const std::int64_t edge_px = 4088 + 18641;
    const double edge_lng = roads::tile_point_to_lnglat(x0 + 1, y0, kZ, edge_px, 100, 4096).first;
    const auto east_e7 = east_e7_reaching(edge_lng);
    // The half step keeps a conversion that drops the fraction on east_e7, even if the division
    // rounds slightly down.
    o.east = (east_e7 + 0.5) / 1e7;
    // If the bound slipped into the next column, the scan would cover more than the four tiles
    // counted on below.
    ASSERT_EQ(roads::lnglat_to_tile(east_e7 / 1e7, 0, kZ).first, x0 + 1);

    // Of the first eight features only Westlands is kept. The others have no name or a blank one,
    // are a line or a pair of points, or are a country, an ocean or a sea. The "pmap:" keys are
    // read as well: Lake Sea is dropped by one, and Kijiji gets its detail from one.
    const std::vector<MvtFeature> first = {
        place({100, 100}, {{"name", text("Westlands")}, {"kind", text("locality")}, {"kind_detail", text("suburb")}}),
        place({110, 100}, {{"kind", text("village")}}),
        place({120, 100}, {{"name", text("   ")}, {"kind", text("village")}}),
        mvt_line({{0, 0}, {50, 50}}, {{"name", text("Ngong Road")}, {"kind", text("locality")}}),
        mvt_points({{10, 10}, {20, 20}}, {{"name", text("Twin")}, {"kind", text("village")}}),
        place({130, 100}, {{"name", text("Kenya")}, {"kind", text("country")}}),
        place({140, 100}, {{"name", text("Indian Ocean")}, {"kind", text("ocean")}}),
        place({150, 100}, {{"name", text("Lake Sea")}, {"pmap:kind", text("sea")}}),
        // One search form in one cell: the heavier stays, in the first one's place; on a tie the first.
        place({2000, 2000}, {{"name", text("Kibera")}, {"kind", text("village")}}),
        place({3000, 3000}, {{"name", text("Mathare")}, {"kind", text("village")}}),
        place({2000, 2000}, {{"name", text(" KIBERA ")}, {"kind", text("town")}}),
        place({3000, 3000}, {{"name", text("mathare")}, {"pmap:kind", text("village")}}),
        place({400, 400}, {{"name", text("Karen")}, {"kind", text("village")}, {"kind_detail", text("town")}}),
        place({410, 400}, {{"name", text("Shamba")}, {"kind", text("farm")}}),
        place({420, 400}, {{"name", text("Kijiji")}, {"pmap:kind_detail", text("hamlet")}}),
        place({500, 500}, {{"name", text("Nairobi")}, {"kind", text("city")}, {"population", std::int64_t{3000000}}}),
        place({510, 500}, {{"name", text("Estate")}, {"kind", text("suburb")}, {"population", text("500000")}}),
        place({520, 500}, {{"name", text("Abc Town")}, {"kind", text("town")}, {"population", text("abc")}}),
        place({530, 500}, {{"name", text("Neg")}, {"kind", text("town")}, {"population", Sint{-5}}}),
        place({540, 500}, {{"name", text("Nan")}, {"kind", text("town")}, {"population", std::nan("")}}),
        place({550, 500},
              {{"name", text("Big")}, {"kind", text("town")}, {"population", std::numeric_limits<double>::infinity()}}),
        // Names that differ only past the 80th character: two keys, one stored name.
        place({600, 600}, {{"name", long_name + "b"}, {"kind", text("village")}, {"kind_detail", std::string(40, 'd')}}),
        place({600, 600}, {{"name", long_name + "c"}, {"kind", text("village")}}),
        place({100, 3900}, {{"name", text("Kawangware")}, {"kind", text("suburb")}}),
    };
    // One tile unit is 360 / (8192 × 4096), about 0.0000107 degrees, or roughly a hundred steps of
    // the stored bound. Edge Out is thus clearly past the margin, while Edge In sits right at it.
    const std::vector<MvtFeature> second = {
        place({100, 100}, {{"name", text("Kawangware")}, {"kind", text("suburb")}}),  // another cell
        place({edge_px, 100}, {{"name", text("Edge In")}, {"kind", text("village")}}),
        place({edge_px + 1, 100}, {{"name", text("Edge Out")}, {"kind", text("village")}}),
    };
    const fs::path map = dir / "kenya.pmtiles";
    // The range is two by two tiles. The empty one and the missing one must both pass as tiles
    // without places, not as errors.
    write_map(map,
              {{kZ, std::uint64_t(x0), std::uint64_t(y0), places_tile(first)},
               {kZ, std::uint64_t(x0 + 1), std::uint64_t(y0), places_tile(second)},
               {kZ, std::uint64_t(x0 + 1), std::uint64_t(y0 + 1), ""}},  // empty; (x0, y0 + 1) is missing
              o);

    int reports = 0;
    const auto rows = build_index(map, index_path(dir.path()), std::nullopt, [&](std::int64_t, std::int64_t) { ++reports; });
    EXPECT_EQ(reports, 0);  // four tiles: fewer than one report's worth

    const auto got = read_index(index_path(dir.path()));
    // The returned count is of rows stored after merging, not of features read.
    ASSERT_EQ(rows, static_cast<std::int64_t>(got.size()));
    // The detail decides the weight where it is known: Karen is a village with the detail town and
    // weighs 8, not 6. Population adds to it: 500000, given as text, lifts Estate from a suburb's
    // 6 to 6.5. Text that is no number, a negative, NaN and infinity add nothing, so those towns
    // stay at 8.
    const struct {
        std::string name, norm, detail;
        double weight;
    } want[] = {
        {"Westlands", "westlands", "suburb", 6},
        {"KIBERA", "kibera", "town", 8},
        {"Mathare", "mathare", "village", 6},
        {"Karen", "karen", "town", 8},
        {"Shamba", "shamba", "farm", 2},
        {"Kijiji", "kijiji", "hamlet", 3},
        {"Nairobi", "nairobi", "city", 11},
        {"Estate", "estate", "suburb", 6.5},
        {"Abc Town", "abc town", "town", 8},
        {"Neg", "neg", "town", 8},
        {"Nan", "nan", "town", 8},
        {"Big", "big", "town", 8},
        {long_name, long_name, std::string(30, 'd'), 6},  // an unknown detail: the kind's weight
        {long_name, long_name, "village", 6},
        {"Kawangware", "kawangware", "suburb", 6},
        {"Kawangware", "kawangware", "suburb", 6},
        {"Edge In", "edge in", "village", 6},
    };
    // Must stop the test on a mismatch, as the loop indexes both lists by the same i.
    ASSERT_EQ(got.size(), std::size(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].norm, want[i].norm) << i;
        EXPECT_EQ(got[i].detail, want[i].detail) << i;
        // The kind column holds the detail when there is one: Westlands came in as a locality and
        // is stored as suburb. Shamba has no detail, so its kind, farm, fills both.
        EXPECT_EQ(got[i].kind, got[i].detail) << i;
        EXPECT_DOUBLE_EQ(got[i].weight, want[i].weight) << got[i].name;
    }
    // Positions are the tile arithmetic's, unrounded; the tie kept the first Mathare.
    const auto [lng, lat] = roads::tile_point_to_lnglat(x0, y0, kZ, 100, 100, 4096);
    EXPECT_EQ(got[0].lat, lat);
    EXPECT_EQ(got[0].lng, lng);
    // Index 16 is the last of the 17 rows, Edge In, whose position still comes from the tile it
    // was listed in.
    EXPECT_EQ(got[16].lng, edge_lng);
    const auto meta = read_meta(index_path(dir.path()));
    EXPECT_EQ(meta.at("zoom"), "13");
    // This is the map file's own time. index_state later compares it with the file to tell whether
    // the map has been replaced.
    EXPECT_EQ(meta.at("source_mtime"), "1700000000");
    EXPECT_FALSE(fs::exists(building_path(index_path(dir.path()))));
}

TEST(PlaceIndex, ZoomIsHeldWithinTheFilesRange) {
    TempDir dir;
    const auto [x0, y0] = kNairobi;
    // With no zoom asked, 13 is used if the file reaches it, so a maximum of 15 still gives 13 and
    // a maximum of 11 gives 11. An asked zoom is moved to the nearest end of the range: 20 becomes
    // 13, and 2 becomes 10.
    const struct {
        int min_zoom, max_zoom;
        std::optional<int> asked;
        const char* scanned;
    } cases[] = {
        {0, 13, std::nullopt, "13"}, {0, 15, std::nullopt, "13"}, {0, 11, std::nullopt, "11"},
        {0, 13, 20, "13"},           {10, 13, 2, "10"},           {0, 13, 12, "12"},
    };
    for (const auto& c : cases) {
        auto o = bounds_of(x0, y0, x0, y0);
        o.min_zoom = c.min_zoom;
        o.max_zoom = c.max_zoom;
        write_map(dir / "kenya.pmtiles", no_places(), o);
        // Each round replaces the index of the round before, so the zoom read next belongs to this
        // build.
        build_index(dir / "kenya.pmtiles", index_path(dir.path()), c.asked);
        EXPECT_EQ(read_meta(index_path(dir.path())).at("zoom"), c.scanned) << c.max_zoom << " " << c.asked.value_or(-1);
    }
}

TEST(PlaceIndex, ProgressEveryFiveHundredTilesMissingOnesCounted) {
    TempDir dir;
    const auto [x0, y0] = kNairobi;
    // 40 columns by 25 rows. The total comes from the bounds, so 999 absent tiles still move the
    // progress on.
    write_map(dir / "kenya.pmtiles",
              {{kZ, std::uint64_t(x0), std::uint64_t(y0), places_tile({place({9, 9}, {{"name", text("Kilimani")}})})}},
              bounds_of(x0, y0, x0 + 39, y0 + 24));  // 1,000 tiles, one of them present
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    EXPECT_EQ(build_index(dir / "kenya.pmtiles", index_path(dir.path()), std::nullopt,
                          [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); }),
              1);
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{500, 1000}, {1000, 1000}}));

    // The flag is set before the build begins, so the build must notice it without finishing, and
    // nothing may appear under the final name.
    std::atomic<bool> stop{true};
    EXPECT_THROW(build_index(dir / "kenya.pmtiles", dir / "other.db", std::nullopt, {}, &stop), BuildStopped);
    EXPECT_FALSE(fs::exists(dir / "other.db"));
}

TEST(PlaceIndex, StateAgainstTheMapFile) {
    TempDir dir;
    const auto [x0, y0] = kNairobi;
    const fs::path map = dir / "kenya.pmtiles";
    const fs::path index = index_path(dir.path());

    EXPECT_EQ(index_state(dir.path(), map).state, "missing");
    EXPECT_FALSE(fs::exists(index));  // looking never creates it

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // state is read.
    std::ofstream(index) << "this is not a database, only text that is long enough to be looked at";
    EXPECT_EQ(index_state(dir.path(), map).state, "missing");
    fs::remove(index);
    // A proper database that lacks the index's tables counts as missing too, and the build below
    // has to replace it.
    sql::Db::open(index).execute_script("CREATE TABLE unrelated (v)");
    EXPECT_EQ(index_state(dir.path(), map).state, "missing");

    // No place found at all: still ready, with nothing in it.
    write_map(map, {{kZ, std::uint64_t(x0), std::uint64_t(y0), places_tile({})}}, bounds_of(x0, y0, x0, y0));
    EXPECT_EQ(build_index(map, index), 0);
    auto s = index_state(dir.path(), map);
    EXPECT_EQ(s.state, "ready");
    EXPECT_EQ(s.count, 0);
    // With no map file there is no time to compare, so even a whole index is stale.
    EXPECT_EQ(index_state(dir.path(), std::nullopt).state, "stale");

    // A map replaced afterwards: stale, with the old count.
    write_map(map, {{kZ, std::uint64_t(x0), std::uint64_t(y0), places_tile({place({9, 9}, {{"name", text("Lavington")}})})}},
              bounds_of(x0, y0, x0, y0));
    build_index(map, index);
    // The new map holds no places, so the count of 1 below can only come from the index. The later
    // time is what makes the state stale.
    write_map(map, no_places(), bounds_of(x0, y0, x0, y0), 1700000500);
    s = index_state(dir.path(), map);
    EXPECT_EQ(s.state, "stale");
    EXPECT_EQ(s.count, 1);

    // An index without its recorded time is stale.
    build_index(map, index);
    EXPECT_EQ(index_state(dir.path(), map).state, "ready");
    {
        // The inner block closes the connection after the commit, so index_state looks at a
        // finished change.
        auto db = sql::Db::open(index);
        db.execute("DELETE FROM meta WHERE k='source_mtime'");
        db.commit();
    }
    EXPECT_EQ(index_state(dir.path(), map).state, "stale");
}

TEST(PlaceIndex, FailedBuildLeavesTheIndexAndItsTemporaryFile) {
    TempDir dir;
    const auto [x0, y0] = kNairobi;
    const fs::path map = dir / "kenya.pmtiles";
    const fs::path index = index_path(dir.path());
    const auto good = places_tile({place({9, 9}, {{"name", text("Parklands")}})});
    write_map(map, {{kZ, std::uint64_t(x0), std::uint64_t(y0), good}}, bounds_of(x0, y0, x0, y0));
    // There must be a good index first, or the check that a failed build leaves it alone would
    // prove nothing.
    ASSERT_EQ(build_index(map, index), 1);

    // The tile's bytes are not gzip data, so the build gets as far as reading tiles and fails
    // there, with its temporary file already made.
    write_map(map, {{kZ, std::uint64_t(x0), std::uint64_t(y0), "not gzip", true}}, bounds_of(x0, y0, x0, y0), 1700000900);
    EXPECT_THROW(build_index(map, index), roads::MapReadError);
    EXPECT_EQ(read_index(index).size(), 1u);
    EXPECT_TRUE(fs::exists(building_path(index)));

    // The leftover temporary file must not stop the next build. That build ends with it gone and
    // the index matching the new map, even though no place was found.
    write_map(map, no_places(), bounds_of(x0, y0, x0, y0), 1700001000);
    EXPECT_EQ(build_index(map, index), 0);
    EXPECT_FALSE(fs::exists(building_path(index)));
    EXPECT_EQ(index_state(dir.path(), map).state, "ready");

    // A map that can't be opened raises a different error type from a damaged one, and the index
    // from the last good build still counts as ready.
    EXPECT_THROW(build_index(dir / "absent.pmtiles", index), roads::FileError);
    EXPECT_EQ(index_state(dir.path(), map).state, "ready");
}

}  // namespace
}  // namespace canvass::places
