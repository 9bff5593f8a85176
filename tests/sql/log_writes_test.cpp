// The frames of a commit go to the write-ahead log in one write, and they are in the file when the
// commit returns: another connection reads the commit at once, and a copy of the files taken then
// (what a killed process leaves) holds it. A failed write of them fails the commit (written any
// later, say as the write lock is let go, the failure would be lost), and transactions that write
// frames before their commit leave the log whole however they end.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "sql/db.h"
#include "sql/log_sync.h"
#include "support/sync_vfs.h"
#include "support/temp_dir.h"

namespace canvass::sql {
namespace {

class LogWrites : public ::testing::Test {
protected:
    void SetUp() override {
        vfs.fail_log_write_after = -1;
        vfs.fail_log_write_with = SQLITE_IOERR_WRITE;
        Db setup = Db::open(file);
        setup.execute_script(
            "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT UNIQUE, b TEXT UNIQUE, v BLOB);"
            "CREATE INDEX t_ab ON t(b, a); CREATE TABLE big (id INTEGER PRIMARY KEY, v BLOB)");
    }
    // A connection through the stand-in file system (which counts the log's writes and fails
    // them), with or without the layer in front of it, committing as the station's writers do (no
    // sync of its own, no checkpoint of its own).
    Db writer(bool batched) {
        testing::SyncVfs::Default use;
        Db db = Db::open(file, OpenOptions{.batch_log_writes = batched});
        EXPECT_TRUE(defer_log_syncs(db));
        return db;
    }
    // One row in the table and its three indexes, in a transaction of its own: the log's writes
    // it took, and its frames.
    std::pair<int, int> commit_row(Db& db, int n) {
        const int writes = vfs.log_writes, frames = db.log_frames();
        db.begin_immediate();
        db.execute("INSERT INTO t (a, b, v) VALUES (?, ?, zeroblob(900))", {"a" + std::to_string(n * 7919L % 1000003),
                                                                          "b" + std::to_string(n * 104729L % 1000003)});
        db.commit();
        return {vfs.log_writes - writes, db.log_frames() - frames};
    }
    // What a process killed now would leave: the database and its log as the system has them.
    std::int64_t rows_left_by_a_kill(const char* table = "t") {
        const auto image = dir.path() / "image.db";
        for (const char* suffix : {"", "-wal"}) {
            std::filesystem::remove(image.string() + suffix);
            if (std::filesystem::exists(file.string() + suffix))
                std::filesystem::copy_file(file.string() + suffix, image.string() + suffix);
        }
        std::filesystem::remove(image.string() + "-shm");
        Db db = Db::open(image);
        EXPECT_EQ(db.integrity_check(), "ok");
        return db.scalar(std::string("SELECT count(*) FROM ") + table).as_int();
    }

    testing::SyncVfs& vfs = testing::SyncVfs::get();
    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "t.db";
};

TEST_F(LogWrites, ACommitsFramesGoInOneWriteAndAreInTheFileWhenItReturns) {
    Db reader = Db::open(file);
    {
        // Without the layer SQLite writes each frame's header and page apart. (Each connection's
        // first commit here may write the header of a log started afresh as well.)
        Db plain = writer(false);
        commit_row(plain, 0);
        const auto [writes, frames] = commit_row(plain, 1);
        ASSERT_GE(frames, 3);
        EXPECT_EQ(writes, 2 * frames);
    }
    Db db = writer(true);
    commit_row(db, 2);
    for (int n = 3; n <= 14; ++n) {
        const auto [writes, frames] = commit_row(db, n);
        ASSERT_GE(frames, 3);
        // At most 64 KiB a write (what the system's file layer takes in one).
        EXPECT_EQ(writes, (frames * (24 + 4096) + 65535) / 65536) << "commit " << n << " of " << frames << " frames";
        EXPECT_EQ(reader.scalar("SELECT count(*) FROM t").as_int(), n + 1);
        if (n % 4 == 0) {
            EXPECT_EQ(rows_left_by_a_kill(), n + 1) << "after commit " << n;
        }
    }
}

// A failed write anywhere in a commit's frames fails the commit, and the commits after it are whole.
TEST_F(LogWrites, AFailedWriteFailsItsCommitAndTheCommitsAfterItAreWhole) {
    struct Case {
        const char* what;
        int rows;        // in the failing transaction (a commit over 64 KiB takes two writes or more)
        int fail_after;  // its log writes let through before one fails
    };
    for (const Case c : {Case{"a small commit's only write", 1, 0}, Case{"a large commit's second write", 120, 1}}) {
        SCOPED_TRACE(c.what);
        Db reader = Db::open(file);
        Db db = writer(true);
        const auto before = reader.scalar("SELECT count(*) FROM t").as_int();
        commit_row(db, 100 * c.rows + 1);
        vfs.fail_log_write_after = c.fail_after;
        db.begin_immediate();
        for (int n = 0; n < c.rows; ++n)
            db.execute("INSERT INTO t (a, b, v) VALUES (?, ?, zeroblob(900))",
                       {std::string(c.what) + std::to_string(n), std::string(c.what) + "b" + std::to_string(n)});
        EXPECT_THROW(db.commit(), Error);
        EXPECT_EQ(vfs.fail_log_write_after, -1) << "the failing write was not reached";
        if (db.in_transaction()) db.rollback();
        EXPECT_EQ(reader.scalar("SELECT count(*) FROM t").as_int(), before + 1);
        for (int n = 3; n <= 5; ++n) commit_row(db, 100 * c.rows + n);
        EXPECT_EQ(reader.scalar("SELECT count(*) FROM t").as_int(), before + 4);
        EXPECT_EQ(rows_left_by_a_kill(), before + 4);
    }
}

// Long transactions write frames before their commit (SQLite spills pages from a full cache):
// committed, rolled back, or failing on the way; on a log in use and on one started afresh.
TEST_F(LogWrites, TransactionsThatSpillLeaveTheLogWholeHoweverTheyEnd) {
    std::optional<Db> reader = Db::open(file);
    Db db = writer(true);
    db.execute("PRAGMA cache_size = 8");
    auto many = [&](int from) {
        db.begin_immediate();
        for (int n = from; n < from + 400; ++n)
            db.execute("INSERT INTO t (a, b, v) VALUES (?, ?, zeroblob(300))", {"m" + std::to_string(n), "n" + std::to_string(n)});
    };
    auto count = [&] { return reader->scalar("SELECT count(*) FROM t").as_int(); };
    many(0);
    db.commit();
    EXPECT_EQ(count(), 400);
    many(1000);
    db.rollback();
    commit_row(db, 1);
    EXPECT_EQ(count(), 401);
    EXPECT_EQ(rows_left_by_a_kill(), 401);

    // Rows appended to a table of no index, as long as the layer keeps frames, rolled back on a
    // log started afresh (where nothing makes the transaction read the log again); then another
    // connection commits at the same place in the log, and the first one goes on. What the
    // rolled-back transaction wrote must never land on that commit.
    auto afresh = [&] {
        ASSERT_TRUE(db.checkpoint(nullptr, true));
        reader->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    };
    auto append = [&](Db& on, int rows) {
        for (int n = 0; n < rows; ++n) on.execute("INSERT INTO big (v) VALUES (zeroblob(1000))");
    };
    auto big = [&] { return reader->scalar("SELECT count(*) FROM big").as_int(); };
    afresh();
    db.begin_immediate();
    append(db, 200);
    db.rollback();
    {
        Db other = writer(true);
        other.begin_immediate();
        append(other, 400);
        other.commit();
    }
    EXPECT_EQ(big(), 400);
    commit_row(db, 2);
    EXPECT_EQ(count(), 402);
    EXPECT_EQ(big(), 400);
    EXPECT_EQ(rows_left_by_a_kill("big"), 400);

    // The write of kept frames fails (the disk is full) when a statement reads them back: SQLite
    // undoes that statement alone (one that may stop halfway keeps its own journal), but the
    // transaction, whose frames are not all in the log, must not commit.
    afresh();
    db.begin_immediate();
    append(db, 200);
    vfs.fail_log_write_with = SQLITE_FULL;
    vfs.fail_log_write_after = 0;
    EXPECT_THROW(db.execute("INSERT INTO t (a, b, v) SELECT 'x' || id, 'y' || id, v FROM big WHERE id > 400 AND id < 410"),
                 Error);
    EXPECT_EQ(vfs.fail_log_write_after, -1) << "the statement did not read the log";
    ASSERT_TRUE(db.in_transaction()) << "SQLite undid the whole transaction: nothing to show";
    EXPECT_THROW(db.commit(), Error);
    if (db.in_transaction()) db.rollback();
    EXPECT_EQ(big(), 400);
    EXPECT_EQ(rows_left_by_a_kill("big"), 400);

    many(4000);
    db.commit();
    EXPECT_EQ(count(), 802);
    EXPECT_EQ(rows_left_by_a_kill(), 802);
    EXPECT_EQ(db.integrity_check(), "ok");
}

// The same rolled-back transaction in SQLite's exclusive locking mode (where the write lock is not
// the file system's), left for the normal mode by a read before the other connection commits.
TEST_F(LogWrites, ARolledBackTransactionInExclusiveLockingModeNeverLandsOnALaterCommit) {
    Db db = writer(true);
    db.execute("PRAGMA cache_size = 8");
    commit_row(db, 1);
    ASSERT_TRUE(db.checkpoint(nullptr, true));
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    db.execute("PRAGMA locking_mode = EXCLUSIVE");
    db.begin_immediate();
    for (int n = 0; n < 200; ++n) db.execute("INSERT INTO big (v) VALUES (zeroblob(1000))");
    db.rollback();
    db.execute("PRAGMA locking_mode = NORMAL");
    // The next transaction's end lets the exclusive lock go.
    ASSERT_EQ(sqlite3_exec(db.handle(), "SELECT count(*) FROM big", nullptr, nullptr, nullptr), SQLITE_OK);
    Db reader = Db::open(file);
    {
        Db other = writer(true);
        other.begin_immediate();
        for (int n = 0; n < 400; ++n) other.execute("INSERT INTO big (v) VALUES (zeroblob(1000))");
        other.commit();
    }
    commit_row(db, 2);
    EXPECT_EQ(reader.scalar("SELECT count(*) FROM big").as_int(), 400);
    EXPECT_EQ(reader.scalar("SELECT count(*) FROM t").as_int(), 2);
    EXPECT_EQ(rows_left_by_a_kill("big"), 400);
}

}  // namespace
}  // namespace canvass::sql
