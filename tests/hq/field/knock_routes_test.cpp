// POST /api/v2/canvass and /api/v2/canvass/batch through the whole application, with canvassers
// signed in through /api/v2/login and the admin copy's kick recorded.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "fakes/fake_pipeline.h"
#include "knock_seed.h"
#include "hq/field/knocks.h"

namespace canvass::store::field {
namespace {

using web::Json;

// Sends knocks to the two canvass endpoints and checks the status, the answer, the rows stored and
// how often the admin copy is asked for. SetUp seeds station ABC and replaces the copy's kick with
// one that only notes the station; login gives the shared client a session, and kicked tells how
// many kicks were noted so far. Tests post through that client and then read the station database
// directly. Session, rows and kicks carry over from one request to the next within a test, so the
// order of requests matters.
struct KnockRoutes : FieldApi {
    std::mutex kicks_mu;
    std::vector<std::string> kicks;  // station_tid per kick

    void SetUp() override {
        FieldApi::SetUp();
        seed(*db("ABC"), 600);
        admin_copy_slot(ctx).kick = [this](const StationRow& row) {
            // The lock keeps the list whole whichever thread runs the kick while the test thread
            // counts.
            std::lock_guard lock(kicks_mu);
            kicks.push_back(row.station_tid);
        };
    }
    void login(const std::string& username, const std::string& station = "ABC", const std::string& password = "pw1234") {
        // Dropping the old cookies first keeps an earlier session from being sent with the new
        // sign-in. A failed ASSERT here leaves only this helper; the calling test goes on.
        client.clear_cookies();
        auto r = client.post("/api/v2/login", {{"username", username}, {"password", password}, {"station", station}});
        ASSERT_EQ(r.status, 200) << r.body;
    }
    std::size_t kicked() {
        std::lock_guard lock(kicks_mu);
        return kicks.size();
    }
};

TEST_F(KnockRoutes, OneKnockAndBatchesCaseByCase) {
    login("jo");
    struct Case {
        std::string name;
        std::string path;
        // Posted exactly as written, so a case can send an empty body or JSON that is not an
        // object.
        std::string body;  // raw
        int status;
        Json answer;  // the whole answer, or {"error": ...}
        int kicks;
    };
    const std::string batch = "/api/v2/canvass/batch", one = "/api/v2/canvass";
    // The cases share one database and run in order: voter_a is created at 10:00, so the same time
    // updates it and 09:00 is stale. In a batch each record gets its own entry, whose key is the
    // result_tid if sent, else the voter_tid in the type it came in (17 stays a number), else
    // null. The mixed batch applies 3: two created and one updated; stale and refused records do
    // not count. A request answered 200 kicks once, even if its records are stale, refused or
    // absent; one answered 400 does not kick.
    const std::vector<Case> cases = {
        {"a knock", one, R"({"voter_tid":"voter_a","recorded_at":"2024-05-01T10:00:00Z","canvasser_tid":"canvasser_x"})",
         200, {{"ok", true}, {"status", "created"}}, 1},
        {"again, same time", one, R"({"voter_tid":"voter_a","recorded_at":"2024-05-01T10:00:00Z"})", 200,
         {{"ok", true}, {"status", "updated"}}, 1},
        {"stale", one, R"({"voter_tid":"voter_a","recorded_at":"2024-05-01T09:00:00Z"})", 200,
         {{"ok", true}, {"status", "stale"}}, 1},
        {"refused", one, R"({"voter_tid":"ghost"})", 400, {{"error", "Unknown voter for this station"}}, 0},
        {"empty body", one, "", 400, {{"error", "voter_tid is required"}}, 0},
        {"false body", one, "false", 400, {{"error", "voter_tid is required"}}, 0},
        {"list body", one, R"([{"voter_tid":"voter_b"}])", 400, {{"error", "Send the request as a JSON object."}}, 0},
        {"text body", one, R"("voter_b")", 400, {{"error", "Send the request as a JSON object."}}, 0},
        {"empty batch", batch, R"({"results":[]})", 200, {{"results", Json::array()}, {"applied", 0}}, 1},
        {"results an object", batch, R"({"results":{}})", 400, {{"error", "results must be a list"}}, 0},
        {"no results", batch, R"({})", 400, {{"error", "results must be a list"}}, 0},
        {"results a text", batch, R"({"results":"x"})", 400, {{"error", "results must be a list"}}, 0},
        {"a bare list", batch, R"([{"voter_tid":"voter_b"}])", 400, {{"error", "Send the request as a JSON object."}}, 0},
        {"mixed batch", batch,
         R"({"results":[{"voter_tid":"voter_b","recorded_at":"2024-05-01T10:00:00Z"},)"
         R"({"voter_tid":"voter_b","recorded_at":"2024-05-01T10:00:00Z","result_tid":"result_again"},)"
         R"({"voter_tid":"voter_b","recorded_at":"2024-05-01T08:00:00Z"},)"
         R"({"voter_tid":"ghost","result_tid":"result_ghost"},null,7,"text",{"voter_tid":17,"result":"Gated"}]})",
         200,
         {{"results",
           {{{"key", "voter_b"}, {"status", "created"}},
            {{"key", "result_again"}, {"status", "updated"}},
            {{"key", "voter_b"}, {"status", "stale"}},
            {{"key", "result_ghost"}, {"status", "error"}, {"error", "Unknown voter for this station"}},
            {{"key", nullptr}, {"status", "error"}, {"error", "voter_tid is required"}},
            {{"key", nullptr}, {"status", "error"}, {"error", "Each knock must be a JSON object."}},
            {{"key", nullptr}, {"status", "error"}, {"error", "Each knock must be a JSON object."}},
            {{"key", 17}, {"status", "created"}}}},
          {"applied", 3}},
         1},
        {"all refused", batch, R"({"results":[{"voter_tid":"ghost"},{"result":"nope"}]})", 200,
         {{"results",
           {{{"key", "ghost"}, {"status", "error"}, {"error", "Unknown voter for this station"}},
            {{"key", nullptr}, {"status", "error"}, {"error", "invalid result"}}}},
          {"applied", 0}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = kicked();
        auto r = client.post_body(c.path, c.body, "application/json");
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json(), c.answer);
        // Compares the growth since this case began, as kicks from earlier cases stay in the list.
        EXPECT_EQ(kicked() - before, static_cast<std::size_t>(c.kicks));
    }
    // Recorded for the signed-in canvasser whatever the record names.
    EXPECT_EQ(db("ABC")->scalar("SELECT COUNT(*) FROM canvass_results WHERE canvasser_tid <> ?", {jo})->as_int(), 0);
    // One row each for voter_a, voter_b and voter 17; the repeated knocks changed rows and added
    // none.
    EXPECT_EQ(db("ABC")->scalar("SELECT COUNT(*) FROM canvass_results")->as_int(), 3);
}

TEST_F(KnockRoutes, BatchLimitsAndWhoMayKnock) {
    login("jo");
    Json records = Json::array();
    // 501 records are one over the limit. The whole batch is refused and nothing is stored; with
    // the last record erased, exactly 500 pass.
    for (int i = 0; i < 501; ++i) records.push_back({{"voter_tid", "voter_fresh" + std::to_string(i)}});
    auto r = client.post("/api/v2/canvass/batch", {{"results", records}});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.error(), "At most 500 per batch.");
    EXPECT_EQ(db("ABC")->scalar("SELECT COUNT(*) FROM canvass_results")->as_int(), 0);
    records.erase(records.size() - 1);
    r = client.post("/api/v2/canvass/batch", {{"results", records}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["applied"], 500);
    // Only the accepted batch of 500 kicked; the one answered 413 did not.
    EXPECT_EQ(kicked(), 1u);

    // Not signed in, an admin, a session without a known station, a suspended station.
    client.clear_cookies();
    EXPECT_EQ(client.post("/api/v2/canvass", {{"voter_tid", "voter_a"}}).error(), "Sign in required");
    auto admin = client.post("/api/v2/login", {{"username", "boss"}, {"password", "adminpw"}});
    ASSERT_EQ(admin.status, 200);
    // An admin is refused on both paths even though the body names a station.
    for (const char* path : {"/api/v2/canvass", "/api/v2/canvass/batch"}) {
        r = client.post(path, {{"results", Json::array()}, {"station", "ABC"}});
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.error(), "Not allowed");
    }
    // Here the canvasser is signed in, but the session names a station the registry does not have.
    as_canvasser(jo, "station_gone");
    r = client.post("/api/v2/canvass", {{"voter_tid", "voter_a"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), "No polling station for this account.");
    as_canvasser(sus, "station_S");
    r = client.post("/api/v2/canvass/batch", {{"results", Json::array()}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), "This polling station is suspended.");
    // Still the one kick from the batch of 500, so none of the refusals above asked for a copy.
    EXPECT_EQ(kicked(), 1u);
}

// The first request after the switch-off finds the account gone and ends the session, so the same
// request sent again is met as not signed in.
TEST_F(KnockRoutes, ASwitchedOffAccountIsSignedOut) {
    login("jo");
    // This knock is stored while the account is still on, and is the single kick counted at the
    // end.
    ASSERT_EQ(client.post("/api/v2/canvass", {{"voter_tid", "voter_a"}}).status, 200);
    deactivate(*db("ABC"), app.clock(), jo);
    for (const char* path : {"/api/v2/canvass", "/api/v2/canvass/batch"}) {
        SCOPED_TRACE(path);
        // One body carries both voter_tid and results, so it fits the single and the batch path
        // alike.
        auto r = client.post(path, {{"voter_tid", "voter_b"}, {"results", Json::array()}});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.error(), "Account no longer exists");
        r = client.post(path, {{"voter_tid", "voter_b"}, {"results", Json::array()}});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.error(), "Sign in required");
        // The loop has used up the session. The account is switched on just long enough to sign
        // in, then off again, so the next path also starts with a live session on a dead account.
        deactivate(*db("ABC"), app.clock(), jo, true);
        login("jo");
        deactivate(*db("ABC"), app.clock(), jo);
    }
    // The walklist reads and the statistics check the account the same way.
    for (const char* path : {"/api/v2/stats", "/api/v2/walklists", "/api/v2/walklists/walklist_n"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(client.get(path).error(), "Account no longer exists");
        EXPECT_EQ(client.get(path).error(), "Sign in required");
        deactivate(*db("ABC"), app.clock(), jo, true);
        login("jo");
        deactivate(*db("ABC"), app.clock(), jo);
    }
    EXPECT_EQ(kicked(), 1u);
}

// The copy is asked for on the side: a knock already stored is still answered 200 when asking for
// the copy fails.
TEST_F(KnockRoutes, AKickThatThrowsChangesNoAnswer) {
    admin_copy_slot(ctx).kick = [](const StationRow&) { throw std::runtime_error("copy down"); };
    login("jo");
    auto r = client.post("/api/v2/canvass", {{"voter_tid", "voter_a"}});
    EXPECT_EQ(r.status, 200) << r.body;
    admin_copy_slot(ctx).kick = nullptr;  // an empty slot asks nothing
    r = client.post("/api/v2/canvass/batch", {{"results", {{{"voter_tid", "voter_b"}}}}});
    EXPECT_EQ(r.json()["applied"], 1);
}

TEST_F(KnockRoutes, ThePipelineDroppedMidBatchAnswers503WithEarlierRecordsStored) {
    testing::FakePipeline pipeline{{.db = dir.path() / "remote.db", .token = "remote-token", .keep_bodies = false}};
    env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
    const auto remote = reg.register_station({.code = "REM", .name = "Remote",
                                              .turso_url = "libsql://127.0.0.1:" + std::to_string(pipeline.port()),
                                              .turso_token = "remote-token"});
    seed(*reg.db_for(remote));
    create(reg, app.clock(), remote, "rem", "pw1234", "Rem");
    login("rem", "REM");
    // How many exchanges the account read and one knock take.
    auto r = client.post("/api/v2/canvass/batch", {{"results", {{{"voter_tid", "voter_a"}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto before = pipeline.posts().size();
    // The second, identical request is the one measured, so that anything done only on first use
    // of the station is not counted. It updates voter_a, and its count stands in below for a
    // request that creates voter_b.
    r = client.post("/api/v2/canvass/batch", {{"results", {{{"voter_tid", "voter_a"}}}}});
    ASSERT_EQ(r.json()["results"][0]["status"], "updated");
    const auto per_request = pipeline.posts().size() - before;

    const auto kicks_before = kicked();
    // Lets exactly as many exchanges through as one account read and one knock take, then drops
    // the rest. The account check and voter_b succeed, and voter_c meets the dropped connection.
    // If the writer came to use more or fewer exchanges for a new row than for an update, the cut
    // would fall elsewhere.
    for (std::size_t i = 0; i < per_request; ++i) pipeline.fault_once({});
    pipeline.fault_always({.drop = true});
    r = client.post("/api/v2/canvass/batch",
                    {{"results", {{{"voter_tid", "voter_b"}}, {{"voter_tid", "voter_c"}}, {{"voter_tid", "voter_d"}}}}});
    // Faults must be cleared before the rows are counted, as the count goes through the same
    // pipeline.
    pipeline.clear_faults();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.error(), STATION_UNAVAILABLE_MESSAGE);
    EXPECT_EQ(kicked(), kicks_before);  // a failed batch asks no copy
    auto d = reg.db_for(remote);
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM canvass_results")->as_int(), 2);  // voter_a and voter_b
}

}  // namespace
}  // namespace canvass::store::field
