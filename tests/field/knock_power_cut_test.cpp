// Door knocks through the real server on a disk that keeps only what was synced (the stand-in
// file system's synced copies): whenever the power is cut, every knock answered 200 before the
// cut is in the file the machine finds when the power comes back, and that file is whole. The
// power is cut (in copies of the disk) while phones knock at once, right after one of them is
// answered, and after one phone alone has knocked until the log was copied into the database
// and started afresh, as it is on a station that is not flat out. A failed sync of the database
// file while the knocks' log is copied into it stops the knocks, and the file a power cut then
// leaves recovers whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "field/field.h"
#include "runtime/local_db.h"
#include "sql/db.h"
#include "support/sync_vfs.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "web/server.h"
#include "web/session.h"

namespace canvass::testing {
namespace {

constexpr int kPhones = 4, kVoters = 1500;  // voters on each phone's walklist

int voter(int phone, int n) { return phone * kVoters + n + 1; }

void seed(const std::filesystem::path& db_path) {
    auto db = runtime::get_worker_db(db_path);
    db.begin_immediate();
    db.execute("INSERT INTO campaigns(id,name) VALUES(1,'Westlands')");
    for (int p = 0; p < kPhones; ++p) {
        const int c = p + 1;
        db.execute("INSERT INTO canvassers(id,username,pass,full_name,campaign_id,canvasser_tid) VALUES(?,?,'pw','C',1,?)",
                   {c, "cv" + std::to_string(c), "canvasser_cut" + std::to_string(c)});
        db.execute("INSERT INTO walklists(id,name,campaign_id,assigned_to,walklist_tid) VALUES(?,'Route',1,?,?)",
                   {c, c, "walklist_cut" + std::to_string(c)});
        for (int n = 0; n < kVoters; ++n) {
            const int id = voter(p, n);
            db.execute("INSERT INTO addresses(id,walklist_id,seq_num,street) VALUES(?,?,?,'Moi Avenue')", {id, c, n + 1});
            db.execute("INSERT INTO voters(id,address_id,full_name) VALUES(?,?,'Voter')", {id, id});
        }
    }
    db.commit();
}

// The knocks answered 200, in the order the phones noted them.
struct Answers {
    std::mutex mu;
    std::vector<int> voters;
};

// One phone: its canvasser's session on a kept-alive connection.
struct Phone {
    Phone(int phone, int port, const web::AppSettings& settings)
        : p(phone), client("127.0.0.1", port),
          headers{{"Cookie", settings.session.cookie_name + "=" +
                                 web::sign_session(settings.secret_key,
                                                   {{"user_id", p + 1}, {"role", "canvasser"}, {"campaign_id", 1}})}} {
        client.set_keep_alive(true);
        client.set_read_timeout(60, 0);
    }
    // Notes the knock when it is answered 200; returns false when it is not.
    bool knock(Answers& answers) {
        const int v = voter(p, next++);
        const std::string body = "{\"voter_id\":" + std::to_string(v) + ",\"walklist_id\":" + std::to_string(p + 1) +
                                 ",\"canvasser_id\":" + std::to_string(p + 1) +
                                 ",\"result\":\"Canvassed\",\"recorded_at\":\"2024-05-01T10:00:00Z\"}";
        auto r = client.Post("/api/canvass", headers, body, "application/json");
        if (!r || r->status != 200) return false;
        std::lock_guard lock(answers.mu);
        answers.voters.push_back(v);
        return true;
    }
    int p, next = 0;
    httplib::Client client;
    httplib::Headers headers;
};

TEST(KnockPowerCut, EveryKnockAnsweredBeforeACutIsInTheFileTheMachineFindsAfterIt) {
    auto& vfs = SyncVfs::get();
    SyncVfs::Default use;  // every connection the application opens
    SyncVfs::SyncedCopies disk;
    TempDir images;
    TestApp app;
    seed(app.db_path());
    web::Server server(app.app());
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    std::deque<Phone> phones;
    for (int p = 0; p < kPhones; ++p) phones.emplace_back(p, port, app.app().settings());
    Answers answers;
    std::atomic<int> failures{0}, cuts{0};

    // A power cut now: the knocks answered before it are all in the file, which is whole.
    auto cut = [&] {
        std::vector<int> before;
        {
            std::lock_guard lock(answers.mu);
            before = answers.voters;
        }
        const int n = ++cuts;
        const auto image = images.path() / ("cut" + std::to_string(n) + ".db");
        vfs.disk_image(app.db_path(), image);
        auto db = sql::Db::open(image);  // recovers the log the disk kept
        EXPECT_EQ(db.scalar("PRAGMA integrity_check").as_text(), "ok");
        int missing = 0;
        for (int v : before)
            if (db.scalar("SELECT count(*) FROM canvass_results WHERE voter_id=?", {v}).as_int() != 1) ++missing;
        EXPECT_EQ(missing, 0) << "of " << before.size() << " knocks answered 200 before cut " << n;
    };
    // All phones at once, 30 knocks each; each phone cuts the power right after every tenth of
    // its knocks is answered, while the others go on.
    auto together = [&] {
        std::vector<std::thread> threads;
        for (auto& phone : phones) {
            threads.emplace_back([&] {
                for (int k = 1; k <= 30; ++k) {
                    if (!phone.knock(answers)) ++failures;
                    if (k % 10 == 0) cut();
                }
            });
        }
        for (auto& t : threads) t.join();
    };
    // Phone 0 alone until the log has been copied (when due, by a knock's own thread) and started
    // afresh at the next knock.
    auto alone_until_the_log_starts_afresh = [&] {
        const int logs = vfs.logs_started;
        for (int k = 0; k < 600 && vfs.logs_started == logs; ++k)
            if (!phones[0].knock(answers)) ++failures;
        EXPECT_GT(vfs.logs_started, logs) << "the log was started afresh";
        cut();
    };
    for (int round = 0; round < 2; ++round) {
        together();
        alone_until_the_log_starts_afresh();
    }
    server.stop();
    EXPECT_EQ(failures.load(), 0);
}

TEST(KnockPowerCut, AFailedSyncOfTheDatabaseFileStopsTheKnocksAndTheFileRecoversWhole) {
    auto& vfs = SyncVfs::get();
    SyncVfs::Default use;
    SyncVfs::SyncedCopies disk;
    TempDir images;
    TestApp app;
    seed(app.db_path());
    std::vector<std::string> stops;
    app.context().state<field::FieldState>().knock_syncs.on_stop([&](const std::string& line) { stops.push_back(line); });
    web::Server server(app.app());
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    Phone phone(0, port, app.app().settings());
    Answers answers;

    // One phone until the knocks' own checkpoint has tried to sync the database file, and failed.
    vfs.db_syncs_failed = 0;
    vfs.fail_db_syncs = 1;
    int failures = 0;
    for (int k = 0; k < 600 && vfs.db_syncs_failed == 0; ++k)
        if (!phone.knock(answers)) ++failures;
    vfs.fail_db_syncs = 0;
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(vfs.db_syncs_failed, 1);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0].find("canvassing.db could not be written to disk"), std::string::npos) << stops[0];
    const int logs = vfs.logs_started;
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(phone.knock(answers)) << "the knocks have stopped";
    EXPECT_EQ(vfs.logs_started, logs) << "the log is never started afresh";
    server.stop();

    const auto image = images.path() / "cut.db";
    vfs.disk_image(app.db_path(), image);
    auto db = sql::Db::open(image);
    EXPECT_EQ(db.scalar("PRAGMA integrity_check").as_text(), "ok");
    int missing = 0;
    for (int v : answers.voters)
        if (db.scalar("SELECT count(*) FROM canvass_results WHERE voter_id=?", {v}).as_int() != 1) ++missing;
    EXPECT_EQ(missing, 0) << "of " << answers.voters.size() << " knocks answered 200";
}

// A group written again knock by knock (one knock's trigger ended the group's transaction) has
// a commit for each. When the sync of the group before fails after the first of them, that one
// may be gone however well the log is synced once started afresh for the next: its knock is
// not answered stored.
TEST(KnockPowerCut, AKnockOfAGroupIsNotAnsweredStoredWhenASyncFailedAfterItsOwnCommit) {
    auto& vfs = SyncVfs::get();
    SyncVfs::Default use;
    TestApp app;
    auto& state = app.context().state<field::FieldState>();
    auto db = field::open_knock_connection(app.db_path());
    auto commit_one = [&](const char* name) {
        state.knock_syncs.restart_when_due(db);
        db.begin_immediate();
        db.execute("INSERT INTO campaigns(name) VALUES(?)", {name});
        db.commit();
        return state.knock_syncs.committed(db);
    };
    field::KnockJob first, second;
    first.commit = commit_one("first");
    vfs.fail_log_syncs = true;
    EXPECT_THROW(state.knock_syncs.sync_through(first.commit), sql::Error);  // the settle before
    vfs.fail_log_syncs = false;
    second.commit = commit_one("second");  // in a log started afresh
    EXPECT_NO_THROW(state.knock_syncs.sync_through(second.commit));
    first.status = second.status = 200;
    std::vector<field::KnockJob*> group{&first, &second};
    EXPECT_THROW(field::settle_knocks(state, group), sql::Error);
}

}  // namespace
}  // namespace canvass::testing
