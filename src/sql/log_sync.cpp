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
    const int frames = db.log_frames();
    if (frames < log_frames_.load(std::memory_order_relaxed)) copied_.store(0, std::memory_order_relaxed);  // afresh
    log_frames_.store(frames, std::memory_order_relaxed);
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

// Frames added to the log since the last checkpoint.
int LogSync::uncopied() const {
    return std::max(0, log_frames_.load(std::memory_order_relaxed) - copied_.load(std::memory_order_relaxed));
}

void LogSync::checkpoint_when_due() {
    if (uncopied() < kCheckpointFrames) return;
    {
        std::lock_guard lock(mu_);
        if (checkpointing_ || uncopied() < kCheckpointFrames) return;
        checkpointing_ = true;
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
        if (int copied = 0; checkpoint_db_->checkpoint(&copied)) copied_.store(copied, std::memory_order_relaxed);
    } catch (...) {
        checkpoint_db_.reset();
        throw;
    }
}

void LogSync::restart_when_overgrown(Db& db) {
    if (db.log_frames() < overgrown_frames_) return;
    if (int copied = 0; db.checkpoint(&copied)) copied_.store(copied, std::memory_order_relaxed);
}

}  // namespace canvass::sql
