// The per-station copy lock, the background copy after new work and the copy of every station.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "copy_fixture.h"
#include "hq/field/api_fixture.h"
#include "support/tcp_relay.h"

namespace canvass::store::admin_ingest {
namespace {

using Json = nlohmann::json;

// A door that a test opens: the code inside waits at it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;
    void wait() {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void wait_arrivals(int n) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return arrived >= n; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

struct Locks : CopyDb {
    // Waits until the station's copy thread has ended (no timing: the thread's own flag).
    void settle(const std::string& tid) {
        for (;;) {
            {
                std::lock_guard lock(st._kick_lock);
                auto it = st._kicks.find(tid);
                bool busy = it != st._kicks.end() && it->second->running;
                bool all_done = true;
                for (auto& t : st.threads) all_done = all_done && t.done->load();
                if (!busy && all_done) return;
            }
            std::this_thread::yield();
        }
    }
    // A station file that is no database.
    std::string junk_file() {
        const auto path = dir / "junk.db";
        std::ofstream(path) << std::string(4096, 'x');
        return "file:" + path.string();
    }
    KickEntry entry(const std::string& tid) {
        std::lock_guard lock(st._kick_lock);
        return *st._kicks.at(tid);
    }
    // Whatever a test did, no session keeps a station's lock afterwards.
    void TearDown() override { EXPECT_EQ(advisory_locks(), 0); }
};

TEST_F(Locks, ASecondCallerOfOneStationGetsTheBusyMap) {
    Gate gate;
    auto first = std::async(std::launch::async, [&] {
        return _locked(ctx, row("ABC"), [&] {
            gate.wait();
            return Json{{"ran", true}};
        });
    });
    gate.wait_arrivals(1);
    EXPECT_EQ(_locked(ctx, row("ABC"), [] { return Json{{"ran", true}}; }), (Json{{"skipped", SKIPPED}}));
    // Another station is not held up; another session holding the same name is a busy map too.
    EXPECT_EQ(_locked(ctx, row("XYZ"), [] { return Json{{"ran", true}}; }), (Json{{"ran", true}}));
    gate.release();
    EXPECT_EQ(first.get(), (Json{{"ran", true}}));
    auto other = sql::PgConnection::open(pg.url());
    other.exec("SELECT pg_advisory_lock(hashtext('admin-ingest:station_A'))");
    EXPECT_EQ(_locked(ctx, row("ABC"), [] { return Json{{"ran", true}}; }), (Json{{"skipped", SKIPPED}}));
    other.exec("SELECT pg_advisory_unlock_all()");
    EXPECT_THROW(_locked(ctx, row("ABC"), []() -> Json { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(_locked(ctx, row("ABC"), [] { return Json{{"ran", true}}; }), (Json{{"ran", true}}));
    EXPECT_EQ(advisory_locks(), 0);
}

TEST_F(Locks, ACutDuringTheBlockClosesTheSessionAndTheNextCallIsGranted) {
    testing::TcpRelay relay{"127.0.0.1", field::port_of(pg.url())};
    env.set("DATABASE_URL", testing::with_port(pg.url(), relay.port()));
    Platform through(clock);
    through.platform_ready();
    // The release fails: its error reaches the caller and the session is closed, not pooled.
    EXPECT_THROW(through.try_locked("admin-ingest:station_A", [&] {
        relay.cut();
        return 1;
    }),
                 std::exception);
    relay.restore();
    // Until the server has ended the cut session, its lock still stands: a caller then is told
    // the station is busy, which is right. Once it has, the next call is granted.
    await_cut_sessions_ended();
    EXPECT_EQ(through.try_locked("admin-ingest:station_A", [] { return 2; }), 2);
    EXPECT_EQ(advisory_locks(), 0);
}

TEST_F(Locks, TwoPooledConnectionsServeTwentyStationsKickedAtOnce) {
    env.set("PG_POOL_MAX", "1");
    platform->close_pool();
    ::testing::internal::CaptureStdout();
    platform->platform_ready();
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("NOTE: PG_POOL_MAX 1 is raised to 2"), std::string::npos);
    std::vector<StationRow> rows;
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        add("station_k" + n, "K" + n, "Kick " + n);
        rows.push_back(row("K" + n));
        auto d = reg.db_for(rows.back());
        walklist(*d, "walklist_k" + n, 1);
        knock(*d, "result_k" + n, "walklist_k" + n + "_v0", "walklist_k" + n, "Supporter", "2026-11-01T08:00:00Z");
    }
    std::vector<std::thread> kicks;
    for (const auto& r : rows) kicks.emplace_back([&, r] { kick(ctx, r); });
    for (auto& t : kicks) t.join();
    for (const auto& r : rows) settle(r.station_tid);
    // A pass that found the lock held (none should, one thread per station) would leave rows.
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_results"), 20);
    EXPECT_EQ(advisory_locks(), 0);
}

TEST_F(Locks, KicksDuringAPassAskForExactlyOneMore) {
    auto d = db("ABC");
    walklist(*d, "walklist_1");
    Gate gate;
    std::atomic<int> passes{0};
    st.on_kick_pass = [&](const StationRow&) {
        if (passes++ == 0) gate.wait();
    };
    kick(ctx, row("ABC"));
    gate.wait_arrivals(1);
    EXPECT_TRUE(entry("station_A").running);
    for (int i = 0; i < 50; ++i) kick(ctx, row("ABC"));
    EXPECT_TRUE(entry("station_A").dirty);
    gate.release();
    settle("station_A");
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(st.threads.size(), 1u);
    EXPECT_EQ(pending("ABC"), 0);
    st.on_kick_pass = nullptr;
}

TEST_F(Locks, APassFindingTheLockHeldCopiesNothingAndEnds) {
    auto d = db("ABC");
    walklist(*d, "walklist_1");
    Gate gate;
    auto worker = std::async(std::launch::async, [&] {
        return _locked(ctx, row("ABC"), [&] {
            gate.wait();
            return Json::object();
        });
    });
    gate.wait_arrivals(1);
    std::atomic<int> passes{0};
    st.on_kick_pass = [&](const StationRow&) { ++passes; };
    kick(ctx, row("ABC"));
    settle("station_A");
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(pending("ABC"), 1);
    gate.release();
    worker.get();
    st.on_kick_pass = nullptr;
}

TEST_F(Locks, TheSettingAFailedPassAndAFailedStartLeaveNoStuckEntry) {
    int started = 0;
    auto real = st.start_thread;
    st.start_thread = [&](std::function<void()> fn) {
        ++started;
        return real(std::move(fn));
    };
    for (const char* off : {"0", "", "yes", "1 "}) {
        env.set("ADMIN_INGEST_KICK", off);
        kick(ctx, row("ABC"));
    }
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(st._kicks.empty());
    env.set("ADMIN_INGEST_KICK", "1");

    // The station's database is down: nothing is reported, the entry goes idle.
    StationRow down = row("ABC");
    down.db_url = junk_file();
    down.station_tid = "station_down";
    ::testing::internal::CaptureStdout();
    kick(ctx, down);
    settle("station_down");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(entry("station_down").running);
    kick(ctx, down);
    settle("station_down");
    EXPECT_EQ(started, 2);

    st.start_thread = [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); };
    EXPECT_THROW(kick(ctx, row("ABC")), std::system_error);
    EXPECT_FALSE(entry("station_A").running);
    st.start_thread = real;
    walklist(*db("ABC"), "walklist_1");
    kick(ctx, row("ABC"));
    settle("station_A");
    EXPECT_EQ(pending("ABC"), 0);
}

TEST_F(Locks, SweepKeysEveryActiveStationByCode) {
    platform->q("UPDATE polling_stations SET status = 'suspended'");
    EXPECT_EQ(sweep(ctx), Json::object());
    platform->q("UPDATE polling_stations SET status = 'active'");
    add("station_D", "DWN", "Down");
    platform->q("UPDATE polling_stations SET db_url = $1 WHERE station_tid = 'station_D'",
                {junk_file()});
    walklist(*db("XYZ"), "walklist_x");
    const Json got = sweep(ctx);
    EXPECT_EQ(got["ABC"], (Json{{"copied", 0}, {"batches", 1}}));
    EXPECT_EQ(got["XYZ"], (Json{{"copied", 1}, {"batches", 1}}));
    ASSERT_TRUE(got["DWN"].contains("error")) << got.dump();
    EXPECT_LE(got["DWN"]["error"].get<std::string>().size(), 200u);
    EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace canvass::store::admin_ingest
