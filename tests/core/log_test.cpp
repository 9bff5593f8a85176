#include "core/log.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace canvass::core {
namespace {

TEST(LogEvery, OncePerKeyPerInterval) {
    testing::FakeClock clock;
    LogEvery every(clock, std::chrono::seconds(30));
    EXPECT_TRUE(every.should_log("probe"));
    EXPECT_FALSE(every.should_log("probe"));
    EXPECT_TRUE(every.should_log("drain"));  // keys are independent
    clock.advance(29.9);
    EXPECT_FALSE(every.should_log("probe"));
    clock.advance(0.1);
    EXPECT_TRUE(every.should_log("probe"));
    // Setting the wall clock back does not reopen the interval.
    clock.set(clock.now() - 3600);
    EXPECT_FALSE(every.should_log("probe"));
}

}  // namespace
}  // namespace canvass::core
