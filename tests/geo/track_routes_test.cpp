/*
 * Posts GPS points to the track upload endpoint and reads a canvasser's trail back, checking both
 * the HTTP answer and the rows left in track_points. Each test picks a session first, and that
 * session decides which canvasser ids a request may name, so the order of the session calls
 * matters. Rows pile up within a test, and the later counts rely on what the earlier requests
 * stored.
 */
#include <gtest/gtest.h>

#include "geo/geo_fixture.h"

namespace canvass::geo {
namespace {

using web::Json;

// Latitude climbs by 0.0001 degrees from -1.3 and starts again every 100 points, so point 99 is at
// -1.2901 and point 100 is back at -1.3. However large n is, each point stays valid and only the
// batch size is put to the test.
Json points(std::size_t n) {
    Json pts = Json::array();
    for (std::size_t i = 0; i < n; ++i)
        pts.push_back({{"lat", -1.3 + 0.0001 * static_cast<double>(i % 100)}, {"lng", 36.8}});
    return pts;
}

// The first request has no session and gets 403. The table then runs as canvasser 7, so the one
// ownership refusal in it comes from naming canvasser 8.
TEST_F(GeoApi, UploadRefusesWhatItCannotStoreAndChecksWhoSendsIt) {
    EXPECT_EQ(client().post("/api/geo/track", {{"canvasser_id", 7}, {"points", points(1)}}).status, 403);
    as_canvasser(7);
    struct Case {
        Json body;
        int status;
        const char* error;
    };
    // Each body has a single reason to be refused. 5001 points is one over the limit; a batch of
    // exactly 5000 is accepted in a later test. An id of 7.5 is refused, not cut down to 7.
    const Case cases[] = {
        {{{"canvasser_id", 7}, {"points", Json::array()}}, 400, "canvasser_id and points[] required"},
        {{{"canvasser_id", 0}, {"points", points(1)}}, 400, "canvasser_id and points[] required"},
        {{{"points", points(1)}}, 400, "canvasser_id and points[] required"},
        {Json::array({1, 2}), 400, "canvasser_id and points[] required"},
        {{{"canvasser_id", 7}, {"points", 5}}, 400, "canvasser_id and points[] required"},
        {{{"canvasser_id", "seven"}, {"points", points(1)}}, 400, "canvasser_id and points[] required"},
        {{{"canvasser_id", 7.5}, {"points", points(1)}}, 400, "canvasser_id and points[] required"},
        {{{"canvasser_id", 8}, {"points", points(1)}}, 403, "You can only submit your own location"},
        {{{"canvasser_id", 7}, {"points", points(5001)}}, 413,
         "Batch too large \u2014 send at most 5000 points per call"},
    };
    for (const auto& c : cases) {
        const auto r = client().post("/api/geo/track", c.body);
        // The body is cut to 80 characters because the 5001-point case would otherwise flood a
        // failure message.
        EXPECT_EQ(r.status, c.status) << c.body.dump().substr(0, 80);
        EXPECT_EQ(r.error(), c.error) << c.body.dump().substr(0, 80);
    }
    // A lone brace is not valid JSON, so it has to be sent as raw text.
    EXPECT_EQ(client().post_body("/api/geo/track", "{", "application/json").status, 400);
    EXPECT_EQ(count("SELECT COUNT(*) FROM track_points"), 0);

    // 7 and "7" are the same canvasser; a session without a role is nobody's.
    EXPECT_EQ(client().post("/api/geo/track", {{"canvasser_id", "7"}, {"points", points(1)}}).status, 200);
    as_canvasser("7");
    EXPECT_EQ(client().post("/api/geo/track", {{"canvasser_id", 7}, {"points", points(1)}}).status, 200);
    session({{"user_id", 7}});
    EXPECT_EQ(client().post("/api/geo/track", {{"canvasser_id", 7}, {"points", points(1)}}).status, 403);
    as_admin();
    EXPECT_EQ(client().post("/api/geo/track", {{"canvasser_id", 8}, {"points", points(1)}}).status, 200);
    // The admin session gets past the ownership check, which lets the request reach the check that
    // the canvasser exists.
    const auto nobody = client().post("/api/geo/track", {{"canvasser_id", 99}, {"points", points(1)}});
    EXPECT_EQ(nobody.status, 404);
    EXPECT_EQ(nobody.error(), "Canvasser not found");
    // The three rows come from the upload with id "7", the upload under session "7", and the
    // admin's upload for canvasser 8. The 403 and the 404 add none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM track_points"), 3);
}

TEST_F(GeoApi, UploadSkipsUnusablePointsAndStoresTheRest) {
    const auto wl = walklist();
    as_canvasser();
    // The clock is pinned because points without a usable recorded_at are stamped with the current
    // time, which is compared below.
    t.clock().set(1793520000);  // 2026-11-01T08:00:00Z
    // The first ten entries are unusable and the last three are stored. Zero latitude alone is
    // fine: only a pair at or within a hair of (0, 0) is dropped. A recorded_at that is a list
    // costs the whole point, while a bad accuracy or speed only costs that field.
    const Json pts = Json::parse(R"([
        {"lat": 0, "lng": 0},
        {"lat": 1e-10, "lng": -1e-10},
        {"lat": null, "lng": 36.8},
        {"lat": "north", "lng": 36.8},
        {"lat": "nan", "lng": 36.8},
        {"lat": 91, "lng": 36.8},
        {"lat": -1.3, "lng": 180.5},
        {"lat": -1.3},
        42,
        {"lat": -1.3, "lng": 36.8, "recorded_at": ["2026"]},
        {"lat": 0, "lng": 36.8, "recorded_at": "2026-05-01T08:00:00Z"},
        {"lat": "-1.2921", "lng": 36.8, "accuracy_m": null, "speed_ms": "1.5"},
        {"lat": -1.2922, "lng": 36.8, "recorded_at": "", "accuracy_m": "poor", "speed_ms": true}
    ])");
    const auto r = client().post("/api/geo/track", {{"canvasser_id", 7}, {"walklist_id", wl}, {"points", pts}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["stored"], 3);
    EXPECT_EQ(r.json()["skipped"], 10);
    EXPECT_EQ(r.json()["ok"], true);
    // Ordering by id gives the rows in upload order, so rows[0] is the point on the equator.
    const auto rows = db.query("SELECT lat, lng, accuracy_m, speed_ms, recorded_at, walklist_id FROM track_points "
                               "ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], sql::Value(0.0));
    EXPECT_EQ(rows[0][2], sql::Value(0.0));  // absent accuracy: 0
    EXPECT_EQ(rows[1][0], sql::Value(-1.2921));
    // An explicit null accuracy is stored as NULL, unlike an absent one, which becomes 0.
    EXPECT_TRUE(rows[1][2].is_null());
    EXPECT_EQ(rows[1][3], sql::Value(1.5));
    EXPECT_EQ(rows[1][4], sql::Value("2026-11-01T08:00:00Z"));
    EXPECT_TRUE(rows[2][2].is_null());
    EXPECT_TRUE(rows[2][3].is_null());
    // An empty recorded_at counts as absent and takes the clock's time.
    EXPECT_EQ(rows[2][4], sql::Value("2026-11-01T08:00:00Z"));
    EXPECT_EQ(rows[0][5], sql::Value(wl));
}

TEST_F(GeoApi, UploadBatchesAreWholeAndUnknownWalklistsKeepThePoints) {
    as_canvasser();
    // 5000 points are one batch.
    const auto big = client().post("/api/geo/track", {{"canvasser_id", 7}, {"points", points(5000)}});
    EXPECT_EQ(big.json()["stored"], 5000);
    EXPECT_EQ(big.json()["covered_source"], "gps");
    // Clears the 5000 rows so that the counts below start from zero.
    db.execute("DELETE FROM track_points");
    db.commit();

    // Walklist 404 does not exist. The points are kept with a NULL walklist, so an upload for a
    // vanished walklist loses no fixes.
    const auto gone = client().post("/api/geo/track", {{"canvasser_id", 7}, {"walklist_id", 404}, {"points", points(2)}});
    EXPECT_EQ(gone.json()["stored"], 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM track_points WHERE walklist_id IS NULL"), 2);

    // A failing insert half way through stores none of the batch.
    db.execute_script("CREATE TRIGGER refuse BEFORE INSERT ON track_points WHEN NEW.lat > -1.2995 "
                      "BEGIN SELECT RAISE(ABORT, 'no'); END;");
    // The first points of the batch lie below the trigger's bound and insert; point 6, at -1.2994,
    // is certainly above it. The count stays at the two rows of the previous upload, which shows
    // that the earlier inserts were rolled back.
    EXPECT_EQ(client().post("/api/geo/track", {{"canvasser_id", 7}, {"points", points(10)}}).status, 500);
    EXPECT_EQ(count("SELECT COUNT(*) FROM track_points"), 2);
}

// The phone is named by a request header and not by the JSON body. A missing or malformed header
// leaves install_tid NULL but does not refuse the upload.
TEST_F(GeoApi, BreadcrumbsCarryTheSendingPhone) {
    as_canvasser();
    const std::string phone = "install_" + std::string(22, 'C');
    auto send = [&](const web::HeaderList& headers) {
        return client().post("/api/geo/track", {{"canvasser_id", 7}, {"points", points(1)}}, headers).status;
    };
    ASSERT_EQ(send({{"X-Install-Id", phone}}), 200);
    ASSERT_EQ(send({}), 200);
    ASSERT_EQ(send({{"X-Install-Id", "install_not-valid"}}), 200);
    const auto rows = db.query("SELECT install_tid FROM track_points ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], sql::Value(phone));
    EXPECT_TRUE(rows[1][0].is_null());
    EXPECT_TRUE(rows[2][0].is_null()) << "a malformed header names no phone";
}

TEST_F(GeoApi, TrailShowsUsableFixesAndCoveredDistance) {
    const auto wl = walklist();
    // An accuracy of exactly 60.0 is still usable and 60.5 is not, so these two crumbs fix the
    // limit as inclusive.
    crumb(7, wl, -1.3000, 36.8, "2026-05-01T08:00:00Z", 60.0);
    crumb(7, wl, -1.3001, 36.8, "2026-05-01T08:01:00Z", 60.5);
    crumb(7, wl, -1.3002, 36.8, "2026-05-01T08:02:00Z", 10.0);
    crumb(7, std::nullopt, -1.3003, 36.8, "2026-05-01T08:03:00Z", 10.0);
    crumb(8, wl, -1.1, 36.8, "2026-05-01T08:04:00Z");

    as_canvasser(8);
    EXPECT_EQ(client().get("/api/geo/canvassers/7/track").error(), "You can only view your own location history");
    session({{"user_id", 7}});
    EXPECT_EQ(client().get("/api/geo/canvassers/7/track").status, 403);
    as_canvasser("7");
    Json j = client().get("/api/geo/canvassers/7/track").json();
    EXPECT_EQ(j["canvasser_name"], "Amina");
    EXPECT_EQ(j["polyline"], Json::parse("[[-1.3, 36.8], [-1.3002, 36.8], [-1.3003, 36.8]]"));
    EXPECT_EQ(j["last_fix"], Json::parse("[-1.3003, 36.8]"));
    EXPECT_EQ(j["last_seen"], "2026-05-01T08:03:00Z");
    // Canvasser 7 has four crumbs. The 60.5 one is left out, and the three that remain make two
    // legs.
    EXPECT_EQ(j["covered_detail"], (Json{{"fixes", 4}, {"fixes_used", 3}, {"legs", 2}}));

    const std::string on_wl = "/api/geo/canvassers/7/track?walklist_id=" + std::to_string(wl);
    // since keeps the crumbs from 08:01 on. The 08:01 one is too inaccurate to draw, which leaves
    // one point. The covered detail still counts all three crumbs on this walklist.
    j = client().get(on_wl + "&since=2026-05-01T08:01:00Z").json();
    EXPECT_EQ(j["polyline"], Json::parse("[[-1.3002, 36.8]]"));
    EXPECT_EQ(j["covered_detail"], (Json{{"fixes", 3}, {"fixes_used", 2}, {"legs", 1}}));  // since not applied
    // An empty since filters nothing, so both usable fixes on the walklist come back.
    EXPECT_EQ(client().get(on_wl + "&since=").json()["polyline"].size(), 2u);
    j = client().get("/api/geo/canvassers/7/track?since=2027").json();
    EXPECT_EQ(j["polyline"], Json::array());
    EXPECT_TRUE(j["last_fix"].is_null());
    EXPECT_TRUE(j["last_seen"].is_null());

    // For an unknown canvasser the trail answers with an empty name and no points, where the
    // upload answers 404.
    as_admin();
    j = client().get("/api/geo/canvassers/99/track").json();
    EXPECT_EQ(j["canvasser_name"], "");
    EXPECT_EQ(j["polyline"], Json::array());
}

}  // namespace
}  // namespace canvass::geo
