// "My area" walklists and added doors through the real application on a small map file: the
// refusals in their order, what is stored (names, stops, voters, audit lines, the outbox row), the
// day's limit, the door limit, the same-door test, the street of an added door, and requests that
// race on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "../roads/roads_fixture.h"
#include "places/stops.h"
#include "places/walklists.h"
#include "places_app.h"
#include "support/fixtures.h"
#include "support/sessions.h"
#include "core/numbers.h"

namespace canvass::places {
namespace {

using namespace testing_support;
using canvass::testing::Fixture;
using canvass::testing::set_session;
using canvass::testing::sign_in;
using roads::testing_support::kX;
using roads::testing_support::kY;

// The centre: the west end of Moi Road, in the middle of the tile's height.
std::pair<double, double> centre() {
    // `at` gives the longitude first, while every request body and `hav_m` want latitude first, so
    // the pair is swapped on return. Rounding to six decimals makes the point equal to what the
    // application stores for a door placed here.
    const auto [lng, lat] = roads::testing_support::at(kX, kY, 0, 2048);
    return {core::round_half_even(lat, 6), core::round_half_even(lng, 6)};
}
// One degree along a meridian is radius * pi / 180, so multiplying by 180 / pi gives back the
// radius that `hav_m` itself uses. Taking it from there, not from a constant, keeps the offsets
// below in step with the distances the application measures.
const double kEarthRadius = hav_m(0, 0, 1, 0) * 180 / M_PI;
// The inverse of `hav_m` for a move due north: 5 m comes to about 0.000045 degrees. It holds at
// any longitude, but not for moves east, where degrees shrink with the cosine of the latitude.
double north_deg(double m) { return m / kEarthRadius * 180 / M_PI; }

// The `kind` is minor_road for all ways, even the primary one, so the tests tell roads apart by
// `kind_detail` alone. An empty name leaves the property out instead of writing an empty string.
canvass::testing::MvtFeature way(std::vector<canvass::testing::MvtPoint> pts, std::string detail, std::string name) {
    canvass::testing::MvtProperties p{{"kind", std::string("minor_road")}, {"kind_detail", std::move(detail)}};
    if (!name.empty()) p.emplace_back("name", std::move(name));
    return roads::testing_support::road(std::move(pts), std::move(p));
}

// The application with one campaign, two canvassers and an admin, signed in as amina once built.
// All requests made through `make` and `door` share one client, so `as_canvasser` and `as_admin`
// change who sends every later request until the next switch. No map is written here: a test that
// needs roads must call `write_roads` itself.
struct AreaApp : PlacesApp {
    // `t` belongs to the base class, which is constructed before this member, so the database path
    // exists by the time the fixture opens it.
    Fixture f{t.db_path()};
    std::int64_t campaign = 0, amina = 0, baraka = 0, admin = 0;
    explicit AreaApp(std::optional<std::string> per_day = std::nullopt) : PlacesApp(std::move(per_day)) {
        campaign = f.campaign("Kapsoya").id;
        amina = f.canvasser("amina", campaign).id;
        baraka = f.canvasser("baraka", campaign).id;
        admin = f.admin("hq").id;
        as_canvasser(amina);
    }
    // Moi Road runs east from the centre for about 2.4 km; a footway and a primary road beside it.
    void write_roads(bool walkable = true, time_t mtime = 1700000000) {
        // This local `f` hides the fixture member of the same name. At roughly 0.3 m to a tile
        // unit (2.4 km over 8000 units), the two ways lie about 105 m and 165 m from Moi Road,
        // which runs at row 2048.
        std::vector<canvass::testing::MvtFeature> f = {way({{0, 2400}, {8000, 2400}}, "footway", "Path"),
                                                       way({{0, 2600}, {8000, 2600}}, "primary", "Highway")};
        // Without this road only a footway and a primary road remain, and neither gets stops, so
        // an area on that map has no streets.
        if (walkable) f.push_back(way({{0, 2048}, {8000, 2048}}, "residential", "Moi Road"));
        write_map(map, {{15, std::uint64_t(kX), std::uint64_t(kY), roads::testing_support::roads_tile(f)}},
                  bounds_of(kX, kY, kX, kY, 15), mtime);
    }
    void as_canvasser(std::int64_t id) { sign_in(t.client(), {.user_id = id, .role = "canvasser", .campaign_id = campaign}); }
    // The admin's session carries no campaign, so his area requests must name one in the body.
    void as_admin() { sign_in(t.client(), {.user_id = admin, .role = "admin"}); }
    // A body that passes every check for a canvasser. `extra` is merged last and so replaces the
    // defaults under the same keys; it can add or overwrite but not remove one.
    web::Json area(web::Json extra = web::Json::object(), std::string name = "Kapsoya") {
        web::Json body = {{"name", name}, {"lat", centre().first}, {"lng", centre().second}};
        body.update(extra);
        return body;
    }
    canvass::web::TestResponse make(const web::Json& body) { return t.client().post("/api/places/walklist", body); }
    canvass::web::TestResponse door(std::int64_t wid, const web::Json& body) {
        return t.client().post("/api/walklists/" + std::to_string(wid) + "/doors", body);
    }
    sql::Db db() { return t.db(); }
    // The newest line for the action, by id, since a test may write several. With no line at all
    // it returns an empty text, which fails the caller's comparison instead of reading a missing
    // row.
    std::string audit_of(const std::string& action) {
        auto row = db().one("SELECT detail FROM campaign_audit WHERE action=? ORDER BY id DESC LIMIT 1", {action});
        return row ? (*row)[0].as_text() : "";
    }
};

// The fields are read with empty defaults, so an answer that lacks a code or message shows up as a
// failed comparison with the body printed.
void expect_refused(const canvass::web::TestResponse& r, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    const auto j = r.json();
    EXPECT_EQ(j.value("code", ""), code) << r.body;
    EXPECT_EQ(j.value("error", ""), message) << r.body;
}

// Each group of requests passes the checks tested before it and fails the next: name, point,
// campaign, map file, streets. The first body lacks a readable name and point alike and is refused
// for its name.
TEST(MyArea, RefusalsInOrder) {
    AreaApp a;
    a.write_roads();
    const std::int64_t walklists_before = a.db().scalar("SELECT COUNT(*) FROM walklists").as_int();

    auto r = a.t.client().post_body("/api/places/walklist", "name=Kapsoya", "text/plain");
    expect_refused(r, 400, "bad_name", "Give the area a name, at least 2 letters");
    expect_refused(a.t.client().post("/api/places/walklist", web::Json::array({1, 2})), 400, "bad_name",
                   "Give the area a name, at least 2 letters");
    // " K " is three characters long but one after trimming, so the minimum of two is counted on
    // the cleaned name.
    for (const auto& name : {" K ", "  \t "}) {
        expect_refused(a.make(a.area(web::Json::object(), name)), 400, "bad_name", "Give the area a name, at least 2 letters");
    }
    for (const auto& point : {web::Json{{"lat", 0}, {"lng", 0}}, web::Json{{"lat", 95}, {"lng", 36.8}},
                              web::Json{{"lat", "x"}, {"lng", 36.8}}, web::Json{{"lng", 36.8}}}) {
        web::Json body = a.area();
        // Both keys go first because merging cannot delete: otherwise the last case, which has
        // only a longitude, would keep the valid latitude from `area`.
        body.erase("lat");
        body.erase("lng");
        body.update(point);
        expect_refused(a.make(body), 400, "bad_point", "That place is not in Kenya");
    }
    // A canvasser without a canvassers row, an admin without a campaign in the body.
    sign_in(a.t.client(), {.user_id = 999, .role = "canvasser"});
    // The body names a real campaign, yet the refusal stands: a canvasser cannot supply one
    // himself.
    expect_refused(a.make(a.area({{"campaign_id", a.campaign}})), 400, "no_campaign", "No campaign for this account");
    a.as_admin();
    expect_refused(a.make(a.area()), 400, "no_campaign", "No campaign for this account");
    expect_refused(a.make(a.area({{"campaign_id", 0}})), 400, "no_campaign", "No campaign for this account");
    // A campaign named that is not one of the campaigns is no campaign either.
    for (const web::Json& unknown : {web::Json(a.campaign + 1000), web::Json("Kapsoya"), web::Json(2.5)})
        expect_refused(a.make(a.area({{"campaign_id", unknown}})), 400, "no_campaign", "No campaign for this account");

    // No map file, then a map whose only roads are a footway and a primary road.
    fs::remove(a.map);
    expect_refused(a.make(a.area({{"campaign_id", a.campaign}})), 503, "no_roads",
                   "The map roads are not available on this server: no offline map file (see MAPS.md: "
                   "./fetch_kenya_tiles.sh)");
    // The map appears at the path that was missing a moment ago, and the answer moves from 503 to
    // 422, so the earlier absence must not be remembered. Its modification time is 100 seconds
    // later than that of the first map.
    a.write_roads(false, 1700000100);
    expect_refused(a.make(a.area({{"campaign_id", a.campaign}})), 422, "no_streets",
                   "No streets found there. Try a bigger area, or a different place.");
    // None of the refusals may leave a row behind. The comparison is with the count at the start,
    // so it does not depend on what the fixture creates.
    EXPECT_EQ(a.db().scalar("SELECT COUNT(*) FROM walklists").as_int(), walklists_before);

    a.t.client().clear_cookies();
    EXPECT_EQ(a.make(a.area()).status, 403);
    set_session(a.t.client(), {{"role", "canvasser"}, {"user_id", "7"}});  // a text id is no id
    EXPECT_EQ(a.make(a.area()).status, 403);
}

TEST(MyArea, WhatIsStoredAndTheDoorsAddedOnTheWalk) {
    AreaApp a;
    a.write_roads();
    // The canvasser's campaign is his own row's, whatever the body says.
    const auto other = a.f.campaign("Elsewhere").id;
    // The control character and the runs of blanks collapse to single spaces and the ends are
    // trimmed, giving "Kap soya". The suffix is added only to the walklist's own name; the city of
    // each door and the audit line carry the bare name.
    auto r = a.make(a.area({{"radius_m", 2000}, {"campaign_id", other}}, "  Kap \x01  soya\t"));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = r.json();
    const auto wid = j["walklist_id"].get<std::int64_t>();
    EXPECT_EQ(j["name"], "Kap soya (my area)");
    // The centre is the road's end, so stops lie on one side only, at 17.5 m and then every 35 m.
    // The 57th is at 17.5 + 56 * 35 = 1977.5 m; the next, at 2012.5 m, falls outside the 2000 m
    // radius.
    EXPECT_EQ(j["doors"], 57);
    EXPECT_EQ(j["streets"], 1);
    EXPECT_EQ(j["lat"], centre().first);
    EXPECT_EQ(j["ok"], true);

    auto db = a.db();
    const auto wl = *db.one("SELECT * FROM walklists WHERE id=?", {wid});
    EXPECT_EQ(wl["campaign_id"].as_int(), a.campaign);
    EXPECT_EQ(wl["assigned_to"].as_int(), a.amina);
    EXPECT_EQ(wl["total_doors"].as_int(), 57);
    EXPECT_EQ(wl["note"].as_text(), std::string(FIELD_NOTE));
    EXPECT_EQ(wl["distance_miles"].as_double(), j["miles"].get<double>());
    // The walk runs from the centre to the last stop, 1977.5 m or about 1.229 miles. The tolerance
    // leaves room for a figure rounded to two decimals.
    EXPECT_NEAR(j["miles"].get<double>(), 1977.5 / 1609.344, 0.011);
    EXPECT_TRUE(wl["walklist_tid"].as_text().starts_with("walklist_"));
    // The join gives one row per voter, so 57 rows numbered 1 to 57 mean exactly one voter at each
    // door: a door without one would leave a gap, and a second voter would repeat a number.
    const auto doors = db.query("SELECT a.*, v.full_name, v.age, v.is_priority, v.voter_tid FROM addresses a JOIN voters "
                                "v ON v.address_id=a.id WHERE a.walklist_id=? ORDER BY a.seq_num",
                                {wid});
    ASSERT_EQ(doors.size(), 57u);
    for (std::size_t i = 0; i < doors.size(); ++i) {
        EXPECT_EQ(doors[i]["seq_num"].as_int(), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(doors[i]["street"].as_text(), "Moi Road");
        EXPECT_EQ(doors[i]["city"].as_text(), "Kap soya");
        EXPECT_EQ(doors[i]["state"].as_text(), "Kenya");
        EXPECT_EQ(doors[i]["full_name"].as_text(), "Resident");
        EXPECT_TRUE(doors[i]["address_tid"].as_text().starts_with("address_"));
        EXPECT_TRUE(doors[i]["voter_tid"].as_text().starts_with("voter_"));
    }
    EXPECT_EQ(a.audit_of("place_walklist"), "Kap soya: 57 stops, radius 2000 m");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sync_outbox WHERE entity_type='walklist' AND entity_tid=?",
                        {wl["walklist_tid"].as_text()})
                  .as_int(),
              1);

    // A door on the walk: door 58, its street from the map, its position to 6 decimals.
    const auto [lat, lng] = centre();
    // The spot is about 14 m east and 8 m north of the centre, near enough to Moi Road to take its
    // name and about 9 m from the first stop, so it is not taken for that door. The extra decimals
    // of the longitude are there to be rounded away, and the blank voter name falls back to
    // "Resident".
    r = a.door(wid, {{"lat", lat + north_deg(8)}, {"lng", lng + 0.0001234567}, {"voter_name", "  \t "}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = r.json();
    EXPECT_EQ(d["seq"], 58);
    EXPECT_EQ(d["doors"], 58);
    EXPECT_EQ(d["street"], "Moi Road");
    auto row = *db.one("SELECT a.*, v.full_name FROM addresses a JOIN voters v ON v.address_id=a.id WHERE a.id=?",
                       {d["address_id"].get<std::int64_t>()});
    EXPECT_EQ(row["lng"].as_double(), core::round_half_even(lng + 0.0001234567, 6));
    EXPECT_EQ(row["lat"].as_double(), core::round_half_even(lat + north_deg(8), 6));
    EXPECT_EQ(row["full_name"].as_text(), "Resident");
    EXPECT_EQ(row["city"].as_text(), "Kap soya");
    EXPECT_EQ(db.scalar("SELECT total_doors FROM walklists WHERE id=?", {wid}).as_int(), 58);
    EXPECT_EQ(a.audit_of("door_added"), "walklist " + std::to_string(wid));

    // A street of the phone's, cleaned; then one far from any named road: "Door in" the area.
    r = a.door(wid, {{"lat", lat + north_deg(20)}, {"lng", lng + 0.001}, {"street", " Moi \x02  Road "}, {"voter_name", "Wanjiru"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["street"], "Moi Road");
    EXPECT_EQ(r.json()["seq"], 59);
    // 300 m is far beyond the reach of about 41 m within which a named road lends its name.
    r = a.door(wid, {{"lat", lat + north_deg(300)}, {"lng", lng + 0.001}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["street"], "Door in Kap soya");
}

TEST(MyArea, RadiusNamesAndTheAdminsArea) {
    AreaApp a;
    a.write_roads();
    a.as_admin();
    struct Case {
        web::Json radius;  // null: not sent
        std::string audit;
    };
    // Anything missing, zero, empty or not a number becomes 800. Real numbers, also those sent as
    // text, are held between 200 and 2000, and fractions are cut, so 812.7 gives 812. Note that 0
    // means the default while 50 is raised to 200.
    const Case cases[] = {
        {nullptr, "radius 800 m"},   {0, "radius 800 m"},      {"", "radius 800 m"},     {"abc", "radius 800 m"},
        {"1500", "radius 1500 m"},   {50, "radius 200 m"},     {5000, "radius 2000 m"},  {812.7, "radius 812 m"},
        {web::Json::array({1}), "radius 800 m"},
    };
    // These nine areas in a row already pass the five a canvasser may make in a day.
    for (const auto& c : cases) {
        web::Json extra = {{"campaign_id", a.campaign}};
        if (!c.radius.is_null()) extra["radius_m"] = c.radius;
        auto r = a.make(a.area(extra, "Kapsoya"));
        ASSERT_EQ(r.status, 200) << r.body;
        const auto detail = a.audit_of("place_walklist");
        // Only the end is compared, because the number of stops in front of it changes with the
        // radius.
        EXPECT_TRUE(detail.ends_with(c.audit)) << c.radius.dump() << " " << detail;
    }
    // An admin's area is nobody's and counts toward no limit; 60 characters of a longer name.
    auto r = a.make(a.area({{"campaign_id", a.campaign}}, std::string(70, 'k')));
    ASSERT_EQ(r.status, 200);
    // The cut to 60 comes before the suffix is added, so the stored name may be longer than 60
    // characters.
    EXPECT_EQ(r.json()["name"], std::string(60, 'k') + " (my area)");
    EXPECT_TRUE(a.db().scalar("SELECT assigned_to FROM walklists WHERE id=?", {r.json()["walklist_id"].get<std::int64_t>()}).is_null());
    EXPECT_EQ(a.make(a.area({{"campaign_id", a.campaign}}, "42")).status, 200);  // two digits are a name
}

TEST(MyArea, TheDaysLimit) {
    AreaApp a;
    a.write_roads();
    std::int64_t first = 0;
    for (int i = 0; i < 5; ++i) {
        auto r = a.make(a.area());
        ASSERT_EQ(r.status, 200) << i << r.body;
        // Keeps the id of the first area, which is moved to yesterday further down.
        if (!first) first = r.json()["walklist_id"];
    }
    expect_refused(a.make(a.area()), 429, "daily_limit",
                   "You have already made 5 areas today. Use one of them, or ask HQ.");
    a.as_canvasser(a.baraka);  // his own count
    EXPECT_EQ(a.make(a.area()).status, 200);
    a.as_canvasser(a.amina);
    {
        auto db = a.db();
        // Moving one of amina's five areas back a day leaves four for today, so exactly one more
        // succeeds and the one after it is refused. Baraka's area in between must not change her
        // count.
        db.execute("UPDATE walklists SET created_at=datetime('now','-1 day') WHERE id=?", {first});
        db.commit();
    }
    EXPECT_EQ(a.make(a.area()).status, 200);  // yesterday's does not count
    EXPECT_EQ(a.make(a.area()).status, 429);

    // A limit of "0" means no limit, not none allowed. It is handed over when the application is
    // built, hence a second one; seven areas go past the usual five.
    AreaApp unlimited("0");
    unlimited.write_roads();
    for (int i = 0; i < 7; ++i) ASSERT_EQ(unlimited.make(unlimited.area()).status, 200) << i;
}

TEST(AddedDoors, WhoMayAddAndTheLimits) {
    AreaApp a;
    a.write_roads();
    // A 200 m radius gives six stops, at 17.5 to 192.5 m, which leaves plenty of room below the
    // door limit.
    const auto wid = a.make(a.area({{"radius_m", 200}})).json()["walklist_id"].get<std::int64_t>();
    const auto [lat, lng] = centre();
    // 100 m north of the road's end, so no stop is near enough to count as the same door.
    const web::Json spot = {{"lat", lat + north_deg(100)}, {"lng", lng}};

    expect_refused(a.t.client().post_body("/api/walklists/" + std::to_string(wid) + "/doors", "lat=1", "text/plain"),
                   400, "bad_point", "Could not read the position");
    expect_refused(a.door(wid, {{"lat", 0}, {"lng", 0}}), 400, "bad_point", "Could not read the position");
    auto r = a.door(wid + 100, spot);
    EXPECT_EQ(r.status, 404);
    // This answer has a message but no code, so the whole body is compared instead of using
    // `expect_refused`.
    EXPECT_EQ(r.json(), (web::Json{{"error", "No such walklist"}}));

    // Another canvasser's walklist and an unassigned one are not his; an admin may add to either,
    // but no one to a walklist not built from a place name.
    a.as_canvasser(a.baraka);
    expect_refused(a.door(wid, spot), 403, "not_yours", "This is not your walklist");
    a.as_admin();
    const auto unassigned = a.make(a.area({{"campaign_id", a.campaign}})).json()["walklist_id"].get<std::int64_t>();
    // Assigned to amina on purpose: when she is refused below, it can only be for how the walklist
    // was made, not for whose it is.
    const auto imported = a.f.walklist("Imported", a.campaign, {{.lat = lat, .lng = lng}}, a.amina).id;
    // This door, the newest in the walklist, is the one the distance checks below measure from.
    EXPECT_EQ(a.door(wid, spot).status, 200);
    EXPECT_EQ(a.door(unassigned, spot).status, 200);
    expect_refused(a.door(imported, spot), 409, "not_field_built",
                   "Doors can only be added to a walklist you built from a place name");
    a.as_canvasser(a.amina);
    expect_refused(a.door(unassigned, spot), 403, "not_yours", "This is not your walklist");
    expect_refused(a.door(imported, spot), 409, "not_field_built",
                   "Doors can only be added to a walklist you built from a place name");

    // Exactly 5 m from a door is that door; 5.1 m is another. Doors at latitude 0 are never it.
    const auto there_row = *a.db().one("SELECT id, lat FROM addresses WHERE walklist_id=? ORDER BY id DESC", {wid});
    const auto there = there_row["id"].as_int();
    // The stored latitude was rounded to six decimals, so distances are taken from it and not from
    // the position that was sent.
    const double stored_lat = there_row["lat"].as_double();
    // Rounding in the arithmetic can put the computed point a hair beyond 5 m. The loop moves it
    // south by the smallest possible step until `hav_m` gives 5 or less, so the request tests the
    // limit itself and not a rounding error.
    const double at5 = [&] {
        double x = stored_lat + north_deg(5);
        while (hav_m(x, lng, stored_lat, lng) > 5) x = std::nextafter(x, -90.0);
        return x;
    }();
    r = a.door(wid, {{"lat", at5}, {"lng", lng}});
    expect_refused(r, 409, "already_there", "There is already a door here");
    EXPECT_EQ(r.json()["address_id"], there);
    // Rounding to six decimals moves a latitude by at most about 0.06 m, so this point stays
    // beyond 5 m even after it.
    EXPECT_EQ(a.door(wid, {{"lat", stored_lat + north_deg(5.1)}, {"lng", lng}}).status, 200);
    {
        auto db = a.db();
        db.execute("INSERT INTO addresses(walklist_id,seq_num,street,lat,lng) VALUES(?,?,?,?,?)", {wid, 900, std::string("Zero"), 0.0, 36.8});
        db.commit();
    }
    // About 1.1 m from the door at latitude 0, yet accepted. Its number is 901 because numbering
    // goes on from the highest number in the walklist, 900, not from the count of doors.
    r = a.door(wid, {{"lat", 0.00001}, {"lng", 36.8}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["seq"], 901);
    // A door numbered at the largest integer: the next one still comes after it in the walk.
    {
        auto db = a.db();
        db.execute("INSERT INTO addresses(walklist_id,seq_num,street,lat,lng) VALUES(?,?,?,?,?)",
                   {wid, std::numeric_limits<std::int64_t>::max(), std::string("Last"), 0.0, 36.8});
        db.commit();
    }
    r = a.door(wid, {{"lat", lat + north_deg(60)}, {"lng", lng}});
    ASSERT_EQ(r.status, 200) << r.body;
    // One past the largest 64-bit integer, 2 to the power 63, so it comes back as a floating-point
    // number. The query below checks that the database still sorts it after the integer door.
    EXPECT_EQ(r.json()["seq"], 9223372036854775808.0);
    EXPECT_EQ(a.db().scalar("SELECT id FROM addresses WHERE walklist_id=? ORDER BY seq_num DESC LIMIT 1", {wid}).as_int(),
              r.json()["address_id"].get<std::int64_t>());

    // A full walklist refuses before any distance: the new door lies on an existing one.
    {
        auto db = a.db();
        // The rows present are counted first, since the steps above added several, and the loop
        // fills up to exactly `MAX_DOORS`. The fillers share the centre's position, so if distance
        // were checked first the refusal below would read "already_there".
        const auto n = db.scalar("SELECT COUNT(*) FROM addresses WHERE walklist_id=?", {wid}).as_int();
        for (auto i = n; i < MAX_DOORS; ++i) {
            db.execute("INSERT INTO addresses(walklist_id,seq_num,lat,lng) VALUES(?,?,?,?)", {wid, 1000 + i, lat, lng});
        }
        db.commit();
    }
    expect_refused(a.door(wid, {{"lat", lat}, {"lng", lng}}), 409, "full",
                   "This walklist is full (400 doors). Make another area.");
}

// In station mode the gate answers the place routes before they run: nothing is made.
TEST(MyArea, StationModeRefusesThePlaceRoutes) {
    AreaApp a;
    a.write_roads();
    // Made before the mode changes, so the door request below names a real walklist and can only
    // be stopped by the gate.
    const auto wid = a.make(a.area()).json()["walklist_id"].get<std::int64_t>();
    const auto before = a.db().scalar("SELECT COUNT(*) FROM addresses").as_int();
    // Set after the application is built and has served a request, so the mode has to be read
    // again for later requests.
    ScopedEnv v2{{"FIELD_API", "v2"}};
    EXPECT_EQ(a.t.client().get("/api/places/search?q=moiben").status, 501);
    EXPECT_EQ(a.make(a.area()).status, 501);
    const auto [lat, lng] = centre();
    EXPECT_EQ(a.door(wid, {{"lat", lat + north_deg(100)}, {"lng", lng}}).status, 501);
    EXPECT_EQ(a.db().scalar("SELECT COUNT(*) FROM addresses").as_int(), before);
    EXPECT_EQ(a.db().scalar("SELECT COUNT(*) FROM walklists").as_int(), 1);
}

// ---- Races -----------------------------------------------------------------------------------

// Runs each body on its own thread through its own client signed in as `as`, all released at once.
std::vector<canvass::web::TestResponse> at_once(AreaApp& a, const std::vector<std::pair<std::string, web::Json>>& calls,
                                                std::int64_t as) {
    // Sized before any thread starts: each thread writes only its own element and the vector never
    // grows, so no lock is needed.
    std::vector<canvass::web::TestResponse> out(calls.size());
    std::vector<std::unique_ptr<canvass::web::TestClient>> clients;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // One client per call, because the session belongs to the client. Signing in happens here,
        // outside the race, so the threads compete only with their posts.
        clients.push_back(std::make_unique<canvass::web::TestClient>(a.t.app()));
        sign_in(*clients.back(), {.user_id = as, .role = "canvasser", .campaign_id = a.campaign});
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // `i` is captured by value because the loop goes on changing it. The rest is held by
        // reference, which stays valid because the threads are joined before the function returns.
        threads.emplace_back([&, i] {
            // Each thread reports itself and then waits until all have done so. This needs exactly
            // one thread per call; with fewer the wait would never end.
            ++ready;
            while (ready.load() < static_cast<int>(calls.size())) std::this_thread::yield();
            out[i] = clients[i]->post(calls[i].first, calls[i].second);
        });
    }
    for (auto& th : threads) th.join();
    return out;
}

TEST(PlaceRaces, TheLimitsHoldForRequestsAtOnce) {
    AreaApp a;
    a.write_roads();
    // Four areas leave room for one more today, so of two requests at once one must be refused. A
    // multiset compares the answers because either may win.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(a.make(a.area()).status, 200);
    auto rs = at_once(a, {{"/api/places/walklist", a.area()}, {"/api/places/walklist", a.area()}}, a.amina);
    std::multiset<int> statuses = {rs[0].status, rs[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 429})) << rs[0].body << rs[1].body;

    a.as_canvasser(a.baraka);
    const auto made = a.make(a.area({{"radius_m", 2000}})).json();
    const auto wid = made["walklist_id"].get<std::int64_t>();
    ASSERT_EQ(made["doors"], 57);
    const std::string path = "/api/walklists/" + std::to_string(wid) + "/doors";
    const auto [lat, lng] = centre();
    const web::Json spot = {{"lat", lat + north_deg(100)}, {"lng", lng}};
    // Both ask for the same free spot: whichever comes second must already see the first one's
    // door. The winner becomes door 58, after the 57 stops.
    rs = at_once(a, {{path, spot}, {path, spot}}, a.baraka);
    statuses = {rs[0].status, rs[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409}));

    std::vector<std::pair<std::string, web::Json>> ten;
    // Spots 120 to 300 m north, 20 m from each other and from the door at 100 m, so none is
    // refused as the same door and only the numbering is contested.
    for (int i = 1; i <= 10; ++i) ten.push_back({path, {{"lat", lat + north_deg(100 + 20.0 * i)}, {"lng", lng}}});
    rs = at_once(a, ten, a.baraka);
    std::set<std::int64_t> seqs;
    for (const auto& r : rs) {
        ASSERT_EQ(r.status, 200) << r.body;
        seqs.insert(r.json()["seq"].get<std::int64_t>());
    }
    // Ten different numbers with 59 the lowest and 68 the highest leave no gap and no repeat.
    EXPECT_EQ(seqs.size(), 10u);
    EXPECT_EQ(*seqs.begin(), 59);
    EXPECT_EQ(*seqs.rbegin(), 68);
    auto db = a.db();
    // The stored total must match the rows, which it would not if two requests read the same old
    // total and both wrote it back plus one. The walk ends with 57 + 1 + 10 = 68 doors.
    EXPECT_EQ(db.scalar("SELECT total_doors FROM walklists WHERE id=?", {wid}).as_int(),
              db.scalar("SELECT COUNT(*) FROM addresses WHERE walklist_id=?", {wid}).as_int());
    EXPECT_EQ(db.scalar("SELECT COUNT(DISTINCT seq_num) FROM addresses WHERE walklist_id=?", {wid}).as_int(), 68);
}

}  // namespace
}  // namespace canvass::places
