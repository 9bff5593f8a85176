// A linked station's volunteer registration with headquarters as the approval authority, over a
// loopback socket with the computer key: the application reaches headquarters, an admin there
// verifies it, the phone sees the campaign, and the code typed at the station makes the account.
#include <gtest/gtest.h>

#include "premises_fixture.h"
#include "web/server.h"

namespace canvass::store::premises_link {
namespace {

// Two applications run in one process. The fixture's app is headquarters, served over a real port,
// and `premises` is the station, which gets headquarters' address from the environment. The admin
// client speaks to the first and the phone to the second.
TEST_F(PremisesTest, ALinkedStationsVolunteerIsVerifiedAtHeadquartersAndActivates) {
    // The name is "Blue Wave" here and 'blue wave' in the station's own table. The account must
    // still end up with the station's campaign id 7, so the difference in case must not break the
    // match.
    pg().q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_a', 'Blue Wave')");
    add_station("KE-001", "Kibra Primary", "campaign_a");
    const Computer pc = linked_computer("KE-001");
    web::Server server(app.app(), web::ServerOptions{});
    // Port 0 lets the system pick a free one. It has to be known before the URL below is built.
    const int port = server.bind("127.0.0.1", 0);
    server.start();

    // Declared before `premises`, so the station app is built with these values in place and
    // destroyed before they are undone.
    testing::ScopedEnv authority{{"APPROVAL_AUTHORITY", "urnwell"},
                                 {"URNWELL_URL", "http://127.0.0.1:" + std::to_string(port) + "/"},
                                 {"URNWELL_SYNC_SECRET", pc.key},
                                 {"APPLICATIONS_PATH", "/api/v2/premises/applications"}};
    // The fixture's DATABASE_URL points at headquarters' PostgreSQL; the station app is given no
    // value for it.
    testing::TestApp premises(testing::TestApp::Env{{"DATABASE_URL", std::nullopt}});
    {
        auto db = premises.db();
        db.execute("INSERT INTO campaigns (id, name) VALUES (7, 'blue wave')");
        db.commit();
    }
    web::TestClient& phone = premises.client();
    const std::string reg = "registration_" + std::string(22, 'K');
    const auto applied = phone.post("/api/register", Json{{"registration_tid", reg},
                                                          {"full_name", "Wanjiku Kamau"},
                                                          {"region", "Nairobi"},
                                                          {"constituency", "Kibra"},
                                                          {"locality", "Olympic"},
                                                          {"phone", "+254 712 345 678"},
                                                          {"password", "kibra-2027"}});
    ASSERT_EQ(applied.status, 201) << applied.body;
    EXPECT_EQ(applied.json()["awaiting"], "verification");
    // Read from headquarters' database, not the station's, so a row here shows that the
    // application crossed the link.
    const auto filed = pg().q1("SELECT * FROM premises_applications WHERE registration_tid = $1", {reg});
    ASSERT_TRUE(filed.has_value());

    const auto approved = admin.post("/api/v2/admin/premises/applications/" + reg + "/approve", Json{{"phone_verified", true}});
    ASSERT_EQ(approved.status, 200) << approved.body;
    const std::string code = approved.json()["code"];

    // The approval was made at headquarters only, yet the station's answer has to move from
    // "verification" to "code".
    const auto shown = phone.get("/api/register/status?registration_tid=" + reg + "&fresh=1");
    EXPECT_EQ(shown.json()["awaiting"], "code");
    EXPECT_EQ(shown.json()["campaign"], "Blue Wave");

    // The wrong code goes first: its refusal must leave the registration open, as the right code
    // below still has to succeed.
    const auto wrong = phone.post("/api/register/activate", Json{{"registration_tid", reg}, {"code", "ZZZZ-ZZZZ"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.json()["code"], "code_invalid");
    EXPECT_TRUE(wrong.json().contains("attempts_left"));

    const auto done = phone.post("/api/register/activate", Json{{"registration_tid", reg}, {"code", code}});
    ASSERT_EQ(done.status, 200) << done.body;
    auto db = premises.db();
    // The phone sent no username; "Wanjiku Kamau" became wanjiku_kamau.
    const auto account = db.one("SELECT * FROM canvassers WHERE username = 'wanjiku_kamau'");
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ((*account)["campaign_id"].as_int(), 7);
    const std::string sent_tid =
        db.scalar("SELECT canvasser_tid FROM registrations WHERE registration_tid = ?", {reg}).as_text();
    EXPECT_EQ((*account)["canvasser_tid"].as_text(), sent_tid);
    // A new client carries nothing over from the phone's session, so the password given at
    // registration is what signs in.
    web::TestClient signer(premises.app());
    EXPECT_EQ(signer.post("/api/login", Json{{"username", "wanjiku_kamau"}, {"password", "kibra-2027"}}).status, 200);
    for (const auto& line : {approved.body, done.body}) EXPECT_EQ(line.find(pc.key), std::string::npos);
    server.stop();
}

}  // namespace
}  // namespace canvass::store::premises_link
