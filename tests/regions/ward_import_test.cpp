#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/files.h"
#include "regions/geo_fixture.h"
#include "regions/reference_load.h"
#include "regions/ward_import.h"

namespace canvass::testing {
namespace {

using web::Json;
using Counts = std::map<std::string, std::int64_t>;

class WardImport : public GeoApp {
protected:
    Counts run(const WardFile& file) {
        file.write(dir_ / "wards.geojson");
        return run_path(dir_ / "wards.geojson");
    }
    Counts run_path(const std::filesystem::path& path) {
        lines_.clear();
        return regions::geo::import_geojson(platform(), path, app_.db_path(),
                                            [this](const std::string& line) { lines_.push_back(line); });
    }
    // level:code -> number of parts, for every stored shape.
    std::map<std::string, int> shapes() {
        std::map<std::string, int> out;
        for (const auto& r : pg().query("SELECT level, code, ST_NumGeometries(geom) AS n FROM region_geom")) {
            out[r["level"].get<std::string>() + ":" + r["code"].get<std::string>()] = r["n"].get<int>();
        }
        return out;
    }
    bool has_line(const std::string& part) const {
        for (const auto& l : lines_) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::string report() const {
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }
    TempDir dir_;
    std::vector<std::string> lines_;
};

// Mombasa (001) > Changamwe (001) > wards 0012 Port Reitz, 0013 Kipevu, 0014 Airport, 0015 Miritini;
// Kwale (002) > Matuga (002) > ward 0020 Tsimba (never in the files below but the last case).
constexpr const char* kList =
    "('county','001','Mombasa',NULL),('county','002','Kwale',NULL),"
    "('constituency','001','Changamwe','001'),('constituency','002','Matuga','002'),"
    "('ward','0012','Port Reitz','001'),('ward','0013','Kipevu','001'),('ward','0014','Airport','001'),"
    "('ward','0015','Miritini','001'),('ward','0020','Tsimba','002')";

Rect cell(int i) { return {39.60 + 0.01 * i, -4.05, 39.61 + 0.01 * i, -4.04}; }

TEST_F(WardImport, CodesNamesAndTheListName) {
    load_list(kList);
    WardFile f;
    f.ward(12, "PORT  reitz", "x", cell(0))                // a number; names differ only in case and spacing
        .ward("13", "Kipevu (part)", "x", cell(1))          // a text; parenthesised suffix
        .ward(" 14 ", "Somewhere", "Mombasa", cell(2))      // blanks; county name decides
        .ward_3d("15", "Miritini", "Mombasa", cell(3))      // a third coordinate goes in flat
        .no_geometry("20", "Tsimba", "Kwale")
        .ward(nullptr, "", "", cell(9));                    // no code, no name
    const auto counts = run(f);
    EXPECT_EQ(counts, (Counts{{"county", 1}, {"constituency", 1}, {"ward", 4}})) << report();
    EXPECT_EQ(lines_.at(0), "Loaded shapes: 1 counties, 1 constituencies, 4 wards.");
    EXPECT_TRUE(has_line("  no shape for ward 0020 Tsimba: the source has none that fits;")) << report();
    EXPECT_TRUE(has_line("  feature 4 (code 20, ward Tsimba) not used: it has no geometry")) << report();
    EXPECT_TRUE(has_line("  feature 5 (code none, ward ) not used:")) << report();
    auto row = pg().one("SELECT name, parent_code FROM region_geom WHERE level='ward' AND code='0012'");
    EXPECT_EQ((*row)["name"], "Port Reitz");
    EXPECT_EQ((*row)["parent_code"], "001");
    // The constituency covers its wards and nothing else.
    auto area = pg().one(
        "SELECT abs(ST_Area(c.geom) - (SELECT ST_Area(ST_Union(geom)) FROM region_geom WHERE level='ward')) AS d "
        "FROM region_geom c WHERE level='constituency'");
    EXPECT_LT((*area)["d"].get<double>(), 1e-12);
}

TEST_F(WardImport, CandidatesClustersAndRescue) {
    load_list(kList);
    WardFile f;
    // 0012: one piece with its code whose names both differ: taken.
    f.ward("12", "Other", "Other", cell(0));
    // 0013: two pieces about 50 m apart: one shape of both.
    f.ward("13", "Kipevu", "Mombasa", {39.61, -4.05, 39.615, -4.04}).ward("13", "Kipevu", "Mombasa", {39.6155, -4.05, 39.62, -4.04});
    // 0014: two pieces 5 km apart: refused, then the piece touching its siblings is rescued.
    f.ward("14", "Airport", "Mombasa", cell(2)).ward("14", "Airport", "Mombasa", {39.67, -4.05, 39.68, -4.04});
    // 0015: two pieces with its code whose names and county differ: missing, and no rescue (name).
    f.ward("15", "A", "B", cell(3)).ward("15", "C", "D", cell(4));
    run(f);
    const auto s = shapes();
    EXPECT_EQ(s.count("ward:0012"), 1u);
    EXPECT_EQ(s.at("ward:0013"), 2);
    EXPECT_EQ(s.at("ward:0014"), 1);
    EXPECT_EQ(s.count("ward:0015"), 0u);
    auto rescued = pg().one("SELECT ST_XMin(geom) AS w FROM region_geom WHERE level='ward' AND code='0014'");
    EXPECT_DOUBLE_EQ((*rescued)["w"].get<double>(), 39.62);
    EXPECT_TRUE(has_line("no shape for ward 0015 Miritini")) << report();
    EXPECT_TRUE(has_line("ward code 0014 is carried by 2 features: 3, 4")) << report();
    EXPECT_TRUE(has_line("feature 4 (code 14, ward Airport) not used: another feature of its code was taken")) << report();
}

TEST_F(WardImport, RescueTiesDistanceLimitAndNamelessPieces) {
    load_list(
        "('county','001','Mombasa',NULL),('constituency','001','Changamwe','001'),"
        "('ward','0012','Port Reitz','001'),('ward','0013','Kipevu','001'),('ward','0014','Kipevu','001'),"
        "('ward','0016','(unnamed)','001'),('ward','0017','Far','001')");
    WardFile f;
    f.ward("12", "Port Reitz", "Mombasa", cell(0));
    // Two code-less pieces named Kipevu, both touching Port Reitz: 0013 (the lower code) takes the
    // lower piece number, 0014 the other.
    f.ward(nullptr, "Kipevu", "", cell(1)).ward(nullptr, "Kipevu", "", {39.60, -4.04, 39.61, -4.03});
    // A nameless piece must not go to the ward whose name normalises to nothing.
    f.ward(nullptr, "", "", {39.60, -4.06, 39.61, -4.05});
    // Named like 0017 but about 33 km away: not rescued.
    f.ward(nullptr, "Far", "", {39.90, -4.05, 39.91, -4.04});
    run(f);
    auto first = pg().one("SELECT ST_XMin(geom) AS w, ST_YMin(geom) AS s FROM region_geom WHERE code='0013'");
    EXPECT_DOUBLE_EQ((*first)["w"].get<double>(), 39.61);
    auto second = pg().one("SELECT ST_YMin(geom) AS s FROM region_geom WHERE code='0014'");
    EXPECT_DOUBLE_EQ((*second)["s"].get<double>(), -4.04);
    const auto s = shapes();
    EXPECT_EQ(s.count("ward:0016"), 0u);
    EXPECT_EQ(s.count("ward:0017"), 0u);
}

TEST_F(WardImport, EmptyFileAndConstituencyWithoutShapes) {
    load_list(kList);
    EXPECT_EQ(run(WardFile{}), Counts{});
    EXPECT_EQ(lines_.at(0), "Loaded shapes: 0 counties, 0 constituencies, 0 wards.");
    EXPECT_EQ(lines_.size(), 6u) << report();  // one "no shape" line per list ward
    // A rescue needs stored siblings: Matuga has none, so Tsimba is not rescued and Kwale gets no row.
    WardFile f;
    f.ward("12", "Port Reitz", "Mombasa", cell(0)).ward(nullptr, "Tsimba", "", cell(5));
    run(f);
    EXPECT_EQ(shapes(), (std::map<std::string, int>{{"county:001", 1}, {"constituency:001", 1}, {"ward:0012", 1}}));
}

// Pieces without area (a ring of two corners, a point, empty coordinates) give no shape: the ward
// is reported without one, and such a piece neither counts as lying apart nor stands in for one.
TEST_F(WardImport, PiecesWithoutAreaGiveNoShape) {
    load_list(kList);
    auto piece = [](const char* code, const char* ward, Json geometry) {
        return Json{{"type", "Feature"},
                    {"properties", {{"wardcode", code}, {"ward", ward}, {"county", "x"}}},
                    {"geometry", std::move(geometry)}};
    };
    WardFile f;
    f.ward("12", "Port Reitz", "Mombasa", cell(0))
        .feature(piece("13", "Kipevu", {{"type", "Polygon"}, {"coordinates", {{{39.61, -4.05}, {39.62, -4.05}}}}}))
        .feature(piece("14", "Airport", {{"type", "Point"}, {"coordinates", {39.625, -4.045}}}))
        .ward("20", "Tsimba", "Kwale", cell(5))  // alone in Matuga: no sibling to be rescued by
        .feature(piece("20", "Tsimba", {{"type", "Polygon"}, {"coordinates", Json::array()}}));
    const auto counts = run(f);
    EXPECT_EQ(counts, (Counts{{"county", 2}, {"constituency", 2}, {"ward", 2}})) << report();
    EXPECT_EQ(shapes(), (std::map<std::string, int>{{"county:001", 1},
                                                    {"county:002", 1},
                                                    {"constituency:001", 1},
                                                    {"constituency:002", 1},
                                                    {"ward:0012", 1},
                                                    {"ward:0020", 1}}));
    for (const char* ward : {"0013 Kipevu", "0014 Airport", "0015 Miritini"}) {
        EXPECT_TRUE(has_line(std::string("  no shape for ward ") + ward + ":")) << report();
    }
    EXPECT_EQ(pg().one("SELECT count(*) AS n FROM region_geom WHERE ST_IsEmpty(geom)")->at("n").get<int>(), 0);
}

TEST_F(WardImport, RefusalsAndFailuresKeepTheOldShapes) {
    // No region list: the message, and PostgreSQL untouched.
    try {
        run(WardFile{}.ward("12", "Port Reitz", "Mombasa", cell(0)));
        FAIL() << "imported without a region list";
    } catch (const regions::geo::RegionListMissing& e) {
        EXPECT_EQ(std::string(e.what()), "Load the region list first (import_regions --seed-sql ...).");
    }
    EXPECT_TRUE(pg().one("SELECT to_regclass('public.region_geom') IS NULL AS t")->at("t").get<bool>());

    load_list(kList);
    run(WardFile{}.ward("12", "Port Reitz", "Mombasa", cell(0)));
    const auto before = shapes();
    EXPECT_THROW(run_path(dir_ / "missing.geojson"), std::exception);
    {
        std::ofstream(dir_ / "bad.geojson") << "{not json";
    }
    EXPECT_THROW(run_path(dir_ / "bad.geojson"), std::exception);
    {
        // A geometry nested far deeper than any ward needs is refused, not followed down the stack.
        const std::size_t depth = 1'000'000;
        std::ofstream(dir_ / "deep.geojson")
            << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"wardcode":"13"},)"
            << R"("geometry":{"type":"Polygon","coordinates":)" << std::string(depth, '[') << std::string(depth, ']')
            << "}}]}";
    }
    EXPECT_THROW(run_path(dir_ / "deep.geojson"), std::runtime_error);
    WardFile broken;
    broken.ward("13", "Kipevu", "Mombasa", cell(1))
        .feature({{"type", "Feature"},
                  {"properties", {{"wardcode", "14"}}},
                  {"geometry", {{"type", "Polygon"}, {"coordinates", "nonsense"}}}});
    EXPECT_THROW(run(broken), std::exception);
    EXPECT_EQ(shapes(), before);
    // A position that is not a longitude and a latitude in degrees (PostGIS would read a null, a
    // text or a boolean as 0 or 1) refuses the file before the shapes are touched.
    const Json bad_positions[] = {nullptr, "x", true, 95.0};
    for (const Json& lat : bad_positions) {
        SCOPED_TRACE(lat.dump());
        WardFile f;
        f.ward("13", "Kipevu", "Mombasa", cell(1))
            .feature({{"type", "Feature"},
                      {"properties", {{"wardcode", "14"}}},
                      {"geometry",
                       {{"type", "MultiPolygon"},
                        {"coordinates", {{{{39.62, -4.05}, {39.63, -4.05}, {39.63, lat}, {39.62, -4.05}}}}}}}});
        EXPECT_THROW(run(f), std::runtime_error);
        EXPECT_EQ(shapes(), before);
    }
    WardFile far;
    far.feature({{"type", "Feature"},
                 {"properties", {{"wardcode", "14"}}},
                 {"geometry", {{"type", "GeometryCollection"},
                               {"geometries", {{{"type", "Point"}, {"coordinates", {367.0, -4.05}}}}}}}});
    EXPECT_THROW(run(far), std::runtime_error);
    EXPECT_EQ(shapes(), before);
}

TEST_F(WardImport, TheRealFile) {
    const auto list = region_list_from_wards(kenya_wards_path());
    {
        auto db = app_.db();
        regions::load_reference(db, list.counties, list.constituencies, list.wards);
    }
    const auto counts = run_path(kenya_wards_path());
    EXPECT_EQ(counts.at("county"), 47);
    EXPECT_EQ(counts.at("constituency"), 290);
    // Every list ward has a shape or a "no shape" line.
    int no_shape = 0;
    for (const auto& l : lines_) no_shape += l.rfind("  no shape for ward ", 0) == 0;
    EXPECT_EQ(counts.at("ward") + no_shape, static_cast<std::int64_t>(list.wards.size())) << report();
    for (const char* code : {"0018", "0159", "0175", "0355", "0730", "0836"}) {
        EXPECT_TRUE(has_line(std::string("ward code ") + code + " is carried by 2 features")) << code;
    }
    EXPECT_TRUE(has_line("feature 267 (code 18, ward Shimba Hills National Reserve) not used")) << report();
    // The nine MultiPolygons keep every part.
    const Json file = Json::parse(*core::read_file(kenya_wards_path()));
    int multis = 0;
    for (const auto& f : file["features"]) {
        if (f["geometry"]["type"] != "MultiPolygon") continue;
        ++multis;
        auto code = f["properties"]["wardcode"].get<std::string>();
        code.insert(0, 4 - std::min<std::size_t>(4, code.size()), '0');
        auto covered = pg().one(
            "SELECT ST_Area(ST_Difference(ST_MakeValid(ST_SetSRID(ST_GeomFromGeoJSON($1),4326)), geom)) AS d "
            "FROM region_geom WHERE level='ward' AND code=$2",
            {f["geometry"].dump(), code});
        ASSERT_TRUE(covered) << code;
        EXPECT_LT((*covered)["d"].get<double>(), 1e-9) << code;
    }
    EXPECT_EQ(multis, 9);
    auto digest = [&] {
        return pg().one("SELECT md5(string_agg(level || code || ST_AsText(geom), ',' ORDER BY level, code)) AS h "
                        "FROM region_geom")->at("h").get<std::string>();
    };
    const auto first = digest();
    run_path(kenya_wards_path());
    EXPECT_EQ(digest(), first);
    auto r = client().get("/api/regions/locate?lat=-1.2864&lng=36.8172");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["county"]["name"], "Nairobi");
    EXPECT_TRUE(r.json()["ward"].is_object());
}

}  // namespace
}  // namespace canvass::testing
