// The writers of one file run their transactions in the order they came: those that queue while
// one runs are run by that writer on its connection, each coming back to its own caller with
// what it threw (at the end of the sync of the log under way, if one is); the running is handed
// on after a while, and a writer that waits longer than it may leaves the queue with a busy error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sql/db.h"
#include "sql/write_queue.h"
#include "support/temp_dir.h"

namespace canvass::sql {
namespace {

using namespace std::chrono_literals;

struct Queued : ::testing::Test {
    testing::TempDir dir;
    WriteQueue queue;
    Db open() { return Db::open(dir.path() / "q.db"); }
    static WriteQueue::Connection on_(Db& db) {
        return [&db]() -> Db& { return db; };
    }
    void wait_until_waiting(std::size_t n) {
        while (queue.waiting() != n) std::this_thread::yield();
    }
    // A first writer that runs the queue on `db` and holds it inside its job (after `first`)
    // until release(); returns once the job has begun.
    std::thread holding(Db& db, const std::function<void(Db&)>& first = {}) {
        std::promise<void> started;
        auto begun = started.get_future();
        std::thread t([this, &db, first, started = std::move(started)]() mutable {
            queue.run(on_(db), [&](Db& c) {
                if (first) first(c);
                started.set_value();
                released_.wait();
            }, 60s);
        });
        begun.wait();
        return t;
    }
    void release() { release_.set_value(); }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(Queued, JobsQueuedMeanwhileRunInTheirOrderOnTheRunningWritersConnection) {
    Db first_db = open();
    std::mutex mu;
    std::vector<int> order;
    std::vector<const Db*> on;
    auto job_of = [&](int n) {
        return [&, n](Db& c) {
            std::lock_guard lock(mu);
            order.push_back(n);
            on.push_back(&c);
            if (n == 3) throw std::runtime_error("job 3 fails");
        };
    };
    std::thread first = holding(first_db, job_of(0));  // the others queue meanwhile
    std::vector<std::thread> others;
    std::vector<std::string> outcomes(5);
    std::vector<Db> dbs;
    for (int n = 1; n <= 4; ++n) dbs.push_back(open());
    for (int n = 1; n <= 4; ++n) {
        others.emplace_back([&, n] {
            try {
                queue.run(on_(dbs[static_cast<std::size_t>(n - 1)]), job_of(n), 60s);
                outcomes[static_cast<std::size_t>(n)] = "ran";
            } catch (const std::runtime_error& e) {
                outcomes[static_cast<std::size_t>(n)] = e.what();
            }
        });
        wait_until_waiting(static_cast<std::size_t>(n));  // queued before the next comes
    }
    release();
    first.join();
    for (auto& t : others) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const Db* c : on) EXPECT_EQ(c, &first_db) << "run by the first writer, one after another";
    EXPECT_EQ(outcomes, (std::vector<std::string>{"", "ran", "ran", "job 3 fails", "ran"}));
}

TEST_F(Queued, TheRunningIsHandedOnSoThatTheFirstWriterIsNotKeptForEver) {
    std::atomic<int> ran{0};
    std::mutex mu;
    std::vector<const Db*> on;
    Db first_db = open();
    std::thread first = holding(first_db);
    const int n = static_cast<int>(WriteQueue::kRunsInARow) + 5;
    std::vector<Db> dbs;
    for (int i = 0; i < n; ++i) dbs.push_back(open());
    std::vector<std::thread> others;
    for (int i = 0; i < n; ++i) {
        others.emplace_back([&, i] {
            queue.run(on_(dbs[static_cast<std::size_t>(i)]), [&](Db& c) {
                ++ran;
                std::lock_guard lock(mu);
                on.push_back(&c);
            }, 60s);
        });
        wait_until_waiting(static_cast<std::size_t>(i) + 1);
    }
    release();
    first.join();
    for (auto& t : others) t.join();
    EXPECT_EQ(ran, n);
    ASSERT_EQ(on.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(on[WriteQueue::kRunsInARow - 2], &first_db);
    EXPECT_NE(on[WriteQueue::kRunsInARow - 1], &first_db) << "handed on after its first " << WriteQueue::kRunsInARow;
}

TEST_F(Queued, AWriterThatWaitsTooLongLeavesTheQueueAndTheNextOneKeepsItsPlace) {
    Db first_db = open(), late_db = open(), patient_db = open();
    std::thread first = holding(first_db);
    bool patient_ran = false;
    std::thread patient([&] { queue.run(on_(patient_db), [&](Db&) { patient_ran = true; }, 60s); });
    wait_until_waiting(1);
    bool late_ran = false;
    try {
        queue.run(on_(late_db), [&](Db&) { late_ran = true; }, 20ms);
        ADD_FAILURE() << "ran while another held the file";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind, ErrorKind::busy);
        EXPECT_TRUE(is_operational(e)) << "as SQLite's own busy error";
    }
    EXPECT_EQ(queue.waiting(), 1u);
    release();
    first.join();
    patient.join();
    EXPECT_TRUE(patient_ran);
    EXPECT_FALSE(late_ran);
}

// Writers that give up while the queue is being taken from at the same moment: each job runs once
// and its writer is told so, or it never runs and its writer is told the file was busy; no two
// jobs ever run at once, and nobody is left on the queue.
TEST_F(Queued, WritersGivingUpWhileTheQueueMovesEitherRunOnceOrNotAtAll) {
    constexpr int kWriters = 8, kEach = 300;
    std::vector<Db> dbs;
    for (int w = 0; w < kWriters; ++w) dbs.push_back(open());
    std::vector<std::atomic<int>> runs(kWriters * kEach), told(kWriters * kEach);
    std::atomic<int> inside{0}, overlaps{0}, busy{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int j = 0; j < kEach; ++j) {
                const int id = w * kEach + j;
                // Every third writer gives up at once, or within a millisecond, when it must wait.
                const auto wait = j % 3 == 0 ? std::chrono::milliseconds(j % 2) : std::chrono::milliseconds(60s);
                try {
                    queue.run(on_(dbs[w]), [&](Db&) {
                        if (inside++ != 0) ++overlaps;
                        ++runs[id];
                        // Long enough for the others to queue up behind it.
                        const auto until = std::chrono::steady_clock::now() + 50us;
                        while (std::chrono::steady_clock::now() < until) {
                        }
                        --inside;
                    }, wait);
                    ++told[id];
                } catch (const Error& e) {
                    EXPECT_EQ(e.kind, ErrorKind::busy);
                    ++busy;
                    told[id] -= 1;
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    int ran = 0;
    for (int id = 0; id < kWriters * kEach; ++id) {
        ASSERT_EQ(runs[id].load(), told[id] == 1 ? 1 : 0) << "job " << id << ", told " << told[id];
        ASSERT_NE(told[id].load(), 0) << "job " << id;
        ran += runs[id];
    }
    EXPECT_EQ(ran + busy, kWriters * kEach);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(queue.waiting(), 0u);
}

// A job that fails and leaves its transaction open (its rollback failed): had the next job run on
// that connection, its own commit would have committed the failed job's row.
TEST_F(Queued, AJobThatLeavesItsTransactionOpenEndsTheRunningOnThatConnection) {
    Db first_db = open(), second_db = open(), third_db = open();
    first_db.execute_script("CREATE TABLE t (n INTEGER)");
    std::mutex mu;
    std::vector<const Db*> on;
    std::thread first = holding(first_db);
    std::string second_error;
    std::thread second([&] {
        try {
            queue.run(on_(second_db), [&](Db& c) {
                c.execute("INSERT INTO t VALUES (1)");  // opens a transaction, left open
                throw std::runtime_error("fails without rolling back");
            }, 60s);
        } catch (const std::runtime_error& e) {
            second_error = e.what();
        }
    });
    wait_until_waiting(1);
    auto record = [&](Db& c) {
        std::lock_guard lock(mu);
        on.push_back(&c);
    };
    std::thread third([&] { queue.run(on_(third_db), record, 60s); });
    wait_until_waiting(2);
    release();
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(second_error, "fails without rolling back");
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0], &third_db) << "not on the connection whose transaction is still open";
    first_db.rollback();
    EXPECT_EQ(third_db.scalar("SELECT count(*) FROM t").as_int(), 0);
}

// While a sync of the log is under way, a writer that is to wait for a sync next, and whose job
// the runner ran, sleeps on until that sync has ended; the runner does not wait for it, and a
// writer with nothing to sync, or whose job failed, comes back as its job ends.
TEST_F(Queued, AWriterWhoseJobEndsWhileASyncIsUnderWayIsWokenAtItsEndIfItIsToSync) {
    struct Writer {
        Writer(bool synced, const char* failure, Db own) : then_synced(synced), fails(failure), db(std::move(own)) {}
        bool then_synced;
        const char* fails;
        Db db;
        std::atomic<bool> back{false};
        std::string error;
        std::thread thread;
    };
    Writer writers[] = {{true, nullptr, open()}, {false, nullptr, open()}, {true, "fails", open()}};
    Db first_db = open();
    queue.sync_begins();
    std::thread first = holding(first_db);
    std::size_t queued = 0;
    for (auto& w : writers) {
        w.thread = std::thread([&] {
            try {
                queue.run(on_(w.db), [&](Db&) {
                    if (w.fails) throw std::runtime_error(w.fails);
                }, 60s, w.then_synced);
            } catch (const std::runtime_error& e) {
                w.error = e.what();
            }
            w.back = true;
        });
        wait_until_waiting(++queued);
    }
    release();
    first.join();  // the runner, having run the others' jobs too
    auto back_within = [](Writer& w, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!w.back && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return w.back.load();
    };
    EXPECT_TRUE(back_within(writers[1], 10s)) << "nothing to sync: back as its job ended";
    EXPECT_TRUE(back_within(writers[2], 10s)) << "its job failed: back at once";
    EXPECT_EQ(writers[2].error, "fails");
    EXPECT_FALSE(back_within(writers[0], 50ms)) << "woken before the sync's end";
    queue.sync_ended();
    for (auto& w : writers) w.thread.join();
    EXPECT_TRUE(writers[0].error.empty());
}

// The writer that is to run the queue cannot get a connection (the file cannot be opened): its own
// job fails with that, and the next in line runs the queue on its own.
TEST_F(Queued, AWriterWithoutAConnectionFailsItsOwnJobAndTheNextRunsTheQueue) {
    Db second_db = open(), third_db = open();
    std::vector<std::string> ran;
    std::mutex mu;
    auto job = [&](const char* name) {
        return [&, name](Db&) {
            std::lock_guard lock(mu);
            ran.emplace_back(name);
        };
    };
    std::string first_error;
    std::atomic<bool> asked{false};
    std::thread first([&] {
        try {
            queue.run([&]() -> Db& {
                asked = true;
                wait_until_waiting(2);  // the others queue behind it meanwhile
                throw std::runtime_error("cannot open the file");
            }, job("first"), 60s);
        } catch (const std::runtime_error& e) {
            first_error = e.what();
        }
    });
    while (!asked) std::this_thread::yield();
    std::thread second([&] { queue.run(on_(second_db), job("second"), 60s); });
    wait_until_waiting(1);
    std::thread third([&] { queue.run(on_(third_db), job("third"), 60s); });
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(first_error, "cannot open the file");
    EXPECT_EQ(ran, (std::vector<std::string>{"second", "third"}));
}

}  // namespace
}  // namespace canvass::sql
