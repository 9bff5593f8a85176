#include "sql/turn.h"

#include <sqlite3.h>

#include "sql/db.h"

namespace canvass::sql {

bool Turn::take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        return true;
    }
    Waiter me;
    const auto place = queue_.insert(queue_.end(), &me);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!me.granted) {
        if (me.woken.wait_until(lock, deadline) == std::cv_status::timeout && !me.granted) {
            queue_.erase(place);
            return false;
        }
    }
    return true;  // handed over by give_back, which took `me` off the queue
}

void Turn::give_back() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
        held_ = false;
        return;
    }
    // Straight to the next in line: nobody who comes meanwhile can take it first.
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->woken.notify_one();
}

std::size_t Turn::waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

Turn::Held::Held(Turn& turn, std::chrono::milliseconds wait) : turn_(turn) {
    if (!turn_.take(wait)) throw Error(ErrorKind::busy, "database is locked", SQLITE_BUSY);
}

}  // namespace canvass::sql
