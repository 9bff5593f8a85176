#include "runtime/db_pool.h"

namespace canvass::runtime {

DbPool::DbPool(Opener open, std::size_t keep) : open_(std::move(open)), keep_(keep) {}

DbPool::Lease DbPool::take() const {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            sql::Db db = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(db));
        }
    }
    return Lease(this, open_());
}

std::size_t DbPool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void DbPool::clear() const {
    std::vector<sql::Db> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(idle_);
    }
}

void DbPool::give_back(sql::Db db) const {
    // Called from the lease's destructor: nothing may escape. A connection that is closed or
    // cannot roll back is not reused (it closes as `db` leaves scope).
    try {
        db.rollback();  // throws when the connection was closed
        std::lock_guard lock(mutex_);
        if (idle_.size() < keep_) idle_.push_back(std::move(db));
    } catch (...) {
    }
}

DbPool::Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), db_(std::move(other.db_)) {
    other.pool_ = nullptr;
}

DbPool::Lease::~Lease() {
    if (pool_) pool_->give_back(std::move(db_));
}

void DbPool::Lease::discard() {
    pool_ = nullptr;
    db_.close();
}

WriteTurn::~WriteTurn() {
    try {
        db_.rollback();
    } catch (...) {
        db_.close();
    }
}

}  // namespace canvass::runtime
