// Writers of one file take their turn in the order they asked for it, and one that waits longer
// than it may leaves the queue without the turn.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "sql/db.h"
#include "sql/turn.h"

namespace canvass::sql {
namespace {

using namespace std::chrono_literals;

void wait_until_waiting(const Turn& turn, std::size_t n) {
    while (turn.waiting() != n) std::this_thread::yield();
}

TEST(Turns, WritersGetTheTurnInTheOrderTheyAsked) {
    Turn turn;
    ASSERT_TRUE(turn.take(0ms));
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            Turn::Held held(turn, 60s);
            std::lock_guard lock(mu);
            order.push_back(w);
        });
        wait_until_waiting(turn, static_cast<std::size_t>(w) + 1);  // queued before the next asks
    }
    turn.give_back();
    for (auto& t : writers) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(turn.take(0ms)) << "free again";
    turn.give_back();
}

TEST(Turns, AWriterThatWaitsTooLongLeavesTheQueueAndTheNextOneKeepsItsPlace) {
    Turn turn;
    ASSERT_TRUE(turn.take(0ms));
    bool second = false;
    std::thread patient([&] {
        Turn::Held held(turn, 60s);
        second = true;
    });
    wait_until_waiting(turn, 1);
    try {
        Turn::Held late(turn, 20ms);
        ADD_FAILURE() << "the turn was taken while held";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind, ErrorKind::busy);
        EXPECT_TRUE(is_operational(e)) << "as SQLite's own busy error";
    }
    EXPECT_EQ(turn.waiting(), 1u);
    turn.give_back();
    patient.join();
    EXPECT_TRUE(second);
}

}  // namespace
}  // namespace canvass::sql
