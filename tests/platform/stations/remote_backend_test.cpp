/*
 * Drives the HTTP back end of a station database against a fake pipeline server that runs the
 * received SQL on a database file in a temporary folder. Most tests send statements through the
 * fixture's back end, then check both ends: the results or the error on the client, and the
 * requests the fake recorded. Row counts are read back through a second, separate back end, so
 * they show what the server kept rather than what the client believes. Failures come from faults
 * queued at the fake before the call under test; they are used up in order, one per request, so a
 * test has to know which request each will meet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "fakes/fake_pipeline.h"
#include "platform/stations/remote_backend.h"
#include "station_fixture.h"
#include "support/error_of.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace canvass::store {
namespace {

using json = nlohmann::json;
using testing::error_of;
using testing::FakePipeline;
using testing::PipelineFault;
using testing::ScopedEnv;
using testing::TempDir;

// One fake server with a back end connected to it and a table t already made. Member order
// matters: dir must exist before fake puts its database there, and fake must be listening before b
// is given its address. Destruction runs the other way, so the back end goes before its server and
// the folder goes last.
struct Remote {
    TempDir dir{"remote-backend"};
    FakePipeline fake;
    // Counts the calls of the back end's failure callback, which also comes for a dropped
    // connection, not just for a time-out. It is declared before b, whose callback increments it.
    std::atomic<int> timeouts{0};
    RemoteBackend b;

    // The token is what the back end under test sends; the one the fake is set up with is o.token.
    // A test that wants them to match passes both, as in Remote r("tok", {.token = "tok"}).
    explicit Remote(std::optional<std::string> token = std::nullopt, FakePipeline::Options o = {}, double read_timeout_s = 10.0)
        : fake(with_db(std::move(o), dir)),
          b(fake.url(), std::move(token), [this] { ++timeouts; }, RemoteOptions{.read_timeout_s = read_timeout_s}) {
        // The table is made through a back end of its own, so b has opened no connection and made
        // no call when the test starts. The last step hides this CREATE TABLE from posts() and
        // bodies().
        RemoteBackend setup(fake.url(), fake_token, [] {});
        setup.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v, u UNIQUE)", {});
        fake_clear();
    }
    // Runs inside the initializer of fake, so it may use dir but none of the members declared
    // after fake.
    static FakePipeline::Options with_db(FakePipeline::Options o, const TempDir& dir) {
        o.db = dir / "station.db";
        fake_token = o.token;
        return o;
    }
    // Deletes nothing at the fake: it moves the starting point from which posts() and bodies()
    // report. Lists taken straight from fake.peer() still hold every earlier request, the CREATE
    // TABLE included.
    void fake_clear() { start_ = fake.posts().size(); }
    // Each call copies the list as it stands, so a test that goes on sending has to fetch it again
    // to see the newer requests.
    std::vector<json> posts() const { auto p = fake.posts(); return {p.begin() + static_cast<long>(start_), p.end()}; }
    std::vector<json> bodies() const { auto p = fake.bodies(); return {p.begin() + static_cast<long>(start_), p.end()}; }
    // Asks through a fresh back end with an empty callback, so timeouts and the connection b keeps
    // are untouched. The query is itself a POST to the fake: it shows up in posts() and would use
    // up a queued fault, so check the number of posts first or allow for one more.
    std::int64_t count() {
        RemoteBackend check(fake.url(), fake_token, [] {});
        return check.execute("SELECT count(*) FROM t", {}).rows.at(0)[0].as_int();
    }
    // Static because with_db writes it while fake is still being built; an ordinary member
    // declared here would be initialized afterwards and lose the value. All fixtures share it, so
    // the one built last decides what count() sends.
    static inline std::optional<std::string> fake_token;
    std::size_t start_ = 0;
};

TEST(RemoteBackend, BaseAddressKeepsTheAuthorityAndPicksTheScheme) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"libsql://db-org.turso.io:8080/some/path?x=1#f", "https://db-org.turso.io:8080"},
        {"wss://db-org.turso.io", "https://db-org.turso.io"},
        {"libsql://localhost:8080", "http://localhost:8080"},
        {"libsql://127.0.0.1:9000/p", "http://127.0.0.1:9000"},
        {"libsql://[::1]:8080", "http://[::1]:8080"},
        {"LIBSQL://User@LocalHost:1", "http://User@LocalHost:1"},
        {"libsql://127.0.0.2", "https://127.0.0.2"},
        {"http://db.example.org", "http://db.example.org"},
        {"https://localhost:8443", "https://localhost:8443"},
    };
    for (const auto& [url, base] : cases) EXPECT_EQ(remote_base(url), base) << url;
}

TEST(RemoteBackend, ExecuteSendsOneStatementAndCloseWithoutBaton) {
    Remote r("tok", {.token = "tok"});
    // Covers each kind of value once. Booleans travel as the integers 1 and 0, and integers travel
    // as text, so the smallest 64-bit value arrives without passing through a JSON number that a
    // reader might round.
    r.b.execute("INSERT INTO t (v) VALUES (?), (?), (?), (?), (?), (?), (?)",
                {true, false, std::numeric_limits<std::int64_t>::min(), 2.5, sql::Blob{std::string("\x00\xff\x01", 3)},
                 nullptr, "tekst"});
    // The whole body is compared, so an extra member such as a baton would fail the test too. The
    // blob's three bytes 00 ff 01 fill exactly four base64 characters, AP8B, so no padding is
    // involved here.
    const json want = {{"requests",
                        {{{"type", "execute"},
                          {"stmt",
                           {{"sql", "INSERT INTO t (v) VALUES (?), (?), (?), (?), (?), (?), (?)"},
                            {"args",
                             {{{"type", "integer"}, {"value", "1"}},
                              {{"type", "integer"}, {"value", "0"}},
                              {{"type", "integer"}, {"value", "-9223372036854775808"}},
                              {{"type", "float"}, {"value", 2.5}},
                              {{"type", "blob"}, {"base64", "AP8B"}},
                              {{"type", "null"}},
                              {{"type", "text"}, {"value", "tekst"}}}}}}},
                         {{"type", "close"}}}}};
    ASSERT_EQ(r.bodies().size(), 1u);
    EXPECT_EQ(r.bodies()[0], want);
    auto req = r.fake.peer().requests_to("POST", "/v2/pipeline").back();
    EXPECT_EQ(req.header("authorization"), "Bearer tok");
    EXPECT_EQ(req.header("content-type"), "application/json");
}

TEST(RemoteBackend, ValuesComeBackEqualThroughTheServer) {
    Remote r;
    const std::string bytes("\x00\x01\xfe\xff\x10", 5);  // base64 needs padding, which the server leaves out
    const sql::Params values = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                -0.125, sql::Blob{bytes}, nullptr, "Nairobi \xc3\xa9"};
    auto res = r.b.execute("SELECT ?, ?, ?, ?, ?, ? AS named", values);
    ASSERT_EQ(res.rows.size(), 1u);
    // Compares kinds as well as contents, at both ends of the 64-bit range, after the values have
    // gone out as arguments and come back as a row.
    EXPECT_EQ(res.rows[0].values(), values);
    EXPECT_EQ(res.rows[0]["named"], sql::Value("Nairobi \xc3\xa9"));
    EXPECT_FALSE(res.lastrowid.has_value());  // the server says "0"

    auto ins = r.b.execute("INSERT INTO t (v) VALUES (?)", {1});
    EXPECT_EQ(ins.rowcount, 1);
    EXPECT_EQ(ins.lastrowid, 1);

    // A non-finite real has no JSON form: refused before anything is sent.
    r.fake_clear();
    EXPECT_THROW(r.b.execute("SELECT ?", {std::nan("")}), std::invalid_argument);
    EXPECT_THROW(r.b.execute("SELECT ?", {std::numeric_limits<double>::infinity()}), std::invalid_argument);
    EXPECT_TRUE(r.posts().empty());
}

TEST(RemoteBackend, OnlyTheStatementThatMadeARowReportsItsId) {
    Remote r;
    // The same shared check runs on the local back end, which holds both to one rule for row ids.
    testing::expect_own_row_ids(r.b);
}

TEST(RemoteBackend, StatementResultsAreReadAsTheServerSendsThem) {
    struct Case {
        json r;
        std::int64_t rowcount;
        std::optional<std::int64_t> lastrowid;
    };
    // Missing, null, empty and "0" row ids all mean that no row was made, and a missing or null
    // count means 0. The last case shows that a negative id is still an id and that both ends of
    // the 64-bit range are read exactly.
    const std::vector<Case> cases = {
        {json::object(), 0, std::nullopt},
        {{{"affected_row_count", nullptr}, {"last_insert_rowid", nullptr}}, 0, std::nullopt},
        {{{"affected_row_count", 3}, {"last_insert_rowid", ""}}, 3, std::nullopt},
        {{{"last_insert_rowid", "0"}}, 0, std::nullopt},
        {{{"last_insert_rowid", "42"}}, 0, 42},
        {json::parse(R"({"affected_row_count": 9223372036854775807, "last_insert_rowid": "-9223372036854775808"})"),
         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        auto res = RemoteBackend::_result(c.r);
        EXPECT_EQ(res.rowcount, c.rowcount) << c.r;
        EXPECT_EQ(res.lastrowid, c.lastrowid) << c.r;
    }
    // A null name and a missing name both become the empty name, so three columns give just two
    // distinct names, yet each value can still be reached by position. A value without a type is
    // read as its text, and a float sent as the JSON number 1 is read as 1.0.
    auto named = RemoteBackend::_result(json::parse(R"({"cols": [{"name": null}, {}, {"name": "b"}],
        "rows": [[{"type": "integer", "value": "7"}, {"value": "x"}, {"type": "float", "value": 1}]]})"));
    EXPECT_EQ(named.rows.at(0).names(), (std::vector<std::string>{"", "b"}));
    EXPECT_EQ(named.rows.at(0)[0], sql::Value(7));
    EXPECT_EQ(named.rows.at(0)[1], sql::Value("x"));
    EXPECT_EQ(named.rows.at(0)["b"], sql::Value(1.0));

    // Unreadable or missing members fail as a protocol error, never read past a list's end.
    const std::vector<std::string> bad_texts = {
        R"({"cols": [{"name": "a"}], "rows": [[]]})",
        R"({"cols": [{"name": "a"}], "rows": [[{"type": "integer", "value": "1x"}]]})",
        R"({"cols": [{"name": "a"}], "rows": [[{"type": "integer"}]]})",
        R"({"cols": [{"name": "a"}], "rows": [[{"type": "float", "value": "abc"}]]})",
        R"({"cols": [{"name": "a"}], "rows": [[{"type": "blob", "base64": "!!"}]]})",
        R"({"cols": "a"})",
        R"({"affected_row_count": "many"})",
        R"({"last_insert_rowid": "4.5"})",
        // Past 64 signed bits, as a number or as text: never read as a negative or rounded value.
        R"({"cols": [{"name": "a"}], "rows": [[{"type": "integer", "value": 9223372036854775808}]]})",
        R"({"cols": [{"name": "a"}], "rows": [[{"type": "integer", "value": "9223372036854775808"}]]})",
        R"({"cols": [{"name": "a"}], "rows": [[{"type": "integer", "value": 1180591620717411303424}]]})",
        R"({"affected_row_count": 18446744073709551615})",
        R"({"last_insert_rowid": 9223372036854775808})",
    };
    std::vector<json> bad;
    // Parsed from text so that the JSON library picks the number type, as it does for a real
    // reply. 9223372036854775808 becomes an unsigned integer, one past the signed maximum, and
    // 1180591620717411303424 becomes a floating-point number; a plain conversion would turn the
    // count 18446744073709551615 into -1.
    for (const auto& t : bad_texts) bad.push_back(json::parse(t));
    for (const auto& b : bad) EXPECT_THROW(RemoteBackend::_result(b), ProtocolError) << b;
    // A reply marked ok still has to carry its response. An error reply without a message gets a
    // general text, and one with a message passes it on unchanged.
    EXPECT_THROW(RemoteBackend::_unwrap({{"type", "ok"}}), ProtocolError);
    EXPECT_EQ(error_of([] { RemoteBackend::_unwrap({{"type", "error"}}); }), "Turso error");
    EXPECT_EQ(error_of([] { RemoteBackend::_unwrap({{"type", "error"}, {"error", {{"message", "boom"}}}}); }), "boom");
}

TEST(RemoteBackend, BatchSendsFiveStepsForTwoStatementsAndIsAllOrNothing) {
    Remote r;
    auto out = r.b.batch({{"INSERT INTO t (v, u) VALUES (?, ?)", {1, "a"}}, {"INSERT INTO t (v, u) VALUES (?, ?)", {2, "b"}}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].lastrowid, 2);
    // The condition that lets a step run only if step i succeeded. Steps count from 0, which is
    // BEGIN, so the first statement is step 1.
    auto ok = [](int i) { return json{{"type", "ok"}, {"step", i}}; };
    auto stmt = [](int v, const char* u) {
        return json{{"sql", "INSERT INTO t (v, u) VALUES (?, ?)"},
                    {"args", {{{"type", "integer"}, {"value", std::to_string(v)}}, {{"type", "text"}, {"value", u}}}}};
    };
    // Each step depends on the one before, and ROLLBACK runs when COMMIT did not succeed. If
    // statement 2 fails, ok(2) is false, COMMIT is skipped, ok(3) is false as well and ROLLBACK
    // runs, all within one request and without another round trip.
    const json steps = {{{"stmt", {{"sql", "BEGIN"}}}},
                        {{"stmt", stmt(1, "a")}, {"condition", ok(0)}},
                        {{"stmt", stmt(2, "b")}, {"condition", ok(1)}},
                        {{"stmt", {{"sql", "COMMIT"}}}, {"condition", ok(2)}},
                        {{"stmt", {{"sql", "ROLLBACK"}}}, {"condition", {{"type", "not"}, {"cond", ok(3)}}}}};
    EXPECT_EQ(r.bodies().at(0), (json{{"requests", {{{"type", "batch"}, {"batch", {{"steps", steps}}}}, {{"type", "close"}}}}}));

    // A batch's body is written as text: every kind of value reads back as the statement maker
    // builds it, and text that is not UTF-8 is refused before anything is sent.
    {
        // The quotes, backslashes and tab sit behind an SQL comment mark: they test the escaping
        // of the statement text itself and do not change what the server runs.
        const std::string sql = "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? -- \"quoted\" \\ \t";
        const sql::Params values = {std::numeric_limits<std::int64_t>::min(), 1.0, -0.0, 1e-5, 0.1, 1e300,
                                    sql::Blob{std::string("\x00\xff\x01\x02", 4)}, nullptr, "",
                                    "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f", "Wanjik\xc5\xa9 \xf0\x9f\x97\xb3", true,
                                    std::numeric_limits<std::int64_t>::max()};
        r.fake_clear();
        auto rows = r.b.batch({{sql, values}});
        ASSERT_EQ(rows.size(), 1u);
        // Step 0 is BEGIN, so the statement is step 1. Comparing parsed JSON lets the two ways of
        // writing a body differ in spelling, such as how a real number is printed, but not in
        // meaning.
        EXPECT_EQ(r.bodies().at(0)["requests"][0]["batch"]["steps"][1]["stmt"], RemoteBackend::_stmt(sql, values));
        EXPECT_EQ(rows[0].rows.at(0)[9], sql::Value("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f"));
        r.fake_clear();
        // Any exception type will do here, while a non-finite number must give the same
        // invalid_argument as a single execute. What matters for both is that no request went out.
        EXPECT_ANY_THROW(r.b.batch({{"SELECT ?", {"bad \xff text"}}}));
        EXPECT_THROW(r.b.batch({{"SELECT ?", {std::nan("")}}}), std::invalid_argument);
        EXPECT_TRUE(r.posts().empty());
    }

    // The second statement (step 2) breaks the unique rule: its error, and nothing of the batch stays.
    try {
        r.b.batch({{"INSERT INTO t (v, u) VALUES (?, ?)", {3, "c"}}, {"INSERT INTO t (v, u) VALUES (?, ?)", {4, "a"}}});
        ADD_FAILURE() << "no error";
    } catch (const OperationalError& e) {
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos) << e.what();
        EXPECT_EQ(e.kind, sql::ErrorKind::unique);
    }
    // The two rows of the first batch. The row with "c" was accepted by its own step and then
    // taken back.
    EXPECT_EQ(r.count(), 2);

    r.fake_clear();
    // An empty batch returns at once with no results, without sending even BEGIN and COMMIT.
    EXPECT_TRUE(r.b.batch({}).empty());
    EXPECT_TRUE(r.posts().empty());
}

TEST(RemoteBackend, TransactionChainsBatonsAndCommitsInKPlusTwoPosts) {
    Remote r;
    r.b.transaction([](StationTx& tx) {
        for (int i = 0; i < 3; ++i) tx.execute("INSERT INTO t (v) VALUES (?)", {i});
    });
    auto posts = r.posts();
    // Three statements make five posts: BEGIN, one for each statement, and a last one that carries
    // COMMIT and close together.
    ASSERT_EQ(posts.size(), 5u);
    EXPECT_TRUE(posts[0]["baton"].is_null());
    for (std::size_t i = 1; i < posts.size(); ++i) {
        EXPECT_TRUE(posts[i]["baton"].is_string()) << i;
        // Starts at the third post because the first carries no baton, so there is nothing to
        // compare the second with.
        if (i > 1) {
            EXPECT_NE(posts[i]["baton"], posts[i - 1]["baton"]);  // a fresh baton per reply
        }
    }
    EXPECT_EQ(posts[4]["types"], json({"execute", "close"}));
    EXPECT_EQ(r.bodies()[4]["requests"][0]["stmt"], json({{"sql", "COMMIT"}}));
    EXPECT_EQ(r.count(), 3);
    // The close sent along with COMMIT ended the stream; one left open would still count here.
    EXPECT_EQ(r.fake.open_streams(), 0u);

    // A reply with a null baton leaves the previous one in use.
    r.fake_clear();
    // An empty fault lets one request through unharmed. Here it is spent on BEGIN, so the null
    // baton meets the reply to the first INSERT.
    r.fake.fault_once({});
    r.fake.fault_once(PipelineFault{.null_baton = true});
    r.b.transaction([](StationTx& tx) {
        tx.execute("INSERT INTO t (v) VALUES (1)");
        tx.execute("INSERT INTO t (v) VALUES (2)");
    });
    posts = r.posts();
    ASSERT_EQ(posts.size(), 4u);
    // Post 1 is the first INSERT, whose reply brought no baton, so post 2 has to repeat the one it
    // used.
    EXPECT_EQ(posts[1]["baton"], posts[2]["baton"]);
    EXPECT_EQ(r.count(), 5);
}

// A BEGIN answered without a baton leaves no way back to the transaction's stream: the
// statements would each run and commit on a stream of their own, and a refusal later in the
// block could no longer take them back.
TEST(RemoteBackend, TransactionWhoseBeginGivesNoBatonRunsNothing) {
    Remote r;
    r.fake.fault_once(PipelineFault{.null_baton = true});
    // The block throws an error of its own, so either that error or the refusal of the missing
    // baton may arrive. The test asks only that some error comes and that no row stays.
    const std::string refused = error_of([&] {
        r.b.transaction([](StationTx& tx) {
            tx.execute("INSERT INTO t (v) VALUES (1)");
            throw std::runtime_error("the caller refused");
        });
    });
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(r.count(), 0);

    r.fake_clear();
    r.fake.fault_once(PipelineFault{.null_baton = true});
    // This block throws nothing itself, so the error can only come from the back end. Had the
    // INSERT been sent on a stream of its own, its row would have stayed.
    EXPECT_FALSE(error_of([&] { r.b.transaction([](StationTx& tx) { tx.execute("INSERT INTO t (v) VALUES (2)"); }); }).empty());
    EXPECT_EQ(r.count(), 0);
    EXPECT_EQ(r.posts().size(), 2u);  // BEGIN, and the check above; no statement was sent
}

TEST(RemoteBackend, TransactionFollowsOnlyAnAllowedBaseAddress) {
    ScopedEnv env{{"TURSO_ALLOWED_HOSTS", "localhost"}};
    Remote r;
    // The same fake under its other loopback name. Both addresses reach it, so the Host header is
    // what tells which one the client used.
    const std::string there = "http://localhost:" + std::to_string(r.fake.port());
    r.fake.fault_once(PipelineFault{.base_url = there});
    r.b.transaction([](StationTx& tx) { tx.execute("INSERT INTO t (v) VALUES (1)"); });
    auto reqs = r.fake.peer().requests_to("POST", "/v2/pipeline");
    ASSERT_GE(reqs.size(), 3u);
    // Counted from the end, the last three requests are BEGIN, INSERT and COMMIT. BEGIN went to
    // the configured address, and its reply moved the rest to localhost. The list is taken before
    // count() adds a request of its own.
    EXPECT_EQ(reqs[reqs.size() - 3].header("host"), "127.0.0.1:" + std::to_string(r.fake.port()));
    EXPECT_EQ(reqs.back().header("host"), "localhost:" + std::to_string(r.fake.port()));
    EXPECT_EQ(r.count(), 1);

    // A foreign host is not followed: the error names it, nothing goes there, and ROLLBACK goes
    // to the last accepted address.
    r.fake_clear();
    // BEGIN passes, then the reply to the INSERT names the foreign host. The server has run the
    // INSERT by then, so the count below stays at 1 only because ROLLBACK reaches it.
    r.fake.fault_once({});
    r.fake.fault_once(PipelineFault{.base_url = "http://evil.example:80"});
    const auto why = error_of([&] { r.b.transaction([](StationTx& tx) { tx.execute("INSERT INTO t (v) VALUES (2)"); }); });
    EXPECT_NE(why.find("evil.example"), std::string::npos) << why;
    ASSERT_EQ(r.posts().size(), 3u);  // BEGIN, the statement, then ROLLBACK with close
    EXPECT_EQ(r.bodies()[2]["requests"][0]["stmt"]["sql"], "ROLLBACK");
    reqs = r.fake.peer().requests_to("POST", "/v2/pipeline");
    EXPECT_EQ(reqs.back().header("host"), "127.0.0.1:" + std::to_string(r.fake.port()));
    EXPECT_EQ(r.count(), 1);
}

TEST(RemoteBackend, TransactionFailuresRollBackAndPassTheFirstError) {
    // A read time-out of one second, well below the 2500 ms delays used here, so that each delayed
    // reply counts as a time-out.
    Remote r(std::nullopt, {}, 1.0);
    struct Mine : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // The caller's own error: ROLLBACK and close with the latest baton; the same error arrives.
    EXPECT_THROW(r.b.transaction([](StationTx& tx) {
        tx.execute("INSERT INTO t (v) VALUES (1)");
        throw Mine("mine");
    }),
                 Mine);
    auto posts = r.posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[2]["types"], json({"execute", "close"}));
    EXPECT_EQ(r.bodies()[2]["requests"][0]["stmt"]["sql"], "ROLLBACK");
    EXPECT_TRUE(posts[2]["baton"].is_string());
    EXPECT_EQ(r.count(), 0);

    // ... even when that ROLLBACK times out (the callback is told).
    r.fake_clear();
    // The two empty faults let BEGIN and the INSERT through, so the delay meets the ROLLBACK.
    r.fake.fault_once({});
    r.fake.fault_once({});
    r.fake.fault_once(PipelineFault{.delay = std::chrono::milliseconds(2500)});
    EXPECT_THROW(r.b.transaction([](StationTx& tx) {
        tx.execute("INSERT INTO t (v) VALUES (1)");
        throw Mine("mine");
    }),
                 Mine);
    EXPECT_EQ(r.timeouts, 1);

    // A statement that times out: callback, ROLLBACK tried (timing out too), StationUnavailable.
    r.timeouts = 0;
    r.fake.fault_once({});
    r.fake.fault_once(PipelineFault{.delay = std::chrono::milliseconds(2500)});
    r.fake.fault_once(PipelineFault{.delay = std::chrono::milliseconds(2500)});
    EXPECT_THROW(r.b.transaction([](StationTx& tx) { tx.execute("INSERT INTO t (v) VALUES (1)"); }), StationUnavailable);
    // One call for the INSERT and one for the ROLLBACK tried after it. The caller still sees the
    // failure of the INSERT.
    EXPECT_EQ(r.timeouts, 2);
    r.fake.expire_all();  // the server still holds that stream's write lock

    // A failing BEGIN sends nothing more.
    r.fake_clear();
    r.fake.fault_once(PipelineFault{.status = 500, .body = "down"});
    EXPECT_EQ(error_of([&] { r.b.transaction([](StationTx&) {}); }), "Turso HTTP 500: down");
    // No transaction was opened, so there is nothing to roll back and the failed BEGIN stays the
    // only request.
    EXPECT_EQ(r.posts().size(), 1u);

    // The stream expires mid-way: the server's 400, and nothing committed.
    r.fake_clear();
    const auto why = error_of([&] {
        r.b.transaction([&](StationTx& tx) {
            tx.execute("INSERT INTO t (v) VALUES (1)");
            // Ends the stream between two statements, so the second INSERT carries a baton the
            // server no longer knows. The first INSERT goes with its stream.
            r.fake.expire_all();
            tx.execute("INSERT INTO t (v) VALUES (2)");
        });
    });
    EXPECT_EQ(why.rfind("Turso HTTP 400: ", 0), 0u) << why;
    EXPECT_EQ(r.count(), 0);
}

TEST(RemoteBackend, FailuresAndWhetherTheCacheIsTold) {
    TempDir certs_dir("remote-certs");
    const auto certs = testing::make_test_certs(certs_dir.path());
    // The callback and StationUnavailable go together: both come when no reply arrives at all.
    // Once any reply has begun, even a cut or unreadable one, or when the address is refused
    // before sending, the error has a message of its own and the callback stays silent.
    struct Case {
        std::string name;
        PipelineFault fault;
        std::string url_override;  // instead of the fake's own address
        std::optional<std::string> token;
        std::string message_start;  // empty: StationUnavailable
        int callbacks;
    };
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
    const std::string long_body(500, 'x');
    const std::vector<Case> cases = {
        {"closed port", {}, closed, std::nullopt, "", 1},
        {"slower than the read time-out", {.delay = std::chrono::milliseconds(2500)}, "", std::nullopt, "", 1},
        {"dropped", {.drop = true}, "", std::nullopt, "", 1},
        {"401", {.status = 401, .body = "{}"}, "", std::nullopt, "Turso rejected this database's token", 0},
        {"403", {.status = 403, .body = "{}"}, "", std::nullopt, "Turso rejected this database's token", 0},
        {"502 with a long body", {.status = 502, .body = long_body}, "", std::nullopt, "Turso HTTP 502: " + std::string(200, 'x'), 0},
        {"not JSON", {.non_json = true}, "", std::nullopt, "[json.exception.parse_error", 0},
        {"too few results", {.too_few_results = true}, "", std::nullopt, "The station database server sent 0 results", 0},
        {"cut body", {.cut_body = true}, "", std::nullopt, "POST http://127.0.0.1:", 0},
        {"no host", {}, "libsql:///nohost", std::nullopt, "The station database address has no host.", 0},
        {"token over plain http elsewhere", {}, "http://db.example.org", "secret", "The station database token is sent over plain http only", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("remote-fail");
        FakePipeline fake({.db = dir / "s.db"});
        // Applies to every request, so sending again could not hide the failure.
        fake.fault_always(c.fault);
        int calls = 0;
        RemoteBackend b(c.url_override.empty() ? fake.url() : c.url_override, c.token, [&] { ++calls; },
                        RemoteOptions{.read_timeout_s = 1.0});
        if (c.message_start.empty()) {
            EXPECT_THROW(b.execute("SELECT 1", {}), StationUnavailable);
        } else {
            const auto why = error_of([&] { b.execute("SELECT 1", {}); });
            EXPECT_EQ(why.rfind(c.message_start, 0), 0u) << why;
            // Matters for the case that has a token: the error explains the refusal without
            // quoting the token.
            EXPECT_EQ(why.find("secret"), std::string::npos);
            if (c.message_start.starts_with("Turso HTTP 502")) {
                // The prefix check alone would accept the full 500-character body. The equal
                // length, 16 characters of heading and 200 of body, shows that the rest was cut
                // off.
                EXPECT_EQ(why.size(), c.message_start.size());
            }
        }
        EXPECT_EQ(calls, c.callbacks);
    }

    // An untrusted certificate is a connection failure; the trusted one works.
    TempDir dir("remote-tls");
    FakePipeline tls({.db = dir / "s.db", .certs = &certs});
    int calls = 0;
    // Without a ca_file the test authority is unknown to this client, so the handshake fails
    // before any HTTP reply, which puts it in the same class as a closed port.
    RemoteBackend untrusted("https://localhost:" + std::to_string(tls.port()), std::nullopt, [&] { ++calls; });
    EXPECT_THROW(untrusted.execute("SELECT 1", {}), StationUnavailable);
    EXPECT_EQ(calls, 1);
    RemoteBackend trusted("https://localhost:" + std::to_string(tls.port()), "t", [&] { ++calls; },
                          RemoteOptions{.ca_file = certs.ca_cert.string()});
    EXPECT_EQ(trusted.execute("SELECT 1", {}).rows.at(0)[0], sql::Value(1));
}

// A kept connection that the server closes without a reply is a connection failure like any
// other: the statement is not sent again on a new connection, where it would run a second time
// if the server had run it before the connection went.
TEST(RemoteBackend, AKeptConnectionClosedWithoutReplyIsNotSentAgain) {
    Remote r;
    r.b.execute("SELECT 1", {});  // the connection the next call reuses
    for (const bool in_batch : {false, true}) {
        SCOPED_TRACE(in_batch ? "batch" : "execute");
        // Makes sure in each pass that b holds an open connection, so the drop meets a reused one
        // rather than a new one.
        r.b.execute("SELECT 1", {});
        r.fake_clear();
        const int before = r.timeouts;
        r.fake.fault_once(PipelineFault{.drop = true});
        if (in_batch) {
            EXPECT_THROW(r.b.batch({{"INSERT INTO t (v) VALUES (1)", {}}}), StationUnavailable);
        } else {
            EXPECT_THROW(r.b.execute("INSERT INTO t (v) VALUES (1)", {}), StationUnavailable);
        }
        // The fault is spent on the first request, so a second attempt would have succeeded: it
        // would show here as two posts and below as a stored row.
        EXPECT_EQ(r.posts().size(), 1u);
        EXPECT_EQ(r.timeouts, before + 1);
        EXPECT_EQ(r.count(), 0);
        r.b.execute("INSERT INTO t (v) VALUES (2)", {});  // the next call starts afresh
        EXPECT_EQ(r.count(), 1);
        // Empties the table so that the batch pass can expect the same counts, 0 and then 1.
        r.b.execute("DELETE FROM t", {});
    }
}

TEST(RemoteBackend, ThreadsShareOneBackEndAndCloseAmidCallsIsHarmless) {
    Remote r;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                try {
                    // The value t * 100 + i differs for each insert, for example 714 for the last
                    // one of thread 7.
                    r.b.execute("INSERT INTO t (v) VALUES (?)", {t * 100 + i});
                    // Each thread closes after its inserts 0, 5 and 10, while others may be in the
                    // middle of a call. Their calls must still finish, and later ones must open
                    // connections again.
                    if (i % 5 == 0) r.b.close();
                } catch (const std::exception& e) {
                    // Caught inside the thread, because an exception that leaves a thread's
                    // function ends the whole program.
                    ADD_FAILURE() << e.what();
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    // Eight threads with 15 inserts each. A lost insert would lower the number, and one sent twice
    // would raise it.
    EXPECT_EQ(r.count(), 120);
    r.b.close();
    EXPECT_EQ(r.b.execute("SELECT 2", {}).rows.at(0)[0], sql::Value(2));
}

}  // namespace
}  // namespace canvass::store
