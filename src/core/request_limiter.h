// A per-process request limiter: for each client address the times of its counted requests,
// pruned to a sliding window whenever that address is tested. The test and the count are
// separate steps, so a route counts only what it really did (a stored registration, say);
// requests arriving together may pass before any of them is counted.
#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace canvass::core {

class RequestLimiter {
public:
    // At most `max_hits` counted requests per address within `window` seconds.
    RequestLimiter(double window, std::size_t max_hits) : window_(window), max_hits_(max_hits) {}

    // Keeps of the address's times only those less than the window before `now` (an address left
    // without any is forgotten) and tells whether the kept ones reach the limit.
    bool full(const std::string& address, double now);
    // Counts one request of the address at `now`.
    void count(const std::string& address, double now);
    // Addresses with times kept (for inspection).
    std::size_t addresses() const;

private:
    const double window_;
    const std::size_t max_hits_;
    mutable std::mutex mu_;
    std::map<std::string, std::vector<double>> hits_;
};

}  // namespace canvass::core
