// A premises station's own sync worker talking to headquarters over a loopback socket with the
// key of a real link: its field work reaches the admin copy, an admin's password reset is
// carried out at the station, and a revoked key stops the next push.
#include <gtest/gtest.h>

#include "fieldsync/worker.h"
#include "identity/installs.h"
#include "core/crypto.h"
#include "web/server.h"
#include "premises_fixture.h"

namespace canvass::store::premises_link {
namespace {

// The station is a second complete app with its own database, and the test calls run_cycle itself,
// so syncing happens only where the steps below ask for it. Three cycles build on each other: the
// first empties the outbox, the second fetches and applies the reset, the third is refused after
// the revocation.
TEST_F(PremisesTest, AStationsWorkerPushesPullsAndIsCutOffByRevocation) {
    add_station("KE-001", "Kibra Primary");
    const Computer pc = linked_computer("KE-001");
    web::Server server(app.app(), web::ServerOptions{});
    // Port 0 lets the system pick a free port. Binding has to come before the station app is
    // built, because the chosen number goes into its URNWELL_URL.
    const int port = server.bind("127.0.0.1", 0);
    server.start();

    testing::TestApp premises(testing::TestApp::Env{{"URNWELL_URL", "http://127.0.0.1:" + std::to_string(port)},
                                                    {"SYNC_PATH", "/api/v2/premises/sync"},
                                                    {"URNWELL_SYNC_SECRET", pc.key},
                                                    {"SYNC_HTTP_TIMEOUT", "5"},
                                                    {"DATABASE_URL", std::nullopt}});
    auto& fs = premises.context().state<fieldsync::FieldSync>();
    const auto& installs = premises.context().state<identity::Installs>();
    sql::Db db = premises.db();
    // Each insert names ids made by the ones before it, so the order matters. The fixed tids are
    // what the rows are looked up by at headquarters.
    db.execute("INSERT INTO campaigns(id, name) VALUES (1, 'Nairobi Central')");
    // A real argon2id hash of a known password, so the refused login near the end shows that the
    // password was replaced, not that the stored hash was unusable.
    db.execute("INSERT INTO canvassers(id, username, full_name, campaign_id, canvasser_tid, pass) "
               "VALUES (1, 'wanjiru', 'Wanjiru Kamau', 1, 'canvasser_A', ?)",
               {core::argon2id_hash("old-password")});
    db.execute("INSERT INTO walklists(id, name, campaign_id, assigned_to, total_doors, distance_miles, walklist_tid) "
               "VALUES (1, 'Kilimani 1', 1, 1, 1, 1.5, 'walklist_A')");
    db.execute("INSERT INTO addresses(id, walklist_id, seq_num, street, city, lat, lng) "
               "VALUES (1, 1, 1, 'Moi Avenue', 'Westlands', -1.28, 36.82)");
    db.execute("INSERT INTO voters(id, address_id, full_name, voter_tid) VALUES (1, 1, 'Achieng O', 'voter_A')");
    db.execute("INSERT INTO canvass_results(id, voter_id, walklist_id, canvasser_id, result, canvassed_at, result_tid) "
               "VALUES (1, 1, 1, 1, 'Supporter', '2026-05-01 10:00:00', 'result_A')");
    db.execute("INSERT INTO track_points(canvasser_id, walklist_id, lat, lng, accuracy_m, speed_ms, recorded_at) "
               "VALUES (1, 1, -1.2801, 36.8201, 6.5, 1.2, '2026-05-01 10:00:05')");
    db.commit();
    auto pending = [&] { return db.scalar("SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL").as_int(); };
    // Nothing here writes to sync_outbox directly, so the waiting entries come from the inserts
    // above. Four is a lower bound: the canvasser, the walklist, the result and the track point
    // are each looked for at headquarters below.
    ASSERT_GE(pending(), 4);

    fieldsync::run_cycle(fs, installs);
    EXPECT_EQ(pending(), 0) << db.scalar("SELECT group_concat(last_error, ' / ') FROM sync_outbox").opt_text().value_or("");
    const auto canvasser = pg().q1("SELECT * FROM field_canvassers WHERE canvasser_tid = 'canvasser_A'");
    ASSERT_TRUE(canvasser);
    EXPECT_EQ((*canvasser)["station_tid"], pc.station_tid);
    EXPECT_EQ((*canvasser)["full_name"], "Wanjiru Kamau");
    const auto walklist = *pg().q1("SELECT * FROM field_walklists WHERE walklist_tid = 'walklist_A'");
    EXPECT_NEAR(walklist["distance_miles"].get<double>(), 1.5, 1e-3);
    // Local integer ids do not travel: assigned_to = 1 at the station arrives as the tid of
    // canvasser 1.
    EXPECT_EQ(walklist["assigned_to_tid"], "canvasser_A");
    const auto result = *pg().q1("SELECT * FROM field_results WHERE result_tid = 'result_A'");
    EXPECT_EQ(result["result"], "Supporter");
    EXPECT_EQ(result["voter_tid"], "voter_A");
    // The result row itself holds no address. The text is put together from the voter's address,
    // street then city.
    EXPECT_EQ(result["street"], "Moi Avenue, Westlands");
    // The station's "2026-05-01 10:00:00" arrives in ISO form, with a T and a closing Z.
    EXPECT_EQ(result["canvassed_at"], "2026-05-01T10:00:00Z");
    EXPECT_EQ(count("field_track_points WHERE canvasser_tid = 'canvasser_A'"), 1);
    EXPECT_GE(pg().q1("SELECT received_total FROM premises_computers WHERE computer_tid = $1", {pc.tid})
                  ->at("received_total")
                  .get<std::int64_t>(),
              4);

    // An admin resets the canvasser's password; the station's next pull carries it out.
    auto reset = admin.post("/api/v2/admin/premises/canvassers/canvasser_A/reset-password",
                            Json{{"identity_verified", true}});
    ASSERT_EQ(reset.status, 200) << reset.body;
    const std::string temp = reset.json()["temp_password"];
    // One cycle does the whole exchange: the command is pulled, carried out and reported back, as
    // headquarters already lists it as applied right afterwards.
    fieldsync::run_cycle(fs, installs);
    auto commands = admin.get("/api/v2/admin/premises/commands").json();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["status"], "applied") << commands[0];
    // The login goes to the station's app, not to headquarters, so it checks the password in the
    // station's own database.
    web::TestClient phone(premises.app());
    auto signed_in = phone.post("/api/login", Json{{"username", "wanjiru"}, {"password", temp}, {"campaign", ""}});
    EXPECT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(phone.post("/api/login", Json{{"username", "wanjiru"}, {"password", "old-password"}, {"campaign", ""}})
                  .status,
              401);

    // Revoked: the next push is refused and its rows wait.
    ASSERT_EQ(admin.post("/api/v2/admin/premises/computers/" + pc.tid + "/revoke", Json::object()).status, 200);
    // Changing a result that was already synced queues it again, which takes the count from 0 to
    // 1. Exactly one waiting entry means the error read below belongs to this row.
    db.execute("UPDATE canvass_results SET result = 'Undecided', canvassed_at = '2026-05-01 11:00:00' WHERE id = 1");
    db.commit();
    ASSERT_EQ(pending(), 1);
    fieldsync::run_cycle(fs, installs);
    EXPECT_EQ(pending(), 1);
    const std::string error = db.scalar("SELECT last_error FROM sync_outbox WHERE synced_at IS NULL").as_text();
    EXPECT_EQ(error, "HTTP 401: This computer was disconnected by headquarters.");
    // The station now says Undecided while headquarters keeps Supporter, so nothing of the refused
    // push was stored.
    EXPECT_EQ(pg().q1("SELECT result FROM field_results WHERE result_tid = 'result_A'")->at("result"), "Supporter");
    server.stop();
}

// Runs the flows that handle secrets, failing paths included, while output is captured, then
// searches the output and the audit rows for each secret.
TEST_F(PremisesTest, KeysPasswordsCodesAndHashesReachNoLogLineOrAuditDetail) {
    pg().q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_a', 'Blue Wave')");
    add_station("KE-001", "Kibra Primary", "campaign_a");
    const Computer pc = linked_computer("KE-001");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();

    push(pc, Json{{"canvassers", {{{"canvasser_tid", "cv-1"}, {"username", "amina"}}}}});
    // The key with one character too many still contains the whole real secret, so a log line
    // quoting what was presented would be caught by the search.
    station.get("/api/v2/premises/export?table=canvassers", {{"X-Canvass-Sync-Secret", pc.key + "x"}});
    const Json reset = admin.post("/api/v2/admin/premises/canvassers/cv-1/reset-password",
                                  Json{{"identity_verified", true}})
                           .json();
    // Kept for its payload, which carries the password hash to the station. Its size is asserted
    // only after the capture has ended, since a fatal assertion in between would leave stdout and
    // stderr captured for later tests.
    const Json commands = pull(pc).json()["commands"];
    ack(pc, Json{{"results", {{{"command_tid", reset["command_tid"]}, {"ok", false}, {"error", "disk full"}}}}});
    station.post("/api/v2/premises/applications",
                 Json{{"registration_tid", "reg-1"}, {"canvasser_tid", "cv-2"}, {"full_name", "Wanjiku Kamau"},
                      {"username", "wanjiku"}, {"phone", "0712 345 678"}},
                 pc.header());
    const std::string code =
        admin.post("/api/v2/admin/premises/applications/reg-1/approve", Json{{"phone_verified", true}}).json()["code"];
    // The wrong code goes in first, while the right one is still unused, so both outcomes of an
    // activation are in the captured output.
    station.post("/api/v2/premises/applications/activate", Json{{"registration_tid", "reg-1"}, {"code", "WRONG-CODE1"}},
                 pc.header());
    station.post("/api/v2/premises/applications/activate", Json{{"registration_tid", "reg-1"}, {"code", code}},
                 pc.header());
    // A failure that is not the database being away ends in a logged server error.
    pg().q("ALTER TABLE premises_commands RENAME TO premises_commands_away");
    // With the table renamed the database still answers, but the pull's query fails. The name is
    // put back at once so that later statements find the table.
    EXPECT_EQ(pull(pc).status, 500);
    pg().q("ALTER TABLE premises_commands_away RENAME TO premises_commands");

    const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    std::string audit;
    for (const auto& row : pg().q("SELECT * FROM audit_log")) audit += row.dump() + "\n";
    // Without this, an empty audit log would pass the searches below without proving anything.
    EXPECT_NE(audit.find("admin_action"), std::string::npos) << "the admin actions were audited";
    ASSERT_EQ(commands.size(), 1u);
    const std::string hash = commands[0]["payload"]["pass_hash"];
    // Only the part after the first dot is searched for: "abc.def" gives "def".
    const std::string secret = pc.key.substr(pc.key.find('.') + 1);
    // Values are also searched for in pieces: the hash's last "$" section alone, and the code
    // without its sixth character, as WRONG-CODE1 would become WRONGCODE1. An empty value would be
    // found at position 0 and fail the test.
    for (const std::string& s : {secret, reset["temp_password"].get<std::string>(), hash, hash.substr(hash.rfind('$') + 1),
                                 code, code.substr(0, 5) + code.substr(6)}) {
        EXPECT_EQ(out.find(s), std::string::npos) << s;
        EXPECT_EQ(audit.find(s), std::string::npos) << s;
    }
}

}  // namespace
}  // namespace canvass::store::premises_link
