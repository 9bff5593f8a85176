// A clock the test moves by hand. Wall time and monotonic time move together.
#pragma once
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

private:
    mutable std::mutex mu_;
    double now_;
    double mono_;
};

}  // namespace canvass::testing
