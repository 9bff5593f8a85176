// Erasing a voter in a station file and in the admin copy: refusals in order, what is erased,
// repeats, the admin copy out of reach, a station at the hosted provider failing inside the
// batch, two erasures at once, and the audit rows.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_pipeline.h"
#include "hq/privacy/privacy.h"
#include "hq/privacy/privacy_fixture.h"
#include "web/session.h"

namespace canvass::store::privacy {
namespace {

// Long enough to pass the reason check and short enough to avoid the 80-character cut in the audit
// row, so tests about other behaviour can reuse it.
constexpr const char* kReason = "request from the data subject, 12 Nov";
constexpr const char* kWarning =
    "The station was erased but Postgres was unreachable, so the admin copy was NOT. Run this again when it is back.";

// Seeds the two situations that decide what happens to a door: Amina lives alone at one, while
// Baraka and Chege share the other. The row helpers dump whole rows to strings, so one comparison
// shows both what changed and what stayed.
struct Erase : Privacy {
    std::shared_ptr<StationDB> d;
    std::int64_t w = 0, home = 0, shared = 0, amina = 0, baraka = 0, chege = 0;
    void SetUp() override {
        Privacy::SetUp();
        d = db("ABC");
        w = walklist(*d, "walklist_1", "North");
        home = door(*d, w, "Moi Avenue 1");
        shared = door(*d, w, "Kenyatta Road 2");
        amina = voter(*d, "voter_am", home, "Amina Bakari", 44, 1);
        baraka = voter(*d, "voter_ba", shared, "Baraka Otieno");
        chege = voter(*d, "voter_ch", shared, "Chege Mwangi");
        // Amina's three results lie on three walklists, and the second has empty notes. That is
        // why a first erasure reports notes_cleared as 2 rather than 3.
        result(*d, "result_1", amina, w, jo, "dog at the gate", "2026-11-01 08:00:00");
        result(*d, "result_2", amina, walklist(*d, "walklist_2", "South"), jo, "", "2026-11-02 08:00:00");
        result(*d, "result_3", amina, walklist(*d, "walklist_3", "East"), jo, "call back", "2026-11-03 08:00:00");
        // Only two of Amina's three results have a copy under station_A, so admin_copy_updated is
        // 2 whatever the station file holds.
        copied("result_1", "station_A", "voter_am");
        copied("result_3", "station_A", "voter_am");
        copied("result_9", "station_S", "voter_am");  // the same identifier in another station
    }
    // The query carries its own leading question mark. The status is checked with EXPECT, so after
    // a mismatch the body is still parsed and returned to the caller.
    Json erase(const std::string& tid, const std::string& query = "?station=ABC", int status = 200) {
        auto r = post("/api/v2/privacy/erase-voter" + query, {{"voter_tid", tid}, {"reason", kReason}});
        EXPECT_EQ(r.status, status) << r.body;
        return r.json();
    }
    // The result is dereferenced without a check, so the voter must exist. This works after an
    // erasure because the row is overwritten, not deleted.
    std::string voter_row(const std::string& tid) {
        auto r = d->one("SELECT full_name, age, is_priority FROM voters WHERE voter_tid = ?", {tid});
        return r->to_json().dump();
    }
    std::string door_row(std::int64_t id) {
        return d->one("SELECT street, city, lat, lng, state, zip, seq_num FROM addresses WHERE id = ?", {id})->to_json().dump();
    }
    // Sorting by result_tid gives tests fixed positions: index 0 is result_1, index 1 is result_3
    // and index 2 is result_9, the row of the other station.
    Json copy_rows() {
        return platform.q("SELECT result_tid, station_tid, voter_name, notes, street, lat, lng FROM field_results "
                          "ORDER BY result_tid");
    }
};

TEST_F(Erase, RefusalsComeInOrderAndChangeNothing) {
    const std::string before_voter = voter_row("voter_am"), before_door = door_row(home);
    const Json before_copy = copy_rows();
    // Several cases break more than one rule at once, and the expected message shows which check
    // comes first. With no station, voter or reason, the station is named; with a blank voter and
    // an empty reason, the voter is. The reason " a  \n b " is still six characters after
    // trimming, so its refusal depends on inner whitespace being collapsed too, leaving the three
    // characters "a b".
    struct Case {
        const char* who;
        std::string query;
        Json body;
        int status;
        std::string error;
    } cases[] = {
        {"", "?station=ABC", {{"voter_tid", "voter_am"}, {"reason", kReason}}, 401, "Sign in required"},
        {"canvasser", "?station=ABC", {{"voter_tid", "voter_am"}, {"reason", kReason}}, 403, "Not allowed"},
        {"admin", "", {{"voter_tid", ""}, {"reason", ""}}, 400, "Name the station (?station=<code>)."},
        {"admin", "?station=NOPE", {{"voter_tid", "voter_am"}}, 404, "No polling station for this account."},
        {"admin", "", {{"station", "SUS"}, {"voter_tid", "voter_am"}, {"reason", kReason}}, 409,
         "This polling station is suspended."},
        {"admin", "?station=ABC", {{"voter_tid", " \t "}, {"reason", ""}}, 400, "Name the voter (\"voter_tid\")."},
        {"admin", "?station=ABC", {{"voter_tid", "voter_am"}, {"reason", " a  \n b "}}, 400,
         "Say why (for example: 'request from the data subject, 12 Nov'). It goes in the audit trail."},
        {"admin", "?station=ABC", {{"voter_tid", "voter_nobody"}, {"reason", kReason}}, 404,
         "No such voter in this station."},
        {"admin", "?station=ABC", Json::array({1}), 400, "Send the request as a JSON object."},
        {"admin", "?station=ABC", "voter_am", 400, "Send the request as a JSON object."},
    };
    for (const auto& c : cases) {
        sign_in_as(c.who);
        auto r = post("/api/v2/privacy/erase-voter" + c.query, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        // The whole body is compared, so a refusal may carry nothing besides the error text.
        EXPECT_EQ(r.json(), Json({{"error", c.error}})) << c.body.dump();
    }
    EXPECT_EQ(voter_row("voter_am"), before_voter);
    EXPECT_EQ(door_row(home), before_door);
    EXPECT_EQ(copy_rows(), before_copy);
    // The two are result_1 and result_3, whose notes must survive all the refusals.
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM canvass_results WHERE notes != ''")->as_int(), 2);
}

TEST_F(Erase, AVoterAloneAtTheDoorLosesNameNotesAndDoorThenARepeatChangesNothingMore) {
    // A reason of five characters is enough; the query's station wins over the body's.
    auto r = post("/api/v2/privacy/erase-voter?station=ABC",
                  {{"station", "SUS"}, {"voter_tid", "  voter_am "}, {"reason", "a b c"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json({{"ok", true}, {"partial", false}, {"voter_erased", true}, {"notes_cleared", 2},
                              {"address_erased", true}, {"admin_copy_updated", 2}, {"note", _LIMITATIONS}}));
    // The row stays under its identifier, with the name replaced and the age and priority flag set
    // to zero, so results pointing at the voter remain valid.
    EXPECT_EQ(voter_row("voter_am"), Json({{"full_name", "Erased"}, {"age", 0}, {"is_priority", 0}}).dump());
    // State, zip and sequence number are kept; street, city and coordinates go. The station file
    // stores 0.0 for erased coordinates, while the admin copy below uses null.
    EXPECT_EQ(door_row(home), Json({{"street", "Erased"}, {"city", ""}, {"lat", 0.0}, {"lng", 0.0}, {"state", "NRB"},
                                    {"zip", "00100"}, {"seq_num", 1}})
                                  .dump());
    // Counts all three results, including the one that never had notes, to show that clearing
    // notes leaves the recorded answer in place.
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM canvass_results WHERE voter_id = ? AND notes = '' AND result = 'Supporter'",
                        {amina})
                  ->as_int(),
              3);
    const Json copy = copy_rows();
    EXPECT_EQ(copy[0], Json({{"result_tid", "result_1"}, {"station_tid", "station_A"}, {"voter_name", "Erased"},
                             {"notes", ""}, {"street", "Erased"}, {"lat", nullptr}, {"lng", nullptr}}));
    // This row has the same voter_tid under station_S, so the update of the copy has to match on
    // the station as well as the voter.
    EXPECT_EQ(copy[2]["voter_name"], "Amina Bakari");  // another station's voter is not touched

    const Json again = erase("voter_am");
    // Only notes that still hold text are counted, so the repeat gives 0. The door and the copy
    // rows are reported again although they were already erased.
    EXPECT_EQ(again["notes_cleared"], 0);
    EXPECT_EQ(again["address_erased"], true);
    EXPECT_EQ(again["admin_copy_updated"], 2);
    EXPECT_EQ(again["partial"], false);

    // The export of the erased voter, and the search for the word.
    const Json ex = client.get("/api/v2/privacy/voter/voter_am/export?station=ABC").json();
    // The export shows the stored age 0 as null and the stored priority 0 as false, so an erased
    // voter does not appear to be aged zero.
    EXPECT_EQ(ex["record"], Json({{"full_name", "Erased"}, {"age", nullptr}, {"priority_flag", false}}));
    EXPECT_EQ(ex["erased"], true);
    EXPECT_EQ(client.get("/api/v2/privacy/voters?station=ABC&q=Erased").json()["voters"].size(), 1u);
}

TEST_F(Erase, TwoResidentsKeepTheirDoorAndNoCopyRowsIsNotPartial) {
    // When Chege's turn comes, Baraka is already erased, yet the door is still kept. An erased
    // voter therefore still counts as a resident.
    for (const char* tid : {"voter_ba", "voter_ch"}) {
        const Json r = erase(tid);
        EXPECT_EQ(r["address_erased"], false) << tid;
        // Zero means the admin copy was reached and no row matched. Null is the answer when it
        // could not be reached, and only that one is partial.
        EXPECT_EQ(r["admin_copy_updated"], 0) << tid;
        EXPECT_EQ(r["partial"], false) << tid;
        EXPECT_EQ(r["notes_cleared"], 0) << tid;
    }
    EXPECT_EQ(door_row(shared), Json({{"street", "Kenyatta Road 2"}, {"city", "Nairobi"}, {"lat", -1.28}, {"lng", 36.8},
                                      {"state", "NRB"}, {"zip", "00100"}, {"seq_num", 1}})
                                    .dump());
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM voters WHERE full_name = 'Erased'")->as_int(), 2);
}

TEST_F(Erase, AVoterWhoseDoorIsGoneIsStillErased) {
    {
        // Gone without its voter, as an older file or a hand edit can leave it.
        auto file = sql::Db::open(reg.data_dir() / "station_A.db", sql::OpenOptions{.foreign_keys = false});
        // With foreign keys off, the address can be deleted while Amina's row still points at it.
        // The commit makes the deletion visible to the connection the service uses.
        file.execute("DELETE FROM addresses WHERE id = ?", {home});
        file.commit();
    }
    const Json r = erase("voter_am");
    EXPECT_EQ(r["address_erased"], false);
    EXPECT_EQ(r["notes_cleared"], 2);
    EXPECT_EQ(voter_row("voter_am"), Json({{"full_name", "Erased"}, {"age", 0}, {"is_priority", 0}}).dump());
    // The street in the copy is blanked only together with the station's door. With no door to
    // erase, the street stays while the name beside it is still replaced.
    EXPECT_EQ(copy_rows()[0]["street"], "Moi Avenue 1");
    EXPECT_EQ(copy_rows()[0]["voter_name"], "Erased");
}

TEST_F(Erase, AnUnreachableAdminCopyGivesThePartialAnswerAndARepeatCompletesIt) {
    relay.cut();
    const Json r = erase("voter_am");
    // The request still succeeds, since the station part is done. The null count and the extra
    // warning key tell the caller that a repeat is needed.
    EXPECT_EQ(r, Json({{"ok", true}, {"partial", true}, {"voter_erased", true}, {"notes_cleared", 2},
                       {"address_erased", true}, {"admin_copy_updated", nullptr}, {"warning", kWarning},
                       {"note", _LIMITATIONS}}));
    EXPECT_EQ(voter_row("voter_am"), Json({{"full_name", "Erased"}, {"age", 0}, {"is_priority", 0}}).dump());
    relay.restore();
    // Proves that the first call left the copy alone, so the later change must come from the
    // repeat.
    EXPECT_EQ(copy_rows()[0]["voter_name"], "Amina Bakari");
    // The platform remembers a failed opening for a few seconds.
    Json again;
    // Allows about ten seconds of waiting in total. Each attempt is a complete erasure and must
    // itself answer 200, which is harmless because repeating it changes nothing more in the
    // station.
    for (int i = 0; i < 100; ++i) {
        again = erase("voter_am");
        if (again["partial"] == false) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(again["partial"], false);
    EXPECT_EQ(again["admin_copy_updated"], 2);
    // The notes went in the first call, yet the copy is still completed. Updating the copy must
    // not depend on the station having had something left to clear.
    EXPECT_EQ(again["notes_cleared"], 0);
    EXPECT_EQ(copy_rows()[0], Json({{"result_tid", "result_1"}, {"station_tid", "station_A"}, {"voter_name", "Erased"},
                                    {"notes", ""}, {"street", "Erased"}, {"lat", nullptr}, {"lng", nullptr}}));
}

TEST_F(Erase, TheAuditKeepsTheReasonAndTheIdentifierNeverTheName) {
    const std::string long_reason = std::string(300, 'r');
    post("/api/v2/privacy/erase-voter?station=ABC", {{"voter_tid", "voter_am"}, {"reason", long_reason}});
    // Two characters are too few for a reason, so this request is refused, but it must leave an
    // audit row all the same.
    post("/api/v2/privacy/erase-voter?station=ABC", {{"voter_tid", "voter_ba"}, {"reason", "no"}});
    const auto rows = platform.q("SELECT event, actor_tid, status, path, detail::text AS detail FROM audit_log "
                                 "WHERE event = 'admin_action' ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["status"], 200);
    EXPECT_EQ(rows[0]["actor_tid"], "admin_1");
    EXPECT_EQ(rows[0]["path"], "/api/v2/privacy/erase-voter");
    // The 300-character reason is stored as its first 80 characters plus an ellipsis. The
    // comparison covers the whole detail, so any extra field would fail here.
    EXPECT_EQ(Json::parse(rows[0]["detail"].get<std::string>()),
              Json({{"request", {{"voter_tid", "voter_am"}, {"reason", std::string(80, 'r') + "\u2026"}}}}));
    EXPECT_EQ(rows[1]["status"], 400);
    EXPECT_EQ(Json::parse(rows[1]["detail"].get<std::string>())["request"]["reason"], "no");
    // Searches every audit row, not just the admin_action ones, for either name.
    EXPECT_EQ(platform.q("SELECT COUNT(*) AS n FROM audit_log WHERE detail::text LIKE '%Amina%' OR "
                         "detail::text LIKE '%Baraka%'")[0]["n"],
              0);
}

TEST_F(Erase, TwoErasuresAtOnceLeaveTheStateOfOne) {
    // Calls the handler directly, so the session and JSON header are built by hand. Each call has
    // its own session and request; the two threads share only ctx and what lies behind it.
    auto call = [&] {
        web::Session session(Json{{"role", "admin"}, {"admin_tid", "admin_1"}});
        web::Request request;
        request.session = &session;
        request.method = "POST";
        request.query = {{"station", "ABC"}};
        request.headers.set("Content-Type", "application/json");
        request.set_body(Json{{"voter_tid", "voter_am"}, {"reason", kReason}}.dump());
        return erase_voter(ctx, request).status;
    };
    // Sized before the threads start, so each writes its own element without a lock, and the joins
    // come before anything is read.
    std::vector<int> statuses(2);
    std::thread a([&] { statuses[0] = call(); }), b([&] { statuses[1] = call(); });
    a.join();
    b.join();
    // Neither call may fail for having come second: whichever finds the voter already erased
    // answers like an ordinary repeat.
    EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
    EXPECT_EQ(voter_row("voter_am"), Json({{"full_name", "Erased"}, {"age", 0}, {"is_priority", 0}}).dump());
    EXPECT_EQ(door_row(home).find("\"street\":\"Erased\"") != std::string::npos, true);
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM canvass_results WHERE notes != ''")->as_int(), 0);
    EXPECT_EQ(copy_rows()[1]["voter_name"], "Erased");
}

TEST_F(Erase, AHostedStationFailingInsideTheBatchKeepsNoneOfIt) {
    // The token here and the one given at registration have to agree, and the loopback host is put
    // on the allowed list before the station is registered with that address.
    testing::FakePipeline pipeline{{.db = dir.path() / "remote.db", .token = "remote-token"}};
    env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
    const StationRow remote = reg.register_station({.code = "REM", .name = "Remote",
                                                    .turso_url = "libsql://127.0.0.1:" + std::to_string(pipeline.port()),
                                                    .turso_token = "remote-token"});
    auto rd = reg.db_for(remote);
    // Stops the test if the station did not open as a hosted one, because the checks below would
    // then say nothing about the remote batch.
    ASSERT_EQ(rd->kind(), "turso");
    const auto rw = walklist(*rd, "walklist_r", "Far");
    const auto rv = voter(*rd, "voter_r", door(*rd, rw, "Far Lane"), "Dorcas Wanjiru");
    result(*rd, "result_r", rv, rw, "canvasser_x", "a note", "2026-11-01 08:00:00");
    // The third statement, on the door, fails inside the station's database.
    rd->execute("CREATE TRIGGER no_door_change BEFORE UPDATE ON addresses BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = post("/api/v2/privacy/erase-voter?station=REM", {{"voter_tid", "voter_r"}, {"reason", kReason}});
    EXPECT_EQ(r.status, 500) << r.body;
    // The name and notes are changed before the door, so finding both intact shows that the failed
    // batch was undone as a whole.
    EXPECT_EQ(rd->scalar("SELECT full_name FROM voters WHERE voter_tid = 'voter_r'")->as_text(), "Dorcas Wanjiru");
    EXPECT_EQ(rd->scalar("SELECT notes FROM canvass_results WHERE voter_id = ?", {rv})->as_text(), "a note");
    rd->execute("DROP TRIGGER no_door_change");
    // The same request goes through once the trigger is gone, so the failure left nothing behind
    // that blocks a retry. The door is erased too, as this voter is its only resident.
    const Json ok = erase("voter_r", "?station=REM");
    EXPECT_EQ(ok["notes_cleared"], 1);
    EXPECT_EQ(ok["address_erased"], true);
    EXPECT_EQ(rd->scalar("SELECT full_name FROM voters WHERE voter_tid = 'voter_r'")->as_text(), "Erased");
}

}  // namespace
}  // namespace canvass::store::privacy
