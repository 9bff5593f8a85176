// The knock writer on a real canvassing.db: device-time rule, refusals before any write, the
// neighbours it calls, and _when's reading of device times.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "field/knock_writer.h"
#include "runtime/local_db.h"
#include "support/fake_clock.h"
#include "support/test_app.h"

namespace canvass::field {
namespace {

using testing::FakeClock;
using testing::TestApp;

// 2024-06-01T12:00:00.25Z
constexpr double kNow = 1717243200.25;

// The clock's quarter second matters here. Five minutes after kNow is 12:05:00.25, so a time at
// exactly that instant is kept, while .250001 falls back to the clock. A maintainer who rounds
// kNow to a whole second loses that boundary.
TEST(DeviceTime, IsReadAsIso8601InUtcAndNeverRunsAhead) {
    FakeClock clock(kNow);
    // kNow with its fraction dropped: the fallback is cut to whole seconds just as a sent time is.
    const std::string now = "2024-06-01 12:00:00";
    struct Case {
        Json sent;
        std::string stored;
    };
    // Offsets are taken off before storing: 13:00 at +03:00 becomes 10:00, and 10:00 at -0130
    // becomes 11:30. Fractions are cut, not rounded, so 10:00:59.999 stays at second 59. A value
    // that cannot be read does not fail the knock; it gets the clock's time instead.
    const std::vector<Case> cases = {
        {"2024-05-01T13:00:00+03:00", "2024-05-01 10:00:00"},
        {"2024-05-01T10:00:59.999Z", "2024-05-01 10:00:59"},
        {"2024-05-01T10:00:59,9999999Z", "2024-05-01 10:00:59"},
        {"2024-05-01", "2024-05-01 00:00:00"},
        {"2024-05-01 10:00:00", "2024-05-01 10:00:00"},
        {"2024-W18-3", "2024-05-01 00:00:00"},          // week date: Wednesday of week 18
        {"20240501T100000", "2024-05-01 10:00:00"},     // basic form
        {"2024-05-01T10:00:00-0130", "2024-05-01 11:30:00"},
        {20240501, "2024-05-01 00:00:00"},              // a number in its plain text form
        {"1901-02-03T04:05:06Z", "1901-02-03 04:05:06"}, // no lower bound
        {"2024-06-01T12:04:00Z", "2024-06-01 12:04:00"}, // less than the skew ahead
        {"2024-06-01T12:05:00.25Z", "2024-06-01 12:05:00"},  // exactly the skew ahead
        {"2024-06-01T12:05:00.250001Z", now},              // just past it
        {"2024-06-01T12:10:00Z", now},
        {"2024-06-01T15:00:00", now},  // a local time three hours ahead without its offset
        {"2024-05-01T10:00:00z", now},  // lower-case z
        {" 2024-05-01", now},
        {"2024-05-01 ", now},
        {"yesterday", now},
        {"0001-01-01T00:00:00+01:00", now},  // before the year 1 in UTC
        {"2024-02-30", now},
        {nullptr, now},
        {true, now},
        {12.5, now},
        {Json::array(), now},
    };
    for (const auto& c : cases) EXPECT_EQ(_when(c.sent, clock), c.stored) << c.sent.dump();
}

// A number and a text follow different rules: the number 12.7 loses its fraction, but the text
// "12.0" is refused because text has to spell a whole number.
TEST(KnockIds, AreReadAsWholeNumbersWithin64Bits) {
    struct Case {
        Json sent;
        std::optional<std::int64_t> read;
    };
    // Fractions are cut toward zero, so -12.7 gives -12 and not -13. 9.3e18 lies just above the
    // largest signed 64-bit value, about 9.22e18, and has to be refused before conversion, since
    // an out-of-range double has no defined integer result in C++. Booleans are refused rather
    // than read as 1 or 0.
    const std::vector<Case> cases = {
        {12, 12},         {"12", 12},          {" 12 ", 12},     {"-3", -3},   {12.7, 12},
        {-12.7, -12},     {"12a", std::nullopt}, {"1_000", std::nullopt}, {"12.0", std::nullopt},
        {1e300, std::nullopt}, {true, std::nullopt}, {false, std::nullopt}, {nullptr, std::nullopt},
        {Json::array({1}), std::nullopt},        {9223372036854775807LL, 9223372036854775807LL},
        {Json(18446744073709551615ULL), std::nullopt}, {9.3e18, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_id(c.sent), c.read) << c.sent.dump();
}

TEST(ResultTid, MustBeResultAnd22Base58Characters) {
    EXPECT_TRUE(_TID("result_" + std::string(22, 'a')));
    for (const std::string& bad : {"result_" + std::string(21, 'a'), "result_" + std::string(23, 'a'),
                                  "result_" + std::string(21, 'a') + "0", "result_" + std::string(21, 'a') + "l",
                                  "voter_" + std::string(22, 'a'), "result_" + std::string(22, 'a') + "\n"}) {
        EXPECT_FALSE(_TID(bad)) << bad;
    }
}

// Neighbour doubles: what they were asked and what they answer.
struct Doubles {
    // Empty lets the knock through; a text becomes the message of the refusal.
    std::optional<std::string> verdict;
    // When one of these is set, its double notes the call first and throws afterwards, so a test
    // can still see that the neighbour was asked.
    std::optional<sql::Error> region_fails, lock_fails, extras_fails;
    // Calls of the three doubles in one list, which lets a test check their order as well as their
    // arguments.
    std::vector<std::string> calls;
    std::vector<Json> extras_records;

    // The lambdas hold a pointer to this object. It therefore has to outlive them and stay at its
    // address, and in return a test can change verdict or a failure after the writer has been
    // built.
    Neighbours neighbours() {
        Neighbours n;
        n.check_canvasser_for_walklist = [this](sql::Db&, std::int64_t c, std::int64_t w) {
            calls.push_back("check " + std::to_string(c) + " " + std::to_string(w));
            if (region_fails) throw *region_fails;
            return verdict;
        };
        n.lock_region = [this](sql::Db&, std::int64_t c) {
            calls.push_back("lock " + std::to_string(c));
            if (lock_fails) throw *lock_fails;
        };
        n.record_extras = [this](sql::Db&, const Json& rec, std::int64_t v, std::int64_t w, std::int64_t c,
                                 const std::string& result, const std::string& when, const std::string& outcome) {
            calls.push_back("extras " + std::to_string(v) + " " + std::to_string(w) + " " + std::to_string(c) + " " +
                            result + " " + when + " " + outcome);
            // Kept as JSON beside the call text, because the text shows just the ids, result, time
            // and outcome and not the other members of the record.
            extras_records.push_back(rec);
            if (extras_fails) throw *extras_fails;
        };
        return n;
    }
};

// Each knock runs through the real writer against the app's database, while the doubles stand in
// for the neighbours. The members are built in the order they are declared: neighbours_ is made
// from doubles_, and writer_ takes neighbours_ and clock_, so moving a line up would use an object
// before it exists.
class Writer : public ::testing::Test {
protected:
    TestApp app_;
    FakeClock clock_{kNow};
    Doubles doubles_;
    Neighbours neighbours_ = doubles_.neighbours();
    KnockWriter writer_{neighbours_, clock_};

    // One knock in its own transaction, committed; the outcome or "refused: <message>".
    std::string knock(Json rec, std::optional<std::string> install = std::nullopt) {
        auto db = runtime::get_worker_db(app_.db_path());
        // The writer works inside a transaction that its caller opens and commits, so the tests
        // have to do both.
        db.begin_immediate();
        // Only a Refusal is turned into text. A database error passes through to the test, and an
        // uncommitted knock is not reported as an outcome.
        try {
            auto outcome = writer_.apply_result(db, rec, install);
            db.commit();
            return outcome;
        } catch (const Refusal& r) {
            // SQLite's total_changes() counts the rows changed since the connection was opened. A
            // count above zero while the transaction is still open means that the writer had
            // changed something before it refused.
            EXPECT_FALSE(db.in_transaction() && db.scalar("SELECT total_changes()").as_int() > 0)
                << "a refusal wrote something";
            return std::string("refused: ") + r.what();
        }
    }
    // Empty when the pair of voter and walklist has no row, which is how the tests show that a
    // failed knock stored nothing.
    std::optional<sql::Row> row(std::int64_t voter = 1, std::int64_t walklist = 1) {
        return app_.db().one("SELECT * FROM canvass_results WHERE voter_id=? AND walklist_id=?", {voter, walklist});
    }
    std::int64_t rows() { return app_.db().scalar("SELECT count(*) FROM canvass_results").as_int(); }
    // A record that is accepted as it stands: it names no result, notes or result_tid, so the
    // writer's defaults apply. Members of extra replace those with the same name, and the rest are
    // added.
    static Json rec(Json extra = Json::object()) {
        Json r = {{"voter_id", 1}, {"walklist_id", 1}, {"canvasser_id", 7}, {"recorded_at", "2024-05-01T10:00:00Z"}};
        r.update(extra);
        return r;
    }
};

TEST_F(Writer, RefusesBeforeWritingAnything) {
    struct Case {
        Json rec;
        std::string refusal;
    };
    // One message covers an id that is absent and one that cannot be read.
    const std::string ids = "refused: voter_id, walklist_id and canvasser_id are required";
    Json missing = rec();
    missing.erase("walklist_id");
    // The result has to match exactly: "canvassed" fails on its case and "Not Home " on its
    // trailing blank. A null result is refused too, unlike an absent one, which is stored as Not
    // Home.
    const std::vector<Case> cases = {
        {missing, ids},
        {rec({{"voter_id", "12a"}}), ids},
        {rec({{"voter_id", 1e300}}), ids},
        {rec({{"canvasser_id", true}}), ids},
        {rec({{"result", nullptr}}), "refused: invalid result"},
        {rec({{"result", "canvassed"}}), "refused: invalid result"},
        {rec({{"result", "Not Home "}}), "refused: invalid result"},
        {rec({{"voter_id", "x"}, {"result", "Maybe"}}), ids},  // ids are tested first
    };
    for (const auto& c : cases) EXPECT_EQ(knock(c.rec), c.refusal) << c.rec.dump();
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(doubles_.calls.empty()) << "no neighbour is asked before the record reads";
}

TEST_F(Writer, LaterDeviceTimeWinsAndEqualTimeUpdates) {
    EXPECT_EQ(knock(rec({{"result", "Canvassed"}, {"notes", "first"}}), "install_" + std::string(22, 'A')), "created");
    // Kept to compare with the row after the later knocks, as result_tid has to survive them.
    const auto first = row();
    EXPECT_EQ((*first)["canvassed_at"].as_text(), "2024-05-01 10:00:00");
    EXPECT_EQ((*first)["install_tid"].as_text(), "install_" + std::string(22, 'A'));

    // Equal time: a resend rewrites the row.
    EXPECT_EQ(knock(rec({{"result", "Moved"}})), "updated");
    EXPECT_EQ((*row())["result"].as_text(), "Moved");
    EXPECT_EQ((*row())["notes"].as_text(), "") << "a knock without notes clears them";
    EXPECT_EQ((*row())["install_tid"].as_text(), "install_" + std::string(22, 'A')) << "no install keeps it";

    // One second earlier: stale, nothing changes, the extras still hear of it.
    EXPECT_EQ(knock(rec({{"recorded_at", "2024-05-01T09:59:59Z"}, {"result", "Gated"}})), "stale");
    EXPECT_EQ((*row())["result"].as_text(), "Moved");
    // The extras get the values of the stale knock itself, Gated at 09:59:59, and not those of the
    // stored row. The outcome tells them that the row was left alone.
    EXPECT_EQ(doubles_.calls.back(), "extras 1 1 7 Gated 2024-05-01 09:59:59 stale");

    // Later, from another phone and another canvasser: replaces all but result_tid.
    EXPECT_EQ(knock(rec({{"recorded_at", "2024-05-01T11:00:00+01:00"}, {"canvasser_id", "8"},
                         {"result_tid", "result_" + std::string(22, 'b')}}),
                    "install_" + std::string(22, 'B')),
              "updated");
    const auto last = row();
    EXPECT_EQ((*last)["canvasser_id"].as_int(), 8);
    EXPECT_EQ((*last)["install_tid"].as_text(), "install_" + std::string(22, 'B'));
    // The id sent with this knock is well formed but is not taken over. A row keeps the result_tid
    // it was created with, since the outbox knows the knock by it.
    EXPECT_EQ((*last)["result_tid"], (*first)["result_tid"]);
    EXPECT_EQ(rows(), 1);
}

TEST_F(Writer, KeepsAWellFormedResultTidAndMintsOtherwise) {
    const std::string sent = "result_" + std::string(22, 'z');
    knock(rec({{"result_tid", sent}}));
    EXPECT_EQ((*row())["result_tid"].as_text(), sent);
    // The length is right, but the 0 is outside the base58 set, so the writer mints an id instead
    // of refusing the knock.
    knock(rec({{"voter_id", 2}, {"result_tid", "result_0" + std::string(21, 'z')}}));
    const std::string minted = (*row(2))["result_tid"].as_text();
    EXPECT_TRUE(_TID(minted)) << minted;
    EXPECT_NE(minted, "result_0" + std::string(21, 'z'));
    // The extras see the record as sent: its own result_tid, not the minted one.
    EXPECT_EQ(doubles_.extras_records.back()["result_tid"], "result_0" + std::string(21, 'z'));
}

// The outbox knows a knock by its result_tid: a new knock sent with another knock's id gets an id
// of its own, so that both are queued to be sent, while the same knock sent again keeps its id.
TEST_F(Writer, ANewKnockWithAnotherKnocksResultTidGetsItsOwn) {
    const std::string sent = "result_" + std::string(22, 'y');
    EXPECT_EQ(knock(rec({{"result_tid", sent}})), "created");
    // Voter 2 has no row yet, so this is a new knock, and the id it brings already belongs to
    // voter 1.
    EXPECT_EQ(knock(rec({{"voter_id", 2}, {"result_tid", sent}})), "created");
    // Sent for the same voter and walklist an hour later, so the id is the row's own and must not
    // be replaced.
    EXPECT_EQ(knock(rec({{"result_tid", sent}, {"recorded_at", "2024-05-01T11:00:00Z"}})), "updated");
    EXPECT_EQ((*row())["result_tid"].as_text(), sent);
    const std::string own = (*row(2))["result_tid"].as_text();
    EXPECT_TRUE(_TID(own)) << own;
    EXPECT_NE(own, sent);
    // Matching on both the id and the payload's row number shows that each knock is queued under
    // its own id. Voter 1 was written twice and still has a single outbox row.
    for (std::int64_t voter : {1, 2}) {
        const auto r = row(voter);
        EXPECT_EQ(app_.db()
                      .scalar("SELECT count(*) FROM sync_outbox WHERE entity_type='result' AND entity_tid=? AND "
                              "json_extract(payload, '$.id')=?",
                              {(*r)["result_tid"], (*r)["id"]})
                      .as_int(),
                  1)
            << voter;
    }
}

TEST_F(Writer, StoredTimeNullOrEmptyIsAlwaysUpdated) {
    for (const char* stored : {"NULL", "''"}) {
        auto db = runtime::get_worker_db(app_.db_path());
        // Removes the row the previous pass left, so that the insert below stands alone for this
        // voter and walklist.
        db.execute("DELETE FROM canvass_results");
        // A row from before the outbox, which refuses to queue a knock without a time.
        db.execute("UPDATE sync_control SET applying = 1");
        db.execute(std::string("INSERT INTO canvass_results(voter_id,walklist_id,canvasser_id,result,canvassed_at,"
                               "result_tid) VALUES(1,1,7,'Moved',") + stored + ",'result_x')");
        // Switched back before the knock, so that the knock itself meets the outbox in its usual
        // state.
        db.execute("UPDATE sync_control SET applying = 0");
        // knock() begins with BEGIN IMMEDIATE, which needs SQLite's write lock. A write left open
        // here would hold that lock and the knock would fail as busy.
        db.commit();
        db.close();
        // A time in 1901 would be stale against an ordinary stored time, so "updated" shows that a
        // missing time is not compared at all.
        EXPECT_EQ(knock(rec({{"recorded_at", "1901-01-01"}})), "updated") << stored;
    }
}

TEST_F(Writer, NotesAreCutTo2000CodePoints) {
    std::string notes;
    // This letter takes two bytes in UTF-8, which tells a cut by code points from a cut by bytes.
    for (int i = 0; i < 2500; ++i) notes += "é";
    knock(rec({{"notes", notes}}));
    const auto stored = (*row())["notes"].as_text();
    // 2000 characters of two bytes each make 4000 bytes. A cut at 2000 bytes would keep half as
    // many characters.
    EXPECT_EQ(stored.size(), 4000u);
    // Empty values of each JSON kind clear the notes; false and 0 are not stored as the words
    // "false" or "0".
    for (const Json& empty : {Json(nullptr), Json(false), Json(0), Json(""), Json::array(), Json::object()}) {
        knock(rec({{"notes", empty}}));
        EXPECT_EQ((*row())["notes"].as_text(), "") << empty.dump();
    }
}

TEST_F(Writer, AbsentResultIsNotHomeAndTextIdsAreRead) {
    // The text " 12 " is read as 12 and the number 3.9 as 3, so the row is looked up under voter
    // 12 and walklist 3.
    Json r = rec({{"voter_id", " 12 "}, {"walklist_id", 3.9}});
    EXPECT_EQ(knock(r), "created");
    EXPECT_EQ((*row(12, 3))["result"].as_text(), "Not Home");
}

TEST_F(Writer, RegionRuleRefusesOrAllowsByItsFailureKind) {
    doubles_.verdict = "outside_region";
    // Refused also when the knock would be stale: the rule comes before the stored time.
    EXPECT_EQ(knock(rec()), "refused: outside_region");
    EXPECT_EQ(rows(), 0);
    // The check is the sole call: after a refusal the region is not locked and the extras hear
    // nothing.
    EXPECT_EQ(doubles_.calls, std::vector<std::string>{"check 7 1"});

    doubles_.verdict.reset();
    // The kind of error decides, not its text. A missing column or table means that the database
    // lacks the feature, and the knock goes on without it.
    doubles_.region_fails = sql::Error(sql::ErrorKind::no_such_column, "no such column: scope_level");
    doubles_.lock_fails = sql::Error(sql::ErrorKind::no_such_table, "no such table: regions");
    doubles_.extras_fails = sql::Error(sql::ErrorKind::no_such_table, "no such table: knock_log");
    EXPECT_EQ(knock(rec()), "created") << "a database without the features allows and skips";

    // Busy or locked is not an older database: the knock fails and stores nothing.
    for (auto* failing : {&doubles_.region_fails, &doubles_.lock_fails, &doubles_.extras_fails}) {
        // All three are cleared first, so each pass has exactly one failing neighbour and shows
        // that this one alone stops the knock.
        doubles_.region_fails.reset();
        doubles_.lock_fails.reset();
        doubles_.extras_fails.reset();
        *failing = sql::Error(sql::ErrorKind::busy, "database is locked", 5);
        auto db = runtime::get_worker_db(app_.db_path());
        db.begin_immediate();
        // Voter 2 is used because voter 1 already has a row from the knock above, which would hide
        // whether this one stored anything.
        EXPECT_THROW(writer_.apply_result(db, rec({{"voter_id", 2}}), std::nullopt), sql::Error);
        // The writer throws and leaves the transaction to its caller. The rollback discards
        // whatever was written before the neighbour failed.
        db.rollback();
        EXPECT_FALSE(row(2));
    }
}

TEST_F(Writer, CallsLockThenExtrasOnceWithTheRecordAsSent) {
    // The survey and gps members play no part in the row checked here; they are in the record to
    // show that it reaches the extras whole.
    Json sent = rec({{"result", "Canvassed"}, {"survey", {{"support", 2}}}, {"gps", {{"m", 4}, {"a", 9}}}});
    knock(sent);
    // The order is part of the contract: the region check, then the lock, then the extras, which
    // need the outcome and so come last.
    EXPECT_EQ(doubles_.calls, (std::vector<std::string>{"check 7 1", "lock 7",
                                                        "extras 1 1 7 Canvassed 2024-05-01 10:00:00 created"}));
    ASSERT_EQ(doubles_.extras_records.size(), 1u);
    EXPECT_EQ(doubles_.extras_records[0], sent);
}

TEST_F(Writer, EmptyNeighboursActAsADatabaseWithoutTheFeatures) {
    // None of the three functions is set, so the writer has to treat an unset neighbour as a
    // feature that is absent instead of calling it.
    Neighbours none;
    KnockWriter bare(none, clock_);
    auto db = runtime::get_worker_db(app_.db_path());
    db.begin_immediate();
    EXPECT_EQ(bare.apply_result(db, rec(), std::nullopt), "created");
    db.commit();
}

}  // namespace
}  // namespace canvass::field
