// The knock queue's group commit on its own, with a writer that records what it is given: every
// knock is written in exactly one group and answered with that group's outcome, one group at a
// time on the queue's writer thread, and a written group is settled (its wait for the disk) and
// answered while the next one is written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "field/knock_group.h"

namespace canvass::field {
namespace {

TEST(KnockQueue, ManyThreadsEachKnockWrittenOnceInOneGroupAtATime) {
    constexpr int kThreads = 32, kKnocksEach = 40;
    std::mutex mu;
    std::multiset<int> written;  // the knocks' numbers, once per write
    std::atomic<int> writers{0}, overlaps{0}, settled{0};
    auto write = [&](std::vector<KnockJob*>& group) {
        if (writers.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a commit
        {
            std::lock_guard lock(mu);
            for (KnockJob* job : group) {
                const int n = job->rec.get<int>();
                written.insert(n);
                // Odd knocks are refused, so that each answer is seen to be its own knock's.
                job->status = n % 2 ? 400 : 200;
                if (n % 2) job->error = "refused " + std::to_string(n);
            }
        }
        writers.fetch_sub(1);
    };
    auto settle = [&](std::vector<KnockJob*>& group) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a sync of the disk
        settled += static_cast<int>(group.size());
    };
    std::vector<int> wrong(kThreads, 0);
    {
        KnockQueue queue(write, settle);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int k = 0; k < kKnocksEach; ++k) {
                    const int n = t * kKnocksEach + k;
                    KnockJob job;
                    job.rec = n;
                    queue.submit(job);
                    const bool right = n % 2 ? job.status == 400 && job.error == "refused " + std::to_string(n)
                                             : job.status == 200 && job.error.empty();
                    if (!right) ++wrong[t];
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(queue.waiting(), 0u);
        EXPECT_FALSE(queue.writing());
    }

    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(settled.load(), kThreads * kKnocksEach);
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kKnocksEach));
    for (int n = 0; n < kThreads * kKnocksEach; ++n) EXPECT_EQ(written.count(n), 1u) << "knock " << n;
}

TEST(KnockQueue, AWriterThatThrowsAnswersItsWholeGroupNotStoredAndTheNextGroupIsWritten) {
    std::mutex hold;
    std::unique_lock held(hold);
    std::atomic<int> calls{0};
    KnockQueue queue([&](std::vector<KnockJob*>& group) {
        if (calls.fetch_add(1) == 0) {
            std::lock_guard wait(hold);  // the first group waits here until the others queue
            throw std::runtime_error("disk gone");
        }
        for (KnockJob* job : group) job->status = 200;
    });
    KnockJob first, second, third;
    first.rec = second.rec = third.rec = 0;
    std::thread a([&] { queue.submit(first); });
    while (!queue.writing()) std::this_thread::yield();
    std::thread b([&] { queue.submit(second); });
    std::thread c([&] { queue.submit(third); });
    while (queue.waiting() != 2) std::this_thread::yield();
    held.unlock();
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(first.error, "The knock could not be stored. Send it again.");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(calls.load(), 2);  // the two that waited were one group
}

// The first group's settle holds until the second group has been written and answered: a group
// waiting for the disk holds up neither the writer nor the groups after it, and its own knock is
// answered only once its settle is over (here failed: not stored).
TEST(KnockQueue, AGroupSettlesWhileTheNextIsWrittenAndIsAnsweredOnlyAfterItsSettle) {
    std::mutex mu;
    std::condition_variable changed;
    int written = 0;
    bool second_answered = false;
    KnockQueue queue(
        [&](std::vector<KnockJob*>& group) {
            for (KnockJob* job : group) job->status = 200;
            std::lock_guard lock(mu);
            ++written;
            changed.notify_all();
        },
        [&](std::vector<KnockJob*>& group) {
            if (group.front()->rec != 0) return;
            std::unique_lock lock(mu);
            changed.wait(lock, [&] { return second_answered; });
            throw std::runtime_error("the sync failed");
        });
    KnockJob first, second;
    first.rec = 0;
    second.rec = 1;
    std::atomic<bool> first_answered{false};
    std::thread a([&] {
        queue.submit(first);
        first_answered = true;
    });
    {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return written == 1; });  // written, and settling
    }
    queue.submit(second);
    EXPECT_EQ(second.status, 200);
    EXPECT_FALSE(first_answered.load());
    {
        std::lock_guard lock(mu);
        second_answered = true;
        changed.notify_all();
    }
    a.join();
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(first.error, "The knock could not be stored. Send it again.");
}

}  // namespace
}  // namespace canvass::field
