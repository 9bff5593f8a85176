/*
 * Keeps a wall time and a monotonic time that move only through set and advance, under one mutex,
 * with an optional hook that runs before each outer reading of the wall time.
 */
#include "support/fake_clock.h"

namespace canvass::testing {

// The hook is copied under the lock but run outside it, so it may move the clock without deadlock.
// The per-thread flag stops a now() inside the hook from running it again.
double FakeClock::now() const {
    static thread_local bool in_hook = false;
    std::function<void()> hook;
    {
        std::lock_guard lock(mu_);
        if (!in_hook) hook = hook_;
    }
    if (hook) {
        in_hook = true;
        try {
            hook();
        } catch (...) {
            in_hook = false;
            throw;
        }
        in_hook = false;
    }
    std::lock_guard lock(mu_);
    return now_;
}

void FakeClock::on_now(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

double FakeClock::monotonic() const {
    std::lock_guard lock(mu_);
    return mono_;
}

// Going from 100 back to 90 leaves the monotonic time alone; going on to 95 adds 5 to it.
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
