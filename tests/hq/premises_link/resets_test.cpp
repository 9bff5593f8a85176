// Password resets from headquarters: the roster the computers sent up, the queued command with
// only an Argon2 hash, and the commands list.
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "premises_fixture.h"

namespace canvass::store::premises_link {
namespace {

// The roster reaches headquarters through a real push from a linked computer, so each test starts
// with two canvassers, cv-amina and cv-brian, at KE-001 with one active computer. The base SetUp
// runs first because the station and the computer are built on what it prepares.
struct ResetTest : PremisesTest {
    StationRow st;
    Computer pc;
    void SetUp() override {
        PremisesTest::SetUp();
        st = add_station("KE-001", "Kibra Primary");
        pc = linked_computer("KE-001");
        auto r = push(pc, Json{{"canvassers",
                                {{{"canvasser_tid", "cv-amina"}, {"username", "amina"}, {"full_name", "Amina Otieno"}},
                                 {{"canvasser_tid", "cv-brian"}, {"username", "brian"}, {"full_name", "Brian Kip"}}}}});
        ASSERT_EQ(r.status, 200) << r.body;
    }
    web::TestResponse reset(const std::string& tid, const Json& body = Json{{"identity_verified", true}}) {
        return admin.post("/api/v2/admin/premises/canvassers/" + tid + "/reset-password", body);
    }
};

TEST_F(ResetTest, AResetQueuesOnlyAHashForTheNewestActiveComputer) {
    canvass::testing::ScopedEnv standard{{"PASSWORD_HASH_MEMORY_KIB", std::nullopt}};  // the standard parameters are checked
    // Linked after the computer from SetUp, which makes it the station's newest. The command must
    // go to it although the roster came from the older one.
    const Computer newer = linked_computer("KE-001");
    auto r = reset("cv-amina");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.json();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["username"], "amina");
    const std::string temp = j["temp_password"];
    ASSERT_EQ(temp.size(), 8u);
    for (char c : temp) EXPECT_NE(_PW_ALPHA.find(c), std::string_view::npos) << temp;
    EXPECT_TRUE(_TID(j["command_tid"].get<std::string>()));

    const auto row = *pg().q1("SELECT * FROM premises_commands WHERE command_tid = $1", {j["command_tid"].get<std::string>()});
    EXPECT_EQ(row["computer_tid"], newer.tid);
    EXPECT_EQ(row["station_tid"], st.station_tid);
    EXPECT_EQ(row["kind"], "set_password");
    EXPECT_EQ(row["label"], "Password reset for amina");
    EXPECT_EQ(row["status"], "queued");
    EXPECT_EQ(row["created_by"], kAdminTid);
    // Exactly two keys, the canvasser and the hash, so nothing else about the reset travels with
    // the command.
    EXPECT_EQ(row["payload"].size(), 2u);
    EXPECT_EQ(row["payload"]["canvasser_tid"], "cv-amina");
    const std::string hash = row["payload"]["pass_hash"];
    // The prefix pins the cost: 65536 KiB of memory, three passes and four lanes. It depends on
    // the environment override at the top of the test.
    EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << hash;
    EXPECT_TRUE(core::argon2_verify(hash, temp));
    // Dumping the whole row catches the plain password in any column, the label included. Only the
    // admin's response carries it.
    EXPECT_EQ(row.dump().find(temp), std::string::npos);

    // Its computer pulls it; the list shows no payload, and the acknowledgement empties it.
    auto pulled = pull(newer).json()["commands"];
    ASSERT_EQ(pulled.size(), 1u);
    EXPECT_EQ(pulled[0]["payload"], row["payload"]);
    // A command is addressed to one computer and not to its station, so the older computer at
    // KE-001 gets nothing.
    EXPECT_EQ(pull(pc).json()["commands"].size(), 0u);
    ack(newer, Json{{"results", {{{"command_tid", j["command_tid"]}, {"ok", true}}}}});
    auto list = admin.get("/api/v2/admin/premises/commands");
    ASSERT_EQ(list.status, 200) << list.body;
    const Json item = list.json()[0];
    EXPECT_EQ(item["status"], "applied");
    EXPECT_EQ(item["station_code"], "KE-001");
    EXPECT_EQ(item["label"], "Password reset for amina");
    EXPECT_TRUE(item["created_at"].get<std::string>().ends_with("+00:00")) << item;
    EXPECT_TRUE(item["applied_at"].get<std::string>().ends_with("+00:00")) << item;
    EXPECT_FALSE(item.contains("payload"));
    EXPECT_FALSE(item.contains("computer_tid"));
    EXPECT_FALSE(item.contains("sent_at"));
    // The raw body is searched, so a hash leaking under any key name would be found.
    EXPECT_EQ(list.body.find("argon2"), std::string::npos);
    // No WHERE is needed with a single command in the table. Acknowledging replaced its payload
    // with an empty object, so the hash does not outlive its use.
    EXPECT_EQ(pg().q1("SELECT payload FROM premises_commands")->at("payload"), Json::object());
}

TEST_F(ResetTest, TheConfirmationComesFirstThenTheCanvasserThenAComputer) {
    const StationRow hosted = add_station("KE-009");  // copied by the station sync, no computer
    // Written straight to the table, since KE-009 has no computer that could push a roster.
    pg().q("INSERT INTO field_canvassers (canvasser_tid, station_tid, username) VALUES ('cv-hosted', $1, 'h')",
           {hosted.station_tid});
    struct Case {
        std::string label, tid;
        std::string body;
        int status;
        std::string error;
    };
    const std::string unconfirmed = "Confirm you phoned the canvasser and checked it is them.";
    // The order of the checks shows in the answers: nobody-here without a confirmation gets 400
    // and not 404, and cv-hosted, which exists, gets as far as 409. Only a JSON true confirms; the
    // text "true" and the number 1 do not.
    const std::vector<Case> cases = {
        {"no body", "nobody-here", "", 400, unconfirmed},
        {"text true", "nobody-here", R"({"identity_verified": "true"})", 400, unconfirmed},
        {"one", "cv-amina", R"({"identity_verified": 1})", 400, unconfirmed},
        {"a list", "cv-amina", R"([{"identity_verified": true}])", 400, "Send the request as a JSON object."},
        {"65 characters", std::string(65, 'c'), R"({"identity_verified": true})", 404, "Unknown canvasser"},
        {"a dot", "cv.amina", R"({"identity_verified": true})", 404, "Unknown canvasser"},
        {"a space", "cv%20amina", R"({"identity_verified": true})", 404, "Unknown canvasser"},
        {"unknown", "cv-nobody", R"({"identity_verified": true})", 404, "Unknown canvasser"},
        {"no computer ever", "cv-hosted", R"({"identity_verified": true})", 409,
         "This station has no connected computer to carry out the reset."},
    };
    for (const auto& c : cases) {
        // The body goes out as raw text so that a case can send a list or nothing at all, and an
        // empty body goes without a content type.
        auto r = admin.post_body("/api/v2/admin/premises/canvassers/" + c.tid + "/reset-password", c.body,
                                 c.body.empty() ? "" : "application/json");
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.label;
    }
    EXPECT_EQ(count("premises_commands"), 0);

    // Every computer revoked: refused, and the roster still lists the station with 0.
    admin.post("/api/v2/admin/premises/computers/" + pc.tid + "/revoke", Json::object());
    // The computer just revoked was the only one at KE-001, so the known canvasser is now refused
    // for want of a computer.
    auto refused = reset("cv-amina");
    EXPECT_EQ(refused.status, 409);
    auto roster = admin.get("/api/v2/admin/premises/canvassers").json();
    // Three canvassers are stored but two are listed: cv-hosted is left out because its station
    // never had a computer, while a station whose computers are all revoked stays.
    ASSERT_EQ(roster.size(), 2u) << roster;
    EXPECT_EQ(roster[0], (Json{{"canvasser_tid", "cv-amina"},
                               {"username", "amina"},
                               {"full_name", "Amina Otieno"},
                               {"station_code", "KE-001"},
                               {"station_name", "Kibra Primary"},
                               {"computers", 0}}));
    EXPECT_EQ(roster[1]["canvasser_tid"], "cv-brian");

    web::TestClient nobody(app.app());
    EXPECT_EQ(nobody.get("/api/v2/admin/premises/canvassers").status, 401);
    // An empty object would earn an admin a 400, so the 401 shows that signing in is checked
    // before the body.
    EXPECT_EQ(nobody.post("/api/v2/admin/premises/canvassers/cv-amina/reset-password", Json::object()).status, 401);
    EXPECT_EQ(nobody.get("/api/v2/admin/premises/commands").status, 401);
}

TEST_F(ResetTest, TheRosterAndTheCommandsListAreCut) {
    const StationRow second = add_station("KE-000");
    linked_computer("KE-000");
    // Zero-padded names make text order match number order. With the two canvassers from SetUp the
    // table holds 1007 rows, seven above the cut.
    pg().q("INSERT INTO field_canvassers (canvasser_tid, station_tid, username, full_name) "
           "SELECT 'bulk-' || i, $1, 'u' || i, 'Name ' || lpad(i::text, 4, '0') FROM generate_series(1, 1005) AS i",
           {second.station_tid});
    auto roster = admin.get("/api/v2/admin/premises/canvassers").json();
    ASSERT_EQ(roster.size(), 1000u);
    // KE-000 leads although the canvassers of KE-001 were stored first, so the order does not come
    // from insertion.
    EXPECT_EQ(roster[0]["station_code"], "KE-000");
    EXPECT_EQ(roster[0]["full_name"], "Name 0001");
    EXPECT_EQ(roster[0]["computers"], 1);

    // Row i is i seconds old, so i = 1 is the newest and the five oldest of the 105 fall past the
    // cut.
    pg().q("INSERT INTO premises_commands (command_tid, computer_tid, station_tid, kind, created_at) "
           "SELECT 'command_' || lpad(i::text, 22, 'x'), $1, $2, 'set_password', now() - make_interval(secs => i) "
           "FROM generate_series(1, 105) AS i",
           {pc.tid, st.station_tid});
    auto commands = admin.get("/api/v2/admin/premises/commands").json();
    ASSERT_EQ(commands.size(), 100u);
    // Padding "1" to 22 characters gives 21 x's and the digit.
    EXPECT_EQ(commands[0]["command_tid"], "command_" + std::string(21, 'x') + "1");
    EXPECT_TRUE(commands[0]["applied_at"].is_null());
}

}  // namespace
}  // namespace canvass::store::premises_link
