// Commits that leave the sync of the write-ahead log for after the write lock: one sync covers
// every commit made before it began, a failed sync fails for good the commits it was to cover,
// and the log is copied into the database only when its writers ask (and started afresh when it
// has grown too long); a failed sync of the database file stops the writing for good.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
        vfs.fail_db_syncs = 0;
        vfs.db_syncs_failed = 0;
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
    log.restart_when_due(db);
    const auto later = commit_row(db);
    EXPECT_NO_THROW(log.sync_through(later));
    EXPECT_THROW(log.sync_through(first), Error) << "the later sync may have found its pages dropped";
    EXPECT_NO_THROW(log.sync_through(synced)) << "on disk before the failure";
}

// Whoever watches the syncs hears of each one's beginning and end, a failed one's too, and of
// nothing when a commit is on disk already.
TEST_F(LogSyncs, ItsWatcherHearsOfEverySyncBeginningAndEndingFailedOnesToo) {
    struct Counting final : SyncWatcher {
        int begun = 0, ended = 0;
        void sync_begins() noexcept override { ++begun; }
        void sync_ended() noexcept override { ++ended; }
    } watcher;
    log.watch_syncs(&watcher);
    Db db = writer();
    const auto first = commit_row(db);
    log.sync_through(first);
    log.sync_through(first);
    EXPECT_EQ(watcher.begun, 1);
    EXPECT_EQ(watcher.ended, 1);
    vfs.fail_log_syncs = true;
    EXPECT_THROW(log.sync_through(commit_row(db)), Error);
    vfs.fail_log_syncs = false;
    EXPECT_EQ(watcher.begun, 2);
    EXPECT_EQ(watcher.ended, 2);
}

// A sync that fails may have dropped pages of any commit written before it failed, those made
// while it ran included, and a commit written after it in the same log lies behind that hole,
// where recovery stops reading the log. None of them is reported durable, however the disk
// answers later; the writer's next turn between transactions starts the log afresh, and commits
// in the new log are durable again.
TEST_F(LogSyncs, CommitsMadeWhileOrAfterASyncFailsWaitForALogStartedAfresh) {
    Db db = writer();
    const auto before = commit_row(db);
    std::uint64_t during = 0;
    vfs.before_log_sync = [&] { during = commit_row(db); };  // the writer goes on meanwhile
    vfs.fail_log_syncs = true;
    EXPECT_THROW(log.sync_through(before), Error);
    vfs.fail_log_syncs = false;
    ASSERT_NE(during, 0u);
    const auto after = commit_row(db);
    const int frames = db.log_frames();
    EXPECT_THROW(log.sync_through(during), Error) << "written before the sync failed";
    EXPECT_THROW(log.sync_through(after), Error) << "behind the hole in the same log";
    log.restart_when_due(db);
    const auto afresh = commit_row(db);
    EXPECT_LT(db.log_frames(), frames) << "the log started afresh";
    EXPECT_NO_THROW(log.sync_through(afresh));
    EXPECT_EQ(keep.scalar("SELECT count(*) FROM t").as_int(), 4) << "every commit is still in the file";
}

// The system tells of a failed write-back only descriptors open before it: the connection the
// syncs go through is open, with its log, before the writer's first commit, and then kept.
TEST_F(LogSyncs, TheSyncConnectionIsOpenBeforeTheWritersFirstCommit) {
    int opened = 0;
    LogSync own([&] {
        ++opened;
        return open();
    });
    Db db = writer();
    own.restart_when_due(db);
    EXPECT_EQ(opened, 1);
    own.sync_through(commit_row(db, 10, own));
    own.restart_when_due(db);
    own.sync_through(commit_row(db, 10, own));
    EXPECT_EQ(opened, 1) << "kept";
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

// A log that grew while its writer never paused is cut back to about SQLite's own size (its
// checkpoints at 1000 pages) when it starts afresh, rather than keeping its largest size on disk.
TEST_F(LogSyncs, ALogStartedAfreshShrinksBackOnDisk) {
    Db db = writer();
    const std::filesystem::path wal = file.string() + "-wal";
    for (int i = 0; i < 5; ++i) log.sync_through(commit_row(db, 300 * 4096));
    ASSERT_GT(std::filesystem::file_size(wal), 6'000'000u);
    log.checkpoint_when_due();         // all of it: nothing else writes
    log.sync_through(commit_row(db));  // the log starts afresh
    EXPECT_LT(db.log_frames(), 10);
    EXPECT_LE(std::filesystem::file_size(wal), 4u << 20);
}

TEST_F(LogSyncs, AWriterWhoseLogHasOutgrownTheCheckpointsStartsItAfresh) {
    LogSync small([this] { return open(); }, 900);  // overgrown at 900 frames
    Db db = writer();
    small.sync_through(commit_row(db, 300 * 4096, small));  // some 300 pages
    const int frames = db.log_frames();
    small.restart_when_due(db);
    small.sync_through(commit_row(db, 300 * 4096, small));
    EXPECT_GT(db.log_frames(), frames) << "not overgrown yet";
    small.sync_through(commit_row(db, 300 * 4096, small));
    ASSERT_GE(db.log_frames(), 900);
    small.restart_when_due(db);
    small.sync_through(commit_row(db, 10, small));
    EXPECT_LT(db.log_frames(), 10) << "the log started afresh";
    EXPECT_EQ(keep.scalar("SELECT count(*) FROM t").as_int(), 4);
}

// The system drops the pages of a database file it could not write back and says so once. A
// checkpoint that a reader held back has copied pages into the database without syncing it, so
// the failed sync of the next checkpoint loses them as well; tried again, that checkpoint would
// succeed without them and let the log, the one place they still are, start afresh. Instead the
// writing stops: nothing is checkpointed or begun again, nothing more is reported durable, and
// the file a power cut leaves recovers whole from its log.
TEST_F(LogSyncs, AFailedSyncOfTheDatabaseFileStopsTheWritingForGood) {
    testing::SyncVfs::SyncedCopies disk;
    std::vector<std::string> stops;
    LogSync own([this] { return open(); }, LogSync::kOvergrownFrames,
                [&](const std::string& line) { stops.push_back(line); });
    Db db = writer();
    own.restart_when_due(db);
    const auto big = [&] {
        const auto n = commit_row(db, 300 * 4096, own);  // some 300 pages
        own.sync_through(n);
        return n;
    };
    big();
    big();
    {
        Db reader = open();
        reader.begin();
        reader.scalar("SELECT count(*) FROM t");  // holds the checkpoint back at these two
        big();
        big();
        own.checkpoint_when_due();  // copies the first two without syncing the database
    }
    for (int i = 0; i < 4; ++i) big();
    const int logs = vfs.logs_started;
    vfs.fail_db_syncs = 1;
    EXPECT_THROW(own.checkpoint_when_due(), WritingStopped);
    EXPECT_EQ(vfs.db_syncs_failed, 1);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0].find("could not be written to disk"), std::string::npos) << stops[0];
    EXPECT_TRUE(own.stopped());

    // The writer goes on trying: nothing is checkpointed, begun or reported durable again.
    const auto size = std::filesystem::file_size(file);
    own.checkpoint_when_due();
    EXPECT_THROW(own.restart_when_due(db), WritingStopped);
    db.begin_immediate();
    db.execute("INSERT INTO t (v) VALUES (zeroblob(10))");
    db.commit();
    EXPECT_THROW(own.sync_through(own.committed(db)), WritingStopped);
    EXPECT_EQ(std::filesystem::file_size(file), size);
    EXPECT_EQ(vfs.logs_started, logs) << "the log is never started afresh";
    EXPECT_EQ(stops.size(), 1u);

    // The power is cut: the eight rows reported durable are in what the disk kept.
    const auto image = dir.path() / "cut.db";
    vfs.disk_image(file, image);
    Db after = Db::open(image);
    EXPECT_EQ(after.integrity_check(), "ok");
    EXPECT_EQ(after.scalar("SELECT count(*) FROM t WHERE length(v) = 300 * 4096").as_int(), 8);
}

// A LogSync that ends after a failed sync of the log copies the log into the database for the
// next writer of the file; a failed sync of the database file there stops the program too.
TEST_F(LogSyncs, TheCopyAtTheEndAfterAFailedSyncStopsTooWhenTheDatabaseFileCannotBeSynced) {
    std::vector<std::string> stops;
    {
        LogSync own([this] { return open(); }, LogSync::kOvergrownFrames,
                    [&](const std::string& line) { stops.push_back(line); });
        Db db = writer();
        own.restart_when_due(db);
        const auto n = commit_row(db, 10, own);
        vfs.fail_log_syncs = true;
        EXPECT_THROW(own.sync_through(n), Error);
        vfs.fail_log_syncs = false;
        vfs.fail_db_syncs = 1;
    }
    EXPECT_EQ(vfs.db_syncs_failed, 1);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0].find("could not be written to disk"), std::string::npos) << stops[0];
}

// The checkpoint SQLite runs at the end of a commit once the log is long (on every connection
// that does not leave it to a LogSync) takes a failed sync of the database file the same way,
// where SQLite's own would ignore it.
TEST_F(LogSyncs, TheCheckpointAtTheEndOfACommitStopsTooWhenTheDatabaseFileCannotBeSynced) {
    testing::SyncVfs::SyncedCopies disk;
    std::vector<std::string> stops;
    Db plain = [&] {
        testing::SyncVfs::Default use;
        return Db::open(file, OpenOptions{.stop = [&](const std::string& line) { stops.push_back(line); }});
    }();
    vfs.fail_db_syncs = 1;
    int committed = 0;
    for (; committed < 5 && stops.empty(); ++committed) {
        plain.execute("INSERT INTO t (v) VALUES (zeroblob(300 * 4096))");  // some 300 pages, synced
        plain.commit();
    }
    EXPECT_EQ(vfs.db_syncs_failed, 1);
    ASSERT_EQ(stops.size(), 1u) << "after " << committed << " commits";
    EXPECT_NE(stops[0].find(file.string()), std::string::npos) << stops[0];
    const auto image = dir.path() / "cut.db";
    vfs.disk_image(file, image);
    Db after = Db::open(image);
    EXPECT_EQ(after.integrity_check(), "ok");
    EXPECT_EQ(after.scalar("SELECT count(*) FROM t").as_int(), committed);
}

}  // namespace
}  // namespace canvass::sql
