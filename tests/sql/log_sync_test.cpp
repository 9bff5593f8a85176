// Commits that leave the sync of the write-ahead log for after the write lock: one sync covers
// every commit made before it began, a failed sync fails for good the commits it was to cover,
// and the log is copied into the database only when its writers ask (and started afresh when it
// has grown too long).
#include <gtest/gtest.h>

#include <filesystem>

#include "sql/db.h"
#include "sql/log_sync.h"
#include "support/sync_vfs.h"
#include "support/temp_dir.h"

namespace canvass::sql {
namespace {

class LogSyncs : public ::testing::Test {
protected:
    void SetUp() override {
        vfs.fail_log_syncs = false;
        keep.execute_script("PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)");
    }
    // Through the stand-in file system, which counts and fails syncs of the log.
    Db open() {
        testing::SyncVfs::Default use;
        return Db::open(file);
    }
    Db writer() {
        Db db = open();
        EXPECT_TRUE(defer_log_syncs(db));
        return db;
    }
    std::uint64_t commit_row(Db& db, int bytes = 10) { return commit_row(db, bytes, log); }
    std::uint64_t commit_row(Db& db, int bytes, LogSync& numbered_by) {
        db.begin_immediate();
        db.execute("INSERT INTO t (v) VALUES (zeroblob(?))", {bytes});
        db.commit();
        return numbered_by.committed(db);
    }
    int syncs() const { return vfs.log_syncs.load(); }

    testing::SyncVfs& vfs = testing::SyncVfs::get();
    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "t.db";
    // Open throughout, so that the log is neither removed nor started afresh (whose header SQLite
    // syncs inside the commit).
    Db keep = Db::open(file);
    LogSync log{[this] { return open(); }};
};

TEST_F(LogSyncs, OneSyncCoversEveryCommitMadeBeforeItBegan) {
    Db db = writer();
    EXPECT_EQ(db.scalar("PRAGMA synchronous").as_int(), 1);
    const int before = syncs();
    const auto first = commit_row(db), second = commit_row(db), third = commit_row(db);
    EXPECT_EQ(syncs(), before) << "the commits left the sync out";
    log.sync_through(second);
    EXPECT_EQ(syncs(), before + 1);
    log.sync_through(first);
    log.sync_through(third);
    EXPECT_EQ(syncs(), before + 1) << "the sync began after all three";
    log.sync_through(commit_row(db));
    EXPECT_EQ(syncs(), before + 2);
}

TEST_F(LogSyncs, AFailedSyncFailsTheCommitsItWasToCoverForGood) {
    Db db = writer();
    const auto synced = commit_row(db);
    log.sync_through(synced);
    const auto first = commit_row(db), second = commit_row(db);
    vfs.fail_log_syncs = true;
    EXPECT_THROW(log.sync_through(first), Error);
    vfs.fail_log_syncs = false;
    EXPECT_THROW(log.sync_through(second), Error) << "the failed sync was to cover it";
    const auto later = commit_row(db);
    EXPECT_NO_THROW(log.sync_through(later));
    EXPECT_THROW(log.sync_through(first), Error) << "the later sync may have found its pages dropped";
    EXPECT_NO_THROW(log.sync_through(synced)) << "on disk before the failure";
}

TEST_F(LogSyncs, OnlyAWriteAheadLogIsLeftUnsyncedAndItIsCopiedIntoTheDatabaseWhenItsWritersAsk) {
    {
        Db plain = Db::open(dir.path() / "plain.db");
        EXPECT_FALSE(defer_log_syncs(plain));
        EXPECT_EQ(plain.scalar("PRAGMA synchronous").as_int(), 2);
    }
    Db db = writer();
    const auto size = [&] { return std::filesystem::file_size(file); };
    const auto before = size();
    log.sync_through(commit_row(db, 300 * 4096));  // some 300 pages
    log.checkpoint_when_due();
    EXPECT_EQ(size(), before) << "not due yet";
    for (int i = 0; i < 3; ++i) log.sync_through(commit_row(db, 300 * 4096));
    EXPECT_GE(db.log_frames(), LogSync::kCheckpointFrames);
    EXPECT_EQ(size(), before) << "no checkpoint at the end of a commit";
    log.checkpoint_when_due();
    EXPECT_GT(size(), before + 1000 * 4096);
    EXPECT_EQ(keep.scalar("SELECT count(*) FROM t").as_int(), 4);
}

TEST_F(LogSyncs, AWriterWhoseLogHasOutgrownTheCheckpointsStartsItAfresh) {
    LogSync small([this] { return open(); }, 900);  // overgrown at 900 frames
    Db db = writer();
    small.sync_through(commit_row(db, 300 * 4096, small));  // some 300 pages
    const int frames = db.log_frames();
    small.restart_when_overgrown(db);
    small.sync_through(commit_row(db, 300 * 4096, small));
    EXPECT_GT(db.log_frames(), frames) << "not overgrown yet";
    small.sync_through(commit_row(db, 300 * 4096, small));
    ASSERT_GE(db.log_frames(), 900);
    small.restart_when_overgrown(db);
    small.sync_through(commit_row(db, 10, small));
    EXPECT_LT(db.log_frames(), 10) << "the log started afresh";
    EXPECT_EQ(keep.scalar("SELECT count(*) FROM t").as_int(), 4);
}

}  // namespace
}  // namespace canvass::sql
