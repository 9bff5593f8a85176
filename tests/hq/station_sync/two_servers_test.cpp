// Two real hq-server processes on one PostgreSQL database and one stations folder, each with
// its station-sync worker at a one-second poll, while an admin asks both to send now, knocks
// are written and corrected, and the voting system flaps (errors, time-outs, connections
// dropped before and after it commits). Once it heals, everything has arrived exactly as the
// station holds it, and the two processes never sent the station at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "core/http_client.h"
#include "core/timefmt.h"
#include "fakes/fake_receiver.h"
#include "fieldsync/sync.h"
#include "hq/field/canvasser_accounts.h"
#include "platform/database/platform_db.h"
#include "support/hq_server_child.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace canvass::store::station_sync {
namespace {

using testing::FakeReceiver;
using testing::PeerAnswer;
using P = FakeReceiver::PushScript;

using Server = testing::HqServer;

// Runs three activities against one station file: the test's own thread writes knocks, one thread
// keeps changing how the fake voting system answers, and another asks the two servers in turn to
// send. After both threads have ended and the voting system answers normally, the test waits until
// the station's file shows nothing left to send or copy. It then kills the servers and compares
// the file with the receiver's store and with the admin copy in PostgreSQL. The run log in the
// file shows whether two sends overlapped.
TEST(TwoServers, AFlappingVotingSystemLosesAndDoublesNothing) {
    FakeReceiver rx(fieldsync::kDefaultSyncPath, "s3cret");
    testing::PgDatabase pg(false);
    testing::TempDir data("two_servers");
    testing::ScopedEnv env{{"DATABASE_URL", pg.url()}, {"DB_DIR", data.path().string()}, {"APP_ENV", std::nullopt}};
    Platform platform;
    const auto file = testing::seed_river_station(platform, data.path());

    Server servers[2];
    // The two-second HTTP time-out must stay below the flapper's 2500 ms delay, or that case would
    // stop being a time-out. The batch size of 7 spreads the rows over many pushes, so that more
    // of them meet a fault.
    for (auto& s : servers)
        s.start({"DATABASE_URL=" + pg.url(), "DB_DIR=" + data.path().string(), "SECRETS_KEY=two servers key",
                 "URNWELL_URL=" + rx.url(), "URNWELL_SYNC_SECRET=s3cret", "SYNC_POLL_SECONDS=1",
                 "SYNC_HTTP_TIMEOUT=2", "SYNC_BATCH_SIZE=7", "SECRET_KEY=two servers session key"});
    for (auto& s : servers) ASSERT_TRUE(s.sign_in(R"({"username": "boss", "password": "adminpw"})"));
    // The workers open (and migrate) the station's database on their first pass.
    ASSERT_TRUE(testing::eventually([&] {
        try {
            // Opened without creating it, so the test never leaves an empty file in the workers'
            // way. Until the file can be read, the exception counts as "not yet".
            auto db = sql::Db::open(file, {.busy_ms = 30000, .create = false});
            return !db.scalar("SELECT name FROM sqlite_master WHERE name = 'trg_outbox_result_ins'").is_null();
        } catch (const std::exception&) {
            return false;
        }
    }));

    // The test writes to the same file as both servers, so a busy database is waited for up to 30
    // seconds instead of failing at once.
    auto db = sql::Db::open(file, {.busy_ms = 30000});
    // The knocks below refer to the walklist and the address by the literal id 1, so these must be
    // the first rows of their tables.
    db.execute("INSERT INTO canvassers (canvasser_tid, username, pass_hash, full_name) VALUES ('canvasser_r', 'r', 'x', 'R')");
    db.execute("INSERT INTO walklists (walklist_tid, name) VALUES ('walklist_r', 'River list')");
    db.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES ('address_r', 1, 1, 'A', 'B')");
    db.commit();

    std::atomic<bool> done{false};
    std::thread flapper([&] {
        // The fixed seed repeats the same sequence of faults in each run; how they fall against
        // the pushes still depends on timing.
        std::mt19937 rng(12345);
        while (!done) {
            P script;
            // Values 0 to 3 are faults, 4 and 5 leave the script normal, so about a third of the
            // 300 ms slots let pushes through.
            switch (rng() % 6) {
                case 0: script.answer = PeerAnswer::json(503, R"({"error": "busy"})"); break;
                case 1: script.mode = FakeReceiver::Push::drop_before_commit; break;
                // The hard case: the rows have arrived, but the sender sees a failure and sends
                // them again. The receiver must not end up with them twice.
                case 2: script.mode = FakeReceiver::Push::drop_after_commit; break;
                case 3: script.delay = std::chrono::milliseconds(2500); break;  // committed, answered too late
                default: break;
            }
            rx.push_always(script);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    std::thread sender([&] {
        // Even turns go to the first server and odd ones to the second, while both workers also
        // send by themselves. The answer must be 200 even when the voting system fails or the
        // other server holds the station; a call that throws is passed over.
        for (int i = 0; !done; ++i) {
            try {
                const auto r = servers[i % 2].call("POST", "/api/sync/stations/station_R/now");
                EXPECT_EQ(r.status, 200) << r.body;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    // Knocks, corrections (a later device time) and track points for about twelve seconds.
    for (int n = 1; n <= 120; ++n) {
        const std::string at = core::format_utc_z(1790000000.0 + n);
        // Voters are inserted in step with n, so voter n gets id n, which the knock's voter_id
        // uses.
        db.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?, 1, 'V')", {"voter_" + std::to_string(n)});
        db.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, canvassed_at) "
                   "VALUES (?, ?, 1, 'canvasser_r', 'Not Home', ?)",
                   {"result_" + std::to_string(n), n, at});
        // Every third step corrects an earlier knock, which may already be sent, on its way or
        // still queued: n = 9 changes knock 4. The new time lies 1000 seconds further on, past all
        // 120 original times, so the correction is always the later one.
        if (n % 3 == 0)
            db.execute("UPDATE canvass_results SET result = ?, canvassed_at = ? WHERE id = ?",
                       {"Supporter " + std::to_string(n), core::format_utc_z(1790000000.0 + 1000 + n), n / 2});
        db.execute("INSERT INTO track_points (canvasser_tid, walklist_id, lat, lng, recorded_at) VALUES ('canvasser_r', 1, -1, 36, ?)",
                   {at});
        // One commit per step: the servers see a voter, its knock and the track point together or
        // not at all.
        db.commit();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
    // Both threads are joined before push_normal(), otherwise the flapper could put a fault back
    // after it.
    flapper.join();
    sender.join();
    rx.push_normal();

    // Healed: backed-off rows are made due at once (the children's clocks cannot be moved).
    ASSERT_TRUE(testing::eventually(
        [&] {
            // Repeated on each try, since a row that fails once more is backed off again.
            db.execute("UPDATE sync_outbox SET next_attempt_at = '1970-01-01T00:00:00Z' WHERE synced_at IS NULL");
            db.commit();
            // Three marks must be complete: sent to the voting system, copied for the admins, and
            // the accounts, which are tracked in their own table.
            return db.scalar("SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL OR admin_synced_at IS NULL").as_int() == 0 &&
                   db.scalar("SELECT COUNT(*) FROM canvassers WHERE urnwell_synced_at IS NULL").as_int() == 0;
        },
        120));
    // The servers are stopped first so that nothing changes while the stores are compared.
    for (auto& s : servers) s.child.kill9();

    const auto store = rx.store();
    const auto results = db.query("SELECT result_tid, result, canvassed_at FROM canvass_results ORDER BY id");
    ASSERT_EQ(results.size(), 120u);
    for (const auto& r : results) {
        const auto tid = r["result_tid"].as_text();
        ASSERT_EQ(store.at("results").count(tid), 1u) << tid;
        EXPECT_EQ(store.at("results").at(tid)["result"], r["result"].as_text()) << tid;
        // The device time is compared too: for a corrected knock it proves that the correction
        // arrived and not the first version.
        EXPECT_EQ(store.at("results").at(tid)["device_recorded_at"], r["canvassed_at"].as_text()) << tid;
        const auto copy = platform.q1("SELECT result FROM field_results WHERE station_tid = 'station_R' AND result_tid = $1", {tid});
        ASSERT_TRUE(copy) << tid;
        EXPECT_EQ((*copy)["result"], r["result"].as_text()) << tid;
    }
    std::size_t points = 0;
    // Track points are keyed by canvasser and "@"; rfind with position 0 tests for that prefix,
    // and each match adds 1. The 120 points have distinct times.
    for (const auto& [key, rec] : store.at("track_points")) points += key.rfind("canvasser_r@", 0) == 0;
    EXPECT_EQ(points, 120u);
    EXPECT_EQ(store.at("canvassers").count("canvasser_r"), 1u);
    EXPECT_EQ(store.at("walklists").count("walklist_r"), 1u);
    EXPECT_EQ(platform.q1("SELECT COUNT(*) AS n FROM field_track_points WHERE station_tid = 'station_R'")->at("n"), 120);

    const auto committed = rx.committed_batches();
    // A batch id kept in the outbox must be one the voting system really committed, also when its
    // first answer was lost.
    for (const auto& r : db.query("SELECT DISTINCT batch_id FROM sync_outbox WHERE batch_id IS NOT NULL"))
        EXPECT_EQ(committed.count(r["batch_id"].as_text()), 1u) << r["batch_id"].as_text();

    // One sender at a time: each run ends before the next one starts.
    const auto runs = db.query("SELECT started_at, finished_at FROM sync_runs ORDER BY started_at, id");
    // Enough runs for the order check below to mean something.
    EXPECT_GT(runs.size(), 10u);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        ASSERT_FALSE(runs[i]["finished_at"].is_null()) << i;
        if (i > 0) {
            // The times are compared as text, which sorts like time in this fixed UTC form. Equal
            // values are allowed, as one run may start in the second in which the last one ended.
            EXPECT_GE(runs[i]["started_at"].as_text(), runs[i - 1]["finished_at"].as_text()) << i;
        }
    }
}

}  // namespace
}  // namespace canvass::store::station_sync
