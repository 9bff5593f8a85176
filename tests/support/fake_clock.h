// A clock the test moves by hand. Wall time and monotonic time move together.
#pragma once
#include <functional>
#include <mutex>

#include "core/clock.h"

namespace canvass::testing {

class FakeClock final : public core::Clock {
public:
    // Starts at 2024-06-01T12:00:00Z unless told otherwise.
    explicit FakeClock(double start = 1717243200.0) : now_(start), mono_(1000.0) {}

    double now() const override;
    double monotonic() const override;
    void set(double unix_seconds);  // wall time only; monotonic time never goes back
    void advance(double seconds);
    // Runs `hook` at every reading of the wall time, before the reading (not under the clock's
    // lock, so it may read the clock itself); an empty one removes it.
    void on_now(std::function<void()> hook);

private:
    mutable std::mutex mu_;
    double now_;
    double mono_;
    std::function<void()> hook_;
};

}  // namespace canvass::testing
