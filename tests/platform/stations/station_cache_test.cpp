/*
 * Exercises the station cache over real local database files, with time under the test's control.
 * A request to the cache calls the fixture's factory, which builds a local back end, wraps it in a
 * gate for one chosen station, and wraps that in a recorder. Tests then read the recorders through
 * raw pointers, so the database that owns a recorder must still be held by the cache or by the
 * test at that moment. Log lines and time-out callbacks are collected in the fixture, and the fake
 * clock moves idle ages and log intervals to exact values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/database/schema_version.h"
#include "platform/stations/local_backend.h"
#include "platform/stations/station_cache.h"
#include "support/fake_clock.h"
#include "support/recording_backend.h"
#include "support/temp_dir.h"

namespace canvass::store {
namespace {

using testing::FakeClock;
using testing::RecordingBackend;
using testing::TempDir;

// Holds its first statement until released.
class Gate final : public StationBackend {
public:
    // The gate borrows `entered`, so the promise must outlive the first statement; a null pointer
    // means nothing is held back.
    Gate(std::unique_ptr<StationBackend> inner, std::promise<void>* entered, std::shared_future<void> release)
        : inner_(std::move(inner)), entered_(entered), release_(std::move(release)) {}
    std::string kind() const override { return inner_->kind(); }
    Result execute(const std::string& sql, const sql::Params& args) override {
        wait();
        return inner_->execute(sql, args);
    }
    std::vector<Result> batch(const std::vector<Statement>& stmts) override {
        wait();
        return inner_->batch(stmts);
    }
    // Transactions pass straight through: they neither wait nor use up the gate.
    void transaction(const std::function<void(StationTx&)>& block) override { inner_->transaction(block); }
    void close() override { inner_->close(); }

private:
    void wait() {
        if (!entered_) return;
        // The pointer is cleared before signalling, so later statements pass freely. Setting the
        // same promise twice would throw std::future_error.
        std::exchange(entered_, nullptr)->set_value();
        release_.wait();
    }
    std::unique_ptr<StationBackend> inner_;
    std::promise<void>* entered_;
    std::shared_future<void> release_;
};

// A cache over real local files whose back ends are recorded, with its log lines kept.
struct CacheFixture {
    TempDir dir{"station-cache"};
    FakeClock clock;
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<RecordingBackend*> made;  // owned by the cache's databases
    std::vector<OnTimeout> callbacks;
    // The first statement of `gate_station`'s back end signals `gate_entered` and waits for `gate`.
    std::string gate_station;
    std::promise<void>* gate_entered = nullptr;
    std::shared_future<void> gate;
    std::shared_ptr<StationCache> cache;

    explicit CacheFixture(StationDbSettings s = {}) {
        cache = std::make_shared<StationCache>(
            clock, s,
            [this](const StationConn& c, OnTimeout t) -> std::unique_ptr<StationBackend> {
                ensure_local_dir(c.url);
                std::unique_ptr<StationBackend> inner = std::make_unique<LocalBackend>(c.url);
                // The gate goes inside the recorder, so a gated back end still has its calls and
                // closes recorded like the others.
                if (c.id == gate_station) inner = std::make_unique<Gate>(std::move(inner), gate_entered, gate);
                auto b = std::make_unique<RecordingBackend>(std::move(inner));
                // The factory can run on several threads at once when tests open stations through
                // std::async, so both vectors are filled under the lock.
                std::lock_guard lock(mu);
                // The raw pointer is taken before the return hands ownership over; it stays valid
                // only as long as the database that receives the back end.
                made.push_back(b.get());
                callbacks.push_back(std::move(t));
                return b;
            },
            [this](const std::string& line) {
                std::lock_guard lock(mu);
                lines.push_back(line);
            });
    }
    StationConn conn(const std::string& id, std::optional<std::string> token = std::nullopt) {
        // The path depends on the id alone, so the same id with another token reaches the same
        // file.
        return StationConn{id, "file:" + (dir / (id + ".db")).string(), std::move(token)};
    }
    // Times the open steps ran: each starts with the table batch.
    int opens(RecordingBackend* b) {
        int n = 0;
        // A match adds 1. The 15 is the number of statements in the table batch and has to change
        // together with it, or opens are counted as 0.
        for (const auto& c : b->calls()) n += c.op == "batch" && c.sqls.size() == 15;
        return n;
    }
    // A database that a newer release has marked as beyond this code's generation.
    void newer_generation(const std::string& id) {
        // Writes through a database of its own, not through the cache, so the mark is in the file
        // before the cache first opens it and nothing is added to `made`.
        StationDB raw(std::make_unique<LocalBackend>(conn(id).url), conn(id).url, id);
        raw.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
        raw.execute("INSERT INTO meta VALUES ('schema_compat_floor', '9')");
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mu);
        return lines;
    }
};

TEST(StationCache, HandsOutOneMigratedDatabasePerStationAndCredentials) {
    CacheFixture f;
    auto a1 = f.cache->get_station_db(f.conn("A"));
    auto a2 = f.cache->get_station_db(f.conn("A", ""));  // absent and empty tokens are one key
    EXPECT_EQ(a1, a2);
    ASSERT_EQ(f.made.size(), 1u);
    EXPECT_EQ(f.opens(f.made[0]), 1);
    EXPECT_EQ(a1->scalar("SELECT value FROM meta WHERE key = 'schema_version'")->as_text(), "1");
    EXPECT_EQ(a1->station_id, "A");

    auto a3 = f.cache->get_station_db(f.conn("A", "new-token"));
    // A changed token replaces the station's entry: the old back end is closed and the open count
    // stays at 1. Holding `a1` keeps made[0] readable for the check.
    EXPECT_NE(a3, a1);
    ASSERT_EQ(f.made.size(), 2u);
    EXPECT_EQ(f.made[0]->closes(), 1);
    EXPECT_EQ(f.opens(f.made[1]), 1);
    EXPECT_EQ(f.cache->stats(), nlohmann::json::parse(R"({"open":1,"max":200})"));

    // Evicting a station that has no entry is harmless.
    f.cache->evict("nobody");
    f.cache->evict("A");
    EXPECT_EQ(f.made[1]->closes(), 1);
    EXPECT_EQ(f.cache->stats()["open"], 0);
    f.cache->get_station_db(f.conn("A", "new-token"));
    EXPECT_EQ(f.made.size(), 3u);  // opened again, open steps included
    EXPECT_EQ(f.opens(f.made[2]), 1);
}

TEST(StationCache, SweepClosesIdleEntriesAndMakesRoomOldestFirst) {
    struct Case {
        const char* name;
        StationDbSettings settings;
        double a_age, b_age;  // seconds since A and B were last used when C opens
        std::vector<std::string> kept;
    };
    // The settings are the bound, the idle limit, the minimum idle time for the room pass, and the
    // time-out. In the first case A is 200 s old and B 100 s when C makes three entries against a
    // bound of 2; both exceed 60 s, but closing A, the older, is enough. In the second, ages of 50
    // and 40 protect both, so three stay open.
    const Case cases[] = {
        {"room pass closes the old one", {2, 900, 60, 15}, 200, 100, {"B", "C"}},
        {"entries used lately stay over the bound", {2, 900, 60, 15}, 50, 40, {"A", "B", "C"}},
        {"min idle 0 brings it to the bound", {2, 900, 0, 15}, 50, 40, {"B", "C"}},
        {"idle exactly IDLE_S stays", {200, 900, 60, 15}, 900, 900.5, {"A", "C"}},
    };
    for (const auto& c : cases) {
        CacheFixture f(c.settings);
        const double start = f.clock.now();
        auto a = f.cache->get_station_db(f.conn("A"));  // held, so closed back ends stay readable
        // In the last case this sets the clock back by 0.5 s, so B is last used before A. When C
        // opens, A has been idle 900 s and stays, while B at 900.5 s is closed.
        f.clock.set(start + (c.a_age - c.b_age));
        auto b = f.cache->get_station_db(f.conn("B"));
        f.clock.set(start + c.a_age);
        auto cdb = f.cache->get_station_db(f.conn("C"));
        ASSERT_EQ(f.made.size(), 3u);
        std::vector<std::string> kept;
        // Stations open one after another, so index 0 is A, 1 is B and 2 is C.
        for (std::size_t i = 0; i < 3; ++i)
            if (f.made[i]->closes() == 0) kept.push_back(std::string(1, static_cast<char>('A' + i)));
        EXPECT_EQ(f.cache->stats()["open"], kept.size()) << c.name;
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(StationCache, AnEntryStillOpeningIsNeverIdleClosed) {
    CacheFixture f;
    std::promise<void> entered, release;
    auto release_f = release.get_future().share();
    // The gate fields must be set before the thread starts, because the factory reads them there
    // without a lock.
    f.gate_station = "SLOW";
    f.gate_entered = &entered;
    f.gate = release_f;
    auto opener = std::async(std::launch::async, [&] { return f.cache->get_station_db(f.conn("SLOW")); });
    entered.get_future().wait();  // SLOW is inside its open steps
    f.clock.advance(100000);
    f.cache->get_station_db(f.conn("B"));  // its insertion sweeps
    // This must not be an ASSERT: leaving the test early would destroy `opener`, whose destructor
    // waits for a thread still held at the gate.
    EXPECT_EQ(f.cache->stats()["open"], 2);
    release.set_value();
    EXPECT_TRUE(opener.get());
    EXPECT_EQ(f.cache->stats()["open"], 2);
}

TEST(StationCache, ANewerGenerationIsRefusedWithOneLogLineAndNoEntry) {
    CacheFixture f;
    f.newer_generation("A");
    auto fail = [&] {
        try {
            f.cache->get_station_db(f.conn("A"));
            ADD_FAILURE();
        } catch (const StationUnavailable& e) {
            EXPECT_STREQ(e.what(), STATION_UNAVAILABLE_MESSAGE);
        }
    };
    fail();
    auto log = f.log();
    ASSERT_EQ(log.size(), 1u);
    const std::string head = "[stations] cannot open the database of station A (file A.db): ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(log[0].rfind(head, 0), 0u) << log[0];
    EXPECT_EQ(log[0].substr(head.size()), SchemaTooNewError("This station database", 9).what());
    EXPECT_EQ(f.cache->stats()["open"], 0);
    f.clock.advance(29.9);
    // The silent attempt at 29.9 s must not restart the interval, or the one 0.1 s later would be
    // silent too.
    fail();
    EXPECT_EQ(f.log().size(), 1u);
    f.clock.advance(0.1);  // exactly 30 seconds after: logged again
    fail();
    EXPECT_EQ(f.log().size(), 2u);
    // Nothing of the migrations ran on the refused database.
    StationDB raw(std::make_unique<LocalBackend>(f.conn("A").url), f.conn("A").url, "A");
    // The table would exist had the open steps run before the generation check.
    EXPECT_FALSE(raw.one("SELECT 1 FROM sqlite_master WHERE name = 'walklists'"));
}

TEST(StationCache, WaitersShareOneOpeningAndItsFailure) {
    // Two threads on a slow uncached station share one database.
    {
        CacheFixture f;
        auto a = std::async(std::launch::async, [&] { return f.cache->get_station_db(f.conn("S")); });
        auto b = std::async(std::launch::async, [&] { return f.cache->get_station_db(f.conn("S")); });
        // The futures keep the result alive on both sides; equal pointers and a single recorded
        // open show that the second caller got the first one's database.
        EXPECT_EQ(a.get(), b.get());
        EXPECT_EQ(f.made.size(), 1u);
        EXPECT_EQ(f.opens(f.made[0]), 1);
    }
    // A failing open: every waiting caller gets StationUnavailable, one line is logged.
    CacheFixture f;
    f.newer_generation("BAD");
    std::vector<std::future<bool>> calls;
    // The checks hold whether the calls overlap or run in turn: the clock stands still, so a later
    // failure falls within 30 seconds of the first line and adds none.
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            try {
                f.cache->get_station_db(f.conn("BAD"));
                return false;
            } catch (const StationUnavailable&) {
                return true;
            }
        }));
    }
    for (auto& c : calls) EXPECT_TRUE(c.get());
    EXPECT_EQ(f.log().size(), 1u);
    EXPECT_EQ(f.cache->stats()["open"], 0);
}

TEST(StationCache, FailuresToMakeTheBackEndAreUnavailableAndLogged) {
    CacheFixture f;
    // A regular file stands where the path needs a folder, so opening fails before there is a
    // database to run a statement on.
    std::ofstream(f.dir / "plain").put('x');
    StationConn bad{"P", "file:" + (f.dir / "plain/inner/p.db").string(), "secret-token"};
    EXPECT_THROW(f.cache->get_station_db(bad), StationUnavailable);
    ASSERT_EQ(f.log().size(), 1u);
    EXPECT_EQ(f.log()[0], "[stations] cannot open the database of station P (file p.db): " + (f.dir / "plain").string() +
                              " is not a folder");
    EXPECT_EQ(f.log()[0].find("secret-token"), std::string::npos);
    EXPECT_EQ(f.cache->stats()["open"], 0);
}

TEST(StationCache, ATimeOutLogsOnceAndEvicts) {
    // The last value is the time-out; 2.5 appears as "2s" in the expected line.
    CacheFixture f(StationDbSettings{200, 900, 60, 2.5});
    f.cache->get_station_db(StationConn{"R", f.conn("R").url, "tok"});
    ASSERT_EQ(f.callbacks.size(), 1u);
    // Calling the captured callback stands in for a back end that timed out. The second call finds
    // the entry gone and the line already logged, so it changes nothing.
    f.callbacks[0]();
    f.callbacks[0]();
    EXPECT_EQ(f.cache->stats()["open"], 0);
    ASSERT_EQ(f.log().size(), 1u);
    EXPECT_EQ(f.log()[0], "[stations] file R.db did not answer within 2s (station R); its connection is being reset.");
    // A callback outliving its cache does nothing.
    auto cb = f.callbacks[0];
    // The callback must not keep the cache alive or reach into it once the last owner is gone.
    f.cache.reset();
    cb();
}

TEST(StationCache, DescribesDatabasesWithoutSecrets) {
    // A file is described by its last path part. A URL is cut down to its host in lower case,
    // without user, password, port, path or query, so "User:pw@My-DB.turso.io:8080" becomes
    // "my-db.turso.io". IPv6 brackets are dropped, and a URL without a host gives "unknown".
    const std::pair<const char*, const char*> cases[] = {
        {"file:/srv/stations/ST-9.db", "file ST-9.db"},
        {"libsql://User:pw@My-DB.turso.io:8080/x?authToken=t", "my-db.turso.io"},
        {"https://[::1]:9000", "::1"},
        {"libsql:no-host", "unknown"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(StationCache::_describe(StationConn{"X", url, std::nullopt}), want) << url;
}

}  // namespace
}  // namespace canvass::store
