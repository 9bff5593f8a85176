// The one source of time. Modules take it from the application context so tests can inject
// a fake clock wherever a rule depends on time.
#pragma once
#include <cstdint>

namespace canvass::core {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall clock, seconds since the Unix epoch with fraction.
    virtual double now() const = 0;
    // Monotonic seconds, for timeouts and intervals.
    virtual double monotonic() const = 0;
    std::int64_t now_seconds() const;  // whole seconds, fraction cut off
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double monotonic() const override;
};

const Clock& system_clock();  // a stateless shared instance

}  // namespace canvass::core
