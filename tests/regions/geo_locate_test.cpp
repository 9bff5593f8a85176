/*
 * Sends requests to the geo-status, locate and geometry endpoints and checks their JSON against
 * rectangles stored in a real PostGIS database. Shapes live in region_geom and names in the
 * regions list; the two are filled separately, so a test can empty or replace one while the other
 * stands. A located point is matched to a ward that holds it, else to a near ward, else to its
 * constituency or county alone, and otherwise answers an error code. Tests change shapes by direct
 * SQL between requests, so the application must notice without being told.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "regions/geo_fixture.h"

namespace canvass::testing {
namespace {

using web::Json;

// Adds no shapes, so its tests start without a region_geom table, which Locate's SetUp would have
// created.
class GeoStatus : public GeoApp {};

// An unreachable server and an empty table give the same answer, with status 200 and not an error.
// Once shapes exist, counts replaces the configured key and lists just the levels that have rows,
// here two wards.
TEST_F(GeoStatus, NotConfiguredNotReachableEmptyAndLoaded) {
    {
        ScopedEnv no_url{{"DATABASE_URL", std::nullopt}};
        EXPECT_EQ(client().get("/api/regions/geo-status").json(), (Json{{"ready", false}, {"configured", false}}));
    }
    {
        ScopedEnv down{{"DATABASE_URL", pg_.unreachable_url()}};
        TestApp other;  // its own pool, pointed at nothing
        auto r = other.client().get("/api/regions/geo-status");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json(), (Json{{"ready", false}, {"configured", true}}));
    }
    regions::geo::ensure_schema(platform());
    regions::geo::ensure_schema(platform());  // a second run changes nothing
    EXPECT_EQ(client().get("/api/regions/geo-status").json(), (Json{{"ready", false}, {"configured", true}}));
    shape("ward", "0001", "001", {36.80, -1.30, 36.81, -1.29});
    shape("ward", "0002", "001", {36.81, -1.30, 36.82, -1.29});
    EXPECT_EQ(client().get("/api/regions/geo-status").json(), (Json{{"ready", true}, {"counts", {{"ward", 2}}}}));
}

// The search path makes a bare region_geom resolve to the table in elsewhere, which holds a ward
// row. Looking the table up by name alone would therefore report it as ready.
TEST_F(GeoStatus, ATableOutsidePublicIsNotLoaded) {
    pg().exec_script(
        "CREATE SCHEMA elsewhere; CREATE TABLE elsewhere.region_geom (level text, code text);"
        "INSERT INTO elsewhere.region_geom VALUES ('ward', '1');");
    // Joins with "&" when the URL already has a query. The "=" inside the options value is escaped
    // as %3D so that it stays part of that value.
    ScopedEnv url{{"DATABASE_URL", pg_.url() + (pg_.url().find('?') == std::string::npos ? "?" : "&") +
                                       "options=-csearch_path%3Delsewhere"}};
    TestApp other;
    EXPECT_EQ(other.client().get("/api/regions/geo-status").json(), (Json{{"ready", false}, {"configured", true}}));
}

// Two wards of Westlands side by side inside a larger Westlands shape (so a point can lie in
// the constituency and in no ward), Gamma of Dagoretti to the south-east, all in Nairobi county.
class Locate : public GeoApp {
protected:
    void SetUp() override {
        // Rectangles are given as west, south, east, north. The wards end at latitude -1.30 and
        // Westlands at -1.32, so a point at -1.31 is in the constituency but in neither ward.
        shape("ward", "1001", "290", {36.80, -1.30, 36.81, -1.29});
        shape("ward", "1002", "290", {36.81, -1.30, 36.82, -1.29});
        shape("constituency", "290", "047", {36.80, -1.32, 36.82, -1.29});
        shape("ward", "2001", "291", {36.83, -1.33, 36.84, -1.32});
        shape("constituency", "291", "047", {36.83, -1.33, 36.84, -1.32});
        shape("county", "047", "", {36.70, -1.40, 36.95, -1.20});
        // The shapes are all stored with the name "n", so names such as "Alpha" in an answer prove
        // that they were taken from this list.
        load_list(
            "('county','047','Nairobi',NULL),('constituency','290','Westlands','047'),"
            "('constituency','291','Dagoretti','047'),('ward','1001','Alpha','290'),('ward','1002','Beta','290'),"
            "('ward','2001','Gamma','291')");
    }
    // The longitude east of Gamma at which a point at latitude -1.325 lies `metres` from it.
    double lng_at(double metres) {
        // Bisection, with the distance at lo below the target and the one at hi above it. That
        // holds for targets above 0 and up to roughly 6.6 km, the distance at 36.90. Sixty
        // halvings of 0.06 degrees go down to the precision of a double.
        double lo = 36.84, hi = 36.90;
        auto c = pg();
        for (int i = 0; i < 60; ++i) {
            const double mid = (lo + hi) / 2;
            const double d = c.one("SELECT ST_Distance(ST_MakeEnvelope(36.83,-1.33,36.84,-1.32,4326)::geography, "
                                   "ST_SetSRID(ST_MakePoint($1,-1.325),4326)::geography) AS d",
                                   {mid})
                                 ->at("d")
                                 .get<double>();
            (d < metres ? lo : hi) = mid;
        }
        return lo;
    }
    // Takes text and does no escaping, so callers can send "abc" or an already encoded "%20".
    web::TestResponse at(const std::string& lat, const std::string& lng) {
        return client().get("/api/regions/locate?lat=" + lat + "&lng=" + lng);
    }
};

// Seventeen significant digits bring back the same double, so the point requested is the one
// lng_at measured.
std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The point at 36.8195 is about 1.2 km from Gamma and 2 km from Beta, but Gamma belongs to another
// constituency, so the answer is Westlands without a ward. The 3000 m limit applies before
// rounding: 2999.6 and 3000.4 both round to 3000, yet the second falls back to the county. "nan"
// and "inf" parse as numbers and land outside the box, while letters and empty text are bad_point.
TEST_F(Locate, Cases) {
    // match_or_code is the expected match for a 200 and the expected error code otherwise. An
    // empty distance is not compared in the loop.
    struct Case {
        std::string what, lat, lng;
        int status;
        std::string match_or_code;
        Json ward, constituency;
        std::optional<int> distance;
    } cases[] = {
        {"in a ward", "-1.295", "36.805", 200, "ward", {{"code", "1001"}, {"name", "Alpha"}},
         {{"code", "290"}, {"name", "Westlands"}}, 0},
        {"blanks around", "%20-1.295%20", "36.805%20", 200, "ward", {{"code", "1001"}, {"name", "Alpha"}},
         {{"code", "290"}, {"name", "Westlands"}}, 0},
        {"nearest in the same constituency", "-1.31", "36.805", 200, "nearest", {{"code", "1001"}, {"name", "Alpha"}},
         {{"code", "290"}, {"name", "Westlands"}}, std::nullopt},
        {"nearest in another constituency", "-1.318", "36.8195", 200, "constituency", nullptr,
         {{"code", "290"}, {"name", "Westlands"}}, 0},
        {"2999.6 m", "-1.325", num(lng_at(2999.6)), 200, "nearest", {{"code", "2001"}, {"name", "Gamma"}},
         {{"code", "291"}, {"name", "Dagoretti"}}, 3000},
        {"3000.4 m", "-1.325", num(lng_at(3000.4)), 200, "county", nullptr, nullptr, std::nullopt},
        {"in no region", "0.5", "38.0", 404, "no_region", nullptr, nullptr, std::nullopt},
        {"south-west corner", "-5.2", "33.7", 404, "no_region", nullptr, nullptr, std::nullopt},
        {"north of the box", "5.61", "36.0", 404, "outside_kenya", nullptr, nullptr, std::nullopt},
        {"nan", "nan", "36.8", 404, "outside_kenya", nullptr, nullptr, std::nullopt},
        {"inf", "-1.3", "inf", 404, "outside_kenya", nullptr, nullptr, std::nullopt},
        {"letters", "abc", "36.8", 400, "bad_point", nullptr, nullptr, std::nullopt},
        {"empty", "", "36.8", 400, "bad_point", nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = at(c.lat, c.lng);
        ASSERT_EQ(r.status, c.status) << r.body;
        const Json j = r.json();
        if (c.status != 200) {
            EXPECT_EQ(j["code"], c.match_or_code);
            continue;
        }
        EXPECT_TRUE(j["found"]);
        EXPECT_EQ(j["match"], c.match_or_code);
        EXPECT_EQ(j["county"], (Json{{"code", "047"}, {"name", "Nairobi"}}));
        if (c.match_or_code == "county") {
            EXPECT_FALSE(j.contains("distance_m"));
            EXPECT_TRUE(j["constituency"].is_null() && j["ward"].is_null());
            EXPECT_TRUE(j["outline"].contains("coordinates"));
            continue;
        }
        EXPECT_EQ(j["ward"], c.ward);
        EXPECT_EQ(j["constituency"], c.constituency);
        if (c.distance) {
            EXPECT_EQ(j["distance_m"], *c.distance);
        }
        EXPECT_TRUE(j["outline"].contains("coordinates"));
    }
    // The 1.1 km to Alpha's southern edge, in whole metres.
    const auto near = at("-1.31", "36.805").json();
    EXPECT_NEAR(near["distance_m"].get<double>(), 1106, 2);
    EXPECT_EQ(near["distance_m"].get<double>(), std::round(near["distance_m"].get<double>()));
}

TEST_F(Locate, BorderPointAndEmptyList) {
    // Longitude 36.81 is the edge shared by both wards, so either one is a right answer.
    auto border = at("-1.295", "36.81").json();
    EXPECT_EQ(border["match"], "ward");
    EXPECT_TRUE(border["ward"]["code"] == "1001" || border["ward"]["code"] == "1002");
    // With the names gone, ward and constituency codes still come from the shapes. The county of a
    // ward match loses its code too, so it depends on the list, while a county match beyond 3000 m
    // keeps "047" from its own shape.
    load_list("('county','999','Other',NULL)");
    auto w = at("-1.295", "36.805").json();
    EXPECT_EQ(w["ward"], (Json{{"code", "1001"}, {"name", nullptr}}));
    EXPECT_EQ(w["constituency"], (Json{{"code", "290"}, {"name", nullptr}}));
    EXPECT_EQ(w["county"], (Json{{"code", nullptr}, {"name", nullptr}}));
    auto county = at("-1.325", num(lng_at(3100))).json();
    EXPECT_EQ(county["county"], (Json{{"code", "047"}, {"name", nullptr}}));
}

// Outlines are kept between requests: a ward whose shape is edited, or removed and loaded
// again, answers its new outline at once.
TEST_F(Locate, AChangedShapeAnswersItsNewOutline) {
    // The point at 36.805 stays inside the ward through both changes, whose eastern edges are
    // 36.807 and 36.806, so a differing outline cannot come from matching another region.
    auto outline = [&] { return at("-1.295", "36.805").json()["outline"]["coordinates"].dump(); };
    const std::string first = outline();
    EXPECT_NE(first.find("36.81"), std::string::npos);
    EXPECT_EQ(outline(), first);
    pg().exec("UPDATE region_geom SET geom = ST_Multi(ST_MakeEnvelope(36.80, -1.30, 36.807, -1.29, 4326)) "
              "WHERE level='ward' AND code='1001'");
    const std::string edited = outline();
    EXPECT_NE(edited.find("36.807"), std::string::npos) << edited;
    // The new row has the same level and code as the old one, so an outline kept under those two
    // alone would be stale.
    pg().exec("DELETE FROM region_geom WHERE level='ward' AND code='1001'");
    shape("ward", "1001", "290", {36.80, -1.30, 36.806, -1.29});
    const std::string reloaded = outline();
    EXPECT_NE(reloaded.find("36.806"), std::string::npos) << reloaded;
}

TEST_F(Locate, Geometry) {
    auto g = client().get("/api/regions/geometry?level=ward&code=1001");
    ASSERT_EQ(g.status, 200);
    // The box is south, west, north, east, with latitude first, unlike the order shape() takes.
    EXPECT_EQ(g.json()["bbox"], (Json::array({-1.30, 36.80, -1.29, 36.81})));
    EXPECT_TRUE(g.json()["geometry"].contains("coordinates"));
    // The level must match exactly: "Ward" is refused here, not folded to lower case.
    for (const char* bad : {"level=Ward&code=1001", "level=ward&code=", "level=ward", "code=1001"}) {
        auto r = client().get(std::string("/api/regions/geometry?") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.json()["code"], "bad_request");
    }
    EXPECT_EQ(client().get("/api/regions/geometry?level=ward&code=9999").json()["code"], "not_found");
}

TEST_F(Locate, ParsingComesBeforeReadinessAndReadinessBeforeTheBox) {
    clear_shapes();
    EXPECT_EQ(client().get("/api/regions/locate?lat=-1.3").json()["code"], "bad_point");
    // Latitude 50 is far outside the box, and with shapes loaded it would be a 404; the 503 shows
    // that readiness is tested first. The table exists but is empty, so readiness depends on its
    // rows.
    EXPECT_EQ(at("50", "50").status, 503);
    EXPECT_EQ(at("50", "50").json(), (Json{{"error", "Boundary shapes are not loaded"}, {"code", "geo_not_loaded"}}));
    EXPECT_EQ(client().get("/api/regions/geometry?level=Ward&code=1").status, 400);
    EXPECT_EQ(client().get("/api/regions/geometry?level=ward&code=1").status, 503);
}

}  // namespace
}  // namespace canvass::testing
