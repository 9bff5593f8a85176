#include "core/worker.h"

#include <pthread.h>

#include "core/log.h"
#include "core/text.h"

namespace canvass::core {

Worker::Worker(std::string name, std::chrono::milliseconds interval, std::function<void(Worker&)> step)
    : name_(std::move(name)), interval_(interval), step_(std::move(step)) {}

Worker::~Worker() { stop(); }

void Worker::start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) {
        return;
    }
    stop_ = false;
    woken_ = false;
    thread_ = std::thread([this] { run(); });
}

void Worker::stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // A step may ask its own worker to stop; joining itself would deadlock, so it only sets the flag.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void Worker::wake() {
    {
        std::lock_guard lock(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

bool Worker::stopping() const {
    std::lock_guard lock(mu_);
    return stop_;
}

bool Worker::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [this] { return stop_ || woken_; });
    woken_ = false;
    return !stop_;
}

nlohmann::json Worker::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

void Worker::set_state(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(mu_);
    state_[key] = std::move(value);
}

void Worker::run() {
    // The kernel keeps at most 15 bytes of a thread name; cut at a character boundary.
    std::string short_name = to_valid_utf8(name_);
    if (short_name.size() > 15) {
        std::size_t end = 15;
        while (end > 0 && (static_cast<unsigned char>(short_name[end]) & 0xC0) == 0x80) {
            --end;
        }
        short_name.resize(end);
    }
    ::pthread_setname_np(::pthread_self(), short_name.c_str());

    // The failure last written to the log; a round that succeeds clears it, so an outage that
    // comes back after a recovery is logged again.
    std::string logged;
    while (!stopping()) {
        std::string error;
        try {
            step_(*this);
        } catch (const std::exception& e) {
            error = to_valid_utf8(e.what());
            if (error.empty()) {
                error = "error";
            }
        } catch (...) {
            error = "unknown error";
        }
        if (!error.empty()) {
            {
                std::lock_guard lock(mu_);
                state_["last_error"] = error;
                state_["errors"] = state_.value("errors", 0) + 1;
            }
            // The same failure every round is logged once, not every interval.
            if (error != logged) {
                warning(name_ + ": " + error);
                logged = error;
            }
        } else {
            logged.clear();
        }
        if (!wait_for(interval_)) {
            break;
        }
    }
}

}  // namespace canvass::core
