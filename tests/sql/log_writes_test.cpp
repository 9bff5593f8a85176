// The frames of a commit go to the write-ahead log in one write, and they are in the file when the
// commit returns: another connection reads the commit at once, and a copy of the files taken then
// (what a killed process leaves) holds it. A failed write of them fails the commit (written any
// later, say as the write lock is let go, the failure would be lost), and transactions that write
// frames before their commit leave the log whole however they end.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <cstring>
#include <filesystem>
#include <string>

#include "sql/db.h"
#include "sql/log_sync.h"
#include "support/temp_dir.h"

namespace canvass::sql {
namespace {

// A file system in front of the default that counts the writes to write-ahead logs and can fail
// them; SQLite's default while a Use lives. Its files are the default's own, with their write
// method put in front (their own methods, and whether the file is a log, kept after them).
struct Counting {
    static inline sqlite3_vfs* root = nullptr;
    static inline sqlite3_vfs vfs{};
    // The default's sets of methods (a log's differs from a database's), each with ours beside it.
    static inline std::mutex mu;
    static inline std::vector<std::pair<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>>> sets;
    static inline std::atomic<int> log_writes{0};
    // The log writes let through before one fails (then none fails again); negative: none fails.
    static inline std::atomic<int> fail_after{-1};
    static inline std::atomic<int> fail_with{SQLITE_IOERR_WRITE};

    struct After {  // kept after the default's file
        const sqlite3_io_methods* theirs;
        bool log;
    };
    static After& after(sqlite3_file* f) { return *reinterpret_cast<After*>(reinterpret_cast<char*>(f) + kAt); }
    static inline int kAt = 0;

    static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
        if (after(f).log) {
            if (const int left = fail_after.fetch_sub(1); left == 0) return fail_with.load();
            else if (left < 0) fail_after = -1;
            ++log_writes;
        }
        return after(f).theirs->xWrite(f, p, n, at);
    }
    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
        const int rc = root->xOpen(root, name, f, flags, out);
        if (!f->pMethods) return rc;
        std::lock_guard lock(mu);
        auto it = std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s.first == f->pMethods; });
        if (it == sets.end()) {
            auto ours = std::make_unique<sqlite3_io_methods>(*f->pMethods);
            ours->xWrite = write;
            it = sets.emplace(sets.end(), f->pMethods, std::move(ours));
        }
        after(f) = {f->pMethods, (flags & SQLITE_OPEN_WAL) != 0};
        f->pMethods = it->second.get();
        return rc;
    }
    static void install() {
        if (root) return;
        Db::open(":memory:");
        root = sqlite3_vfs_find(nullptr);
        vfs = *root;
        vfs.pNext = nullptr;
        vfs.zName = "log-writes-test-counting";
        kAt = (root->szOsFile + 7) / 8 * 8;
        vfs.szOsFile = kAt + static_cast<int>(sizeof(After));
        vfs.xOpen = open;
        ASSERT_EQ(sqlite3_vfs_register(&vfs, 0), SQLITE_OK);
    }

    struct Use {
        sqlite3_vfs* before = sqlite3_vfs_find(nullptr);
        Use() { sqlite3_vfs_register(&vfs, 1); }
        ~Use() { sqlite3_vfs_register(before, 1); }
    };
};

class LogWrites : public ::testing::Test {
protected:
    void SetUp() override {
        Counting::install();
        Counting::fail_after = -1;
        Counting::fail_with = SQLITE_IOERR_WRITE;
        Db setup = Db::open(file);
        setup.execute_script(
            "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT UNIQUE, b TEXT UNIQUE, v BLOB);"
            "CREATE INDEX t_ab ON t(b, a); CREATE TABLE big (id INTEGER PRIMARY KEY, v BLOB)");
    }
    // A connection through the counting file system, with or without the layer in front of it,
    // committing as the station's writers do (no sync of its own, no checkpoint of its own).
    Db writer(bool batched) {
        Counting::Use use;
        Db db = Db::open(file, OpenOptions{.batch_log_writes = batched});
        EXPECT_TRUE(defer_log_syncs(db));
        return db;
    }
    // One row in the table and its three indexes, in a transaction of its own: the log's writes
    // it took, and its frames.
    std::pair<int, int> commit_row(Db& db, int n) {
        const int writes = Counting::log_writes, frames = db.log_frames();
        db.begin_immediate();
        db.execute("INSERT INTO t (a, b, v) VALUES (?, ?, zeroblob(900))", {"a" + std::to_string(n * 7919L % 1000003),
                                                                          "b" + std::to_string(n * 104729L % 1000003)});
        db.commit();
        return {Counting::log_writes - writes, db.log_frames() - frames};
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
        Counting::fail_after = c.fail_after;
        db.begin_immediate();
        for (int n = 0; n < c.rows; ++n)
            db.execute("INSERT INTO t (a, b, v) VALUES (?, ?, zeroblob(900))",
                       {std::string(c.what) + std::to_string(n), std::string(c.what) + "b" + std::to_string(n)});
        EXPECT_THROW(db.commit(), Error);
        EXPECT_EQ(Counting::fail_after, -1) << "the failing write was not reached";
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
    Counting::fail_with = SQLITE_FULL;
    Counting::fail_after = 0;
    EXPECT_THROW(db.execute("INSERT INTO t (a, b, v) SELECT 'x' || id, 'y' || id, v FROM big WHERE id > 400 AND id < 410"),
                 Error);
    EXPECT_EQ(Counting::fail_after, -1) << "the statement did not read the log";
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
