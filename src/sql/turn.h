// The writers of one database file inside this process take their turn here, in the order they
// asked for it, before they take SQLite's write lock: each is woken once, when the writer before
// it gives the turn back, instead of sleeping in SQLite's busy handler (whose sleeps grow to
// 100 ms while the lock stays free most of the time) and overtaking one another at random.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace canvass::sql {

class Turn {
public:
    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Waits behind every writer that asked before. False when `wait` passed first: the caller
    // then has not got the turn and leaves the queue.
    bool take(std::chrono::milliseconds wait);
    void give_back();
    // The writers waiting for the turn now (not counting the one holding it).
    std::size_t waiting() const;

    // Holds the turn for one scope; throws sql::Error (busy, as SQLite's own busy error) when it
    // did not come within `wait`.
    class Held {
    public:
        Held(Turn& turn, std::chrono::milliseconds wait);
        ~Held() { turn_.give_back(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        Turn& turn_;
    };

private:
    struct Waiter {
        std::condition_variable woken;
        bool granted = false;
    };
    mutable std::mutex mu_;
    bool held_ = false;
    std::list<Waiter*> queue_;  // arrival order
};

}  // namespace canvass::sql
