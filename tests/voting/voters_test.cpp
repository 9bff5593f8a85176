#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "voting_fixture.h"

namespace canvass::testing {
namespace {

class VotingVoters : public VotingTest {
protected:
    // The client and the canvasser to register are separate arguments, so a test can let one
    // person try to register another.
    web::TestResponse enrol(web::TestClient& c, std::int64_t who, const Json& body) {
        return c.post("/api/voting/register-canvasser/" + std::to_string(who), body);
    }
    // Gives the link as JSON, null when there is none, so it compares directly with the ids in an
    // answer.
    Json linked(std::int64_t canvasser) {
        return sql::value_json(db().scalar("SELECT urnwell_user_id FROM canvassers WHERE id=?", {canvasser}));
    }
};

TEST_F(VotingVoters, OneCanvasserRegisteredByHimselfOrAnAdmin) {
    EXPECT_EQ(enrol(amina(), brian_, Json{{"password", "pw"}}).error(),
              "Admin required, or canvassers may register themselves");
    EXPECT_EQ(enrol(amina(), amina_, Json{{"password", ""}}).error(), "password required");
    EXPECT_EQ(enrol(admin(), 4242, Json{{"password", "pw"}}).status, 404);
    // A form body is refused for its content type with 415, while broken JSON with the right type
    // gets 400.
    EXPECT_EQ(amina().post_body("/api/voting/register-canvasser/" + std::to_string(amina_), "password=pw",
                                "application/x-www-form-urlencoded").status, 415);
    EXPECT_EQ(amina().post_body("/api/voting/register-canvasser/" + std::to_string(amina_), "{", "application/json").status,
              400);
    EXPECT_EQ(urnwell_.peer().request_count(), 0u);

    auto r = enrol(amina(), amina_, Json{{"password", "pw"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Two ids are in play: urnwell_user_id is the row in the local users table, and urnwell_id is
    // the voter's id at the voting system.
    const auto users_id = r.json()["urnwell_user_id"];
    EXPECT_EQ(r.json()["urnwell_synced"], true);
    ASSERT_EQ(urnwell_.voters().size(), 1u);
    EXPECT_EQ(r.json()["urnwell_id"], urnwell_.voters()[0].id);
    // The voting system receives the password itself, while the local row holds only an Argon2id
    // hash, recognised below by its prefix.
    EXPECT_EQ(urnwell_.voters()[0].pass, "pw");
    auto row = db().one("SELECT username, pass, voter_weight, urnwell_id FROM users WHERE id=?", {users_id.get<std::int64_t>()});
    EXPECT_EQ((*row)["username"].as_text(), "amina");
    EXPECT_EQ((*row)["pass"].as_text().rfind("$argon2id$", 0), 0u);
    EXPECT_EQ((*row)["voter_weight"].as_int(), 1);
    EXPECT_EQ((*row)["urnwell_id"].as_int(), urnwell_.voters()[0].id);
    EXPECT_EQ(linked(amina_), users_id);

    // Again: already registered, nothing sent; an empty password still refused first.
    const auto calls = urnwell_.peer().request_count();
    r = enrol(admin(), amina_, Json{{"password", "other"}});
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"urnwell_user_id", users_id}, {"message", "Already registered"}}));
    EXPECT_EQ(enrol(admin(), amina_, Json{{"password", ""}}).status, 400);
    // The same count as before shows that neither the repeat nor the refusal reached the voting
    // system.
    EXPECT_EQ(urnwell_.peer().request_count(), calls);
}

TEST_F(VotingVoters, NameTakenAtTheVotingSystemExistingUsersRowAndSystemDown) {
    // Taken, in mixed case, with the right password: the id comes from the sign-in.
    const auto remote = urnwell_.add_voter("amina", "pw");
    // The route has to recognise this refusal whatever its letter case; only then does it try to
    // sign in and find the existing id.
    urnwell_.taken_error("Username ALREADY taken");
    auto r = enrol(amina(), amina_, Json{{"password", "pw"}});
    EXPECT_EQ(r.json()["urnwell_synced"], true);
    EXPECT_EQ(r.json()["urnwell_id"], remote);

    // An existing users row of that name is reused with its hash; the voting system is down.
    {
        // The row must be committed before the request, or the application would not see it.
        auto d = db();
        d.execute("INSERT INTO users (username, pass) VALUES ('brian', 'kept-hash')");
        d.commit();
    }
    urnwell_.peer().then("POST", "/register", PeerAnswer::dropped());
    r = enrol(admin(), brian_, Json{{"password", "pw"}});
    EXPECT_EQ(r.json()["urnwell_synced"], false);
    EXPECT_TRUE(r.json()["urnwell_id"].is_null());
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM users WHERE username='brian'").as_int(), 1);
    // The stored text is unchanged, so the password sent with the request did not replace the hash
    // of the existing row.
    EXPECT_EQ(db().scalar("SELECT pass FROM users WHERE username='brian'").as_text(), "kept-hash");
    EXPECT_EQ(linked(brian_), r.json()["urnwell_user_id"]);
    // The link was stored although the voting system was down, so a second attempt stops at
    // "Already registered".
    EXPECT_EQ(enrol(admin(), brian_, Json{{"password", "pw"}}).json()["message"], "Already registered");
}

TEST_F(VotingVoters, TakenNameWithAWrongPasswordIsNotSynced) {
    urnwell_.add_voter("amina", "other");
    auto r = enrol(amina(), amina_, Json{{"password", "pw"}});
    EXPECT_EQ(r.json()["urnwell_synced"], false);
    // The sign-in is tried exactly once. Its failure means the name belongs to someone with
    // another password, so the canvasser is not reported as synced.
    EXPECT_EQ(urnwell_.peer().requests_to("POST", "/login").size(), 1u);
}

TEST_F(VotingVoters, AWholeCampaign) {
    // A canvasser of another campaign, who must still have no link after the registration below.
    const auto kibra = rows_.canvasser("carol", other_campaign_).id;
    EXPECT_EQ(amina().post("/api/voting/register-all", Json{{"campaign_id", campaign_}}).error(), "Admin required");
    EXPECT_EQ(admin().post("/api/voting/register-all", Json{{"default_password", "pw"}}).error(), "campaign_id required");
    EXPECT_EQ(admin().post("/api/voting/register-all", Json{{"campaign_id", campaign_}, {"default_password", ""}}).error(),
              "password required");
    // No built-in password: without the setting the body must give one.
    EXPECT_EQ(admin().post("/api/voting/register-all", Json{{"campaign_id", campaign_}}).error(), "password required");
    EXPECT_EQ(urnwell_.peer().request_count(), 0u);
    // None of the refused requests may leave a users row behind.
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM users").as_int(), 0);

    auto r = admin().post("/api/voting/register-all", Json{{"campaign_id", campaign_}, {"default_password", "shared"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = r.json();
    // The campaign has two canvassers, amina and brian; the one from the other campaign is not
    // counted.
    EXPECT_EQ(answer["count"], 2);
    for (const auto& e : answer["registered"]) {
        EXPECT_EQ(e["urnwell_synced"], true);
        EXPECT_EQ(linked(e["canvasser_id"].get<std::int64_t>()), e["urnwell_user_id"]);
    }
    // One hash for all.
    EXPECT_EQ(db().scalar("SELECT COUNT(DISTINCT pass) FROM users").as_int(), 1);
    EXPECT_TRUE(linked(kibra).is_null());
    // Everyone in the campaign is linked now, so a repeat succeeds with an empty list.
    r = admin().post("/api/voting/register-all", Json{{"campaign_id", campaign_}, {"default_password", "shared"}});
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"registered", Json::array()}, {"count", 0}}));
}

TEST(VotingVoterSetting, TheSettingGivesThePasswordWhenTheBodyHasNone) {
    FakeUrnwell urnwell;
    TestApp app(TestApp::Env{{"URNWELL_URL", urnwell.url()}, {"VOTER_DEFAULT_PASSWORD", "from-setting"}});
    Fixture rows(app.db_path());
    const auto camp = rows.campaign("C").id;
    rows.canvasser("dan", camp);
    sign_in(app.client(), {.user_id = rows.admin("a").id, .role = "admin"});
    auto r = app.client().post("/api/voting/register-all", Json{{"campaign_id", camp}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(urnwell.voters().size(), 1u);
    EXPECT_EQ(urnwell.voters()[0].pass, "from-setting");
}

// The write lock is not held while the voting system is asked.
TEST_F(VotingVoters, OtherWritersAreNotBlockedDuringACampaignRegistration) {
    auto slow = PeerAnswer::json(200, R"({"id": 5})");
    slow.delay = std::chrono::milliseconds(3000);
    urnwell_.peer().then("POST", "/register", slow);
    std::thread registering([&] {
        auto r = admin().post("/api/voting/register-all", Json{{"campaign_id", campaign_}, {"default_password", "pw"}});
        EXPECT_EQ(r.status, 200) << r.body;
    });
    // Once the request is recorded, the route is known to be waiting for the voting system, which
    // is the moment to try the lock.
    while (urnwell_.peer().requests_to("POST", "/register").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // No waiting for the lock: if the registration held it, begin_immediate would throw at once.
    auto other = sql::Db::open(app_.db_path(), sql::OpenOptions{.busy_ms = 0});
    EXPECT_NO_THROW(other.begin_immediate());
    other.rollback();
    other.close();
    // The thread uses the fixture's client and must end before the fixture does; destroying a
    // thread that is still joinable would end the whole program.
    registering.join();
}

}  // namespace
}  // namespace canvass::testing
