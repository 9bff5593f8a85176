// Accounts and walklist creation on a station whose database is at the hosted provider (the
// fake pipeline), where a refused insert does not say why.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_pipeline.h"
#include "field_fixture.h"
#include "hq/field/walklists.h"
#include "web/session.h"

namespace canvass::store::field {
namespace {

using web::Json;

// Registers a station whose URL points at the in-process pipeline, so the tests take the same
// route as a hosted database. The base SetUp runs first, and the loopback host is allowed before
// the station is registered.
struct RemoteStation : FieldDb {
    testing::FakePipeline pipeline{{.db = dir / "remote.db", .token = "remote-token"}};
    StationRow remote;
    void SetUp() override {
        FieldDb::SetUp();
        env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
        remote = reg.register_station({.code = "REM", .name = "Remote", .campaign_tid = "campaign_1",
                                       .turso_url = "libsql://127.0.0.1:" + std::to_string(pipeline.port()),
                                       .turso_token = "remote-token"});
        // Guards the whole suite: on a local database the tests below could pass without touching
        // the pipeline.
        ASSERT_EQ(reg.db_for(remote)->kind(), "turso");
    }
};

// Two threads insert one username at once, and the loser must surface as Taken. An exception of
// another type would leave the thread's lambda and end the process through std::terminate.
TEST_F(RemoteStation, RacingCreatesGiveOneAccountAndOneTaken) {
    std::atomic<int> taken{0}, made_n{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] {
        try {
            create(reg, clock, remote, "racer", "pw", "R");
            ++made_n;
        } catch (const Taken&) {
            ++taken;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(made_n, 1);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(reg.db_for(remote)->scalar("SELECT COUNT(*) FROM canvassers")->as_int(), 1);
    // Both threads gave the same password, so this holds whichever of them won.
    EXPECT_TRUE(verify(text_of(*find(reg, remote, "racer"), "pass_hash").value_or(""), "pw"));
}

TEST_F(RemoteStation, AWalklistIsCreatedWholeAndAgainRefused) {
    web::Session session(Json{{"role", "admin"}});
    web::Request request;
    request.session = &session;
    request.query = {{"station", "REM"}};
    request.headers.set("Content-Type", "application/json");
    // In the nested braces one level is the array and the next the object inside it: one address
    // holding one voter.
    request.set_body(Json{{"name", "Far"}, {"walklist_tid", "walklist_far"},
                          {"addresses", {{{"street", "A"}, {"city", "C"}, {"voters", {{{"full_name", "V"}}}}}}}}.dump());
    const auto r = create_walklist(ctx, request);
    EXPECT_EQ(r.status, 201);
    auto d = reg.db_for(remote);
    EXPECT_EQ(d->scalar("SELECT total_doors FROM walklists WHERE walklist_tid = 'walklist_far'")->as_int(), 1);
    // The body names no campaign; campaign_1 comes from the station's row.
    EXPECT_EQ(d->scalar("SELECT campaign_tid FROM walklists")->as_text(), "campaign_1");
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM voters")->as_int(), 1);
    try {
        create_walklist(ctx, request);
        FAIL() << "created twice";
    } catch (const Deny& e) {
        EXPECT_EQ(e.code, 409);
        EXPECT_STREQ(e.what(), "That walklist already exists.");
    }
    // Still one: the refused second call left no address behind.
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM addresses")->as_int(), 1);
}

}  // namespace
}  // namespace canvass::store::field
