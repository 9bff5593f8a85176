#include "sql/write_queue.h"

#include <sqlite3.h>

#include <new>

namespace canvass::sql {

void WriteQueue::set_state(Entry& entry, Entry::State state, bool wake) {
    std::lock_guard lock(entry.mu);
    entry.state = state;
    // Under the entry's lock: its writer cannot leave (taking the entry with it) before this is
    // over.
    if (wake) entry.woken.notify_one();
}

void WriteQueue::run(const Connection& mine, const Job& job, std::chrono::milliseconds wait, bool then_synced) {
    Entry me;
    me.job = &job;
    me.then_synced = then_synced;
    std::list<Entry*>::iterator place;
    bool first = false;
    {
        std::lock_guard lock(mu_);
        first = !running_;
        if (first) {
            running_ = true;
            me.state = Entry::runs_queue;
        } else {
            place = queue_.insert(queue_.end(), &me);
        }
    }
    if (!first) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::unique_lock lock(me.mu);
        while (me.state == Entry::queued) {
            if (me.woken.wait_until(lock, deadline) != std::cv_status::timeout || me.state != Entry::queued) continue;
            // Taken off the queue only while nobody has taken it from there meanwhile (which
            // happens under the queue's lock).
            lock.unlock();
            {
                std::lock_guard queue_lock(mu_);
                std::lock_guard entry_lock(me.mu);
                if (me.state == Entry::queued) {
                    queue_.erase(place);
                    throw Error(ErrorKind::busy, "database is locked", SQLITE_BUSY);
                }
            }
            lock.lock();
        }
        while (me.state == Entry::running || me.state == Entry::finished) me.woken.wait(lock);
    }
    if (me.state == Entry::runs_queue) run_queue(mine, me);
    if (me.error) std::rethrow_exception(me.error);
}

void WriteQueue::hand_on() {
    if (queue_.empty()) {
        running_ = false;
        return;
    }
    Entry* next = queue_.front();
    queue_.pop_front();
    set_state(*next, Entry::runs_queue, true);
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
    std::size_t ran = 1;
    // A job that could not roll back its transaction leaves it open on the connection: the next
    // job would run inside it (and its commit commit the failed job's writes), so nobody else runs
    // on this connection; the next in line runs the queue on its own.
    bool usable = db && !db->in_transaction();
    for (;;) {
        Entry* next = nullptr;
        {
            std::lock_guard lock(mu_);
            if (queue_.empty() || !usable || ran == kRunsInARow) return hand_on();
            next = queue_.front();
            queue_.pop_front();
            set_state(*next, Entry::running, false);
        }
        try {
            (*next->job)(*db);
        } catch (...) {
            next->error = std::current_exception();
        }
        usable = !db->in_transaction();
        job_over(*next);
        ++ran;
    }
}

void WriteQueue::job_over(Entry& entry) {
    bool later = false;
    {
        std::lock_guard lock(wake_mu_);
        if (syncs_ > 0 && entry.then_synced && !entry.error) {
            try {
                unwoken_.push_back(&entry);
                later = true;
            } catch (const std::bad_alloc&) {
                // No room to keep it for later: its writer is woken now.
            }
            if (later) set_state(entry, Entry::finished, false);
        }
    }
    if (!later) set_state(entry, Entry::done, true);
}

void WriteQueue::sync_begins() noexcept {
    std::lock_guard lock(wake_mu_);
    ++syncs_;
}

void WriteQueue::sync_ended() noexcept {
    std::vector<Entry*> woken;
    {
        std::lock_guard lock(wake_mu_);
        --syncs_;
        woken.swap(unwoken_);
    }
    for (Entry* entry : woken) set_state(*entry, Entry::done, true);
}

std::size_t WriteQueue::waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

}  // namespace canvass::sql
