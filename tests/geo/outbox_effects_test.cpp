// What the geo writes queue in the field sync outbox: breadcrumbs and walklist changes do,
// route lengths kept in route_cache do not.
#include <gtest/gtest.h>

#include "geo/geo_fixture.h"

namespace canvass::geo {
namespace {

using web::Json;

class GeoOutbox : public GeoApi {
protected:
    std::int64_t queued(const std::string& type) {
        return count("SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND entity_type = '" + type + "'");
    }
    void clear_outbox() { set("DELETE FROM sync_outbox"); }
    void set(const std::string& sql) {
        db.execute(sql);
        db.commit();
    }
};

TEST_F(GeoOutbox, BreadcrumbsAndStoredRoutesAreQueued) {
    const auto wl = walklist();
    door(wl, -1.30, 36.80);
    door(wl, -1.29, 36.80);
    clear_outbox();
    as_canvasser();
    Json pts = Json::array();
    for (int i = 0; i < 3; ++i)
        pts.push_back({{"lat", -1.3 + 0.0001 * i}, {"lng", 36.8}, {"recorded_at", "2026-05-01T08:00:0" + std::to_string(i) + "Z"}});
    ASSERT_EQ(client().post("/api/geo/track", {{"canvasser_id", 7}, {"walklist_id", wl}, {"points", pts}}).status, 200);
    EXPECT_EQ(queued("track_point"), 3);

    // A stored route changes the walklist row (queued once) and route_cache (not queued).
    ASSERT_EQ(client().post("/api/geo/walklists/" + std::to_string(wl) + "/route", Json::object()).json()["persisted"],
              true);
    EXPECT_EQ(queued("walklist"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 4);
}

TEST_F(GeoOutbox, TargetsAndSplitsQueueTheirWalklists) {
    const auto wl = walklist("Kilimani");
    for (int i = 0; i < 4; ++i) door(wl, -1.30 + 0.03 * (i / 2) + 0.0005 * i, 36.80);
    clear_outbox();
    as_admin();
    const std::string base = "/api/geo/walklists/" + std::to_string(wl);
    ASSERT_EQ(client().post(base + "/target", {{"target_voters", 40}}).status, 200);
    EXPECT_EQ(queued("walklist"), 1);

    clear_outbox();
    const Json split = client().post(base + "/split?k=2", Json::object()).json();
    ASSERT_EQ(split["count"], 2);
    EXPECT_EQ(queued("walklist"), 3);  // the two new walklists and the source
    // The turf map's stored lengths go to route_cache only.
    clear_outbox();
    client().get("/api/geo/turfs");
    EXPECT_GT(count("SELECT COUNT(*) FROM route_cache"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

}  // namespace
}  // namespace canvass::geo
