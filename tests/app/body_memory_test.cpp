// Storms of large uploads against the hq-server program as it really starts (its start-up decides
// how the process keeps freed memory): its peak resident memory stays within its idle level, the
// budget of body bytes in flight and a margin, storm after storm, and what the bodies took goes
// back once each storm is over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/hq_server_child.h"
#include "support/upload_storm.h"

namespace canvass::testing {
namespace {

TEST(HqServerMemory, UploadStormsStayWithinTheBodyBudgetStormAfterStorm) {
    // A cap of 4 MiB (a budget of 16 MiB, four times it) keeps three storms cheap under the
    // sanitizers. In the sanitised build the sanitizer's allocator stands in for malloc's arenas,
    // and its quarantine of freed memory is turned off, as it would hold freed bodies.
    constexpr long kCap = 4l << 20, kBudget = 4 * kCap, kMargin = 48l << 20;
    const char* given = std::getenv("ASAN_OPTIONS");
    HqServer hq;
    hq.start({"MAX_CONTENT_LENGTH=" + std::to_string(kCap),
              "ASAN_OPTIONS=" + std::string(given ? given : "") + (given && *given ? ":" : "") + "quarantine_size_mb=0"});
    ASSERT_TRUE(eventually([&] {
        try {
            return hq.call("GET", "/manifest.json").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    }));
    const pid_t pid = hq.child.pid;
    // Every path of a body read once (one within the cap, one past it), so that the idle level
    // holds what any request needs.
    ASSERT_FALSE(stream_upload(hq.port, "/api/login", 1u << 20).empty());
    const std::string past = stream_upload(hq.port, "/api/login", 2 * kCap);
    ASSERT_TRUE(past.starts_with("HTTP/1.1 413 ")) << past;
    const long idle = status_bytes(pid, "VmRSS");
    reset_peak(pid);

    for (int storm = 1; storm <= 3; ++storm) {
        SCOPED_TRACE("storm " + std::to_string(storm));
        // Unauthenticated sign-ins of 100 MB each, forty at once.
        const StormAnswers answers = upload_storm(hq.port, "/api/login", 40, 100'000'000);
        EXPECT_EQ(answers.other, 0) << answers.first_other;
        EXPECT_GT(answers.too_large, 0);
        // The peak since the first storm began, and what the process keeps once this one is over:
        // bodies' memory goes back, so that a storm does not leave the next one less room.
        const long peak = status_bytes(pid, "VmHWM"), kept = status_bytes(pid, "VmRSS");
        EXPECT_LT(peak, idle + kBudget + kMargin) << "idle " << (idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
        EXPECT_LT(kept, idle + (16l << 20)) << "idle " << (idle >> 20) << " MiB, kept " << (kept >> 20) << " MiB";
        std::fprintf(stderr, "storm %d: idle %ld MiB, peak %ld MiB, resident after %ld MiB; 413: %d, 503: %d\n", storm,
                     idle >> 20, peak >> 20, kept >> 20, answers.too_large, answers.busy);
    }
    // Still serving.
    EXPECT_EQ(hq.call("GET", "/manifest.json").status, 200);
}

}  // namespace
}  // namespace canvass::testing
