// Transactions across connections and threads, and the checked online backup.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "sql/db.h"
#include "sql/unsynced.h"
#include "support/temp_dir.h"

namespace canvass::sql {
namespace {

using namespace std::chrono_literals;

class DbTransactions : public ::testing::Test {
protected:
    void SetUp() override {
        Db db = Db::open(file);
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    }
    std::int64_t count() { return Db::open(file).scalar("SELECT count(*) FROM t").as_int(); }

    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "t.db";
};

TEST_F(DbTransactions, ChangesStayInTheTransactionUntilCommit) {
    Db a = Db::open(file);
    Db b = Db::open(file);
    EXPECT_FALSE(a.in_transaction());
    a.execute("INSERT INTO t (v) VALUES ('x')");
    EXPECT_TRUE(a.in_transaction());
    EXPECT_EQ(a.scalar("SELECT count(*) FROM t").as_int(), 1);
    EXPECT_EQ(b.scalar("SELECT count(*) FROM t").as_int(), 0);
    a.commit();
    EXPECT_FALSE(a.in_transaction());
    EXPECT_EQ(b.scalar("SELECT count(*) FROM t").as_int(), 1);
    a.commit();  // nothing open: no effect
    a.rollback();
}

// A commit without the disk sync leaves the connection syncing as before, whether the writes
// commit or fail (then rolled back); one that syncs little already keeps its own setting.
TEST_F(DbTransactions, UnsyncedCommitRestoresTheConnectionsSync) {
    Db a = Db::open(file);
    a.execute_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
    commit_unsynced(a, [&] { a.execute("INSERT INTO t (v) VALUES ('kept')"); });
    EXPECT_FALSE(a.in_transaction());
    EXPECT_EQ(a.scalar("PRAGMA synchronous").as_int(), 2);
    EXPECT_EQ(count(), 1);

    EXPECT_THROW(commit_unsynced(a,
                                 [&] {
                                     a.execute("INSERT INTO t (v) VALUES ('undone')");
                                     a.execute("INSERT INTO no_such_table VALUES (1)");
                                 }),
                 Error);
    EXPECT_FALSE(a.in_transaction());
    EXPECT_EQ(a.scalar("PRAGMA synchronous").as_int(), 2);
    EXPECT_EQ(count(), 1);

    a.execute_script("PRAGMA synchronous=OFF");
    commit_unsynced(a, [&] { a.execute("INSERT INTO t (v) VALUES ('off')"); });
    EXPECT_EQ(a.scalar("PRAGMA synchronous").as_int(), 0);
    EXPECT_EQ(count(), 2);
}

TEST_F(DbTransactions, ReadsAndSchemaStatementsOpenNoTransaction) {
    Db a = Db::open(file);
    a.query("SELECT * FROM t");
    a.execute("CREATE TABLE u (x)");
    a.execute("CREATE INDEX t_v ON t(v)");
    EXPECT_FALSE(a.in_transaction());
    EXPECT_TRUE(Db::open(file).table_exists("u"));
    // A data-changing statement behind a WITH clause opens one.
    a.execute("WITH n(x) AS (SELECT 1) INSERT INTO t (v) SELECT x FROM n");
    EXPECT_TRUE(a.in_transaction());
    a.rollback();
    EXPECT_EQ(count(), 0);
}

TEST_F(DbTransactions, ClosingWithAnOpenTransactionDiscardsIt) {
    {
        Db a = Db::open(file);
        a.execute("INSERT INTO t (v) VALUES ('gone')");
        a.execute("UPDATE t SET v = 'still gone'");
    }  // destroyed without commit
    EXPECT_EQ(count(), 0);
    {
        Db a = Db::open(file);
        a.execute("INSERT INTO t (v) VALUES ('gone')");
        a.close();
    }
    EXPECT_EQ(count(), 0);
    {
        Db a = Db::open(file);
        a.execute("INSERT INTO t (v) VALUES ('gone')");
        Db moved = std::move(a);
        moved = Db::open(file);  // the replaced connection is closed and its work discarded
    }
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "t.db-journal"));
}

TEST_F(DbTransactions, SecondWriterWaitsForItsBusyTimeoutThenFailsAsBusy) {
    Db first = Db::open(file);
    first.begin_immediate();
    first.execute("INSERT INTO t (v) VALUES ('first')");

    std::atomic<bool> busy{false};
    std::chrono::steady_clock::duration waited{};
    std::thread other([&] {
        Db second = Db::open(file, OpenOptions{.busy_ms = 300});
        auto start = std::chrono::steady_clock::now();
        try {
            second.begin_immediate();
        } catch (const Error& e) {
            busy = e.kind == ErrorKind::busy;
        }
        waited = std::chrono::steady_clock::now() - start;
    });
    other.join();
    EXPECT_TRUE(busy);
    // It waited for the lock rather than failing at once.
    EXPECT_GE(waited, 200ms);

    // A plain implicit write meets the same lock.
    Db third = Db::open(file, OpenOptions{.busy_ms = 50});
    try {
        third.execute("INSERT INTO t (v) VALUES ('third')");
        ADD_FAILURE() << "write went through while another writer held the lock";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind, ErrorKind::busy) << e.what();
        EXPECT_TRUE(is_operational(e));
    }
    first.commit();
    EXPECT_EQ(count(), 1);
}

TEST_F(DbTransactions, SecondWriterProceedsOnceTheFirstCommits) {
    Db first = Db::open(file);
    first.begin_immediate();
    first.execute("INSERT INTO t (v) VALUES ('first')");

    std::atomic<bool> started{false};
    std::atomic<bool> ok{false};
    std::thread other([&] {
        Db second = Db::open(file, OpenOptions{.busy_ms = 30000});
        started = true;
        second.begin_immediate();
        // The decision is made on what the first writer committed.
        auto n = second.scalar("SELECT count(*) FROM t").as_int();
        second.execute("INSERT INTO t (v) VALUES (?)", {"second saw " + std::to_string(n)});
        second.commit();
        ok = true;
    });
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    first.commit();
    other.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(Db::open(file).scalar("SELECT v FROM t ORDER BY id DESC").as_text(), "second saw 1");
}

// BEGIN IMMEDIATE takes the write lock of every database on the connection, including one
// attached after the connection's earlier transactions (SQLite keeps statements prepared before an
// ATTACH as they were) and one attached again after a DETACH.
TEST_F(DbTransactions, ImmediateTransactionLocksEveryAttachedDatabase) {
    const auto other = dir.path() / "other.db";
    Db::open(other).execute("CREATE TABLE u (x)");
    Db rival = Db::open(other, OpenOptions{.busy_ms = 0});
    Db a = Db::open(file);
    const auto expect_other_locked = [&](const char* when) {
        a.begin_immediate();
        try {
            rival.execute("INSERT INTO u VALUES (1)");
            ADD_FAILURE() << "another connection wrote to the attached database " << when;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind, ErrorKind::busy) << when << ": " << e.what();
        }
        rival.rollback();
        a.rollback();
    };
    a.begin_immediate();
    a.rollback();
    a.execute("ATTACH ? AS other", {other.string()});
    expect_other_locked("after an attach");
    a.execute("DETACH other");
    a.begin_immediate();
    a.rollback();
    a.execute("ATTACH ? AS other", {other.string()});
    expect_other_locked("after a detach and a second attach");
}

TEST_F(DbTransactions, BackupReplacesTheTargetWithACheckedCopy) {
    Db db = Db::open(file);
    db.scalar("PRAGMA journal_mode = WAL");  // pragmas run outside any transaction
    EXPECT_FALSE(db.in_transaction());
    for (int i = 0; i < 500; ++i) db.execute("INSERT INTO t (v) VALUES (?)", {std::string(100, 'a' + i % 26)});
    db.commit();
    EXPECT_EQ(db.integrity_check(), "ok");

    auto dest = dir.path() / "backup.db";
    std::ofstream(dest) << "an older file that is not a database";
    db.backup_to(dest);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "backup.db.part"));
    Db copy = Db::open(dest, OpenOptions{.create = false});
    EXPECT_EQ(copy.integrity_check(), "ok");
    EXPECT_EQ(copy.scalar("SELECT count(*) FROM t").as_int(), 500);

    // Uncommitted changes cannot be copied: the backup says so at once.
    db.execute("DELETE FROM t");
    try {
        db.backup_to(dest);
        ADD_FAILURE() << "backup made during a write";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind, ErrorKind::misuse) << e.what();
    }
    db.rollback();
    EXPECT_EQ(Db::open(dest).scalar("SELECT count(*) FROM t").as_int(), 500);

    // A backup that cannot be written fails and leaves nothing behind.
    EXPECT_THROW(db.backup_to(dir.path() / "missing" / "b.db"), Error);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST_F(DbTransactions, IntegrityCheckReportsADamagedFile) {
    {
        Db db = Db::open(file);
        db.execute("CREATE INDEX t_v ON t(v)");
        for (int i = 0; i < 2000; ++i) db.execute("INSERT INTO t (v) VALUES (?)", {std::to_string(i * 7919)});
        db.commit();
    }
    // Overwrite part of a page in the middle of the file with garbage.
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096 * 3 + 100);
        std::string junk(2000, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    Db db = Db::open(file);
    std::string report;
    try {
        report = db.integrity_check();
    } catch (const Error& e) {
        report = e.what();  // badly damaged files fail outright; either way it is not "ok"
    }
    EXPECT_NE(report, "ok");
    auto dest = dir.path() / "copy.db";
    EXPECT_THROW(db.backup_to(dest), Error);
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "copy.db.part"));
}

}  // namespace
}  // namespace canvass::sql
