// The real hq-server, copied into a program folder and run as a child, killed with SIGKILL in
// the middle of deliveries and started again on the same files: nothing it queued is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/timefmt.h"
#include "fakes/fake_receiver.h"
#include "linked.h"
#include "support/child_process.h"
#include "support/test_app.h"

namespace canvass::fieldsync {
namespace {

using canvass::testing::Child;
using canvass::testing::FakeReceiver;
using canvass::testing::TestApp;
using testing_support::eventually;

// The child owns the delivery while the test plays the station's other writer on the same database
// file, so queueing rests on the triggers stored in that file. Knocks arrive in rounds of 20, 20,
// 20 and 5, and the end state is compared with what the receiver stored.
TEST(KilledServer, LosesNothingAcrossThreeKills) {
    FakeReceiver rx(testing_support::kPath, testing_support::kSecret);
    // With load off, no start-up runs in the test process, so the tables, columns and triggers
    // awaited below come from the child.
    TestApp folder(TestApp::Options{.load = false});
    const auto exe = folder.dir() / "hq-server";
    std::filesystem::copy_file(std::filesystem::path(CANVASS_STATION_DIR) / "hq-server", exe);
    // A batch size of 7 splits 20 knocks into at least three deliveries, leaving work queued at a
    // kill. The 5 second timeout outlasts the 3 second delay scripted for the second kill, so the
    // child is still waiting then.
    const std::vector<std::string> env = {"URNWELL_URL=" + rx.url(), std::string("URNWELL_SYNC_SECRET=") + testing_support::kSecret,
                                          "SYNC_POLL_SECONDS=1", "SYNC_HTTP_TIMEOUT=5", "SYNC_BATCH_SIZE=7", "PORT=0",
                                          "SECRET_KEY=test-key-for-the-child"};
    Child child;
    const std::vector<std::string> drop = {"URNWELL_", "SYNC_", "PORT=", "DATABASE_URL="};
    child.start(exe, env, drop);
    const auto db_path = folder.db_path();
    // Opening or reading the file can throw while the child is still setting it up, and that
    // counts as not ready. The writes below name the tid columns, and a knock inserted before its
    // trigger exists would not be queued.
    ASSERT_TRUE(eventually([&] {
        try {
            auto db = sql::Db::open(db_path);
            auto has = [&](const char* table, const char* col) {
                for (const auto& c : db.columns(table)) if (c == col) return true;
                return false;
            };
            return db.table_exists("sync_outbox") && has("canvassers", "canvasser_tid") && has("canvass_results", "install_tid") &&
                   !db.scalar("SELECT name FROM sqlite_master WHERE name = 'trg_outbox_result_ins'").is_null();
        } catch (const std::exception&) {
            return false;
        }
    }));

    // Carries on across calls, so the rounds use 1-20, 21-40, 41-60 and 61-65 and no voter id or
    // result_tid repeats.
    int next = 1;
    auto write_knocks = [&](int n) {
        auto db = sql::Db::open(db_path, {.busy_ms = 30000, .foreign_keys = false});
        if (next == 1) {
            db.execute("INSERT INTO campaigns(id, name) VALUES (1, 'Nairobi Central')");
            db.execute("INSERT INTO canvassers(id, username, full_name, campaign_id, canvasser_tid) VALUES (1, 'w', 'W', 1, 'canvasser_K')");
            db.execute("INSERT INTO walklists(id, name, campaign_id, assigned_to, total_doors, distance_miles, walklist_tid) "
                       "VALUES (1, 'K', 1, 1, 1, 1.0, 'walklist_K')");
            db.execute("INSERT INTO addresses(id, walklist_id, seq_num, street, city, lat, lng) VALUES (1, 1, 1, 'Moi Avenue', 'Nairobi', -1.28, 36.82)");
        }
        for (int i = 0; i < n; ++i, ++next) {
            db.execute("INSERT INTO voters(id, address_id, full_name, voter_tid) VALUES (?, 1, 'V', ?)", {next, "voter_" + std::to_string(next)});
            db.execute("INSERT INTO canvass_results(voter_id, walklist_id, canvasser_id, result, canvassed_at, result_tid) "
                       "VALUES (?, 1, 1, 'Not Home', ?, ?)",
                       {next, core::format_sql_utc(1717236000.0 + next), "result_k" + std::to_string(next)});
        }
        // Corrections of earlier knocks.
        db.execute("UPDATE canvass_results SET result = 'Canvassed', canvassed_at = ? WHERE id % 3 = 0",
                   {core::format_sql_utc(1717240000.0 + next)});
        // Knocks and corrections become visible to the child together. The UPDATE also reaches
        // knocks from earlier rounds, delivered or not, and its time base is 4000 seconds later
        // than the inserts', so a correction is newer than the knock it changes.
        db.commit();
    };
    using P = FakeReceiver::PushScript;

    // 1: killed before the receiver commits.
    write_knocks(20);
    rx.on_push([&] { child.kill9(); });
    rx.push_once(P{.mode = FakeReceiver::Push::drop_before_commit});
    ASSERT_TRUE(eventually([&] { return child.pid < 0; }));
    // The hook must be gone before the restart, or the next push would kill the new child too.
    rx.on_push({});
    child.start(exe, env, drop);

    // 2: killed after the receiver commits, before it answers.
    write_knocks(20);
    // Taken before the delayed push is scripted, so growth past this count shows that the receiver
    // has stored a batch whose answer is still held back.
    const auto committed = rx.committed_batches().size();
    rx.push_once(P{.delay = std::chrono::milliseconds(3000)});
    ASSERT_TRUE(eventually([&] { return rx.committed_batches().size() > committed; }));
    child.kill9();
    child.start(exe, env, drop);

    // 3: killed at a random moment.
    write_knocks(20);
    std::mt19937 rng(std::random_device{}());
    // The range is longer than the one second poll, so the kill can fall between deliveries as
    // well as inside one.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
    child.kill9();
    // Written while no server runs: the triggers in the file queue these five, and the next start
    // has to find them.
    write_knocks(5);
    child.start(exe, env, drop);

    auto db = sql::Db::open(db_path, {.busy_ms = 30000, .foreign_keys = false});
    ASSERT_TRUE(eventually([&] { return db.scalar("SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL").as_int() == 0; }));
    child.kill9();

    const auto store = rx.store();
    const auto results = db.query("SELECT result_tid, result, canvassed_at FROM canvass_results");
    // Three rounds of 20 and one of 5 make 65. Equal sizes here and matching tids below leave no
    // room for a lost or an extra result.
    ASSERT_EQ(results.size(), 65u);
    EXPECT_EQ(store.at("results").size(), results.size());
    for (const auto& r : results) {
        const auto tid = r["result_tid"].as_text();
        ASSERT_EQ(store.at("results").count(tid), 1u) << tid;
        // Compares the final value, so a correction that was lost, or overtaken by the older
        // knock, shows up here.
        EXPECT_EQ(store.at("results").at(tid)["result"], r["result"].as_text()) << tid;
    }
    const auto batches = rx.committed_batches();
    for (const auto& r : db.query("SELECT DISTINCT batch_id FROM sync_outbox WHERE synced_at IS NOT NULL AND batch_id IS NOT NULL")) {
        EXPECT_EQ(batches.count(r["batch_id"].as_text()), 1u);
    }
    // A killed delivery never writes its finished_at. The first two kills leave one open run each,
    // and the random third adds one only if it hit a delivery, hence two or three.
    const auto open_runs = db.scalar("SELECT COUNT(*) FROM sync_runs WHERE finished_at IS NULL").as_int();
    EXPECT_LE(open_runs, 3) << "only killed deliveries stay open";
    EXPECT_GE(open_runs, 2) << "the first two kills came in the middle of a delivery";
}

}  // namespace
}  // namespace canvass::fieldsync
