// Wall-clock timing shared by the benchmarks.
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

namespace canvass::bench {

// Seconds one run of `run` takes.
inline double seconds_of(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shortest of `n` runs, in seconds.
inline double best_of(int n, const std::function<void()>& run) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) best = std::min(best, seconds_of(run));
    return best;
}

}  // namespace canvass::bench
