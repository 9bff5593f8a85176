/*
 * Takes elections from open through closed to final over the HTTP routes, and compares the answers
 * with the table rows and the fake chain's log. Closing starts the veto window on the fake clock,
 * disputes are taken while it runs, and finalising waits for its end, for open disputes to be
 * resolved and for stations to have an agreed result. Submissions go straight into the table, so
 * each test picks their counts and times. The last tests race these steps from several threads and
 * expect one winner, with no chain record from the losers.
 */
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <thread>

#include "anchor_fixture.h"
#include "anchoring/chain.h"
#include "anchoring/records.h"
#include "sql/row_json.h"

namespace canvass::testing {
namespace {

// Compared as whole strings, so a reworded answer from the server fails these tests.
const char* const kWindow = "Disputes can be raised only during the veto window";
const char* const kChainDown = "Chain unreachable; nothing was recorded, try again";
const char* const kNotClosed = "Close the election first (or it is already final)";
const char* const kAccepted = "accepted_hash must be one of the results submitted for this station";

class Disputes : public AnchorTest {
protected:
    void SetUp() override {
        // Signs the admin in, which make(), close(), finalize() and resolve() rely on.
        AnchorTest::SetUp();
        canvasser = agent("amina", &canvasser_id);
    }
    // An election (quorum 1) with the given veto window and stations; station i gets a submission
    // of Ann = 10 + i unless `uncounted` names it.
    std::int64_t make(std::int64_t window, const std::vector<std::string>& codes, std::set<std::size_t> uncounted = {}) {
        const auto eid = election({{"name", "E"}, {"candidates", {"Ann", "Bo"}}, {"quorum", 1}, {"veto_window_seconds", window}});
        // Overwritten by each call: after a second make(), the ids of the first election's
        // stations are no longer here.
        sids = stations(eid, codes);
        for (std::size_t i = 0; i < sids.size(); ++i) {
            // Positions count from 0, so {1, 2} leaves the second and third stations without a
            // submission. The quorum of 1 lets a single submission settle a station.
            if (!uncounted.count(i)) submit_core(eid, sids[i], 10 + static_cast<int>(i), 100);
        }
        return eid;
    }
    // Stores a submission whose result_hash is the hash of its canonical core, and returns that
    // hash for use as an accepted_hash. All rows carry canvasser 1, so for one station the row
    // with the later `at` supersedes the earlier.
    std::string submit_core(std::int64_t eid, std::int64_t sid, int ann, std::int64_t at) {
        const Json core = {{"election_id", eid}, {"station_id", sid}, {"counts", {{"Ann", ann}, {"Bo", 0}}}, {"spoiled", 0}, {"total_cast", ann}};
        const std::string text = anchoring::canon(core), hash = anchoring::sha(text);
        auto db = t.db();
        db.execute("INSERT INTO anchor_submissions (client_id, election_id, station_id, canvasser_id, key_id, result_hash, "
                   "submission_hash, core_json, signature, received_at) VALUES (?,?,?,1,1,?,'s',?,'g',?)",
                   {"sub-" + std::to_string(++made), eid, sid, hash, text, at});
        db.commit();
        return hash;
    }
    std::string path(const char* kind, std::int64_t id, const char* what) {
        return std::string("/api/anchoring/") + kind + "/" + std::to_string(id) + "/" + what;
    }
    web::TestResponse close(std::int64_t eid) { return admin.post(path("elections", eid, "close"), Json(nullptr)); }
    web::TestResponse finalize(std::int64_t eid, const Json& body = nullptr) {
        return admin.post(path("elections", eid, "finalize"), body);
    }
    // The reason is a Json value, like the hash and note in resolve(), so a test can send null or
    // a number where text is expected.
    web::TestResponse raise(web::TestClient& who, std::int64_t sid, const Json& reason = "The count sheet was torn") {
        return who.post("/api/anchoring/disputes", {{"station_id", sid}, {"reason", reason}, {"evidence_hash", "ev"}});
    }
    web::TestResponse resolve(std::int64_t did, const Json& hash, const Json& note = "checked") {
        return admin.post(path("disputes", did, "resolve"), {{"accepted_hash", hash}, {"note", note}});
    }
    // Both tables in full as text, so a before and after comparison notices a change in any
    // column. Submissions are left out.
    std::string table_state() {
        std::string out;
        for (const char* q : {"SELECT * FROM anchor_elections", "SELECT * FROM anchor_disputes"}) {
            for (const auto& row : t.db().query(q)) out += sql::row_json(row).dump() + "\n";
        }
        return out;
    }

    std::unique_ptr<web::TestClient> canvasser;
    std::int64_t canvasser_id = 0;
    std::vector<std::int64_t> sids;
    // Runs on through the whole test and keeps client ids distinct across elections.
    int made = 0;
};

// With closing at C = 1717243200 and a window of 100, the end is F = 1717243300. Disputes are
// taken while C <= now < F and finalising is possible from F on, so there is no second in which
// both are allowed.
TEST_F(Disputes, TheVetoWindowRunsFromClosingUpToButNotIncludingItsEnd) {
    const auto eid = make(100, {"S1"});
    EXPECT_EQ(raise(admin, sids[0]).error(), kWindow);  // still open
    EXPECT_EQ(finalize(eid).error(), kNotClosed);
    auto closed = close(eid);
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.json(), (Json{{"closed_at", 1717243200}, {"finalizable_at", 1717243300}}));
    EXPECT_EQ(close(eid).error(), "Election is not open");

    t.clock().advance(99);  // F - 1
    EXPECT_EQ(finalize(eid).error(), "Veto window open for another 1 seconds");
    auto raised = raise(*canvasser, sids[0], "  Burnt  ");  // five characters once trimmed
    ASSERT_EQ(raised.status, 201) << raised.body;
    const auto did = raised.json()["id"].get<std::int64_t>();
    const auto row = *t.db().one("SELECT * FROM anchor_disputes WHERE id=?", {did});
    EXPECT_EQ(row["reason"].as_text(), "Burnt");
    EXPECT_EQ(row["raised_by_role"].as_text(), "canvasser");  // not assigned to the station, and that is fine
    EXPECT_EQ(row["raised_by_id"].as_int(), canvasser_id);
    EXPECT_EQ(row["evidence_hash"].as_text(), "ev");
    EXPECT_EQ(row["created_at"].as_int(), 1717243299);
    EXPECT_EQ(row["tx_id"].as_text(), raised.json()["tx_id"].get<std::string>());
    const auto logged = chain->log().back();
    EXPECT_EQ(logged.kind, "dispute");
    // The chain gets a hash of the reason, not its words. It is taken over the trimmed text, so
    // hashing the padded input would fail here.
    EXPECT_EQ(logged.payload, (Json{{"election_id", eid}, {"station_id", sids[0]}, {"reason_hash", anchoring::sha("Burnt")},
                                    {"evidence_hash", "ev"}}));
    // Four characters, one fewer than the reason accepted above.
    EXPECT_EQ(raise(admin, sids[0], "Four").error(), "Say why, in a sentence");

    t.clock().advance(1);  // F
    EXPECT_EQ(raise(admin, sids[0]).error(), kWindow);
    // The window is over, but the dispute raised at F - 1 is still open, and allow_incomplete does
    // not waive that.
    EXPECT_EQ(finalize(eid, {{"allow_incomplete", true}}).error(), "Open disputes remain");
}

// With a window of 0 the end equals the closing time, so no moment satisfies C <= now < F, while
// finalising is allowed in the same second.
TEST_F(Disputes, AWindowOfNoSecondsTakesNoDisputeAndFinalisesAtOnce) {
    const auto eid = make(0, {"S1"});
    auto closed = close(eid).json();
    EXPECT_EQ(closed["closed_at"], closed["finalizable_at"]);
    EXPECT_EQ(raise(admin, sids[0]).error(), kWindow);
    auto done = finalize(eid);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json()["final_tx"], chain->log().back().tx.tx_id);
    EXPECT_EQ(raise(admin, sids[0]).error(), kWindow);  // final
    EXPECT_EQ(close(eid).error(), "Election is not open");
    EXPECT_EQ(finalize(eid).error(), kNotClosed);
}

TEST_F(Disputes, TheLongestWindowEndsAtTheClocksLastSecond) {
    // Closing time plus this window would overflow a signed 64-bit number, so the end is held at
    // INT64_MAX.
    const auto eid = make(INT64_MAX, {"S1"});
    auto closed = close(eid);
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(closed.json()["finalizable_at"], INT64_MAX);
    t.clock().advance(3600);
    // The remaining time is counted from the capped end: INT64_MAX less the closing time less the
    // 3600 seconds gone by.
    EXPECT_EQ(finalize(eid).error(),
              "Veto window open for another " + std::to_string(INT64_MAX - 1717243200 - 3600) + " seconds");
    EXPECT_EQ(raise(admin, sids[0]).status, 201);
}

TEST_F(Disputes, AResolutionAcceptsOnlyAHashSubmittedForTheStation) {
    const auto eid = make(100, {"S1", "S2"});
    // Received at 50 against 100 for the counted one, so it does not count by itself, yet it was
    // submitted for this station and may be accepted.
    const std::string superseded = submit_core(eid, sids[0], 50, 50);  // older than the counted one
    // A genuine result hash, but of the second station. It is recomputed from the stored core,
    // which gives the same value as submit_core() stored.
    const std::string other_station = anchoring::sha(t.db().scalar("SELECT core_json FROM anchor_submissions WHERE station_id=?", {sids[1]}).as_text());
    close(eid);
    const auto did = raise(admin, sids[0]).json()["id"].get<std::int64_t>();
    // Another station's hash, one nobody submitted, null and a number all get the same answer, and
    // the dispute stays open for the valid attempt below.
    for (const Json& bad : {Json(other_station), Json(std::string(64, 'a')), Json(nullptr), Json(5)}) {
        EXPECT_EQ(resolve(did, bad).error(), kAccepted) << bad;
    }
    EXPECT_EQ(admin.post(path("disputes", 999, "resolve"), {{"accepted_hash", superseded}}).error(), "No such dispute");
    // The note is sent as the number 7. It is stored as the text "7", and that text is what gets
    // hashed for the chain.
    auto done = resolve(did, superseded, 7);
    ASSERT_EQ(done.status, 200) << done.body;
    const auto row = *t.db().one("SELECT * FROM anchor_disputes WHERE id=?", {did});
    EXPECT_EQ(row["status"].as_text(), "resolved");
    EXPECT_EQ(row["accepted_hash"].as_text(), superseded);
    EXPECT_EQ(row["note"].as_text(), "7");
    EXPECT_EQ(row["resolution_tx"].as_text(), done.json()["resolution_tx"].get<std::string>());
    EXPECT_EQ(chain->log().back().payload, (Json{{"election_id", eid}, {"station_id", sids[0]}, {"dispute_tx", row["tx_id"].as_text()},
                                                 {"accepted_hash", superseded}, {"note_hash", anchoring::sha("7")}}));
    EXPECT_EQ(resolve(did, superseded).error(), "Already resolved");
    // This hash was not submitted for the station, yet the answer is about the dispute's state:
    // that check comes before the one on the hash.
    EXPECT_EQ(resolve(did, std::string(64, 'f')).error(), "Already resolved");

    // The resolved station counts with the accepted count.
    t.clock().advance(100);
    auto final = finalize(eid);
    ASSERT_EQ(final.status, 200) << final.body;
    const Json results = admin.get("/api/anchoring/elections/" + std::to_string(eid) + "/results").json();
    // The first station gives the accepted 50 in place of its counted 10, and the second gives 10
    // + 1 = 11, so Ann has 61.
    EXPECT_EQ(results["totals"]["Ann"], 50 + 11);
    EXPECT_EQ(final.json()["totals_hash"], results["totals_hash"]);
}

TEST_F(Disputes, FinalisingNeedsEveryStationCountedUnlessAllowed) {
    // Only S1 has a submission, hence the two stations reported missing below.
    const auto eid = make(0, {"S1", "S2", "S3"}, {1, 2});
    close(eid);
    EXPECT_EQ(finalize(eid).error(), "2 station(s) have no agreed result");
    EXPECT_EQ(finalize(eid, {{"allow_incomplete", false}}).error(), "2 station(s) have no agreed result");
    // A well-formed body that is not an object is refused, unlike the broken JSON below, which is
    // treated as no body.
    EXPECT_EQ(finalize(eid, Json::array({1})).error(), "Send the request as a JSON object.");
    // Read leniently: another media type or broken JSON is no body.
    EXPECT_EQ(admin.post_body(path("elections", eid, "finalize"), "{oops", "application/json").error(),
              "2 station(s) have no agreed result");
    auto done = finalize(eid, {{"allow_incomplete", true}});
    ASSERT_EQ(done.status, 200) << done.body;
    const auto logged = chain->log().back();
    EXPECT_EQ(logged.kind, "finalize");
    // Both station counts go into the record, so the chain itself shows that this election was
    // finalised with 1 of 3 stations.
    EXPECT_EQ(logged.payload, (Json{{"election_id", eid}, {"totals_hash", done.json()["totals_hash"]},
                                    {"stations_counted", 1}, {"stations_total", 3}}));
    const auto row = *t.db().one("SELECT * FROM anchor_elections WHERE id=?", {eid});
    EXPECT_EQ(row["status"].as_text(), "final");
    EXPECT_EQ(row["final_tx"].as_text(), logged.tx.tx_id);
    EXPECT_EQ(row["finalized_at"].as_int(), 1717243200);
}

TEST_F(Disputes, WithTheChainDownNothingIsWrittenButClosingStillCloses) {
    const auto eid = make(100, {"S1"});
    // Received at 10, before the one make() stored at 100, and its hash is a made-up "r-" text.
    // The query below picks by received_at = 100 to get the real hash.
    store_submission("sub-pending-1", sids[0], 10);
    close(eid);
    const auto did = raise(admin, sids[0]).json()["id"].get<std::int64_t>();
    const std::string hash = t.db().scalar("SELECT result_hash FROM anchor_submissions WHERE received_at=100").as_text();
    chain->down = true;
    // Taken with one dispute already open, so the comparison covers an unwanted new row as well as
    // a changed one.
    const std::string before = table_state();
    EXPECT_EQ(raise(admin, sids[0]).status, 503);
    EXPECT_EQ(raise(admin, sids[0]).error(), kChainDown);
    EXPECT_EQ(resolve(did, hash).error(), kChainDown);
    t.clock().advance(100);
    // Tried again once the window has ended, still with the chain down.
    resolve(did, hash);
    EXPECT_EQ(table_state(), before);
    chain->down = false;
    // Succeeds although the window is over: its end stops new disputes, not the resolution of one
    // already raised.
    ASSERT_EQ(resolve(did, hash).status, 200);
    chain->down = true;
    EXPECT_EQ(finalize(eid).error(), kChainDown);
    EXPECT_EQ(t.db().scalar("SELECT status FROM anchor_elections").as_text(), "closed");

    // A second election with a submission of its own. Closing must answer 200 even though nothing
    // can be anchored at that moment.
    const auto other = make(100, {"T1"});
    auto closed = close(other);
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(t.db().scalar("SELECT status FROM anchor_elections WHERE id=?", {other}).as_text(), "closed");
}

TEST_F(Disputes, CallersOutsideTheirClassAreRefused) {
    const auto eid = make(100, {"S1"});
    close(eid);
    web::TestClient typed{t.app()};
    // Has the right role, but its user id is text where agent() signs in with a number. It is
    // refused just like a client with no session.
    set_session(typed, {{"role", "canvasser"}, {"user_id", "canvasser_01HX"}});
    for (auto* who : {&nobody, &typed}) {
        // The body is broken JSON on purpose: an answer of 403 shows that the caller is checked
        // before the body is read.
        auto r = who->post_body("/api/anchoring/disputes", "{", "application/json");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.error(), "Sign in to raise a dispute");
    }
    // No dispute has been raised in this test, so "Admin only" for dispute 1 also shows that the
    // role is checked before the row is looked up.
    for (const std::string& p : {path("elections", eid, "close"), path("disputes", 1, "resolve"), path("elections", eid, "finalize")}) {
        EXPECT_EQ(canvasser->post(p, Json(nullptr)).error(), "Admin only") << p;
    }
    EXPECT_EQ(admin.post("/api/anchoring/disputes", Json::array({1})).error(), "Send the request as a JSON object.");
    EXPECT_EQ(admin.post("/api/anchoring/disputes", {{"station_id", 999}, {"reason", "Long enough"}}).error(), "No such station");
}

TEST_F(Disputes, RacingTransitionsGiveOneSuccess) {
    for (int round = 0; round < 10; ++round) {
        const auto eid = make(0, {"S" + std::to_string(round)});
        web::TestClient admin2{t.app()};
        // Same admin session on a client of its own, so the two threads do not share a client
        // object.
        set_session(admin2, session_of(admin));
        // Runs one call on both clients at once. Either thread may win, so the statuses come back
        // as a multiset, read after both joins.
        auto race = [&](auto&& call) {
            web::TestResponse r1, r2;
            std::thread a([&] { r1 = call(admin); });
            std::thread b([&] { r2 = call(admin2); });
            a.join();
            b.join();
            return std::multiset<int>{r1.status, r2.status};
        };
        EXPECT_EQ(race([&](web::TestClient& c) { return c.post(path("elections", eid, "close"), Json(nullptr)); }),
                  (std::multiset<int>{200, 409}));
        // Possible right after closing because the window is 0 seconds.
        EXPECT_EQ(race([&](web::TestClient& c) { return c.post(path("elections", eid, "finalize"), Json(nullptr)); }),
                  (std::multiset<int>{200, 409}));
    }
    // The window is 100 seconds here, and the clock stands still, so all ten disputes below fall
    // inside it.
    const auto eid = make(100, {"R"});
    close(eid);
    const auto hash = t.db().scalar("SELECT result_hash FROM anchor_submissions WHERE station_id=?", {sids[0]}).as_text();
    for (int round = 0; round < 10; ++round) {
        // The same station is disputed again in each round, after the previous dispute was
        // resolved.
        const auto did = raise(admin, sids[0]).json()["id"].get<std::int64_t>();
        web::TestClient admin2{t.app()};
        set_session(admin2, session_of(admin));
        web::TestResponse r1, r2;
        std::thread a([&] { r1 = admin.post(path("disputes", did, "resolve"), {{"accepted_hash", hash}}); });
        std::thread b([&] { r2 = admin2.post(path("disputes", did, "resolve"), {{"accepted_hash", hash}}); });
        a.join();
        b.join();
        EXPECT_EQ((std::multiset<int>{r1.status, r2.status}), (std::multiset<int>{200, 409}));
    }
    // The refused one of each pair put nothing on the chain.
    std::map<std::string, int> records;
    std::set<std::string> resolved_disputes;
    for (const auto& a : chain->log()) {
        ++records[a.kind];
        if (a.kind == "resolution") {
            // insert() reports false for a dispute already seen, which would mean two resolutions
            // of it on the chain.
            EXPECT_TRUE(resolved_disputes.insert(a.payload["dispute_tx"].get<std::string>()).second);
        }
    }
    records.erase("result");  // the submissions, anchored by the closings
    // Ten rounds of each kind. A refused request that had still anchored something would push one
    // of these counts above 10.
    EXPECT_EQ(records, (std::map<std::string, int>{{"dispute", 10}, {"finalize", 10}, {"resolution", 10}}));
}

// Eight admins finalising one election at the same moment, twenty times over: one is answered
// 200 and the others 409, and the public chain holds the winner's record alone, the one the
// election names.
TEST_F(Disputes, SimultaneousFinalisersPutOneRecordOnTheChain) {
    constexpr int kFinalisers = 8;
    std::vector<std::unique_ptr<web::TestClient>> admins;
    for (int i = 0; i < kFinalisers; ++i) {
        admins.push_back(std::make_unique<web::TestClient>(t.app()));
        set_session(*admins.back(), session_of(admin));
    }
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto eid = make(0, {"F" + std::to_string(round)});
        ASSERT_EQ(close(eid).status, 200);
        // Measured after closing, since closing may anchor the submission. From here on the log
        // may grow by the winner's record alone.
        const std::size_t before = chain->log().size();
        // Holds the threads until all eight have arrived, so their requests overlap. A latch works
        // once, so each round needs a new one.
        std::latch start(kFinalisers);
        // Sized up front, and each thread writes to its own index, so the answers need no lock.
        std::vector<web::TestResponse> answers(kFinalisers);
        std::vector<std::thread> threads;
        for (int i = 0; i < kFinalisers; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                answers[i] = admins[i]->post(path("elections", eid, "finalize"), Json(nullptr));
            });
        }
        for (auto& th : threads) th.join();
        std::multiset<int> statuses;
        std::string final_tx;
        for (const auto& a : answers) {
            statuses.insert(a.status);
            if (a.status == 200) {
                final_tx = a.json()["final_tx"].get<std::string>();
            } else {
                // A loser finds the election already final and gets the same answer as for one
                // that was not closed.
                EXPECT_EQ(a.error(), kNotClosed);
            }
        }
        EXPECT_EQ(statuses, (std::multiset<int>{200, 409, 409, 409, 409, 409, 409, 409}));
        const auto log = chain->log();
        ASSERT_EQ(log.size(), before + 1);
        EXPECT_EQ(log.back().kind, "finalize");
        EXPECT_EQ(log.back().payload["election_id"], eid);
        EXPECT_EQ(log.back().tx.tx_id, final_tx);
        // The id must agree in three places: the winner's answer, the last chain record and the
        // election row.
        EXPECT_EQ(t.db().scalar("SELECT final_tx FROM anchor_elections WHERE id=?", {eid}).as_text(), final_tx);
    }
    EXPECT_EQ(chain->verify()["ok"], true);
}

}  // namespace
}  // namespace canvass::testing
