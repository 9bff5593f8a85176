/*
 * Keeps counted request times per address under one mutex: testing an address prunes its list,
 * counting only appends to it.
 */
#include "core/request_limiter.h"

#include <algorithm>

namespace canvass::core {

bool RequestLimiter::full(const std::string& address, double now) {
    std::lock_guard lock(mu_);
    auto it = hits_.find(address);
    if (it == hits_.end()) return max_hits_ == 0;
    auto& times = it->second;
    // A time exactly window_ old goes: with a window of 60, a hit at 0 is dropped at 60.
    times.erase(std::remove_if(times.begin(), times.end(), [&](double t) { return now - t >= window_; }), times.end());
    if (times.empty()) {
        hits_.erase(it);
        return max_hits_ == 0;
    }
    return times.size() >= max_hits_;
}

void RequestLimiter::count(const std::string& address, double now) {
    std::lock_guard lock(mu_);
    hits_[address].push_back(now);
}

std::size_t RequestLimiter::addresses() const {
    std::lock_guard lock(mu_);
    return hits_.size();
}

}  // namespace canvass::core
