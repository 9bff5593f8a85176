#include "sql/write_queue.h"

#include <sqlite3.h>

namespace canvass::sql {

void WriteQueue::run(const Connection& mine, const Job& job, std::chrono::milliseconds wait) {
    Entry me;
    me.job = &job;
    std::unique_lock lock(mu_);
    if (!running_) {
        running_ = true;
        me.state = Entry::runs_queue;
    } else {
        const auto place = queue_.insert(queue_.end(), &me);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (me.state == Entry::queued) {
            if (me.woken.wait_until(lock, deadline) == std::cv_status::timeout && me.state == Entry::queued) {
                queue_.erase(place);
                throw Error(ErrorKind::busy, "database is locked", SQLITE_BUSY);
            }
        }
        while (me.state == Entry::running) me.woken.wait(lock);
    }
    if (me.state == Entry::runs_queue) {
        lock.unlock();
        run_queue(mine, me);
        lock.lock();
    }
    if (me.error) std::rethrow_exception(me.error);
}

void WriteQueue::hand_on() {
    if (queue_.empty()) {
        running_ = false;
        return;
    }
    Entry* next = queue_.front();
    queue_.pop_front();
    next->state = Entry::runs_queue;
    next->woken.notify_one();
}

// The writer's own job first, then those queued behind it, until none is left or it has run
// kRunsInARow: then the next in line runs the queue (its own job first).
void WriteQueue::run_queue(const Connection& mine, Entry& first) {
    Db* db = nullptr;
    try {
        db = &mine();
        (*first.job)(*db);
    } catch (...) {
        first.error = std::current_exception();
    }
    first.state = Entry::done;
    std::size_t ran = 1;
    // A job that could not roll back its transaction leaves it open on the connection: the next
    // job would run inside it (and its commit commit the failed job's writes), so nobody else runs
    // on this connection; the next in line runs the queue on its own.
    bool usable = db && !db->in_transaction();
    std::unique_lock lock(mu_);
    for (;;) {
        if (queue_.empty() || !usable || ran == kRunsInARow) return hand_on();
        Entry* next = queue_.front();
        queue_.pop_front();
        next->state = Entry::running;
        lock.unlock();
        try {
            (*next->job)(*db);
        } catch (...) {
            next->error = std::current_exception();
        }
        usable = !db->in_transaction();
        lock.lock();
        // Under the lock: its thread cannot leave (taking the entry with it) before this is over.
        next->state = Entry::done;
        next->woken.notify_one();
        ++ran;
    }
}

std::size_t WriteQueue::waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

}  // namespace canvass::sql
