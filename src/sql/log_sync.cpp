#include "sql/log_sync.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace canvass::sql {
namespace {

[[noreturn]] void sync_failed() {
    throw Error(ErrorKind::other, "the database's log could not be written to disk");
}

}  // namespace

bool defer_log_syncs(Db& db, long size_limit) {
    const Value mode = db.scalar("PRAGMA journal_mode");
    if (!mode.is_text() || mode.as_text() != "wal") return false;
    // The log grows as long as its writer does not pause (see LogSync::restart_when_due); when it
    // starts afresh, the first commit cuts the file back to `size_limit`.
    db.execute_script("PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = " + std::to_string(size_limit));
    db.count_log_frames();
    return true;
}

LogSync::~LogSync() {
    if (!broken_ || stopped_) return;
    try {
        Db db = open_();
        db.checkpoint(nullptr, true);
    } catch (const DatabaseSyncError& e) {
        // As anywhere else: the file's last close would try the copy again, and could succeed
        // without the pages the system dropped.
        if (stop_) stop_(stopped_line(e));
    } catch (...) {
        // Left as it is: the next writer's own failed-sync rules no longer know of the hole,
        // but a power cut before its next checkpoint is all it would take.
    }
}

bool LogSync::stopped() const { return stopped_.load(); }

void LogSync::stopped_error() {
    throw WritingStopped("writing to the database has stopped after its file could not be written to disk; "
                         "the program must be started again");
}

void LogSync::stop_writing(const DatabaseSyncError& why) {
    bool first = false;
    {
        std::lock_guard lock(mu_);
        first = !stopped_.exchange(true);
        done_.notify_all();
    }
    if (first) stop_(stopped_line(why));
    stopped_error();
}

// Without the lock: the threads woken by a sync's end all take it at that moment, and the writer
// waiting behind them (or behind one of them that the system has put aside) holds up every
// transaction in line. Commits are numbered one at a time anyway (by the writer's turn).
std::uint64_t LogSync::committed(const Db& db) {
    const int frames = db.log_frames();
    if (frames < log_frames_.load(std::memory_order_relaxed)) copied_.store(0, std::memory_order_relaxed);  // afresh
    log_frames_.store(frames, std::memory_order_relaxed);
    const std::uint64_t n = committed_.fetch_add(1) + 1;
    // A sync failing meanwhile marks broken_ before it reads committed_ (failed_sync_locked), so
    // either it counts this commit among those it fails or this sees it marked.
    if (broken_.load()) {
        std::lock_guard lock(mu_);
        failed_through_ = std::max(failed_through_, n);  // behind the hole, or written while the sync failed
    }
    return n;
}

std::uint64_t LogSync::latest() const { return committed_.load(); }

// Every commit written since the last good sync may have lost pages, those written while the
// failed sync ran included, and the system counts such pages as written: they stay failed,
// whatever a later sync reports. So does every commit after them in this log, which recovery
// would stop reading at the first lost page, until the log starts afresh (restart_when_due).
void LogSync::failed_sync_locked() {
    broken_.store(true);  // before committed_ is read: see committed()
    failed_after_ = failed_through_ == 0 ? synced_ : std::min(failed_after_, synced_);
    failed_through_ = std::max(failed_through_, committed_.load());
    ++failures_;
}

void LogSync::sync_through(std::uint64_t n) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (n > failed_after_ && n <= failed_through_) sync_failed();
        if (n <= synced_) return;
        if (stopped_) stopped_error();
        if (!syncing_) break;
        done_.wait(lock);
    }
    // Every commit numbered by now has been written to the log before this sync begins.
    const std::uint64_t target = committed_.load();
    syncing_ = true;
    lock.unlock();
    // Its end is told once the lock is let go again, on every way out.
    struct Watched {
        SyncWatcher* watcher;
        explicit Watched(SyncWatcher* w) : watcher(w) {
            if (watcher) watcher->sync_begins();
        }
        ~Watched() {
            if (watcher) watcher->sync_ended();
        }
    } watched(watcher_);
    try {
        // The connection stays open after a failed sync: the system reports a failure to write
        // the file back only to descriptors open before it, so a new one could be told all is
        // well about pages the disk never took.
        if (!db_) db_.emplace(open_());
        db_->sync_log();
    } catch (...) {
        lock.lock();
        failed_sync_locked();
        syncing_ = false;
        done_.notify_all();
        lock.unlock();
        throw;
    }
    lock.lock();
    synced_ = std::max(synced_, target);
    syncing_ = false;
    done_.notify_all();
    lock.unlock();
}

// Frames added to the log since the last checkpoint.
int LogSync::uncopied() const {
    return std::max(0, log_frames_.load(std::memory_order_relaxed) - copied_.load(std::memory_order_relaxed));
}

bool LogSync::checkpoint_on(Db& db, int* copied, bool restart, int wait_ms) {
    try {
        return db.checkpoint(copied, restart, wait_ms);
    } catch (const DatabaseSyncError& e) {
        stop_writing(e);
    } catch (const Error& e) {
        // The sync of the log that the checkpoint makes first failed: as a failed sync of
        // sync_through, whose own descriptor may be told nothing of it when its sync comes later.
        if (e.code == SQLITE_IOERR_FSYNC) {
            std::lock_guard lock(mu_);
            failed_sync_locked();
        }
        throw;
    }
}

void LogSync::checkpoint_when_due() {
    if (stopped_ || uncopied() < kCheckpointFrames) return;
    {
        std::lock_guard lock(mu_);
        if (stopped_ || checkpointing_ || uncopied() < kCheckpointFrames) return;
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
        if (int copied = 0; checkpoint_on(*checkpoint_db_, &copied, false))
            copied_.store(copied, std::memory_order_relaxed);
    } catch (const WritingStopped&) {
        throw;  // the connection is kept: closing it could be the file's last close, a checkpoint
    } catch (...) {
        checkpoint_db_.reset();
        throw;
    }
}

void LogSync::open_sync_connection() {
    // Without the lock once it is open: the writer asks before every transaction, and the
    // threads woken by a sync's end all take the lock at that moment.
    if (sync_open_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (syncing_ || db_) return;  // (db_ is touched by a sync only while syncing_ is set)
    db_.emplace(open_());
    db_->sync_log();  // which opens its log file
    sync_open_.store(true, std::memory_order_release);
}

void LogSync::restart_when_due(Db& db) {
    if (stopped_) stopped_error();
    // Before the writer's first commit: the system reports a failed write-back only to
    // descriptors open before it, so a sync connection first opened after commits were written
    // could be told all is well about their pages when another connection's sync of the log
    // has already been told they were lost.
    open_sync_connection();
    std::uint64_t failures = 0;
    if (broken_) {
        std::lock_guard lock(mu_);
        if (broken_) failures = failures_;
    }
    if (failures != 0) {
        // After a failed sync: the whole log into the database (synced), and the next commit
        // starts a new log, written after the failure. Until then the writer's commits fail.
        if (!checkpoint_on(db, nullptr, true)) return;
        std::lock_guard lock(mu_);
        if (failures_ == failures) broken_ = false;  // no sync failed while it ran
        return;
    }
    const int frames = db.log_frames();
    if (frames < overgrown_frames_ || frames < restart_again_at_) return;
    if (int copied = 0; checkpoint_on(db, &copied, true, kRestartWaitMs)) {
        copied_.store(copied, std::memory_order_relaxed);
        restart_again_at_ = 0;
    } else {
        restart_again_at_ = frames + kCheckpointFrames;
    }
}

}  // namespace canvass::sql
