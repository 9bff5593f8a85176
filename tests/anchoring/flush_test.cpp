/*
 * Checks how waiting submissions reach the chain: flush_pending takes the rows of
 * anchor_submissions that have no tx_id, anchors them oldest first and writes the transaction's id
 * and sequence number back to each row. The fixture's chain keeps a log, counts calls and can be
 * made to fail, which lets the tests compare what was anchored with what the rows say. A failure
 * ends the run and leaves the remaining rows for the next flush. One test leaves that chain aside
 * and uses the program's own, which is kept in a file.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "anchor_fixture.h"
#include "anchoring/anchoring.h"
#include "anchoring/flush.h"

namespace canvass::testing {
namespace {

// Adds one election with one station to the common set-up, so that each stored submission has a
// station to name.
class Flush : public AnchorTest {
protected:
    void SetUp() override {
        AnchorTest::SetUp();
        sid = stations(election(), {"A1"})[0];
    }
    // Each call takes its own database handle, which lets two threads flush at once without
    // sharing one.
    std::int64_t flush() {
        auto c = anchoring::db(t.context());
        return anchoring::flush_pending(t.context(), c);
    }
    std::vector<std::string> anchored_ids() {
        std::vector<std::string> ids;
        for (const auto& a : chain->log()) ids.push_back(a.payload["client_id"].get<std::string>());
        return ids;
    }
    // Sorts by insertion and not by time received; the two agree where this is used, since those
    // rows are stored in time order.
    std::vector<std::string> pending() {
        std::vector<std::string> ids;
        for (const auto& r : t.db().query("SELECT client_id FROM anchor_submissions WHERE tx_id IS NULL ORDER BY rowid")) {
            ids.push_back(r["client_id"].as_text());
        }
        return ids;
    }
    std::int64_t sid = 0;
};

TEST_F(Flush, NothingPendingTakesNoChain) {
    EXPECT_EQ(flush(), 0);
    EXPECT_EQ(chain->taken, 0);
}

TEST_F(Flush, AnchorsOldestFirstAsResultRecordsAndWritesEachRowsTransaction) {
    // Rows go in with times 200, 100, 200. Sorting by time puts sub-first-0 in front, and the tie
    // at 200 falls back to rowid, which keeps sub-later-1 before sub-later-2.
    store_submission("sub-later-1", sid, 200);
    store_submission("sub-first-0", sid, 100);
    store_submission("sub-later-2", sid, 200);  // same second: the order of insertion decides
    EXPECT_EQ(flush(), 3);
    EXPECT_EQ(anchored_ids(), (std::vector<std::string>{"sub-first-0", "sub-later-1", "sub-later-2"}));
    const auto first = chain->log()[0];
    EXPECT_EQ(first.kind, "result");
    // The payload is compared whole, so a field added to or dropped from the anchored record fails
    // here.
    EXPECT_EQ(first.payload, (Json{{"election_id", 1}, {"station_id", sid}, {"result_hash", "r-sub-first-0"},
                                   {"submission_hash", "s-sub-first-0"}, {"key_id", 1}, {"signature", "sig"},
                                   {"client_id", "sub-first-0"}}));
    // Looks each row up by the client_id in the logged payload, which would reveal a transaction
    // written to the wrong row.
    for (const auto& a : chain->log()) {
        const auto row = *t.db().one("SELECT tx_id, seq FROM anchor_submissions WHERE client_id=?",
                                     {a.payload["client_id"].get<std::string>()});
        EXPECT_EQ(row["tx_id"].as_text(), a.tx.tx_id);
        EXPECT_EQ(row["seq"].as_int(), a.tx.seq);
    }
    EXPECT_EQ(flush(), 0);  // anchored rows are never taken again
    EXPECT_EQ(chain->log().size(), 3u);
}

TEST_F(Flush, StopsAtTheFirstFailureAndTheNextFlushGoesOnInOrder) {
    store_submission("sub-aaaa-1", sid, 100);
    store_submission("sub-aaaa-2", sid, 101);
    store_submission("sub-aaaa-3", sid, 102);
    // Call 1 anchors sub-aaaa-1 and call 2 fails on sub-aaaa-2. The flush returns 1, keeps the
    // first row's transaction and does not try the third, since going on would put sub-aaaa-3
    // ahead of an older row.
    chain->fail_anchor_call(2);
    EXPECT_EQ(flush(), 1);
    EXPECT_EQ(pending(), (std::vector<std::string>{"sub-aaaa-2", "sub-aaaa-3"}));
    EXPECT_EQ(chain->anchor_calls(), 2);  // nothing after the failure was tried
    EXPECT_EQ(flush(), 2);
    EXPECT_EQ(anchored_ids(), (std::vector<std::string>{"sub-aaaa-1", "sub-aaaa-2", "sub-aaaa-3"}));
}

TEST_F(Flush, ARowStoredWhileTheChainWasDownGoesBeforeANewerOne) {
    chain->down = true;
    store_submission("sub-while-down", sid, 100);
    EXPECT_EQ(flush(), 0);
    // A chain that is down is not an error for the caller: the route still answers 200 and reports
    // the row as waiting.
    auto r = admin.post("/api/anchoring/admin/flush", Json(nullptr));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (Json{{"anchored", 0}, {"still_pending", 1}}));

    chain->down = false;
    store_submission("sub-back-up", sid, 150);
    EXPECT_EQ(admin.post("/api/anchoring/admin/flush", Json(nullptr)).json(), (Json{{"anchored", 2}, {"still_pending", 0}}));
    EXPECT_EQ(anchored_ids(), (std::vector<std::string>{"sub-while-down", "sub-back-up"}));
    // The failed attempts used up no sequence number, so the first record that gets through has 1.
    EXPECT_EQ(chain->log()[0].tx.seq, 1);
}

// Uses a plain TestApp and not the fixture, so get_chain returns the chain the program itself
// would use.
TEST(ProgramChain, IsTheChainFileInTheProgramFolder) {
    TestApp t;
    const auto tx = anchoring::get_chain(t.context())->anchor("result", {{"client_id", "abcdefgh"}});
    EXPECT_EQ(tx.seq, 1);
    auto again = anchoring::get_chain(t.context());  // a new chain object on the same file
    EXPECT_EQ(again->get(tx.tx_id).value()["payload"]["client_id"], "abcdefgh");
    EXPECT_TRUE(std::filesystem::exists(t.dir() / "anchor_chain.jsonl"));
    // Numbering goes on from what the file holds; a new object that started over would give 1
    // again.
    EXPECT_EQ(again->anchor("result", Json::object()).seq, 2);
}

// Each round stores 20 rows and lets two threads race for them. How the rows are split may vary,
// but the two results must add up to 20, so no row is counted twice or missed.
TEST_F(Flush, TwoFlushesAtOnceAnchorEachRowOnce) {
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 20; ++i) store_submission("sub-r" + std::to_string(round) + "-" + std::to_string(i), sid, 100 + i);
        std::int64_t a = 0, b = 0;
        std::thread t1([&] { a = flush(); });
        std::thread t2([&] { b = flush(); });
        t1.join();
        t2.join();
        EXPECT_EQ(a + b, 20);
    }
    std::map<std::string, anchoring::Transaction> by_id;
    for (const auto& a : chain->log()) {
        // emplace reports false in second when the id is already in the map, which is how a row
        // anchored twice shows up.
        EXPECT_TRUE(by_id.emplace(a.payload["client_id"].get<std::string>(), a.tx).second) << "anchored twice";
    }
    EXPECT_EQ(by_id.size(), 100u);
    // The row must hold the transaction that was really logged for it, not one left by the other
    // thread.
    for (const auto& row : t.db().query("SELECT client_id, tx_id, seq FROM anchor_submissions")) {
        const auto& tx = by_id.at(row["client_id"].as_text());
        EXPECT_EQ(row["tx_id"].as_text(), tx.tx_id);
        EXPECT_EQ(row["seq"].as_int(), tx.seq);
    }
}

}  // namespace
}  // namespace canvass::testing
