// The ward boundary check: where the file is looked for, which features make a ward's
// boundary, what gives none, and the inside test on rings, holes and islands.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hq/planning/imports.h"
#include "support/temp_dir.h"
#include "support/ward_geojson.h"

namespace canvass::store::planning {
namespace {

using nlohmann::json;
using testing::Rect;
using testing::WardFile;

// A working folder and a program folder for one test; the process's working folder is put back.
struct WardFolders : ::testing::Test {
    // Both folders start empty, so a test decides for itself which of them holds a ward file.
    testing::TempDir work{"ward-work"}, program{"ward-program"};
    // Read while the fixture is being constructed, before SetUp changes the folder.
    std::filesystem::path was = std::filesystem::current_path();
    void SetUp() override { std::filesystem::current_path(work.path()); }
    // Runs before the members are destroyed, so the process is no longer inside the work folder
    // when its object goes away.
    void TearDown() override { std::filesystem::current_path(was); }
    // Binary mode keeps the bytes exactly as given, including the byte-order mark case. The stream
    // is a temporary that closes at the end of the statement, so the text is on disk before
    // ward_polys looks for it.
    static void put(const std::filesystem::path& dir, const std::string& text) {
        std::ofstream(dir / "kenya_wards.geojson", std::ios::binary) << text;
    }
};

const Rect kUnit{0, 0, 1, 1};

// Takes the code and the geometry as raw json, so a case can supply a geometry that lacks its
// coordinates.
json polygon_feature(const json& code, const json& geometry) {
    return {{"type", "Feature"}, {"properties", {{"wardcode", code}}}, {"geometry", geometry}};
}

TEST_F(WardFolders, FindsTheWardsPolygonsOrNothing) {
    // An empty in_work or in_program means that no file is placed in that folder.
    struct Case {
        std::string name;
        std::optional<std::string> in_work, in_program;
        std::string code;
        std::optional<std::size_t> polygons;  // nothing: no boundary
        double first_west = 0;               // the west side of the first polygon's outline
    };
    // One polygon starting at 1 here, two starting at 5 in twelve_two: the count and the west side
    // together reveal which file was read.
    const std::string twelve = WardFile().ward("12", "W", "C", {1, 0, 2, 1}).collection().dump();
    const std::string twelve_two = WardFile().multi("12", "W", "C", {{5, 0, 6, 1}, {7, 0, 8, 1}}).collection().dump();
    // Ward 12 beside a feature whose code is `depth` arrays deep (the file nests four levels more).
    const auto deep_code = [&](std::size_t depth) {
        // The nesting is written as plain text, so the test itself never builds or dumps a json
        // value that deep. A valid ward 12 follows it, so an empty result can only come from the
        // depth.
        return "{\"features\": [{\"type\": \"Feature\", \"properties\": {\"wardcode\": " + std::string(depth, '[') +
               std::string(depth, ']') + "}, \"geometry\": null}, " +
               WardFile().ward("12", "W", "C", {1, 0, 2, 1}).collection()["features"][0].dump() + "]}";
    };
    // Codes on both sides are padded to four, so 12, "12" and "012" all meet as "0012", while
    // "00012" is already longer and matches nothing. A broken file in the working folder ends the
    // search, even with a good one in the program folder. One malformed feature voids the whole
    // answer although a good polygon came before it, but a bad geometry counts only when its ward
    // is the one asked for.
    const std::vector<Case> cases = {
        {"no code: nothing is looked for", twelve, twelve, "", std::nullopt},
        {"the working folder first", twelve, twelve_two, "12", 1, 1},
        {"then the program folder", std::nullopt, twelve_two, "12", 2, 5},
        {"no file anywhere", std::nullopt, std::nullopt, "12", std::nullopt},
        {"not JSON", "{\"features\": [", twelve, "12", std::nullopt},
        {"no features member", "{\"type\": \"FeatureCollection\"}", std::nullopt, "12", std::nullopt},
        {"a byte-order mark", "\xEF\xBB\xBF" + twelve, std::nullopt, "12", std::nullopt},
        {"an unknown ward", twelve, std::nullopt, "13", std::nullopt},
        {"codes padded to four: 012", twelve, std::nullopt, "012", 1, 1},
        {"codes padded to four: 0012", twelve, std::nullopt, "0012", 1, 1},
        {"a longer code stays as it is", twelve, std::nullopt, "00012", std::nullopt},
        {"Polygon then MultiPolygon of one ward",
         WardFile().ward("0012", "W", "C", {1, 0, 2, 1}).ward("9", "X", "C", kUnit)
             .multi(12, "W", "C", {{3, 0, 4, 1}, {5, 0, 6, 1}}).collection().dump(),
         std::nullopt, "12", 3, 1},
        {"a null geometry alone", WardFile().no_geometry("12", "W", "C").collection().dump(), std::nullopt, "12",
         std::nullopt},
        {"a null geometry beside a polygon",
         WardFile().no_geometry("12", "W", "C").ward(12, "W", "C", {1, 0, 2, 1}).collection().dump(), std::nullopt,
         "12", 1, 1},
        {"a point adds nothing",
         WardFile().feature(polygon_feature("12", {{"type", "Point"}, {"coordinates", {1, 1}}})).collection().dump(),
         std::nullopt, "12", std::nullopt},
        {"a matching geometry without coordinates spoils the call",
         WardFile().ward("12", "W", "C", {1, 0, 2, 1}).feature(polygon_feature("12", {{"type", "Polygon"}}))
             .collection().dump(),
         std::nullopt, "12", std::nullopt},
        {"another ward's geometry is not read",
         WardFile().feature(polygon_feature("13", {{"type", "Polygon"}})).ward("12", "W", "C", {1, 0, 2, 1})
             .collection().dump(),
         std::nullopt, "12", 1, 1},
        {"a feature without properties spoils the call",
         WardFile().ward("12", "W", "C", {1, 0, 2, 1}).feature({{"type", "Feature"}, {"geometry", nullptr}})
             .collection().dump(),
         std::nullopt, "12", std::nullopt},
        {"a missing code is 0000", WardFile().ward(nullptr, "W", "C", {1, 0, 2, 1}).collection().dump(),
         std::nullopt, "0", 1, 1},
        {"a file nesting past the reader's bound gives nothing (and does not overrun the stack)",
         deep_code(200000), std::nullopt, "12", std::nullopt},
        {"a file nesting within the bound is read", deep_code(500), std::nullopt, "12", 1, 1},
        {"other top-level members with properties of their own",
         "{\"crs\": {\"type\": \"name\", \"properties\": {\"name\": \"x\"}}, \"features\": " +
             WardFile().ward("12", "W", "C", {1, 0, 2, 1}).collection()["features"].dump() + "}",
         std::nullopt, "12", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so a file left by the previous case would be found again.
        // Removing a file that isn't there is harmless.
        std::filesystem::remove(work / "kenya_wards.geojson");
        std::filesystem::remove(program / "kenya_wards.geojson");
        if (c.in_work) put(work.path(), *c.in_work);
        if (c.in_program) put(program.path(), *c.in_program);
        const auto b = ward_polys(c.code, program.path());
        ASSERT_EQ(b.has_value(), c.polygons.has_value());
        if (!b) continue;
        EXPECT_EQ(b->size(), *c.polygons);
        // Goes from the first polygon to its outline, to that ring's first point, to its x. This
        // also checks that polygons keep the file's order.
        EXPECT_EQ(b->front().front().front()[0], c.first_west);
    }
}

TEST_F(WardFolders, TheRealWardFileMatchesShortCodes) {
    // The working folder holds no ward file here, so the lookup falls through to this link in the
    // program folder.
    std::filesystem::create_symlink(testing::kenya_wards_path(), program / "kenya_wards.geojson");
    const auto b = ward_polys("0339", program.path());  // the file holds it as "339"
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size(), 1u);
    // The arguments are x then y, so longitude comes first.
    EXPECT_TRUE(_inside(*b, 37.9612, -0.8499));
    EXPECT_FALSE(_inside(*b, 36.82, -1.28));
}

// Points on the west and south edges count as inside, those on the east and north edges as
// outside. A point on the border between two adjoining squares therefore belongs to exactly one of
// them.
TEST(WardInside, FollowsTheEvenOddRuleWithHolesAndIslands) {
    const Ring unit = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
    // The same square without the repeated closing point. The last point is joined to the first
    // either way, so both forms must agree on each case.
    const Ring unit_open = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    struct Case {
        double x, y;
        bool in;
    };
    const std::vector<Case> square = {{0.5, 0.5, true}, {0, 0.5, true},  {0.5, 0, true},  {0, 0, true},
                                      {1, 0.5, false},  {0.5, 1, false}, {1, 0, false},   {0, 1, false},
                                      {1, 1, false},    {50, 0.5, false}, {-0.1, 0.5, false}};
    for (const auto& c : square) {
        EXPECT_EQ(_in_ring(c.x, c.y, unit), c.in) << c.x << "," << c.y;
        EXPECT_EQ(_in_ring(c.x, c.y, unit_open), c.in) << "open ring " << c.x << "," << c.y;
        EXPECT_EQ(_inside(Boundary{{unit}}, c.x, c.y), c.in) << c.x << "," << c.y;
    }
    // A ring that goes out and back along one line encloses nothing: both edges give the same
    // crossing result, and the two cancel.
    EXPECT_FALSE(_in_ring(0.5, 0.5, Ring{{0, 0}, {1, 1}, {0, 0}}));
    // A lake with an island: the outline of 0..10 with a hole 2..8, and an island 4..6 in it.
    const Polygon lake = {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{2, 2}, {8, 2}, {8, 8}, {2, 8}}};
    const Polygon island = {{{4, 4}, {6, 4}, {6, 6}, {4, 6}}};
    // Point 1,1 lies between outline and hole. Point 5,5 lies in the hole, so it is outside until
    // the island is added as a second polygon, while 3,3 is in the hole but not on the island and
    // stays outside.
    EXPECT_TRUE(_inside(Boundary{lake}, 1, 1));
    EXPECT_FALSE(_inside(Boundary{lake}, 3, 3));
    EXPECT_FALSE(_inside(Boundary{lake}, 5, 5));
    EXPECT_TRUE(_inside(Boundary{lake, island}, 5, 5));
    EXPECT_FALSE(_inside(Boundary{lake, island}, 3, 3));
}

}  // namespace
}  // namespace canvass::store::planning
