// The copy routes of the admin group through the real start-up, and a knock reaching the
// platform database through the background copy.
#include <gtest/gtest.h>

#include <thread>

#include "copy_fixture.h"
#include "hq/admin_ingest/admin_ingest.h"
#include "hq/admin_ingest/state.h"
#include "hq/field/api_fixture.h"
#include "hq/field/knock_seed.h"

namespace canvass::store::admin_ingest {
namespace {

using Json = nlohmann::json;

// Posts bodies to the sync and backfill routes and compares status and JSON answer, first as a
// canvasser, then as an admin. The last test follows a canvasser's knock from the field API into
// the platform's results table, then cuts the link to the platform and expects an error answer.
// Knocks are copied in the background, so settle() has to come between the knock and the read of
// the platform.
struct CopyRoutes : field::FieldApi {
    void settle() { wait_for_kicks(ctx.state<AdminIngest>()); }
};

// As an admin these bodies would get 404 or 400, as the next test shows; one 403 for all of them
// proves that the role is checked before the body and the station.
TEST_F(CopyRoutes, ACanvasserIsRefusedBeforeAnythingIsRead) {
    as_canvasser();
    for (const char* path : {"/api/v2/admin/sync", "/api/v2/admin/backfill"})
        for (const char* body : {"{\"station\": \"NOPE\"}", "[1]", "not json"}) {
            auto r = client.post_body(path, body, "application/json");
            EXPECT_EQ(r.status, 403) << path << body;
            EXPECT_EQ(r.error(), "Admin only");
        }
}

TEST_F(CopyRoutes, BodiesAndStationsAnswerByTheirRules) {
    as_admin();
    field::seed(*db("ABC"));
    // The expected answers have no SUS entry: a suspended station stays out of a copy of every
    // station.
    platform.q("UPDATE polling_stations SET status = 'suspended' WHERE code = 'SUS'");
    // A code made of digits, so that the JSON number 123 has a station to match.
    add("station_N", "123", "Numbered");
    // The seed leaves four rows waiting in ABC; the first sync takes them. A station with nothing
    // waiting still reports one batch.
    const Json all = {{"ABC", {{"copied", 4}, {"batches", 1}}}, {"123", {{"copied", 0}, {"batches", 1}}}};
    const Json quiet = {{"ABC", {{"copied", 0}, {"batches", 1}}}, {"123", {{"copied", 0}, {"batches", 1}}}};
    // For sync, no body, an empty object, null, a form body or an empty name means every station.
    // Backfill needs one and answers 400 for a missing and an unknown station alike. A station
    // goes by code or tid, untrimmed: the leading blank in " station_A" gives 404.
    struct Case {
        const char* path;
        const char* body;
        const char* type;
        int status;
        Json answer;
    } cases[] = {
        {"sync", "", "", 200, all},
        {"sync", "{}", "application/json", 200, quiet},
        {"sync", "{\"station\": \"\"}", "application/json", 200, quiet},
        {"sync", "null", "application/json", 200, quiet},
        {"sync", "station=ABC", "application/x-www-form-urlencoded", 200, quiet},
        {"sync", "{\"station\": \"ABC\"}", "application/json", 200, {{"copied", 0}, {"batches", 1}}},
        {"sync", "{\"station\": 123}", "application/json", 200, {{"copied", 0}, {"batches", 1}}},
        {"sync", "{\"station\": \" station_A\"}", "application/json", 404, {{"error", "Unknown polling station"}}},
        {"sync", "{\"station\": \"NOPE\"}", "application/json", 404, {{"error", "Unknown polling station"}}},
        {"sync", "[1]", "application/json", 400, {{"error", "Send the request as a JSON object."}}},
        {"sync", "{\"station\": true}", "application/json", 400, {{"error", "Name the station"}}},
        {"backfill", "{}", "application/json", 400, {{"error", "Name the station"}}},
        {"backfill", "{\"station\": \"NOPE\"}", "application/json", 400, {{"error", "Name the station"}}},
        {"backfill", "{\"station\": [\"ABC\"]}", "application/json", 400, {{"error", "Name the station"}}},
        {"backfill", "{\"station\": \"station_A\"}", "application/json", 200,
         {{"canvassers", 2}, {"walklists", 4}, {"results", 0}, {"track_points", 0}}},
    };
    // The cases share one database and depend on their order: the first one empties the outbox,
    // and the later syncs copy 0.
    for (const auto& c : cases) {
        auto r = client.post_body(std::string("/api/v2/admin/") + c.path, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r.json(), c.answer) << c.path << " " << c.body;
    }
    // Still four after every sync and the backfill: copying again replaces rows and adds none.
    EXPECT_EQ(platform.q1("SELECT COUNT(*) AS n FROM field_walklists")->at("n"), 4);
}

TEST_F(CopyRoutes, AKnockReachesThePlatformAndAnOutageIsA503) {
    field::seed(*db("ABC"));
    auto login = client.post("/api/v2/login", {{"username", "jo"}, {"password", "pw1234"}, {"station", "ABC"}});
    ASSERT_EQ(login.status, 200) << login.body;
    auto r = client.post("/api/v2/canvass", {{"voter_tid", "voter_a"}, {"result", "Canvassed"},
                                             {"recorded_at", "2026-11-01T08:00:00Z"}});
    ASSERT_EQ(r.status, 200) << r.body;
    settle();
    EXPECT_EQ(platform.q1("SELECT result FROM field_results WHERE voter_tid = 'voter_a'")->at("result"), "Canvassed");

    as_admin();
    relay.cut();
    r = client.post("/api/v2/admin/sync", {{"station", "ABC"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error(), PLATFORM_UNREACHABLE_MESSAGE);
    relay.restore();
}

}  // namespace
}  // namespace canvass::store::admin_ingest
