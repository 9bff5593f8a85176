// POST /api/canvass and POST /api/canvass/batch through the whole application.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "field/field.h"
#include "field_fixture.h"
#include "support/sync_vfs.h"

namespace canvass::testing {
namespace {

using web::Json;

// The argument is merged over a valid knock, so a test names just what differs:
// knock({{"voter_id", 2}}) is the same visit at another door. Merging can replace a value, even
// with null, but cannot remove a key; tests that need a field absent erase it afterwards.
Json knock(Json extra = Json::object()) {
    Json r = {{"voter_id", 1}, {"walklist_id", 1}, {"canvasser_id", 7}, {"result", "Canvassed"},
              {"recorded_at", "2024-05-01T10:00:00Z"}};
    r.update(extra);
    return r;
}

class KnockRoutes : public FieldApp {};

// The cases share one database, so a refused knock that left a row would show in the count at the
// end. Two cases answer 200, one for voter 1 and one for voter 2, which is why that count is 2.
TEST_F(KnockRoutes, SingleKnockChecksCallerFieldsAndResult) {
    struct Case {
        const char* what;
        Json session;  // null: signed out
        Json body;
        int status;
        std::string error;
    };
    const Json amina = {{"role", "canvasser"}, {"user_id", 7}};
    const Json admin = {{"role", "admin"}, {"user_id", 1}};
    Json no_cid = knock();
    // Merging cannot take a key away, so the record without a canvasser id is made here by hand.
    no_cid.erase("canvasser_id");
    // The caller's identity is matched strictly for numbers but not for text: for user 7 the
    // number 7.0 is refused with 403, while the text "7" is accepted. Having user_id 7 is not
    // enough by itself, as the viewer's case shows, and an admin may knock for canvasser 8 where
    // canvasser 7 may not.
    const std::vector<Case> cases = {
        {"signed out", nullptr, knock(), 403, "Sign in required"},
        {"another canvasser", amina, knock({{"canvasser_id", 8}}), 403, "canvasser_id is not the signed-in canvasser"},
        {"no canvasser id", amina, no_cid, 403, "canvasser_id is not the signed-in canvasser"},
        {"12.0 is not 12", amina, knock({{"canvasser_id", 7.0}}), 403, "canvasser_id is not the signed-in canvasser"},
        {"another role", {{"role", "viewer"}, {"user_id", 7}}, knock(), 403,
         "canvasser_id is not the signed-in canvasser"},
        {"voter 0", amina, knock({{"voter_id", 0}}), 400, "Missing fields"},
        {"empty walklist", amina, knock({{"walklist_id", ""}}), 400, "Missing fields"},
        {"result", amina, knock({{"result", "Maybe"}}), 400, "Invalid result"},
        {"text id", amina, knock({{"voter_id", "x"}}), 400, "voter_id, walklist_id and canvasser_id are required"},
        {"region", amina, knock({{"walklist_id", 2}, {"voter_id", 4}}), 400, "region_not_set"},
        {"unknown voter", amina, knock({{"voter_id", 999}}), 400,
         "This knock names a voter, walklist or canvasser that does not exist here. Download your walklists again, "
         "then record the knock."},
        {"unknown walklist", admin, knock({{"walklist_id", 999}}), 400,
         "This knock names a voter, walklist or canvasser that does not exist here. Download your walklists again, "
         "then record the knock."},
        {"text canvasser id", amina, knock({{"canvasser_id", "7"}}), 200, ""},
        {"admin for another", admin, knock({{"canvasser_id", 8}, {"voter_id", 2}}), 200, ""},
    };
    for (const auto& c : cases) {
        // A new client for each case keeps the session of the case before from carrying over,
        // which the signed-out case depends on.
        web::TestClient cl(app_.app());
        if (!c.session.is_null()) session(cl, c.session);
        auto r = cl.post("/api/canvass", c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.status == 200) {
            // The whole body is compared, so a field added to the answer of a stored knock fails
            // here.
            EXPECT_EQ(r.json(), (Json{{"ok", true}})) << c.what;
        } else {
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }
    EXPECT_EQ(count("SELECT count(*) FROM canvass_results"), 2);
}

// Three forms of a missing time are covered: empty text, null and no key at all. The first two
// knock on voter 1 and share one row, and the third knocks on voter 2, so two rows carry the
// server's time. The expected value relies on the application's clock standing at 2024-06-01
// 12:00:00 during the test.
TEST_F(KnockRoutes, SingleKnockWithoutDeviceTimeStoresTheServerTime) {
    as_canvasser(client(), 7);
    for (const Json& when : {Json(""), Json(nullptr)}) {
        Json body = knock({{"recorded_at", when}});
        ASSERT_EQ(client().post("/api/canvass", body).status, 200);
    }
    Json body = knock();
    body.erase("recorded_at");
    body["voter_id"] = 2;
    ASSERT_EQ(client().post("/api/canvass", body).status, 200);
    EXPECT_EQ(count("SELECT count(*) FROM canvass_results WHERE canvassed_at='2024-06-01 12:00:00'"), 2);
}

// Walklist 2 with voter 4 is the pair that canvasser 7 is refused with region_not_set in the first
// test. Canvasser 8 is given all three region codes beforehand, so the knock is stored, and
// storing it is what fills region_locked_at.
TEST_F(KnockRoutes, StoredKnockLocksTheCanvassersRegion) {
    {
        auto db = app_.db();
        db.execute(
            "UPDATE canvassers SET county_code='001', constituency_code='001', ward_code='0001' WHERE id=8");
        // The codes have to be committed before the request, because the application reads them
        // through a connection of its own.
        db.commit();
    }
    as_canvasser(client(), 8);
    auto r = client().post("/api/canvass", knock({{"canvasser_id", 8}, {"walklist_id", 2}, {"voter_id", 4}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(count("SELECT count(*) FROM canvassers WHERE id=8 AND region_locked_at IS NOT NULL"), 1);
}

TEST_F(KnockRoutes, EveryKnockReachesTheCampaignVisitLog) {
    as_canvasser(client(), 7);
    ASSERT_EQ(client().post("/api/canvass", knock({{"gps", {{"m", 12}, {"a", 8}}}})).status, 200);
    // This knock is dated an hour before the one already stored, so it changes no result and
    // counts as stale. It must still add its own line to the log, which gives two visits for one
    // result.
    ASSERT_EQ(client().post("/api/canvass/batch", {{"results", {knock({{"recorded_at", "2024-05-01T09:00:00Z"}})}}})
                  .json()["stale"],
              1);
    EXPECT_EQ(count("SELECT count(*) FROM knock_log WHERE voter_id=1 AND walklist_id=1"), 2);
}

// Follows one door through the outbox: the 10:00 knock queues a row, the 09:00 knock is stale and
// leaves it alone, and the 11:00 knock moves the same row's event_at forward. Voter 2's first
// knock then adds the second row.
TEST_F(KnockRoutes, EachStoredKnockQueuesOnePendingOutboxRow) {
    as_canvasser(client(), 7);
    auto pending = [&] {
        return app_.db().query("SELECT entity_tid, event_at FROM sync_outbox WHERE entity_type='result' AND synced_at IS NULL");
    };
    ASSERT_EQ(client().post("/api/canvass", knock()).status, 200);
    auto rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    // Reads the result's id without naming a voter, which works because voter 1's is the sole
    // result at this point.
    EXPECT_EQ(rows[0]["entity_tid"], app_.db().scalar("SELECT result_tid FROM canvass_results"));
    EXPECT_EQ(rows[0]["event_at"].as_text(), "2024-05-01 10:00:00");

    ASSERT_EQ(client().post("/api/canvass", knock({{"recorded_at", "2024-05-01T09:00:00Z"}})).status, 200);
    rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["event_at"].as_text(), "2024-05-01 10:00:00") << "a stale knock queues nothing";

    // Voter 1 already has a result and voter 2 has none, so the batch reports one updated, and the
    // other record is a creation.
    ASSERT_EQ(client().post("/api/canvass/batch",
                            {{"results", {knock({{"recorded_at", "2024-05-01T11:00:00Z"}}), knock({{"voter_id", 2}})}}})
                  .json()["updated"],
              1);
    rows = pending();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(count("SELECT count(*) FROM sync_outbox WHERE event_at='2024-05-01 11:00:00'"), 1) << "refreshed, not added";
}

// All five knocks carry the same recorded time. An equal time counts as an update, not as stale,
// so each request gets the chance to change the stamp, and a stamp that stays put is due to the
// header alone.
TEST_F(KnockRoutes, KnocksAreStampedWithTheRequestsPhone) {
    as_canvasser(client(), 7);
    const std::string first = "install_" + std::string(22, 'A'), second = "install_" + std::string(22, 'B');
    auto stamp = [&] { return app_.db().scalar("SELECT install_tid FROM canvass_results WHERE voter_id=1"); };
    ASSERT_EQ(client().post("/api/canvass", knock(), {{"X-Install-Id", first}}).status, 200);
    EXPECT_EQ(stamp(), sql::Value(first));
    ASSERT_EQ(client().post("/api/canvass/batch", {{"results", {knock()}}}).status, 200);
    EXPECT_EQ(stamp(), sql::Value(first)) << "a request without a phone keeps the stamp";
    ASSERT_EQ(client().post("/api/canvass/batch", {{"results", {knock()}}}, {{"X-Install-Id", second}}).status, 200);
    EXPECT_EQ(stamp(), sql::Value(second));
    // A header of the wrong form does not cost the phone its knock: the answer is still 200 and
    // the earlier stamp stays.
    ASSERT_EQ(client().post("/api/canvass", knock(), {{"X-Install-Id", "install_not-valid"}}).status, 200);
    EXPECT_EQ(stamp(), sql::Value(second)) << "a malformed header names no phone";
}

// Of the eight records, the first and sixth create results for voters 1 and 2, the seventh is
// stale, and the other five are rejected. A stale record is listed under applied too, so applied
// holds three entries: created 2, updated 0 and stale 1.
TEST_F(KnockRoutes, BatchAnswersRecordByRecord) {
    as_canvasser(client(), 7);
    const Json batch = {{"results",
                         {knock({{"result_tid", "result_" + std::string(22, 'a')}}),
                          knock({{"voter_id", 2}, {"result", "Maybe"}, {"result_tid", "t2"}}),
                          "just text",
                          knock({{"voter_id", 3}, {"canvasser_id", 8}, {"result_tid", "t4"}}),
                          knock({{"voter_id", 4}, {"walklist_id", 2}, {"result_tid", "t5"}}),
                          knock({{"voter_id", 2}, {"result_tid", 5}}),
                          knock({{"recorded_at", "2024-05-01T09:00:00Z"}}),  // same door, earlier
                          knock({{"voter_id", 3}, {"walklist_id", "zz"}})}}};
    auto r = client().post("/api/canvass/batch", batch);
    ASSERT_EQ(r.status, 200) << r.body;
    // Entries keep the order of the batch, and result_tid comes back as it was sent: the number 5
    // stays a number, and a record that had none, or is not an object, gets null.
    const Json expected = {
        {"ok", true},
        {"applied", {"result_" + std::string(22, 'a'), 5, nullptr}},
        {"rejected",
         {{{"result_tid", "t2"}, {"error", "invalid result"}},
          {{"result_tid", nullptr}, {"error", "not an object"}},
          {{"result_tid", "t4"}, {"error", "canvasser_id is not the signed-in canvasser"}},
          {{"result_tid", "t5"}, {"error", "region_not_set"}},
          {{"result_tid", nullptr}, {"error", "voter_id, walklist_id and canvasser_id are required"}}}},
        {"created", 2},
        {"updated", 0},
        {"stale", 1}};
    EXPECT_EQ(r.json(), expected);
    EXPECT_EQ(count("SELECT count(*) FROM canvass_results"), 2);

    // The same batch again: what was stored is updated, the stale one stays stale.
    auto again = client().post("/api/canvass/batch", batch).json();
    // Sending a batch twice adds no rows: voters 1 and 2 are found with equal times and updated,
    // while the 09:00 record is still older than the stored 10:00.
    EXPECT_EQ(again["updated"], 2);
    EXPECT_EQ(again["created"], 0);
    EXPECT_EQ(again["stale"], 1);
}

TEST_F(KnockRoutes, BatchShapeAndSizeLimits) {
    web::TestClient out(app_.app());
    EXPECT_EQ(out.post("/api/canvass/batch", {{"results", Json::array()}}).error(), "Sign in required");

    as_admin(client());
    struct Case {
        Json body;
        int status;
        std::string error;
    };
    Json full = Json::array(), over = Json::array();
    // The 500 records cycle over voters 1, 2 and 3 (i = 499 gives 1 + 499 % 3 = 2), so a full
    // batch leaves three results. One record more makes 501, the smallest batch refused for its
    // size.
    for (int i = 0; i < 500; ++i) full.push_back(knock({{"voter_id", 1 + i % 3}}));
    over = full;
    over.push_back(knock());
    const std::vector<Case> cases = {
        {Json::array({knock()}), 400, "results must be a list"},
        {{{"results", knock()}}, 400, "results must be a list"},
        {Json::object(), 400, "results must be a list"},
        {{{"results", over}}, 413, "at most 500 results per batch"},
        {{{"results", Json::array()}}, 200, ""},
        {{{"results", full}}, 200, ""},
    };
    for (const auto& c : cases) {
        auto r = client().post("/api/canvass/batch", c.body);
        // The body is cut to 80 characters because the large cases would otherwise print hundreds
        // of records on a failure.
        EXPECT_EQ(r.status, c.status) << c.body.dump().substr(0, 80);
        if (c.status != 200) {
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_EQ(count("SELECT count(*) FROM canvass_results"), 3);
    // An empty batch is answered with the full set of fields, with empty lists and zero counts,
    // not with fields left out.
    auto empty = client().post("/api/canvass/batch", {{"results", Json::array()}}).json();
    EXPECT_EQ(empty, (Json{{"ok", true}, {"applied", Json::array()}, {"rejected", Json::array()},
                           {"created", 0}, {"updated", 0}, {"stale", 0}}));
}

TEST_F(KnockRoutes, BatchRecordTrippingAConstraintIsRejectedAlone) {
    {
        auto db = app_.db();
        // RAISE(ABORT) undoes the statement that fired it but leaves the transaction open, and
        // SQLite reports it as a constraint failure. That lets the batch reject voter 3's records
        // and still commit those of voters 1 and 2.
        db.execute_script(
            "CREATE TRIGGER test_refuse_third BEFORE INSERT ON canvass_results WHEN NEW.voter_id=3 "
            "BEGIN SELECT RAISE(ABORT, 'voter 3 is refused'); END;");
    }
    as_canvasser(client(), 7);
    auto r = client().post("/api/canvass/batch",
                           {{"results", {knock({{"result_tid", "a"}}), knock({{"voter_id", 2}, {"result_tid", "b"}}),
                                         knock({{"voter_id", 3}, {"result_tid", "c"}}),
                                         knock({{"voter_id", 3}, {"walklist_id", 9}, {"result_tid", "d"}})}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["applied"], (Json{"a", "b"}));
    EXPECT_EQ(r.json()["rejected"], (Json{{{"result_tid", "c"}, {"error", "could not be stored: voter 3 is refused"}},
                                          {{"result_tid", "d"}, {"error", "could not be stored: voter 3 is refused"}}}));
    EXPECT_EQ(count("SELECT count(*) FROM canvass_results"), 2);
}

TEST_F(KnockRoutes, BatchFailureOtherThanAConstraintStoresNothing) {
    {
        // A failure that is no constraint (here a missing table) on the third record.
        auto db = app_.db();
        db.execute_script(
            "CREATE TRIGGER test_break_third AFTER INSERT ON canvass_results WHEN NEW.voter_id=3 "
            "BEGIN INSERT INTO no_such_table VALUES(1); END;");
    }
    as_canvasser(client(), 7);
    auto r = client().post("/api/canvass/batch",
                           {{"results", {knock(), knock({{"voter_id", 2}}), knock({{"voter_id", 3}})}}});
    // In contrast to a constraint, which costs a record its own place in the batch, this failure
    // ends the request with 500 and leaves no result behind.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(count("SELECT count(*) FROM canvass_results"), 0);
}

TEST_F(KnockRoutes, BatchAgainstAHeldWriteLockFailsWhole) {
    auto& state = app_.context().state<field::FieldState>();
    const auto path = app_.db_path();
    // The batch's connection is given a wait of 200 ms for a held lock, so the test sees the
    // failure quickly. The path is copied into the function, which is kept in the application's
    // state and must not refer to a local of this test.
    state.open_worker_db = [path] { return sql::Db::open(path, {.busy_ms = 200, .foreign_keys = false}); };
    auto holder = app_.db();
    // SQLite allows one writer at a time, so while this transaction is open the batch cannot begin
    // its own and gives up after its wait.
    holder.begin_immediate();
    as_canvasser(client(), 7);
    auto r = client().post("/api/canvass/batch", {{"results", {knock(), knock({{"voter_id", 2}})}}});
    EXPECT_EQ(r.status, 500);
    holder.rollback();
    EXPECT_EQ(count("SELECT count(*) FROM canvass_results"), 0);
}

// Both orders of arrival must end the same way. If the 10:00:00 knock is written first, the
// 10:00:01 knock updates it; if it comes second, it is stale and changes nothing, yet it is still
// answered 200. Twenty rounds give both orders a chance to occur.
TEST_F(KnockRoutes, TwoFirstKnocksForOneDoorBothLandAndTheLaterTimeIsKept) {
    web::TestClient a(app_.app()), b(app_.app());
    as_canvasser(a, 7);
    as_admin(b);
    for (int round = 0; round < 20; ++round) {
        {
            auto db = app_.db();
            // Emptying the table makes both knocks first knocks again. Otherwise later rounds
            // would meet an existing row and no longer test two inserts racing for one door.
            db.execute("DELETE FROM canvass_results");
            db.commit();
        }
        // Each status is written by one thread and read after both joins, so neither needs a lock.
        int sa = 0, sb = 0;
        std::thread ta([&] { sa = a.post("/api/canvass", knock({{"recorded_at", "2024-05-01T10:00:00Z"}})).status; });
        std::thread tb([&] {
            sb = b.post("/api/canvass", knock({{"recorded_at", "2024-05-01T10:00:01Z"}, {"result", "Moved"}})).status;
        });
        ta.join();
        tb.join();
        ASSERT_EQ(sa, 200) << "round " << round;
        ASSERT_EQ(sb, 200) << "round " << round;
        auto rows = app_.db().query("SELECT canvassed_at, result FROM canvass_results");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["canvassed_at"].as_text(), "2024-05-01 10:00:01");
        EXPECT_EQ(rows[0]["result"].as_text(), "Moved");
    }
}

TEST_F(KnockRoutes, KnocksWaitingTogetherAreStoredTogetherAndOneFailingKnockCostsNoOther) {
    {
        // Voter 3's knock ends the whole transaction; voter 5's is refused by its own statement.
        auto db = app_.db();
        // RAISE(ROLLBACK) throws away the work of the knocks written earlier in the same
        // transaction as well, so these must be written again to be stored. RAISE(ABORT) undoes
        // just its own statement. Having both in one group tests the two ways a knock can fail
        // beside others.
        db.execute_script(
            "CREATE TRIGGER test_end_all BEFORE INSERT ON canvass_results WHEN NEW.voter_id=3 "
            "BEGIN SELECT RAISE(ROLLBACK, 'voter 3 ends it all'); END;"
            "CREATE TRIGGER test_refuse_5 BEFORE INSERT ON canvass_results WHEN NEW.voter_id=5 "
            "BEGIN SELECT RAISE(ABORT, 'voter 5 is refused'); END;");
    }
    auto& state = app_.context().state<field::FieldState>();
    auto wait_for = [&](auto done) {
        while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::vector<web::TestClient> clients;
    for (int i = 0; i < 6; ++i) clients.emplace_back(app_.app());
    for (auto& c : clients) as_canvasser(c, 7);
    std::vector<web::TestResponse> answers(clients.size());
    std::vector<std::thread> phones;
    auto send = [&](std::size_t i, Json body) {
        // The index and body are copied because send returns before the thread has used them. The
        // clients and answers are taken by reference, so neither vector may grow once the first
        // phone is sent.
        phones.emplace_back([&, i, body] { answers[i] = clients[i].post("/api/canvass", body); });
    };

    std::unique_lock turn(state.write_turn);  // the writer stops before its transaction
    send(0, knock({{"voter_id", 1}}));
    // The first knock must have left the queue before the others are sent, or it would join their
    // group. A writer at work and an empty queue together show that it has been taken up.
    wait_for([&] { return state.knocks.writing() && state.knocks.waiting() == 0; });
    // These five queue behind the first and are written as one group.
    send(1, knock({{"voter_id", 2}}));
    send(2, knock({{"voter_id", 3}}));
    send(3, knock({{"voter_id", 4}}));
    send(4, knock({{"voter_id", 5}}));
    send(5, knock({{"voter_id", "abc"}}));
    // The knock with the text id is among the five, so a knock queues before its ids are checked
    // and gets its 400 from the group's handling.
    wait_for([&] { return state.knocks.waiting() == 5; });
    // The turn has to be given up before the joins: the phones wait for answers that the writer
    // cannot give while this thread holds it.
    turn.unlock();
    for (auto& t : phones) t.join();

    // Answers are matched by the index passed to send, not by the order of arrival, which the
    // threads do not fix. Voters 1, 2 and 4 are stored whichever order their group is written in.
    const std::vector<std::pair<int, std::string>> expected = {
        {200, ""}, {200, ""}, {500, "voter 3 ends it all"}, {200, ""}, {500, "voter 5 is refused"},
        {400, "voter_id, walklist_id and canvasser_id are required"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(answers[i].status, expected[i].first) << "knock " << i << ": " << answers[i].body;
        if (!expected[i].second.empty()) {
            EXPECT_NE(answers[i].body.find(expected[i].second), std::string::npos) << answers[i].body;
        }
    }
    EXPECT_EQ(app_.db().scalar("SELECT group_concat(voter_id) FROM (SELECT voter_id FROM canvass_results "
                               "ORDER BY voter_id)").as_text(),
              "1,2,4");
}

// A knock is answered 200 only once the log holding its commit is on disk: when that sync fails,
// the phone is told to send it again (a refused knock of the group keeps its own answer), and
// the knock sent again is stored and answered.
TEST_F(KnockRoutes, AKnockWhoseLogCannotBeSyncedIsAnsweredNotStored) {
    auto& vfs = SyncVfs::get();
    SyncVfs::Default use;  // the knock route opens its connections at the first knock
    as_canvasser(client(), 7);
    vfs.fail_log_syncs = true;
    auto r = client().post("/api/canvass", knock());
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.error(), "The knock could not be stored. Send it again.");
    // This knock is refused for its fields and has nothing to store, so the failing sync does not
    // replace its answer with the request to send it again.
    EXPECT_EQ(client().post("/api/canvass", knock({{"voter_id", "x"}})).error(),
              "voter_id, walklist_id and canvasser_id are required");
    vfs.fail_log_syncs = false;
    // The count is taken after the failure is switched off, so the increase checked below comes
    // from the knock sent again.
    const int synced = vfs.log_syncs;
    r = client().post("/api/canvass", knock());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_GT(vfs.log_syncs, synced);
    // Sending the knock again must not double it: voter 1 has one row whether or not the first
    // attempt left its commit in the database.
    EXPECT_EQ(count("SELECT count(*) FROM canvass_results WHERE voter_id=1"), 1);
}

}  // namespace
}  // namespace canvass::testing
