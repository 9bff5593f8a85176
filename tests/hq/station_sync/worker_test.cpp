// The pass over every active station (the admin copy, then the send, each under its lock), and
// the "station-sync" worker that runs it: the probe's say, stopping, and starting only once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fieldsync/worker.h"
#include "sync_fixture.h"
#include "web/app.h"

namespace canvass::store::station_sync {
namespace {

using testing::PeerAnswer;

// Compared as JSON values: the admin copy's answer keeps no member order.
web::Json plain(const Json& j) { return web::Json::parse(j.dump()); }

struct Pass : SyncDb {
    void SetUp() override {
        SyncDb::SetUp();
        use(defaults());
        // The fixture's two stations are suspended, with work that must stay where it is.
        walklist(*db("ABC"), "walklist_abc", 1);
        platform->q("UPDATE polling_stations SET status = 'suspended'");
    }
    // A station with one knock queued.
    StationRow busy() {
        const auto s = station();
        auto d = reg.db_for(s);
        walklist(*d, "walklist_" + s.code, 1);
        knock(*d, "result_" + s.code, "walklist_" + s.code + "_v0", "walklist_" + s.code, "Supporter",
              "2026-11-01T08:00:00Z");
        return s;
    }
    long long unsent(const StationRow& s) {
        return n(*reg.db_for(s), "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL");
    }
    long long uncopied(const StationRow& s) {
        return n(*reg.db_for(s), "SELECT COUNT(*) FROM sync_outbox WHERE admin_synced_at IS NULL");
    }
    void untouched_suspended() {
        auto d = reg.db_for(StationRow{[&] {
            auto r = row("ABC");
            r.status = "active";
            return r;
        }()});
        EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND admin_synced_at IS NULL"), 1);
        EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM sync_runs"), 0);
    }
};

TEST_F(Pass, EachStationIsCopiedThenSentAndOneFailureStopsNothing) {
    EXPECT_EQ(run_once(ctx), Json::object());

    const auto a = busy(), b = busy(), c = busy();
    const web::Json copied = {{"copied", 2}, {"batches", 1}};
    // b's copy fails, with a long message; c's send fails, with a long message.
    const std::string long_copy(300, 'c'), long_send(300, 's');
    db(b.code);
    made.at(b.station_tid)->fail_on("WHERE admin_synced_at IS NULL ORDER BY id",
                                    OperationalError(sql::ErrorKind::other, long_copy));
    db(c.code);
    made.at(c.station_tid)->fail_on("next_attempt_at <= ?", OperationalError(sql::ErrorKind::other, long_send));
    const Json got = run_once(ctx);
    ASSERT_EQ(got.size(), 3u) << got.dump();
    EXPECT_EQ(plain(got[a.code]), (web::Json{{"batches", 1}, {"sent", 2}, {"ok", true}, {"admin", copied}}));
    EXPECT_EQ(plain(got[b.code]), (web::Json{{"batches", 1}, {"sent", 2}, {"ok", true},
                                             {"admin", {{"error", std::string(200, 'c')}}}}));
    EXPECT_EQ(plain(got[c.code]), (web::Json{{"ok", false}, {"error", std::string(200, 's')}, {"admin", copied}}));
    EXPECT_EQ(ss.state_of(b.station_tid)["admin_error"], std::string(200, 'c'));
    EXPECT_EQ(ss.state_of(c.station_tid)["last_error"], "worker: " + long_send);
    EXPECT_EQ(unsent(a) + unsent(b), 0);
    EXPECT_EQ(unsent(c), 2);
    EXPECT_EQ(uncopied(b), 2);
    untouched_suspended();

    // A later copy that succeeds leaves the recorded admin error as it was.
    const Json again = run_once(ctx);
    EXPECT_EQ(plain(again[b.code]["admin"]), copied);
    EXPECT_EQ(ss.state_of(b.station_tid)["admin_error"], std::string(200, 'c'));
    EXPECT_EQ(unsent(c), 0);
}

TEST_F(Pass, ALockHeldElsewhereSkipsOnlyItsStep) {
    const auto s = busy();
    Platform other;  // another process's session
    Json got;
    ASSERT_TRUE(other.run_locked("station-sync:" + s.station_tid, [&] { got = run_once(ctx); }));
    EXPECT_EQ(plain(got[s.code]),
              (web::Json{{"ok", true}, {"skipped", SENDING_ELSEWHERE}, {"admin", {{"copied", 2}, {"batches", 1}}}}));
    EXPECT_EQ(unsent(s), 2);
    EXPECT_EQ(uncopied(s), 0);

    reg.db_for(s)->execute("UPDATE walklists SET name = 'Renamed'");
    ASSERT_TRUE(other.run_locked("admin-ingest:" + s.station_tid, [&] { got = run_once(ctx); }));
    EXPECT_EQ(plain(got[s.code]), (web::Json{{"batches", 1}, {"sent", 2}, {"ok", true},
                                             {"admin", {{"skipped", admin_ingest::SKIPPED}}}}));
    EXPECT_EQ(unsent(s), 0);
    EXPECT_EQ(uncopied(s), 1);
    // Both locks are free again, here and in the other session.
    EXPECT_EQ(advisory_locks(), 0);
}

struct NoSecretPass : Pass {
    void SetUp() override {
        SyncDb::SetUp();
        auto s = defaults();
        s.SYNC_SECRET = "";
        use(s);
        platform->q("UPDATE polling_stations SET status = 'suspended'");
    }
};

TEST_F(NoSecretPass, StationsAreCopiedAndNotSent) {
    const auto s = busy();
    EXPECT_EQ(plain(run_once(ctx)),
              (web::Json{{s.code, {{"ok", true}, {"skipped", NO_SECRET}, {"admin", {{"copied", 2}, {"batches", 1}}}}}}));
    EXPECT_EQ(uncopied(s), 0);
    EXPECT_EQ(unsent(s), 2);
    EXPECT_EQ(rx.push_count(), 0u);
}

// The worker at a one-second poll, on an application of its own; every wait is for a state.
struct Worker : Pass {
    std::int64_t poll = 1;
    void SetUp() override {
        SyncDb::SetUp();
        auto s = defaults();
        s.POLL_SECONDS = poll;
        use(s);
        platform->q("UPDATE polling_stations SET status = 'suspended'");
        ctx.set_app(std::make_unique<web::App>("app", web::AppSettings{.secret_key = "k"}));
    }
    void TearDown() override {
        stop_worker(ctx);
        ctx.set_app(nullptr);  // joins the worker
    }
    template <class F>
    static bool until(F&& done) {
        for (int i = 0; i < 6000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(Worker, AFailingProbeLeavesOnlyTheCopy) {
    const auto s = busy();
    rx.set_health(PeerAnswer::json(503, "{}"));
    ASSERT_TRUE(start_worker(ctx));
    EXPECT_FALSE(start_worker(ctx));  // one at a time
    ASSERT_TRUE(until([&] { return uncopied(s) == 0 && rx.requests_to("GET", "/health").size() >= 2; }));
    EXPECT_EQ(rx.push_count(), 0u);
    EXPECT_EQ(ss.state_of(s.station_tid), Json::object());
    rx.set_health(PeerAnswer::json(200, "{}"));
    // The run's row and the station's state are written after the rows are marked sent: wait for all.
    const auto auto_runs = [&] {
        return n(*reg.db_for(s), "SELECT COUNT(*) FROM sync_runs WHERE \"trigger\" = 'auto' AND ok = 1");
    };
    ASSERT_TRUE(until([&] { return unsent(s) == 0 && ss.state_of(s.station_tid).value("online", false) && auto_runs() >= 1; }));
    EXPECT_EQ(auto_runs(), 1);
}

struct NoSecretWorker : Worker {
    void SetUp() override {
        SyncDb::SetUp();
        auto s = defaults();
        s.SYNC_SECRET = "";
        s.POLL_SECONDS = 1;
        use(s);
        platform->q("UPDATE polling_stations SET status = 'suspended'");
        ctx.set_app(std::make_unique<web::App>("app", web::AppSettings{.secret_key = "k"}));
    }
};

// Without a secret the worker still probes every pass and copies for the admins; it sends nothing.
TEST_F(NoSecretWorker, CopiesAndProbesWithoutSending) {
    const auto s = busy();
    rx.set_health(PeerAnswer::json(503, "{}"));
    ASSERT_TRUE(start_worker(ctx));
    ASSERT_TRUE(until([&] { return uncopied(s) == 0 && rx.requests_to("GET", "/health").size() >= 2; }));
    EXPECT_EQ(rx.push_count(), 0u);
    EXPECT_EQ(unsent(s), 2);
}

struct SlowWorker : Worker {
    void SetUp() override {
        poll = 3600;
        Worker::SetUp();
    }
};

// Asked to stop while it sends, the worker finishes the pass and ends without its hour's wait.
TEST_F(SlowWorker, AStopDuringAPassEndsItAfterThePass) {
    const auto s = busy();
    rx.on_push([&] { stop_worker(ctx); });
    ASSERT_TRUE(start_worker(ctx));
    ASSERT_TRUE(until([&] { return !worker_running(ctx); }));
    rx.on_push(nullptr);
    EXPECT_EQ(unsent(s), 0);
    ctx.set_app(nullptr);  // joins the worker: it would hang here for an hour if it waited
    ctx.set_app(std::make_unique<web::App>("app", web::AppSettings{.secret_key = "k"}));
    {
        testing::ScopedEnv no_platform{{"DATABASE_URL", ""}};
        EXPECT_FALSE(start_worker(ctx));
    }
    EXPECT_TRUE(start_worker(ctx));
}

}  // namespace
}  // namespace canvass::store::station_sync
