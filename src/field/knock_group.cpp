#include "field/knock_group.h"

#include "web/server.h"

namespace canvass::field {

void KnockQueue::submit(KnockJob& job, const Writer& write) {
    // Waiting for a group, and writing one, is mostly waiting on other phones' knocks and on the
    // disk: the server lets other requests in meanwhile (their knocks join the next group) and
    // keeps reading this connection's neighbours, so that a group is as large as the knocks
    // that came while the one before it was written.
    web::WaitingOnOthers waiting;
    std::unique_lock lock(mutex_);
    waiting_.push_back(&job);
    while (!job.done) {
        if (writing_) {
            written_.wait(lock);
            continue;
        }
        // The writer is free: this thread writes everything waiting, its own knock included
        // (unless an earlier writer already took it, in which case it is done).
        writing_ = true;
        std::vector<KnockJob*> group;
        group.swap(waiting_);
        lock.unlock();
        try {
            write(group);
        } catch (...) {
            // The writer answers every knock itself; should it fail anyway, nothing it wrote is
            // claimed as stored.
            for (KnockJob* j : group) {
                if (j->status != 400) {
                    j->status = 500;
                    j->error = "The knock could not be stored. Send it again.";
                }
            }
        }
        lock.lock();
        for (KnockJob* j : group) j->done = true;
        writing_ = false;
        written_.notify_all();
    }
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
