// The knock writer of the station databases, on a local file and on the hosted provider's
// pipeline (the loopback stand-in): the record rules, the device-time rule, the outbox, lost
// races and the writers' turn.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "core/text.h"
#include "fakes/fake_pipeline.h"
#include "field_fixture.h"
#include "knock_seed.h"
#include "hq/field/knocks.h"
#include "platform/stations/local_backend.h"

namespace canvass::store::field {
namespace {

using web::Json;

constexpr const char* kCv = "canvasser_jo";

// The parameter picks the backend: "pipeline" registers a hosted station, and the other value uses
// station ABC from the base fixture. pipeline stays null for the file.
struct Writer : FieldDb, ::testing::WithParamInterface<std::string> {
    std::unique_ptr<testing::FakePipeline> pipeline;
    StationRow station;
    std::shared_ptr<StationDB> d;

    void SetUp() override {
        FieldDb::SetUp();
        if (GetParam() == "pipeline") {
            pipeline = std::make_unique<testing::FakePipeline>(
                testing::FakePipeline::Options{.db = dir / "remote.db", .token = "remote-token", .keep_bodies = false});
            env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
            station = reg.register_station({.code = "REM", .name = "Remote",
                                            .turso_url = "libsql://127.0.0.1:" + std::to_string(pipeline->port()),
                                            .turso_token = "remote-token"});
        } else {
            station = row("ABC");
        }
        // Both branches only choose the station; from here the tests use d without knowing which
        // backend is behind it.
        d = reg.db_for(station);
    }
    // Without cv the canvasser has no region codes at all, which is enough for walklists of
    // national scope.
    std::string knock(const Json& rec, const regions::Codes& cv = {}) { return apply_knock(*d, kCv, cv, rec, clock); }
    // Looks the row up by the voter's public id, and is empty when that voter has no knock.
    std::optional<Row> stored(const std::string& voter) {
        return d->one("SELECT cr.* FROM canvass_results cr JOIN voters v ON v.id = cr.voter_id WHERE v.voter_tid = ?",
                      {voter});
    }
};

TEST_P(Writer, RecordRulesTimeRuleAndOutboxCaseByCase) {
    seed(*d);
    // Only the ward is set. "w1 " has to match the seeded " W1 ", which differs in case and in
    // blanks on both sides.
    const regions::Codes ward_w1{std::nullopt, std::nullopt, std::string("w1 ")};
    struct Case {
        std::string name;
        Json rec;
        std::string expect;  // an outcome, or the refusal's message
        bool ward = true;    // the canvasser holds ward "w1 "; false: no codes at all
    };
    // Each of the 2500 characters takes two bytes in UTF-8, so a limit counted in bytes would give
    // a different result from one counted in characters.
    const std::string eacute2500 = [] {
        std::string s;
        for (int i = 0; i < 2500; ++i) s += "\xC3\xA9";
        return s;
    }();
    // Later cases build on earlier ones. The first knock on voter_a is kept as 10:00:00, its
    // fraction dropped. 12:59:59+03:00 is 09:59:59 UTC, one second earlier, so it is stale.
    // 10:00:00 without a zone is read as UTC and is an equal time, which updates, as does
    // 10:00:01. The last case needs result_x to be held by voter_a already, as it tries to use
    // that id for voter_f.
    const std::vector<Case> cases = {
        {"result in lower case", {{"voter_tid", "voter_a"}, {"result", "canvassed"}}, "invalid result"},
        {"null result", {{"voter_tid", "voter_a"}, {"result", nullptr}}, "invalid result"},
        {"empty result", {{"voter_tid", "voter_a"}, {"result", ""}}, "invalid result"},
        {"result as a number", {{"voter_tid", "voter_a"}, {"result", 3}}, "invalid result"},
        {"no voter", {{"result", "Canvassed"}}, "voter_tid is required"},
        {"false voter", {{"voter_tid", false}}, "voter_tid is required"},
        {"voter as a list", {{"voter_tid", Json::array({"voter_a"})}}, "voter_tid is required"},
        {"unknown voter", {{"voter_tid", "ghost"}}, "Unknown voter for this station"},
        {"voter 17 as a number", {{"voter_tid", 17}}, "created"},
        {"another walklist", {{"voter_tid", "voter_a"}, {"walklist_tid", "walklist_w"}}, "That voter is not on that walklist"},
        {"scope that is no level", {{"voter_tid", "voter_v"}}, "outside_region"},
        {"ward scope without a ward", {{"voter_tid", "voter_w"}}, "region_not_set", false},
        {"ward equal but for case and blanks", {{"voter_tid", "voter_w"}, {"walklist_tid", "walklist_w"}}, "created"},
        {"loosely written national", {{"voter_tid", "voter_cap"}}, "created", false},
        {"first knock", {{"voter_tid", "voter_a"}, {"walklist_tid", ""}, {"recorded_at", "2024-05-01T10:00:00.900Z"},
                         {"install_tid", "install_1"}, {"result_tid", "result_x"}, {"canvasser_tid", "canvasser_other"}},
         "created"},
        {"a second earlier", {{"voter_tid", "voter_a"}, {"recorded_at", "2024-05-01T12:59:59+03:00"}}, "stale"},
        {"same second, no install", {{"voter_tid", "voter_a"}, {"recorded_at", "2024-05-01T10:00:00"},
                                     {"result", "Canvassed"}, {"result_tid", "result_other"}},
         "updated"},
        {"a second later, new install", {{"voter_tid", "voter_a"}, {"recorded_at", "2024-05-01T10:00:01Z"},
                                         {"result", "Moved"}, {"install_tid", "install_2"}},
         "updated"},
        {"unreadable time", {{"voter_tid", "voter_b"}, {"recorded_at", "yesterday"}}, "created"},
        {"ten minutes ahead", {{"voter_tid", "voter_c"}, {"recorded_at", "2024-06-01T12:10:00Z"}}, "created"},
        {"four minutes ahead", {{"voter_tid", "voter_d"}, {"recorded_at", "2024-06-01T12:04:00Z"}}, "created"},
        {"foreign result_tid, long notes", {{"voter_tid", "voter_e"}, {"result_tid", "nope_1"}, {"notes", eacute2500}},
         "created"},
        {"result_tid another knock holds", {{"voter_tid", "voter_f"}, {"result_tid", "result_x"}},
         "This result_tid already belongs to another knock."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before each case, so a refusal or a stale knock can be shown to leave both knocks
        // and outbox exactly as they were.
        const std::string before = dump(*d);
        std::string got;
        bool refused = false;
        try {
            got = knock(c.rec, c.ward ? ward_w1 : regions::Codes{});
        } catch (const Deny& e) {
            // A refusal arrives as a Deny whose text is the message to compare; other exceptions
            // are not caught and fail the test.
            EXPECT_EQ(e.code, 400);
            got = e.what();
            refused = true;
        }
        EXPECT_EQ(got, c.expect);
        if (refused || got == "stale") {
            EXPECT_EQ(dump(*d), before) << "a refused or stale knock wrote something";
        }
    }

    const auto a = stored("voter_a");
    ASSERT_TRUE(a);
    // The time, result and install come from the last update, while result_tid stays that of the
    // first knock. The canvasser is the one passed to apply_knock, not the canvasser_other named
    // in the record.
    EXPECT_EQ((*a)["canvassed_at"].as_text(), "2024-05-01 10:00:01");
    EXPECT_EQ((*a)["result"].as_text(), "Moved");
    EXPECT_EQ((*a)["result_tid"].as_text(), "result_x");  // kept on every update
    EXPECT_EQ((*a)["install_tid"].as_text(), "install_2");
    EXPECT_EQ((*a)["canvasser_tid"].as_text(), kCv);
    // The fake clock stands at 12:00:00 on 2024-06-01. An unreadable time and one ten minutes
    // ahead are both replaced by it, while four minutes ahead is kept as sent.
    EXPECT_EQ(stored("voter_b").value()["canvassed_at"].as_text(), "2024-06-01 12:00:00");
    EXPECT_EQ(stored("voter_c").value()["canvassed_at"].as_text(), "2024-06-01 12:00:00");
    EXPECT_EQ(stored("voter_d").value()["canvassed_at"].as_text(), "2024-06-01 12:04:00");
    // The record named no result, so this is the default.
    EXPECT_EQ(stored("voter_cap").value()["result"].as_text(), "Not Home");
    const auto e = stored("voter_e").value();
    // An id without the expected form is not refused: the knock is stored under a new one
    // beginning with result_.
    EXPECT_NE(e["result_tid"].as_text(), "nope_1");
    EXPECT_EQ(e["result_tid"].as_text().rfind("result_", 0), 0u);
    // Notes are cut at 2000 characters, here 4000 bytes, so the cut does not split a two-byte
    // character.
    EXPECT_EQ(core::code_points(e["notes"].as_text()), 2000u);
    EXPECT_EQ(e["notes"].as_text(), eacute2500.substr(0, 4000));
    EXPECT_FALSE(stored("voter_f"));
    // Eight voters were stored: 17, voter_w, voter_cap and voter_a to voter_e. voter_a was updated
    // twice and still has one knock and one outbox row.
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM canvass_results")->as_int(), 8);
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM sync_outbox WHERE entity_type = 'result'")->as_int(), 8);
}

// An object comes back with its keys in sorted order, dog before gate, whatever order they were
// sent in. A null note is stored as empty text, not as the word null.
TEST_P(Writer, ANoteSentInAnotherShapeThanTextIsKeptAsItsJsonText) {
    seed(*d);
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"gate", "blue"}, {"dog", true}}, R"({"dog":true,"gate":"blue"})"},
        {Json::array({"call back", 6}), R"(["call back",6])"},
        {Json(true), "true"},
        {Json(42), "42"},
        {Json(nullptr), ""},
    };
    // A separate voter for each case, so every knock is a first one and answers created.
    const char* voters[] = {"voter_a", "voter_b", "voter_c", "voter_d", "voter_e"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].second);
        ASSERT_EQ(knock({{"voter_tid", voters[i]}, {"notes", cases[i].first}}), "created");
        EXPECT_EQ(stored(voters[i]).value()["notes"].as_text(), cases[i].second);
    }
}

TEST_P(Writer, AnUpdateRequeuesItsPendingOutboxRowAndStaleQueuesNothing) {
    seed(*d);
    ASSERT_EQ(knock({{"voter_tid", "voter_a"}, {"recorded_at", "2024-05-01T10:00:00Z"}, {"notes", "a\x01z"}}), "created");
    EXPECT_EQ(stored("voter_a").value()["notes"].as_text(), "a\x01z");  // control characters stay
    // Removes whatever else is queued, so the UPDATE below, which has no WHERE, touches the
    // knock's row alone.
    d->execute("DELETE FROM sync_outbox WHERE entity_type <> 'result'");
    // Makes the row look as if it had failed three times, was put off until 2099 and had already
    // been copied to the admin side, so that each field has something to be reset from.
    d->execute("UPDATE sync_outbox SET attempts = 3, next_attempt_at = '2099-01-01T00:00:00Z', last_error = 'down', "
               "admin_synced_at = '2024-05-01T10:00:05Z'");
    const std::string copied = dump(*d);
    EXPECT_EQ(knock({{"voter_tid", "voter_a"}, {"recorded_at", "2024-05-01T09:00:00Z"}}), "stale");
    // A stale knock must leave even the retry fields alone; otherwise an old knock sent again
    // would restart a delivery.
    EXPECT_EQ(dump(*d), copied);
    EXPECT_EQ(knock({{"voter_tid", "voter_a"}, {"recorded_at", "2024-05-01T11:00:00Z"}}), "updated");
    const auto out = d->query("SELECT * FROM sync_outbox WHERE entity_type = 'result'");
    // The pending row is used again instead of a second one being added. Its attempts and error
    // are cleared, the 1970 time makes it due at once, and the null admin_synced_at marks the new
    // version as not yet copied.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["attempts"].as_int(), 0);
    EXPECT_EQ(out[0]["next_attempt_at"].as_text(), "1970-01-01T00:00:00Z");
    EXPECT_EQ(out[0]["last_error"].as_text(), "");
    EXPECT_TRUE(out[0]["admin_synced_at"].is_null());
    EXPECT_EQ(out[0]["event_at"].as_text(), "2024-05-01 11:00:00");
}

// Whichever thread commits first, the later time must win. If 10:00:00 goes first, the outcomes
// are created and updated; if 10:00:07 goes first, they are created and stale. The 200 rounds,
// each with a fresh voter, give both orders a chance.
TEST_P(Writer, TwoThreadsKnockingOneFreshVoterKeepOneRowWithTheLaterTime) {
    constexpr int kRounds = 200;
    seed(*d, kRounds);
    std::atomic<int> failures{0};
    for (int round = 0; round < kRounds; ++round) {
        const std::string voter = "voter_fresh" + std::to_string(round);
        std::vector<std::thread> both;
        for (const char* when : {"2024-05-01T10:00:00Z", "2024-05-01T10:00:07Z"}) {
            both.emplace_back([&, when] {
                // An exception leaving a thread's function would end the whole test program, so it
                // is caught here and reported as a failure.
                try {
                    const auto outcome = knock({{"voter_tid", voter}, {"recorded_at", when}});
                    if (outcome != "created" && outcome != "updated" && outcome != "stale") ++failures;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << voter << ": " << e.what();
                    ++failures;
                }
            });
        }
        for (auto& t : both) t.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM canvass_results")->as_int(), kRounds);
    // Together with the total above, this shows that no voter has a second row or kept the earlier
    // time.
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM canvass_results WHERE canvassed_at = '2024-05-01 10:00:07'")->as_int(), kRounds);
}

INSTANTIATE_TEST_SUITE_P(FileAndPipeline, Writer, ::testing::Values("file", "pipeline"),
                         [](const auto& info) { return info.param; });

// A back end that lets a test act just before a transaction's statement is sent.
class Interposer final : public StationBackend {
public:
    using Hook = std::function<void(const std::string& sql)>;
    Interposer(std::unique_ptr<StationBackend> inner, Hook hook) : inner_(std::move(inner)), hook_(std::move(hook)) {}
    std::string kind() const override { return inner_->kind(); }
    // Single statements and batches pass straight through; the hook sees only those sent inside a
    // transaction.
    Result execute(const std::string& sql, const sql::Params& args) override { return inner_->execute(sql, args); }
    std::vector<Result> batch(const std::vector<Statement>& stmts) override { return inner_->batch(stmts); }
    void transaction(const std::function<void(StationTx&)>& block) override {
        inner_->transaction([&](StationTx& tx) {
            // The block gets the wrapper in place of the real transaction, while beginning,
            // committing and rolling back stay with the inner backend. The wrapper lives only as
            // long as this call, so holding references is enough.
            Tx wrapped(tx, hook_);
            block(wrapped);
        });
    }
    void close() override { inner_->close(); }

private:
    struct Tx final : StationTx {
        Tx(StationTx& inner, Hook& hook) : inner(inner), hook(hook) {}
        Result execute(const std::string& sql, const sql::Params& args) override {
            // Runs before the statement is sent, so what the hook commits elsewhere is in place
            // when the statement arrives.
            hook(sql);
            return inner.execute(sql, args);
        }
        StationTx& inner;
        Hook& hook;
    };
    std::unique_ptr<StationBackend> inner_;
    Hook hook_;
};

// A local file begins with BEGIN IMMEDIATE, so only a hosted database can lose this race.
struct LostRace : Writer {};

// Both knocks are for a voter without a row, so the writer sets out to insert and then finds the
// rival's row in the way. It must fall back to the time rule against that row instead of failing
// or adding a second one.
TEST_P(LostRace, ACompetingKnockCommittedBeforeTheInsertTurnsItIntoUpdatedOrStale) {
    seed(*d);
    const StationConn conn = Registry::conn_of(station);
    const std::string competitor_time = "2024-05-01T10:00:05Z";
    std::string voter;
    bool armed = false;
    // The competing knock goes through a second stream (its own back end) and commits while the
    // writer's transaction has already found no row.
    StationDB racer(std::make_unique<Interposer>(make_station_backend(conn.url, conn.token, [] {}),
                                                 [&](const std::string& sql) {
                                                     // Waits for the insert itself, because by then the
                                                     // writer has done its lookup and found nothing.
                                                     if (!armed || sql.rfind("INSERT INTO canvass_results", 0) != 0) return;
                                                     // Cleared before the rival knocks, so it knocks once
                                                     // per case and any further insert by the racer goes
                                                     // through undisturbed.
                                                     armed = false;
                                                     apply_knock(*d, "canvasser_rival", {}, {{"voter_tid", voter}, {"recorded_at", competitor_time}}, clock);
                                                 }),
                    conn.url, "racer");
    // The rival's time is 10:00:05: a knock at 10:00:09 is later and updates its row, and one at
    // 10:00:01 is earlier and is stale.
    for (const auto& [who, when, expect] : {std::tuple{"voter_a", "2024-05-01T10:00:09Z", "updated"},
                                            std::tuple{"voter_b", "2024-05-01T10:00:01Z", "stale"}}) {
        SCOPED_TRACE(who);
        voter = who;
        armed = true;
        EXPECT_EQ(apply_knock(racer, kCv, {}, {{"voter_tid", voter}, {"recorded_at", when}}, clock), expect);
        // Proves that the hook fired; without it the case could pass with no race having taken
        // place.
        EXPECT_FALSE(armed);
        const auto rows = d->query("SELECT cr.canvasser_tid FROM canvass_results cr JOIN voters v ON v.id = cr.voter_id "
                                   "WHERE v.voter_tid = ?", {voter});
        ASSERT_EQ(rows.size(), 1u);
        // An update takes over the canvasser as well, while a stale knock leaves the rival's name
        // on the row.
        EXPECT_EQ(rows[0]["canvasser_tid"].as_text(), std::string(expect) == "updated" ? kCv : "canvasser_rival");
    }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, LostRace, ::testing::Values("pipeline"), [](const auto& info) { return info.param; });

TEST_F(FieldDb, AnyOtherFailedWriteGivesTheFirstErrorAndWritesNothing) {
    auto d = db("ABC");
    seed(*d);
    // The station has to be opened before this line, as made gets its entry only when the backend
    // is built.
    made.at("station_A")->fail_on("INSERT INTO canvass_results", OperationalError(sql::ErrorKind::other, "disk I/O error"));
    try {
        apply_knock(*d, kCv, {}, {{"voter_tid", "voter_a"}}, clock);
        FAIL() << "no error";
    } catch (const OperationalError& e) {
        // The caller must see the original error text, not one from a later attempt or from
        // undoing the transaction.
        EXPECT_STREQ(e.what(), "disk I/O error");
    }
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM canvass_results")->as_int(), 0);
    // Neither the knock nor its outbox row may remain, as one without the other would lose or
    // invent a delivery. The filter skips rows of other types that are not part of this knock.
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM sync_outbox WHERE entity_type = 'result'")->as_int(), 0);
}

// Eight threads store 40 knocks each on one file. If they queue up before asking SQLite for the
// write lock, its busy handler is never called.
TEST_F(FieldDb, WritersOfOneStationFileTakeTurnsInsteadOfMeetingTheBusyHandler) {
    constexpr int kThreads = 8, kEach = 40;
    auto d = db("ABC");
    seed(*d, kThreads * kEach);
    // Goes through the recorder to the real local backend; the reference cast throws if it is of
    // another kind.
    auto& local = dynamic_cast<LocalBackend&>(made.at("station_A")->inner());
    std::atomic<int> busy{0};
    local.on_connect([&busy](sql::Db& c) {
        // SQLite takes a plain function here, so the lambda captures nothing and gets the counter
        // through the void pointer. Returning non-zero makes SQLite try again, and after 5000
        // waits of about a millisecond it gives up with a busy error.
        sqlite3_busy_handler(
            c.handle(),
            [](void* count, int tries) -> int {
                ++*static_cast<std::atomic<int>*>(count);
                sqlite3_sleep(1);
                return tries < 5000;
            },
            &busy);
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                try {
                    // Each thread has its own range of voters, for example thread 2 at i = 5
                    // knocks voter_fresh85, so the threads compete for the file and not for a row.
                    apply_knock(*d, kCv, {}, {{"voter_tid", "voter_fresh" + std::to_string(t * kEach + i)}}, clock);
                } catch (const std::exception& e) {
                    ++failures;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // Checked apart from failures, since a writer that met the lock and waited it out would still
    // succeed and go unnoticed.
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM canvass_results")->as_int(), kThreads * kEach);
}

}  // namespace
}  // namespace canvass::store::field
