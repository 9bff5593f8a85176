#include "field/knock_group.h"

#include "web/server.h"

namespace canvass::field {

struct KnockQueue::Waiter {
    static constexpr int kWaiting = 0, kAnswered = 1, kWrites = 2;
    explicit Waiter(KnockJob& j) : job(&j) {}
    KnockJob* job;
    std::mutex mu;
    std::condition_variable cv;
    int state = kWaiting;  // under mu
};

// Under the waiter's own mutex, so that its thread cannot leave (and take the waiter with it)
// before the call is over.
void KnockQueue::wake(Waiter& w, int state) {
    std::lock_guard lock(w.mu);
    w.state = state;
    w.cv.notify_one();
}

void KnockQueue::submit(KnockJob& job, const Writer& write, const Writer& settle) {
    // Waiting for a group, and writing one, is mostly waiting on other phones' knocks and on the
    // disk: the server lets other requests in meanwhile (their knocks join the next group) and
    // keeps reading this connection's neighbours, so that a group is as large as the knocks
    // that came while the one before it was written.
    web::WaitingOnOthers waiting;
    Waiter me(job);
    std::unique_lock lock(mutex_);
    waiting_.push_back(&me);
    if (writing_) {
        lock.unlock();
        {
            std::unique_lock mine(me.mu);
            me.cv.wait(mine, [&] { return me.state != Waiter::kWaiting; });
            if (me.state == Waiter::kAnswered) return;
        }
        lock.lock();  // called to write: the turn was handed to this thread
    }
    writing_ = true;
    // Everything waiting, this knock included, is one group.
    std::vector<Waiter*> group;
    group.swap(waiting_);
    lock.unlock();
    std::vector<KnockJob*> jobs;
    jobs.reserve(group.size());
    for (Waiter* w : group) jobs.push_back(w->job);
    // The writer answers every knock itself; should it fail anyway, nothing it wrote is
    // claimed as stored.
    auto not_stored = [&jobs] {
        for (KnockJob* j : jobs) {
            if (j->status != 400) {
                j->status = 500;
                j->error = "The knock could not be stored. Send it again.";
            }
        }
    };
    try {
        write(jobs);
    } catch (...) {
        not_stored();
    }
    // The next group's writer is the oldest knock that came meanwhile, and it is woken before
    // this group waits for the disk and is answered, so that its transaction is not held up.
    lock.lock();
    Waiter* next = waiting_.empty() ? nullptr : waiting_.front();
    if (!next) writing_ = false;
    lock.unlock();
    if (next) wake(*next, Waiter::kWrites);
    if (settle) {
        try {
            settle(jobs);
        } catch (...) {
            not_stored();
        }
    }
    for (Waiter* w : group)
        if (w != &me) wake(*w, Waiter::kAnswered);
}

std::size_t KnockQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool KnockQueue::writing() const {
    std::lock_guard lock(mutex_);
    return writing_;
}

}  // namespace canvass::field
