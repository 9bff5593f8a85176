#include "sql/log_sync.h"

#include <algorithm>
#include <string>

namespace canvass::sql {
namespace {

[[noreturn]] void sync_failed() {
    throw Error(ErrorKind::other, "the database's log could not be written to disk");
}

}  // namespace

bool defer_log_syncs(Db& db) {
    const Value mode = db.scalar("PRAGMA journal_mode");
    if (!mode.is_text() || mode.as_text() != "wal") return false;
    // The log grows as long as its writer does not pause (see LogSync::restart_when_due); when it
    // starts afresh, the first commit cuts the file back to the size SQLite's own checkpoints keep.
    db.execute_script("PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit));
    db.count_log_frames();
    return true;
}

std::uint64_t LogSync::committed(const Db& db) {
    std::lock_guard lock(mu_);
    const int frames = db.log_frames();
    if (frames < log_frames_.load(std::memory_order_relaxed)) copied_.store(0, std::memory_order_relaxed);  // afresh
    log_frames_.store(frames, std::memory_order_relaxed);
    const std::uint64_t n = ++committed_;
    if (broken_) failed_through_ = n;  // behind the hole, or written while the sync failed
    return n;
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
        // The connection stays open after a failed sync: the system reports a failure to write
        // the file back only to descriptors open before it, so a new one could be told all is
        // well about pages the disk never took.
        if (!db_) db_.emplace(open_());
        db_->sync_log();
    } catch (...) {
        // Every commit written since the last good sync may have lost pages, those written
        // while this one ran included, and the system counts such pages as written: they stay
        // failed, whatever a later sync reports. So does every commit after them in this log,
        // which recovery would stop reading at the first lost page, until the log starts afresh
        // (restart_when_due).
        lock.lock();
        failed_after_ = failed_through_ == 0 ? synced_ : std::min(failed_after_, synced_);
        failed_through_ = std::max(failed_through_, committed_);
        broken_ = true;
        ++failures_;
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

void LogSync::open_sync_connection() {
    std::lock_guard lock(mu_);
    if (syncing_ || db_) return;  // (db_ is touched by a sync only while syncing_ is set)
    db_.emplace(open_());
    db_->sync_log();  // which opens its log file
}

void LogSync::restart_when_due(Db& db) {
    // Before the writer's first commit: the system reports a failed write-back only to
    // descriptors open before it, so a sync connection first opened after commits were written
    // could be told all is well about their pages when another connection's sync of the log
    // has already been told they were lost.
    open_sync_connection();
    std::uint64_t failures = 0;
    {
        std::lock_guard lock(mu_);
        if (broken_) failures = failures_;
    }
    if (failures != 0) {
        // After a failed sync: the whole log into the database (synced), and the next commit
        // starts a new log, written after the failure. Until then the writer's commits fail.
        if (!db.checkpoint(nullptr, true)) return;
        std::lock_guard lock(mu_);
        if (failures_ == failures) broken_ = false;  // no sync failed while it ran
        return;
    }
    if (db.log_frames() < overgrown_frames_) return;
    if (int copied = 0; db.checkpoint(&copied)) copied_.store(copied, std::memory_order_relaxed);
}

}  // namespace canvass::sql
