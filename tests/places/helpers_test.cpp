// The places helpers: search form, distances, the nearest point of a line, the Kenya box, the
// request number and caller readers, the connection and the audit line, and AREAS_PER_DAY.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/settings.h"
#include "place_names/helpers.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "web/session.h"

namespace canvass::places {
namespace {

using canvass::testing::FakeClock;
using canvass::testing::ScopedEnv;
using canvass::testing::TempDir;

TEST(PlaceHelpers, SearchForm) {
    const struct {
        const char* text;
        const char* form;
    } cases[] = {
        {"Kibera/Olympic;Estate", "kibera olympic estate"},
        {"M\u00fbrang'a", "murang a"},
        {"\uff21\uff22\uff23\uff11\uff12", "abc12"},  // full-width letters and digits
        {"x\u00b2", "x2"},
        {"\ufb01ve", "five"},  // the ligature fi
        {"\u00d8lkalou", "lkalou"},
        {"Stra\u00dfe", "stra e"},
        {"", ""},
        {"  - -- ", ""},
        {"  Nairobi   CBD  ", "nairobi cbd"},
        {"\u0130stanbul", "istanbul"},  // capital I with dot: its dot is a combining mark
        {"caf\xc3", "caf"},             // a broken byte is a separator, not a failure
    };
    for (const auto& c : cases) EXPECT_EQ(norm(c.text), c.form) << c.text;
    EXPECT_EQ(words_of(norm("Kibera/Olympic;Estate")), (std::vector<std::string>{"kibera", "olympic", "estate"}));
    EXPECT_TRUE(words_of("").empty());
}

TEST(PlaceHelpers, DistancesAndTheNearestPointOfALine) {
    EXPECT_NEAR(hav_m(0, 0, 1, 0), 111195.0, 1.0);
    EXPECT_NEAR(hav_m(0, 0, 0, 1), 111195.0, 1.0);
    EXPECT_EQ(hav_m(-1.2921, 36.8219, -1.2921, 36.8219), 0.0);
    // Antipodal points: the term is held at 1, giving half the circumference, never NaN.
    const double half = hav_m(0, 0, 0, 180);
    EXPECT_FALSE(std::isnan(half));
    EXPECT_NEAR(half, 12742017.6 * std::asin(1.0), 1e-3);
    // Here the term rounds to a hair above 1.
    EXPECT_EQ(hav_m(69.51232454868148, 86.5812282599507, -69.51232454868148, 266.5812282599507), half);

    using Line = std::vector<std::array<double, 2>>;
    const struct {
        double lat, lng;
        Line pts;
        double metres, at_lat, at_lng;
    } cases[] = {
        {0, 0, {{0, -0.001}, {0, 0.001}}, 0, 0, 0},
        {0.001, 0, {{0, -0.001}, {0, 0.001}}, 110.574, 0, 0},
        {0, 0.002, {{0, -0.001}, {0, 0.001}}, 111.32, 0, 0.001},  // t held at 1: the end point
        // North and south sides equally near: the earlier segment wins.
        {0, 0, {{0.001, -0.001}, {0.001, 0.001}, {-0.001, 0.001}, {-0.001, -0.001}}, 110.574, 0.001, 0},
        {0, 0, {{0.001, 0.001}, {0.001, 0.001}}, 156.90, 0.001, 0.001},  // a segment of one point
        {89.999, 0, {{89.999, 0.01}, {89.999, 0.02}}, 11.132, 89.999, 0.01},  // the cosine floor, t held at 0
    };
    for (const auto& c : cases) {
        const auto got = nearest_on_line(c.lat, c.lng, c.pts);
        EXPECT_NEAR(got.metres, c.metres, 0.005) << c.lat << "," << c.lng;
        EXPECT_NEAR(got.lat, c.at_lat, 1e-12);
        EXPECT_NEAR(got.lng, c.at_lng, 1e-12);
    }
    const auto lone = nearest_on_line(0, 0, {{0.5, 0.5}});
    EXPECT_EQ(lone.metres, 1e18);
    EXPECT_EQ(lone.lat, 0.5);
    EXPECT_EQ(lone.lng, 0.5);
}

TEST(PlaceHelpers, KenyaBoxIncludesItsEdges) {
    EXPECT_TRUE(in_kenya(-5.2, 33.8));
    EXPECT_TRUE(in_kenya(5.6, 42.2));
    EXPECT_TRUE(in_kenya(-1.2921, 36.8219));
    EXPECT_FALSE(in_kenya(-5.21, 38));
    EXPECT_FALSE(in_kenya(0, 42.3));
    EXPECT_FALSE(in_kenya(0, 0));
    EXPECT_FALSE(in_kenya(std::nan(""), 38));
}

web::Request request(const std::string& method, std::vector<std::pair<std::string, std::string>> query,
                     const std::string& body, const std::string& content_type = "application/json") {
    web::Request r;
    r.method = method;
    r.query = std::move(query);
    if (!content_type.empty()) r.headers.set("Content-Type", content_type);
    r.set_body(body);
    return r;
}

TEST(PlaceHelpers, BoundedNumberFromTheRequest) {
    const struct {
        web::Request req;
        std::optional<double> want;
    } cases[] = {
        {request("GET", {{"lat", "12.5"}}, ""), 12.5},
        {request("GET", {{"lat", " 7 "}}, ""), 7},
        {request("GET", {{"lat", "-90"}}, ""), -90},
        {request("GET", {{"lat", "90"}}, ""), 90},
        {request("GET", {{"lat", "90.5"}}, ""), std::nullopt},
        {request("GET", {{"lat", ""}}, ""), std::nullopt},
        {request("GET", {{"lat", "abc"}}, ""), std::nullopt},
        {request("GET", {{"lat", "nan"}}, ""), std::nullopt},
        {request("GET", {{"lat", "inf"}}, ""), std::nullopt},
        {request("GET", {{"lat", "1e400"}}, ""), std::nullopt},
        {request("GET", {{"lat", "3"}, {"lat", "99"}}, ""), 3},  // the first value
        {request("GET", {}, R"({"lat": 5})"), std::nullopt},     // a GET never reads the body
        {request("POST", {{"lat", "5"}}, ""), std::nullopt},     // nor a POST the query string
        {request("POST", {}, R"({"lat": "12.5"})"), 12.5},
        {request("POST", {}, R"({"lat": 12.5})"), 12.5},
        {request("POST", {}, R"({"lat": -90})"), -90},
        {request("POST", {}, R"({"lat": null})"), std::nullopt},
        {request("POST", {}, R"({"lat": [1]})"), std::nullopt},
        {request("POST", {}, R"({"lat": true})"), std::nullopt},
        {request("POST", {}, R"({"lat": 1e400})"), std::nullopt},
        {request("POST", {}, R"({"lat": 5)"), std::nullopt},          // malformed
        {request("POST", {}, R"({"lat": 5})", "text/plain"), std::nullopt},
        {request("POST", {}, R"({"lat": 5})", ""), std::nullopt},
        {request("POST", {}, R"([5])"), std::nullopt},
        {request("POST", {}, ""), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_num(c.req, "lat", -90, 90), c.want) << c.req.method << " " << c.req.body();
    }
}

TEST(PlaceHelpers, CallerFromTheSession) {
    const struct {
        web::Json session;
        std::optional<std::string> role;
        std::optional<std::int64_t> uid;
    } cases[] = {
        {{{"role", "canvasser"}, {"user_id", 7}}, "canvasser", 7},
        {{{"role", "admin"}, {"user_id", 1}}, "admin", 1},
        {{{"role", "admin"}, {"user_id", 0}}, "admin", 0},
        {{{"role", "canvasser"}}, std::nullopt, std::nullopt},
        {{{"role", "canvasser"}, {"user_id", nullptr}}, std::nullopt, std::nullopt},
        {{{"role", "superuser"}, {"user_id", 7}}, std::nullopt, std::nullopt},
        {{{"user_id", 7}}, std::nullopt, std::nullopt},
        // A typed identifier from the other sign-in is no caller here, nor a fraction or a text.
        {{{"role", "canvasser"}, {"user_id", "canvasser_7bq2"}}, std::nullopt, std::nullopt},
        {{{"role", "canvasser"}, {"user_id", "7"}}, std::nullopt, std::nullopt},
        {{{"role", "canvasser"}, {"user_id", 7.5}}, std::nullopt, std::nullopt},
        {{{"role", "canvasser"}, {"user_id", true}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        web::Session session(c.session);
        web::Request r;
        r.method = "GET";
        r.session = &session;
        const auto me = _me(r);
        EXPECT_EQ(me.role, c.role) << c.session.dump();
        EXPECT_EQ(me.uid, c.uid) << c.session.dump();
    }
    web::Request none;
    EXPECT_FALSE(_me(none).uid);
}

constexpr const char* kAuditTable =
    "CREATE TABLE campaign_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT, admin_id INTEGER, action TEXT, "
    "detail TEXT)";

TEST(PlaceHelpers, AuditLine) {
    TempDir dir;
    FakeClock clock(1717243200.5);
    runtime::Context ctx(clock, dir.path());
    {
        auto db = _db(ctx);
        EXPECT_EQ(db.scalar("PRAGMA foreign_keys").as_int(), 1);
        db.execute_script(kAuditTable);
        db.execute_script("CREATE TABLE other (v TEXT)");
        db.commit();
    }
    // The line is the caller's: unseen by others until it commits, the detail cut to 500.
    auto writer = _db(ctx);
    _audit(writer, clock, 7, "door_added", std::string(600, 'd'));
    auto reader = _db(ctx);
    EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM campaign_audit").as_int(), 0);
    writer.commit();
    const auto row = reader.one("SELECT at, admin_id, action, detail FROM campaign_audit");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["at"].as_text(), "2024-06-01 12:00:00");
    EXPECT_EQ((*row)["admin_id"].as_int(), 7);
    EXPECT_EQ((*row)["action"].as_text(), "door_added");
    EXPECT_EQ((*row)["detail"].as_text(), std::string(500, 'd'));
    // A rollback takes the line with it.
    _audit(writer, clock, 7, "place_walklist", "x");
    writer.rollback();
    EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM campaign_audit").as_int(), 1);

    // Without the table the caller goes on and its other writes commit.
    writer.execute_script("DROP TABLE campaign_audit");
    writer.execute("INSERT INTO other VALUES ('kept')");
    EXPECT_NO_THROW(_audit(writer, clock, 7, "door_added", "x"));
    writer.commit();
    EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM other").as_int(), 1);

    // A constraint refusal is no operational failure: it reaches the caller.
    writer.execute_script(
        "CREATE TABLE campaign_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT, admin_id INTEGER, action TEXT, "
        "detail TEXT CHECK (length(detail) < 5))");
    EXPECT_THROW(_audit(writer, clock, 7, "door_added", "too long"), sql::Error);
}

TEST(PlaceHelpers, AreasPerDaySetting) {
    const struct {
        std::optional<std::string> value;
        std::optional<std::int64_t> want;  // nothing: the start stops
    } cases[] = {
        {std::nullopt, 5}, {"", 5}, {"12", 12}, {" 12 ", 12}, {"+3", 3}, {"0", 0}, {"-1", -1},
        {"abc", std::nullopt}, {"five", std::nullopt}, {"2.5", std::nullopt}, {"  ", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"AREAS_PER_DAY", c.value}};
        if (c.want) {
            EXPECT_EQ(read_place_settings().MAX_PER_DAY, *c.want) << c.value.value_or("(unset)");
        } else {
            EXPECT_THROW(read_place_settings(), core::SettingError) << *c.value;
        }
    }
}

}  // namespace
}  // namespace canvass::places
