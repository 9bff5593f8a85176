// The platform pool and query helpers against a real server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "platform/database/platform_db.h"
#include "support/fake_clock.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"

using canvass::sql::PgConnection;
using canvass::sql::PgError;
using canvass::store::Platform;
using canvass::store::PlatformUnavailable;
using canvass::testing::PgDatabase;
using canvass::testing::ScopedEnv;

namespace {

struct PlatformDb : ::testing::Test {
    PgDatabase& db = PgDatabase::shared();
    ScopedEnv env{{"DATABASE_URL", db.url()}, {"PG_POOL_MAX", std::nullopt}};
    Platform platform;

    void SetUp() override {
        platform.q("DROP TABLE IF EXISTS pool_t");
        platform.q("CREATE TABLE pool_t (id serial PRIMARY KEY, v text NOT NULL)");
    }
    std::size_t count() { return platform.q("SELECT id FROM pool_t").size(); }
};

// A loopback listener that never accepts: the TCP handshake completes in the kernel, and a
// server's greeting never comes. Closing it ends the attempts still waiting.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

TEST(PlatformUnconfigured, UnsetOrEmptyDatabaseUrlIsUnavailable) {
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv env{{"DATABASE_URL", value}};
        Platform platform;
        EXPECT_FALSE(platform.configured());
        try {
            platform.q("SELECT 1");
            FAIL() << "q ran without DATABASE_URL";
        } catch (const PlatformUnavailable& e) {
            EXPECT_STREQ(e.what(), "DATABASE_URL is not set.");
        }
        EXPECT_THROW(platform.get_setting("k"), PlatformUnavailable);
        auto health = platform.platform_health();
        EXPECT_EQ(health["ok"], false);
        EXPECT_EQ(health["error"], "DATABASE_URL is not set.");
        EXPECT_FALSE(health.contains("stations"));
    }
}

TEST_F(PlatformDb, QReturnsRowsOnlyForResultSets) {
    EXPECT_TRUE(platform.q("INSERT INTO pool_t (v) VALUES ($1)", {"a"}).empty());
    auto returned = platform.q("INSERT INTO pool_t (v) VALUES ($1) RETURNING id, v", {"b"});
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0]["v"], "b");
    platform.q("INSERT INTO pool_t (v) VALUES ('c')");

    EXPECT_TRUE(platform.q("SELECT * FROM pool_t WHERE v = $1", {"zzz"}).empty());
    EXPECT_FALSE(platform.q1("SELECT * FROM pool_t WHERE v = $1", {"zzz"}));
    auto first = platform.q1("SELECT v FROM pool_t ORDER BY id");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["v"], "a");
}

TEST_F(PlatformDb, TxRollsBackEverythingAndPassesTheErrorOn) {
    try {
        platform.tx([](PgConnection& c) {
            c.exec("INSERT INTO pool_t (v) VALUES ('one')");
            c.exec("INSERT INTO pool_t (v) VALUES ('two')");
            throw std::runtime_error("caller gave up");
        });
        FAIL() << "error swallowed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "caller gave up");
    }
    EXPECT_EQ(count(), 0u);

    // A failing statement inside the scope: same error type, nothing kept.
    EXPECT_THROW(platform.tx([](PgConnection& c) {
        c.exec("INSERT INTO pool_t (v) VALUES ('one')");
        c.exec("INSERT INTO pool_t (v) VALUES (NULL)");
    }),
                 PgError);
    EXPECT_EQ(count(), 0u);

    auto n = platform.tx([](PgConnection& c) {
        c.exec("INSERT INTO pool_t (v) VALUES ('one')");
        return c.exec("INSERT INTO pool_t (v) VALUES ('two')").affected;
    });
    EXPECT_EQ(n, 1);
    EXPECT_EQ(count(), 2u);
}

TEST_F(PlatformDb, ConnKeepsWhatRanBeforeTheError) {
    EXPECT_THROW(platform.conn([](PgConnection& c) {
        c.exec("INSERT INTO pool_t (v) VALUES ('one')");
        c.exec("INSERT INTO pool_t (v) VALUES ('two')");
        throw std::runtime_error("late failure");
    }),
                 std::runtime_error);
    EXPECT_EQ(count(), 2u);
}

TEST_F(PlatformDb, PoolNeverOpensMoreThanPgPoolMax) {
    env.set("PG_POOL_MAX", " 2 ");
    platform.close_pool();
    std::mutex mu;
    std::set<std::int64_t> pids;
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i)
        threads.emplace_back([&] {
            auto row = platform.q1("SELECT pg_backend_pid() AS pid, pg_sleep(0.2)");
            std::lock_guard lock(mu);
            pids.insert((*row)["pid"].get<std::int64_t>());
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(pids.size(), 2u);
}

TEST_F(PlatformDb, BadPoolSizeFailsEachTimeUntilFixed) {
    for (const char* bad : {"abc", "0", "-3", "1.5"}) {
        env.set("PG_POOL_MAX", bad);
        platform.close_pool();
        EXPECT_THROW(platform.q("SELECT 1"), canvass::store::PoolSettingError) << bad;
        EXPECT_THROW(platform.q("SELECT 1"), canvass::store::PoolSettingError) << bad;
    }
    env.set("PG_POOL_MAX", "3");
    EXPECT_EQ(platform.q("SELECT 1 AS one").at(0)["one"], 1);
}

TEST_F(PlatformDb, FailedFirstOpeningIsForgottenAndRetried) {
    Platform fresh;
    env.set("DATABASE_URL", db.unreachable_url());
    EXPECT_THROW(fresh.q("SELECT 1"), PgError);
    auto health = fresh.platform_health();
    EXPECT_EQ(health["ok"], false);
    env.set("DATABASE_URL", db.url());
    EXPECT_EQ(fresh.q("SELECT 1 AS one").at(0)["one"], 1);
}

TEST_F(PlatformDb, FailedOpeningIsRememberedForAFewSeconds) {
    canvass::testing::FakeClock clock;
    Platform fresh(clock);
    env.set("DATABASE_URL", db.unreachable_url());
    EXPECT_THROW(fresh.q("SELECT 1"), PgError);
    try {
        fresh.q("SELECT 1");
        FAIL() << "a second opening was tried at once";
    } catch (const PlatformUnavailable& e) {
        EXPECT_STREQ(e.what(), canvass::store::PLATFORM_UNREACHABLE_MESSAGE);
        EXPECT_TRUE(canvass::store::platform_unreachable(e));
    }
    clock.advance(canvass::store::FAILED_OPENING_MEMORY_SECONDS + 0.5);
    EXPECT_THROW(fresh.q("SELECT 1"), PgError);  // tried again, and failed again
    env.set("DATABASE_URL", db.url());           // another address is tried at once
    EXPECT_EQ(fresh.q("SELECT 1 AS one").at(0)["one"], 1);
}

// Many callers while the server accepts but never answers: one opening is tried, and nobody waits
// behind it for more than one connect timeout (one timeout each, one after the other, before).
TEST_F(PlatformDb, CallersDoNotQueueBehindAnOpeningThatHangs) {
    SilentListener silent;
    ASSERT_GT(silent.port, 0);
    env.set("DATABASE_URL", canvass::testing::with_port(db.url(), silent.port));

    Platform fresh;
    constexpr int kCallers = 16;
    std::vector<std::future<std::string>> outcomes;
    for (int i = 0; i < kCallers; ++i) {
        outcomes.push_back(std::async(std::launch::async, [&fresh] {
            try {
                fresh.q("SELECT 1");
                return std::string("connected");
            } catch (const PlatformUnavailable&) {
                return std::string("unavailable");
            } catch (const std::exception&) {
                return std::string("failed");
            }
        }));
    }
    // One connect timeout is 5 s; queued one behind the other they took 16 times that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int unavailable = 0, failed = 0;
    for (auto& o : outcomes) {
        ASSERT_EQ(o.wait_until(deadline), std::future_status::ready) << "callers queued behind the opening";
        const auto got = o.get();
        unavailable += got == "unavailable";
        failed += got == "failed";
    }
    silent.close();
    EXPECT_EQ(failed, 1);  // the one opening that was tried
    EXPECT_EQ(unavailable, kCallers - 1);
}

TEST_F(PlatformDb, ServerThatNeverAnswersFailsTheFirstOpeningInsteadOfHanging) {
    // Only the added connect_timeout ends the wait on a server that never greets.
    SilentListener silent;
    ASSERT_GT(silent.port, 0);
    env.set("DATABASE_URL", canvass::testing::with_port(db.url(), silent.port));

    Platform fresh;
    std::promise<std::string> outcome;
    std::thread t([&] {
        try {
            fresh.q("SELECT 1");
            outcome.set_value("connected");
        } catch (const std::exception& e) {
            outcome.set_value(std::string("failed: ") + e.what());
        }
    });
    auto result = outcome.get_future();
    // Generous bound: only a missing timeout (a hang) exceeds it. Closing the listener then
    // ends the hung attempt so the thread can be joined.
    const bool finished = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    silent.close();
    t.join();
    EXPECT_TRUE(finished) << "the first opening waited on a silent server without a time limit";
    EXPECT_EQ(result.get().rfind("failed: ", 0), 0u);

    env.set("DATABASE_URL", db.url());
    EXPECT_EQ(fresh.q("SELECT 1 AS one").at(0)["one"], 1);
}

TEST_F(PlatformDb, HealthNeverShowsTheConnectionString) {
    // Wrong password: the server refuses, and the refusal must not echo the attempt.
    auto url = db.url();
    const auto colon = url.find(':', 14), at = url.find('@');
    const std::string wrong = "Wr0ngPassw0rdValue";
    env.set("DATABASE_URL", url.substr(0, colon + 1) + wrong + url.substr(at));
    Platform fresh;
    auto health = fresh.platform_health();
    EXPECT_EQ(health["ok"], false);
    const auto error = health["error"].get<std::string>();
    EXPECT_EQ(error.find(wrong), std::string::npos) << error;
    EXPECT_EQ(error.find("postgresql://"), std::string::npos) << error;
}

TEST_F(PlatformDb, TxWhoseStatementFailedNeverReportsSuccess) {
    // The caller swallows the statement's error; COMMIT then rolls back on the server.
    EXPECT_THROW(platform.tx([](PgConnection& c) {
        c.exec("INSERT INTO pool_t (v) VALUES ('one')");
        try {
            c.exec("INSERT INTO pool_t (v) VALUES (NULL)");
        } catch (const PgError&) {
        }
    }),
                 PgError);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(platform.q("SELECT 1 AS one").at(0)["one"], 1);  // the connection went back clean
}

TEST_F(PlatformDb, SessionEndedByTheServerIsReplaced) {
    env.set("PG_POOL_MAX", "1");
    platform.close_pool();
    const auto pid = platform.q1("SELECT pg_backend_pid() AS pid")->at("pid").get<std::int64_t>();
    auto admin = PgConnection::open(db.url());
    admin.exec("SELECT pg_terminate_backend($1)", {pid});
    while (!admin.query("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {pid}).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto row = platform.q1("SELECT pg_backend_pid() AS pid");
    EXPECT_NE(row->at("pid"), pid);
}

}  // namespace
