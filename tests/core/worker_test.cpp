/*
 * Runs real worker threads with short intervals and checks how the loop treats failing steps,
 * stop, wake and destruction. The step lambdas count their rounds in atomics, and the test thread
 * polls those through eventually() before it asserts, so a slow machine delays a test and does not
 * fail it. Most tests stop the worker before reading what its thread wrote.
 */
#include "core/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>

namespace canvass::core {
namespace {

using namespace std::chrono_literals;

// Waits (without any timing assertion) until the predicate holds or a generous limit passes.
template <class F>
bool eventually(F pred) {
    for (int i = 0; i < 12000; ++i) {  // up to a minute on a loaded machine
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look, since the predicate may have come true during the last sleep.
    return pred();
}

TEST(Worker, RecordsAStepFailureAndKeepsLooping) {
    std::atomic<int> rounds{0};
    Worker w("urnwell-sync", 1ms, [&](Worker& self) {
        const int n = ++rounds;
        if (n == 1) throw std::runtime_error("receiver down");
        self.set_state("last_round", n);
    });
    w.start();
    ASSERT_TRUE(eventually([&] { return rounds.load() >= 3; }));
    w.stop();
    const auto state = w.state();
    EXPECT_EQ(state["last_error"], "receiver down");
    // Only round 1 threw; the rounds that succeeded after it leave both the count and the last
    // error text in place.
    EXPECT_EQ(state["errors"], 1);
    EXPECT_GE(state["last_round"].get<int>(), 2);
}

TEST(Worker, ARepeatedFailureIsLoggedOnceUntilARoundSucceeds) {
    // Rounds 1-3 fail alike, round 4 succeeds, rounds 5-6 fail alike again.
    std::atomic<int> rounds{0};
    ::testing::internal::CaptureStdout();
    {
        Worker w("flaky", 1ms, [&](Worker& self) {
            const int n = ++rounds;
            // Stops before throwing, so round 6 still fails once more and its failure must not be
            // logged again.
            if (n >= 6) self.stop();
            if (n != 4) throw std::runtime_error("receiver down");
        });
        w.start();
        // stopping() can turn true while round 6 is still running; leaving the scope ends the
        // worker before the captured output is read.
        EXPECT_TRUE(eventually([&] { return w.stopping(); }));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    for (std::size_t at = out.find("WARNING: flaky: receiver down\n"); at != std::string::npos;
         at = out.find("WARNING: flaky: receiver down\n", at + 1))
        ++lines;
    // Rounds 1 to 3 give one line, round 4 succeeds and so re-arms the log, and rounds 5 and 6
    // give the second line.
    EXPECT_EQ(lines, 2u) << out;
}

TEST(Worker, NonStandardExceptionsAreCaughtToo) {
    std::atomic<int> rounds{0};
    Worker w("odd", 1ms, [&](Worker&) {
        ++rounds;
        // An int does not derive from std::exception, so there is no what() to record and a fixed
        // text stands in.
        throw 42;
    });
    w.start();
    ASSERT_TRUE(eventually([&] { return rounds.load() >= 2; }));
    w.stop();
    EXPECT_EQ(w.state()["last_error"], "unknown error");
}

TEST(Worker, StopInterruptsALongWaitAndWakeRunsARoundNow) {
    std::atomic<int> rounds{0};
    Worker w("slow", std::chrono::hours(1), [&](Worker&) { ++rounds; });
    w.start();
    // The first round runs at once, not after the first interval; otherwise this would wait an
    // hour.
    ASSERT_TRUE(eventually([&] { return rounds.load() == 1; }));
    w.wake();
    ASSERT_TRUE(eventually([&] { return rounds.load() == 2; }));
    w.stop();  // returns although an hour's wait was under way
    EXPECT_TRUE(w.stopping());
    EXPECT_EQ(rounds.load(), 2);
}

TEST(Worker, ThreadCarriesItsNameCutToFifteenBytes) {
    std::atomic<bool> done{false};
    std::string seen;
    Worker w("station-sync-worker-long", 1ms, [&](Worker& self) {
        // The string is not atomic: it is written in one round only, before done is set, and later
        // rounds leave it alone.
        if (done) return;
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
        done = true;
    });
    w.start();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    w.stop();
    EXPECT_EQ(seen, "station-sync-wo");
}

TEST(Worker, AStepMayStopItsOwnWorker) {
    std::atomic<int> rounds{0};
    Worker w("self-stop", 1ms, [&](Worker& self) {
        ++rounds;
        self.stop();
    });
    w.start();
    ASSERT_TRUE(eventually([&] { return w.stopping(); }));
    // A second stop, now from outside the worker's thread, must also be accepted.
    w.stop();
    EXPECT_EQ(rounds.load(), 1);
}

TEST(Worker, DestructionStopsAndJoins) {
    std::atomic<int> rounds{0};
    {
        Worker w("scoped", 1ms, [&](Worker&) { ++rounds; });
        w.start();
        ASSERT_TRUE(eventually([&] { return rounds.load() >= 1; }));
    }
    const int after = rounds.load();
    // Twenty intervals of 1 ms: time enough for a thread still running to raise the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rounds.load(), after);
}

}  // namespace
}  // namespace canvass::core
