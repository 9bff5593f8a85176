#include "sql/log_sync.h"

#include <algorithm>

namespace canvass::sql {
namespace {

[[noreturn]] void sync_failed() {
    throw Error(ErrorKind::other, "the database's log could not be written to disk");
}

}  // namespace

bool defer_log_syncs(Db& db) {
    const Value mode = db.scalar("PRAGMA journal_mode");
    if (!mode.is_text() || mode.as_text() != "wal") return false;
    db.execute_script("PRAGMA synchronous = NORMAL");
    db.count_log_frames();
    return true;
}

std::uint64_t LogSync::committed(const Db& db) {
    std::lock_guard lock(mu_);
    log_frames_ = db.log_frames();
    return ++committed_;
}

void LogSync::sync_through(std::uint64_t n) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (n > failed_after_ && n <= failed_through_) sync_failed();
        if (n <= synced_) return;
        if (!syncing_) break;
        done_.wait(lock);
    }
    // Every commit numbered by now has been written to the log before this sync begins.
    const std::uint64_t target = committed_;
    syncing_ = true;
    lock.unlock();
    try {
        if (!db_) db_.emplace(open_());
        db_->sync_log();
    } catch (...) {
        db_.reset();
        // The commits it was to cover and no earlier sync did may have lost their pages: they
        // stay failed, whatever a later sync reports.
        lock.lock();
        failed_after_ = failed_through_ == 0 ? synced_ : std::min(failed_after_, synced_);
        failed_through_ = std::max(failed_through_, target);
        syncing_ = false;
        done_.notify_all();
        throw;
    }
    lock.lock();
    synced_ = std::max(synced_, target);
    syncing_ = false;
    done_.notify_all();
}

void LogSync::checkpoint_when_due() {
    {
        std::lock_guard lock(mu_);
        if (checkpointing_ || log_frames_ < kCheckpointFrames) return;
        checkpointing_ = true;
        log_frames_ = 0;  // the next commit tells how far this one got
    }
    struct Done {
        LogSync& sync;
        ~Done() {
            std::lock_guard lock(sync.mu_);
            sync.checkpointing_ = false;
        }
    } done{*this};
    try {
        if (!checkpoint_db_) checkpoint_db_.emplace(open_());
        checkpoint_db_->checkpoint();
    } catch (...) {
        checkpoint_db_.reset();
        throw;
    }
}

}  // namespace canvass::sql
