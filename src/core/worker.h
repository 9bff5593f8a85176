// A named background thread with a stop flag, an interruptible wait and a state map.
// The loop body never lets an exception out: it is recorded in the state and the loop goes on.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <nlohmann/json.hpp>

namespace canvass::core {

class Worker {
public:
    // `step` runs once per round; the worker then waits `interval` (or until stopped/woken).
    Worker(std::string name, std::chrono::milliseconds interval, std::function<void(Worker&)> step);
    ~Worker();  // stops and joins
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start();
    void stop();          // sets the flag, wakes the wait, joins
    void wake();          // runs the next round now
    bool stopping() const;
    // Waits up to `d`; returns false when stop was requested.
    bool wait_for(std::chrono::milliseconds d);
    const std::string& name() const { return name_; }

    // State map under a lock (last error, counters, ...).
    nlohmann::json state() const;
    void set_state(const std::string& key, nlohmann::json value);

private:
    void run();
    std::string name_;
    std::chrono::milliseconds interval_;
    std::function<void(Worker&)> step_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool woken_ = false;
    nlohmann::json state_ = nlohmann::json::object();
};

}  // namespace canvass::core
