#include "field/knock_group.h"

#include "web/server.h"

namespace canvass::field {

struct KnockQueue::Waiter {
    static constexpr int kWaiting = 0, kAnswered = 1, kSettles = 2;
    explicit Waiter(KnockJob& j) : job(&j) {}
    KnockJob* job;
    std::mutex mu;
    std::condition_variable cv;
    int state = kWaiting;        // under mu
    std::vector<Waiter*> group;  // given to the oldest knock of a written group, with kSettles
};

namespace {

// When the writer or the settle throws, nothing of the group is claimed as stored.
void not_stored(std::vector<KnockJob*>& jobs) {
    for (KnockJob* j : jobs) {
        if (j->status != 400) {
            j->status = 500;
            j->error = "The knock could not be stored. Send it again.";
        }
    }
}

}  // namespace

KnockQueue::KnockQueue(Writer write, Writer settle) : write_(std::move(write)), settle_(std::move(settle)) {}

KnockQueue::~KnockQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    if (writer_.joinable()) writer_.join();
}

// Under the waiter's own mutex, so that its thread cannot leave (and take the waiter with it)
// before the call is over.
void KnockQueue::wake(Waiter& w, int state) {
    std::lock_guard lock(w.mu);
    w.state = state;
    w.cv.notify_one();
}

void KnockQueue::submit(KnockJob& job) {
    // Waiting for a group, and for the disk, is waiting on other phones' knocks: the server lets
    // other requests in meanwhile (their knocks join the next group) and keeps reading this
    // connection's neighbours, so that a group is as large as the knocks that came while the one
    // before it was written.
    web::WaitingOnOthers waiting;
    Waiter me(job);
    {
        std::lock_guard lock(mutex_);
        if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
        waiting_.push_back(&me);
        if (writer_idle_) work_.notify_one();
    }
    std::unique_lock mine(me.mu);
    me.cv.wait(mine, [&] { return me.state != Waiter::kWaiting; });
    if (me.state == Waiter::kSettles) {
        mine.unlock();
        settle_and_answer(me);
    }
}

// The writer thread: everything waiting is one group, written as soon as the group before is.
void KnockQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (waiting_.empty()) {
            if (stopping_) return;
            writer_idle_ = true;
            work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            writer_idle_ = false;
            continue;
        }
        std::vector<Waiter*> group;
        group.swap(waiting_);
        writing_ = true;
        lock.unlock();
        std::vector<KnockJob*> jobs;
        jobs.reserve(group.size());
        for (Waiter* w : group) jobs.push_back(w->job);
        try {
            write_(jobs);
        } catch (...) {
            not_stored(jobs);
        }
        if (settle_) {
            Waiter& settler = *group.front();
            settler.group = std::move(group);
            wake(settler, Waiter::kSettles);
        } else {
            for (Waiter* w : group) wake(*w, Waiter::kAnswered);
        }
        lock.lock();
        writing_ = false;
    }
}

// On the thread of a written group's oldest knock, while the writer writes the next group.
void KnockQueue::settle_and_answer(Waiter& settler) {
    std::vector<KnockJob*> jobs;
    jobs.reserve(settler.group.size());
    for (Waiter* w : settler.group) jobs.push_back(w->job);
    try {
        settle_(jobs);
    } catch (...) {
        not_stored(jobs);
    }
    for (Waiter* w : settler.group)
        if (w != &settler) wake(*w, Waiter::kAnswered);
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
