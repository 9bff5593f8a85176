#include "support/fake_clock.h"

namespace canvass::testing {

double FakeClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

double FakeClock::monotonic() const {
    std::lock_guard lock(mu_);
    return mono_;
}

void FakeClock::set(double unix_seconds) {
    std::lock_guard lock(mu_);
    if (unix_seconds > now_) {
        mono_ += unix_seconds - now_;
    }
    now_ = unix_seconds;
}

void FakeClock::advance(double seconds) {
    std::lock_guard lock(mu_);
    now_ += seconds;
    if (seconds > 0) {
        mono_ += seconds;
    }
}

}  // namespace canvass::testing
