#include "core/clock.h"

#include <cmath>
#include <ctime>

namespace canvass::core {

namespace {
double read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

std::int64_t Clock::now_seconds() const {
    return static_cast<std::int64_t>(std::floor(now()));
}

double SystemClock::now() const { return read_clock(CLOCK_REALTIME); }

double SystemClock::monotonic() const { return read_clock(CLOCK_MONOTONIC); }

const Clock& system_clock() {
    // Stateless, so one shared constant instance is safe across applications.
    static const SystemClock instance;
    return instance;
}

}  // namespace canvass::core
