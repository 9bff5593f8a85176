#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sql/db.h"
#include "sql/log_sync.h"
#include "station_fixture.h"
#include "support/sync_vfs.h"
#include "platform/stations/station_migrations.h"

namespace canvass::store {
namespace {

namespace fs = std::filesystem;
using testing::LocalStation;
using testing::TempDir;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Keeps the process umask for one test.
struct Umask {
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

fs::path chain(const fs::path& base, int levels) {
    fs::path p = base;
    for (int i = 0; i < levels; ++i) p /= "l" + std::to_string(i);
    return p;
}

TEST(EnsureLocalDir, CreatesMissingLevelsOrRefusesAsTheTableSays) {
    TempDir tmp("ensure-dir");
    Umask keep(022);
    // Addresses that are not local make nothing.
    for (const char* other : {"libsql:", "FILE:"}) {
        std::string url = std::string(other) + (tmp / "x/y/st.db").string();
        EXPECT_NO_THROW(ensure_local_dir(url)) << other;
        EXPECT_FALSE(fs::exists(tmp / "x")) << other;
    }
    // An existing folder: nothing to make.
    EXPECT_NO_THROW(ensure_local_dir("file:" + (tmp / "st.db").string()));

    // 3 and 12 missing levels are made, outermost first, owner-only whatever the umask.
    for (int levels : {3, 12}) {
        fs::path base = tmp / ("m" + std::to_string(levels));
        fs::create_directory(base);
        fs::path leaf = chain(base, levels);
        ensure_local_dir("file:" + (leaf / "st.db").string());
        EXPECT_TRUE(fs::is_directory(leaf)) << levels;
        for (fs::path p = leaf; p != base; p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
        EXPECT_EQ(mode_of(base), 0755u);  // not ours: left as it was
    }

    // 13 missing levels: the system's error and nothing made.
    fs::path base13 = tmp / "m13";
    fs::create_directory(base13);
    try {
        ensure_local_dir("file:" + (chain(base13, 13) / "st.db").string());
        ADD_FAILURE() << "13 missing levels were accepted";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_TRUE(fs::is_empty(base13));

    // A regular file in the chain.
    std::ofstream(tmp / "plain").put('x');
    try {
        ensure_local_dir("file:" + (tmp / "plain/inner/st.db").string());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), (tmp / "plain").string() + " is not a folder");
    }

    // A dangling link counts as missing: its mkdir finds it present, the next one fails.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_THROW(ensure_local_dir("file:" + (tmp / "dangling/inner/st.db").string()), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

TEST(EnsureLocalDir, RelativeAddressesResolveAgainstTheWorkingFolder) {
    TempDir tmp("ensure-rel");
    auto old = fs::current_path();
    fs::current_path(tmp.path());
    ensure_local_dir("file:data//stations/./x.db");
    LocalBackend b("file:data/stations/../stations/x.db");
    fs::current_path(old);
    EXPECT_TRUE(fs::is_directory(tmp / "data/stations"));
    EXPECT_EQ(b.path(), fs::canonical(tmp.path()) / "data/stations/x.db");
}

TEST(LocalBackend, FilesAreOwnerOnlyWhateverTheUmask) {
    LocalStation st;
    Umask open_mask(0);
    st.db.execute("CREATE TABLE t (v)");
    auto file = st.local().path();
    // SQLite removes the companions when the last connection closes; keep one open.
    auto reader = sql::Db::open(file);
    reader.scalar("SELECT count(*) FROM t");
    st.db.execute("INSERT INTO t VALUES (1)");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(file.string() + "-shm"), 0600u);
}

TEST(LocalBackend, ResultsGiveRowsCountsAndRowIds) {
    LocalStation st;
    st.db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    auto none = st.db.execute("SELECT * FROM t");
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(none.rowcount, 0);
    EXPECT_FALSE(none.lastrowid);

    auto ins = st.db.execute("INSERT INTO t (v) VALUES (?)", {"a"});
    EXPECT_EQ(ins.rowcount, 1);
    EXPECT_EQ(ins.lastrowid, 1);
    EXPECT_TRUE(ins.rows.empty());
    auto ins2 = st.db.execute("INSERT INTO t (v) VALUES (?)", {"b"});
    EXPECT_EQ(ins2.lastrowid, 2);

    auto upd = st.db.execute("UPDATE t SET v = 'c' WHERE id = 99");
    EXPECT_EQ(upd.rowcount, 0);
    auto sel = st.db.execute("SELECT * FROM t");
    EXPECT_EQ(sel.rowcount, 0);
    ASSERT_EQ(sel.rows.size(), 2u);
    EXPECT_EQ(sel.rows[1]["v"].as_text(), "b");
}

TEST(LocalBackend, AnInsertIntoAWatchedTableGivesItsOwnIdNotTheOutboxRows) {
    LocalStation st;
    run_migrations(st.db);
    // Push the outbox ids ahead so the two ids differ.
    for (int i = 0; i < 3; ++i)
        st.db.execute("INSERT INTO walklists (walklist_tid, name) VALUES (?, 'w')", {"WL-" + std::to_string(i)});
    st.db.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES ('A1', 1, 1, 's', 'c')");
    st.db.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES ('V1', 1, 'n')");
    auto r = st.db.execute(
        "INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid) VALUES ('R1', 1, 1, 'C1')");
    EXPECT_EQ(r.rowcount, 1);
    EXPECT_EQ(r.lastrowid, 1);
    EXPECT_EQ(st.db.scalar("SELECT max(id) FROM sync_outbox")->as_int(), 4);
}

TEST(LocalBackend, OnlyTheStatementThatMadeARowReportsItsIdOnAKeptConnection) {
    LocalStation st;
    testing::expect_own_row_ids(st.db.backend());
}

TEST(LocalBackend, ALoneWriteIsStoredAcrossReopening) {
    LocalStation st;
    st.db.execute("CREATE TABLE t (v)");
    st.db.execute("INSERT INTO t VALUES (42)");
    StationDB again(std::make_unique<LocalBackend>(st.url), st.url, "ST-1");
    EXPECT_EQ(again.scalar("SELECT v FROM t")->as_int(), 42);
    auto raw = sql::Db::open(st.local().path());
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM t").as_int(), 1);
}

TEST(LocalBackend, RefusedStatementsRunNothing) {
    LocalStation st;
    st.db.execute("CREATE TABLE t (v)");
    auto expect_refused = [&](auto&& call) { testing::expect_operational(sql::ErrorKind::misuse, call); };
    expect_refused([&] { st.db.execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"); });
    expect_refused([&] { st.db.execute("INSERT INTO t VALUES (?)", {1, 2}); });
    expect_refused([&] { st.db.batch({{"INSERT INTO t VALUES (1)", {}}, {"INSERT INTO t VALUES (?)", {}}}); });
    expect_refused([&] {
        st.db.transaction([](StationTx& tx) {
            tx.execute("INSERT INTO t VALUES (1)");
            tx.execute("INSERT INTO t VALUES (2); DELETE FROM t");
        });
    });
    EXPECT_EQ(st.db.scalar("SELECT count(*) FROM t")->as_int(), 0);
}

struct CallerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(LocalBackend, BatchesAndTransactionsKeepAllOrNothing) {
    LocalStation st;
    st.db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    st.db.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id) ON DELETE CASCADE)");
    auto count = [&](const char* t) { return st.db.scalar(std::string("SELECT count(*) FROM ") + t)->as_int(); };

    // A batch failing at its second statement keeps none of the first.
    auto message = testing::expect_operational(sql::ErrorKind::no_such_table, [&] {
        st.db.batch({{"INSERT INTO p VALUES (1)", {}}, {"INSERT INTO nope VALUES (1)", {}}, {"INSERT INTO p VALUES (2)", {}}});
    });
    EXPECT_NE(message.find("no such table: nope"), std::string::npos);
    EXPECT_EQ(count("p"), 0);

    // The caller's own error passes unchanged and nothing stays.
    EXPECT_THROW(st.db.transaction([](StationTx& tx) {
        tx.execute("INSERT INTO p VALUES (1)");
        throw CallerError("changed my mind");
    }),
                 CallerError);
    EXPECT_EQ(count("p"), 0);

    // A failing COMMIT (a deferred dangling reference) keeps nothing either.
    testing::expect_operational(sql::ErrorKind::foreign_key, [&] {
        st.db.transaction([](StationTx& tx) {
            tx.execute("PRAGMA defer_foreign_keys = ON");
            tx.execute("INSERT INTO p VALUES (5)");
            tx.execute("INSERT INTO c VALUES (1, 99)");
        });
    });
    EXPECT_EQ(count("p"), 0);
    EXPECT_EQ(count("c"), 0);

    // An early return commits; the handle gives row ids.
    st.db.transaction([](StationTx& tx) {
        auto r = tx.execute("INSERT INTO p VALUES (NULL)");
        tx.execute("INSERT INTO c (p) VALUES (?)", {*r.lastrowid});
        if (r.lastrowid) return;
        tx.execute("INSERT INTO p VALUES (NULL)");
    });
    EXPECT_EQ(count("p"), 1);
    EXPECT_EQ(count("c"), 1);

    // Foreign keys (and so cascades) hold on every call, also after close.
    st.db.close();
    st.db.execute("DELETE FROM p");
    EXPECT_EQ(count("c"), 0);
    auto results = st.db.batch({{"INSERT INTO p VALUES (7)", {}}, {"INSERT INTO c VALUES (1, 7)", {}}});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].lastrowid, 1);
    st.db.transaction([](StationTx& tx) { tx.execute("DELETE FROM p WHERE id = 7"); });
    EXPECT_EQ(count("c"), 0);
}

// Marks skip the wait for the disk for their own commit only: all or nothing like any batch, and
// the connection goes back to the pool with its settings as before.
TEST(LocalBackend, MarksAreAWholeBatchAndLeaveTheConnectionAsItWas) {
    LocalStation st;
    st.db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    auto level = [&] { return st.db.scalar("PRAGMA synchronous")->as_int(); };
    const auto before = level();
    testing::expect_operational(sql::ErrorKind::no_such_table, [&] {
        st.db.batch_marks({{"INSERT INTO p VALUES (1)", {}}, {"INSERT INTO nope VALUES (1)", {}}});
    });
    EXPECT_EQ(st.db.scalar("SELECT count(*) FROM p")->as_int(), 0);
    EXPECT_EQ(level(), before);
    st.db.batch_marks({{"INSERT INTO p VALUES (1)", {}}, {"INSERT INTO p VALUES (2)", {}}});
    EXPECT_EQ(level(), before);
    st.db.close();
    EXPECT_EQ(st.db.scalar("SELECT count(*) FROM p")->as_int(), 2);
}

// Several batches written together: each whole or not at all, the ones before a failure kept,
// also across the commit between groups, and nothing asked for after it.
TEST(LocalBackend, BatchesWrittenTogetherKeepEachWholeAndThoseBeforeAFailure) {
    // Batches of `per` statements; `fail_at` (from 0) fails in its middle, or `next` itself
    // throws there.
    struct Case {
        const char* name;
        std::size_t per;
        int batches;
        int fail_at;  // -1: none
        bool next_throws;
    };
    const std::size_t group = LocalBackend::GROUP_VALUES / 2;  // statements of two values fill a group
    const Case cases[] = {
        {"all written, one group", 10, 5, -1, false},
        {"all written across groups", group / 2 + 7, 5, -1, false},
        {"the third fails in its middle", 10, 5, 2, false},
        {"the first fails", 10, 5, 0, false},
        {"a failure in the second group", group / 2 + 7, 5, 3, false},
        {"the caller fails making the third", 10, 5, 2, true},
    };
    for (const Case& c : cases) {
        LocalStation st;
        LocalBackend& b = st.local();
        b.execute("CREATE TABLE t (batch INTEGER NOT NULL, n INTEGER NOT NULL)", {});
        const auto usual_cache = b.execute("PRAGMA cache_size", {}).rows.at(0)[0].as_int();
        int asked = 0;
        auto write = [&] {
            b.batches([&](std::vector<Statement>& stmts) {
                if (asked == c.batches) return false;
                const int k = asked++;
                if (k == c.fail_at && c.next_throws) throw CallerError("no more");
                for (std::size_t i = 0; i < c.per; ++i) {
                    const bool bad = k == c.fail_at && i == c.per / 2;
                    stmts.push_back({bad ? "INSERT INTO t VALUES (?, NULL)" : "INSERT INTO t VALUES (?, ?)",
                                     bad ? sql::Params{static_cast<long>(k)} : sql::Params{static_cast<long>(k), static_cast<long>(i)}});
                }
                return true;
            });
        };
        if (c.fail_at < 0) {
            write();
        } else if (c.next_throws) {
            EXPECT_THROW(write(), CallerError) << c.name;
        } else {
            testing::expect_operational(sql::ErrorKind::not_null, write);
        }
        const int kept = c.fail_at < 0 ? c.batches : c.fail_at;
        EXPECT_EQ(asked, c.fail_at < 0 ? c.batches : c.fail_at + 1) << c.name;
        const auto rows = b.execute("SELECT batch, count(*) FROM t GROUP BY batch ORDER BY batch", {}).rows;
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(kept)) << c.name;
        for (int k = 0; k < kept; ++k) {
            EXPECT_EQ(rows[k][0].as_int(), k) << c.name;
            EXPECT_EQ(rows[k][1].as_int(), static_cast<long>(c.per)) << c.name;
        }
        // The connection is left with no transaction open: another write goes through at once.
        b.execute("INSERT INTO t VALUES (99, 0)", {});
        // The larger page cache of the bulk write is given back.
        EXPECT_EQ(b.execute("PRAGMA cache_size", {}).rows.at(0)[0].as_int(), usual_cache) << c.name;
    }
}

// Another writer's sync fails between two groups of batches written together: the group before
// it may be gone however well the log is synced once started afresh for the last group, so the
// batches are not reported stored.
TEST(LocalBackend, BatchesWrittenTogetherFailWhenASyncFailedAfterAnEarlierGroup) {
    auto& vfs = testing::SyncVfs::get();
    testing::SyncVfs::Default use;
    LocalStation st;
    LocalBackend& b = st.local();
    b.execute("CREATE TABLE t (n INTEGER)", {});
    sql::LogSync& log = b.writers()->log;
    int asked = 0;
    try {
        b.batches([&](std::vector<Statement>& stmts) {
            if (asked == 3) return false;
            if (asked++ == 1) {  // the first group is committed, not yet on disk
                vfs.fail_log_syncs = true;
                EXPECT_THROW(log.sync_through(log.latest()), sql::Error);
                vfs.fail_log_syncs = false;
            }
            stmts.assign(LocalBackend::GROUP_VALUES, Statement{"INSERT INTO t VALUES (1)", {}});
            return true;
        });
        ADD_FAILURE() << "reported stored";
    } catch (const OperationalError& e) {
        EXPECT_NE(std::string(e.what()).find("could not be written to disk"), std::string::npos) << e.what();
    }
    EXPECT_EQ(asked, 3);
    b.execute("INSERT INTO t VALUES (2)", {});  // the last group's log, started afresh, is sound
}

TEST(LocalBackend, TheFirstCallSetsWalOnceAndEachNewBackEndAgain) {
    LocalStation st;
    EXPECT_FALSE(st.local().wal());
    st.db.execute("SELECT 1");
    EXPECT_TRUE(st.local().wal());
    EXPECT_EQ(st.db.scalar("PRAGMA journal_mode")->as_text(), "wal");
    LocalBackend fresh(st.url);
    EXPECT_FALSE(fresh.wal());
    fresh.execute("SELECT 1", {});
    EXPECT_TRUE(fresh.wal());
}

// A busy file: its phones' reads keep its log from starting afresh by itself after a checkpoint,
// so the writer starts it afresh at the restart size; the file is not cut back beneath that size
// then, so that the commits after a restart write over the log's own pages instead of growing
// the file page by page again (nor does it grow without end).
TEST(LocalBackend, ABusyFilesLogStartsAfreshAtItsRestartSizeAndWritesOverItsOwnPages) {
    LocalStation st;
    st.db.execute("CREATE TABLE t (b BLOB)");
    const fs::path log = st.local().path().string() + "-wal";
    const std::uintmax_t restart_bytes = LocalWriters::kRestartFrames * std::uintmax_t{4096 + 24};
    auto reader = sql::Db::open(st.local().path());
    std::uintmax_t largest = 0, smallest_since = UINTMAX_MAX;
    bool reached = false;
    // About ten pages a commit: the restart size, then 3000 frames more.
    for (int i = 0; i < LocalWriters::kRestartFrames / 10 + 300; ++i) {
        // A phone's read under way while the log is short of its restart size.
        const bool reading = !reached;
        if (reading) {
            reader.begin();
            reader.scalar("SELECT count(*) FROM t");
        }
        // Reported without waiting for the disk, which this does not look at.
        st.db.batch_marks({{"INSERT INTO t VALUES (zeroblob(40000))", {}}});
        if (reading) reader.commit();
        const std::uintmax_t size = fs::file_size(log);
        largest = std::max(largest, size);
        reached = reached || size >= restart_bytes;
        if (reached) smallest_since = std::min(smallest_since, size);
    }
    ASSERT_TRUE(reached);
    EXPECT_LE(largest, static_cast<std::uintmax_t>(LocalWriters::kLogBytes)) << "the log outgrew its restart size";
    EXPECT_GE(smallest_since, restart_bytes) << "cut back when it started afresh";
}

TEST(LocalBackend, EightThreadsWritingThroughOneBackEndLoseNoRow) {
    LocalStation st;
    st.db.execute("CREATE TABLE t (thread INTEGER, n INTEGER)");
    constexpr int kThreads = 8, kRows = 8;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kRows; ++n) {
                try {
                    if (n % 4 == 3)
                        st.db.batch({{"INSERT INTO t VALUES (?, ?)", {t, n}}});
                    else
                        st.db.execute("INSERT INTO t VALUES (?, ?)", {t, n});
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(st.db.scalar("SELECT count(DISTINCT thread * 1000 + n) FROM t")->as_int(), kThreads * kRows);
}

// Runs `while_held` while another thread holds the write lock through an open transaction of
// the back end. The lock is given back when `while_held` calls the release it is handed, or else
// once it returns.
void with_lock_held(LocalStation& st, const std::function<void(const std::function<void()>& release)>& while_held) {
    std::promise<void> locked;
    std::promise<void> released;
    std::thread holder([&] {
        st.db.transaction([&](StationTx& tx) {
            tx.execute("INSERT INTO t VALUES ('holder')");
            locked.set_value();
            released.get_future().wait();
        });
    });
    locked.get_future().wait();
    bool given_back = false;
    auto release = [&] {
        if (!std::exchange(given_back, true)) released.set_value();
    };
    while_held(release);
    release();
    holder.join();
}

TEST(LocalBackend, AWriterWaitsOutALockHolderUpToTheBusyWait) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    LocalStation st;
    st.db.execute("CREATE TABLE t (v)");
    // Given back while the writer waits: the writer waits and succeeds.
    with_lock_held(st, [&](const std::function<void()>& release) {
        auto writer = std::async(std::launch::async, [&] { st.db.execute("INSERT INTO t VALUES ('waiter')"); });
        EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout) << "the writer did not wait for the lock";
        release();
        EXPECT_NO_THROW(writer.get());
    });
    EXPECT_EQ(st.db.scalar("SELECT count(*) FROM t")->as_int(), 2);
    // Held until the writer gives up: SQLite's busy error after the whole 5-second busy wait,
    // nothing written.
    with_lock_held(st, [&](const std::function<void()>&) {
        const auto began = Clock::now();
        testing::expect_operational(sql::ErrorKind::busy, [&] { st.db.batch({{"INSERT INTO t VALUES ('late')", {}}}); });
        EXPECT_GE(Clock::now() - began, 5s);
    });
    EXPECT_EQ(st.db.scalar("SELECT count(*) FROM t WHERE v = 'late'")->as_int(), 0);
}

// The group commit of a file's writers: a commit waits for a sync of the log begun after it, and
// the commits made while one sync runs share the next one; when that sync fails, every commit it
// was to cover is reported failed, and the writers work again once the log has started afresh.
TEST(LocalBackend, CommitsMadeWhileASyncRunsShareTheNextAndAFailedSyncFailsThemAll) {
    auto& vfs = testing::SyncVfs::get();
    testing::SyncVfs::Default use;  // every connection of the station, the syncs' own included
    for (const bool fail : {false, true}) {
        LocalStation st;
        st.db.execute("CREATE TABLE t (v)");
        sql::LogSync& log = st.local().writers()->log;
        const auto before = log.latest();
        const int syncs = vfs.log_syncs;
        std::atomic<int> answered{0}, failed{0};
        auto write = [&](int v) {
            try {
                st.db.execute("INSERT INTO t VALUES (?)", {v});
                ++answered;
            } catch (const OperationalError& e) {
                EXPECT_NE(std::string(e.what()).find("could not be written to disk"), std::string::npos) << e.what();
                ++failed;
            }
        };
        std::vector<std::thread> meanwhile;
        vfs.fail_log_syncs = fail;
        // The first writer's sync has begun: two more commit and wait, none answered yet.
        vfs.before_log_sync = [&] {
            for (int v = 1; v <= 2; ++v) meanwhile.emplace_back(write, v);
            while (log.latest() < before + 3) std::this_thread::yield();
            EXPECT_EQ(answered + failed, 0);
        };
        write(0);
        for (auto& t : meanwhile) t.join();
        vfs.fail_log_syncs = false;
        if (!fail) {
            EXPECT_EQ(answered, 3);
            EXPECT_EQ(vfs.log_syncs - syncs, 2) << "the first and one for both others";
        } else {
            EXPECT_EQ(failed, 3) << "written before or while the failed sync";
            write(3);
            EXPECT_EQ(answered, 1) << "in a log started afresh";
        }
        EXPECT_EQ(st.db.scalar("SELECT count(*) FROM t")->as_int(), fail ? 4 : 3);
    }
}

// A sync of the database file fails while the writers copy the log into it: they stop (the
// program would end here), and what a power cut leaves is whole, with every write answered before.
TEST(LocalBackend, AFailedSyncOfTheDatabaseFileStopsTheFilesWriters) {
    auto& vfs = testing::SyncVfs::get();
    testing::SyncVfs::Default use;
    testing::SyncVfs::SyncedCopies disk;
    LocalStation st;
    std::vector<std::string> stops;
    st.local().writers()->log.on_stop([&](const std::string& line) { stops.push_back(line); });
    st.db.execute("CREATE TABLE t (v BLOB)");
    vfs.db_syncs_failed = 0;
    vfs.fail_db_syncs = 1;
    int answered = 0;
    // Some 300 pages each: the fourth makes the log long enough to be copied into the database.
    for (; answered < 4; ++answered) st.db.batch({{"INSERT INTO t VALUES (zeroblob(300 * 4096))", {}}});
    EXPECT_EQ(vfs.db_syncs_failed, 1);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0].find(st.local().path().string()), std::string::npos) << stops[0];
    const auto refused = testing::expect_operational(sql::ErrorKind::other, [&] {
        st.db.execute("INSERT INTO t VALUES (zeroblob(10))");
    });
    EXPECT_NE(refused.find("has stopped"), std::string::npos) << refused;
    vfs.fail_db_syncs = 0;

    testing::TempDir after("station-cut");
    vfs.disk_image(st.local().path(), after / "cut.db");
    auto image = sql::Db::open(after / "cut.db");
    EXPECT_EQ(image.integrity_check(), "ok");
    EXPECT_EQ(image.scalar("SELECT count(*) FROM t").as_int(), answered);
}

}  // namespace
}  // namespace canvass::store
