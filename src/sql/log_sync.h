// Group commit with the wait for the disk taken out of the write lock. A connection set up by
// defer_log_syncs() commits into its file's write-ahead log without syncing it. The log keeps the
// order of commits, so one sync of it makes every commit written before that sync durable. The
// writer numbers each of its commits while it still holds the write lock (committed()) and lets
// the lock go; whoever reports the commit waits in sync_through() first. Meanwhile the writer goes
// on with its next transaction, and commits made while a sync is under way share the next sync.
// The syncs go through a connection of their own (every connection open on a file shares its one
// log file), and so do the checkpoints that copy the log into the database, which the writers
// ask for once their commits are answered instead of SQLite running them at the end of a commit,
// under the write lock.
//
// A failed sync of the database file during one of those checkpoints stops the writing for good:
// the system may have dropped pages that earlier checkpoints copied without syncing (SQLite syncs
// the database only when a checkpoint copied the whole log), and it reports that only once, so a
// checkpoint tried again would succeed without them and let the log start afresh, the one place
// they still are. So nothing is checkpointed again, no commit is reported durable from then on,
// and the process ends (LogSync::Stop) with the log as it is: started again (by the service
// manager), SQLite recovers the whole log and its next checkpoint copies all of it again.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "sql/db.h"

namespace canvass::sql {

// Sets `db` to commit without syncing the log when its file is in write-ahead-log mode
// (synchronous NORMAL; a checkpoint still syncs what it copies) and without checkpointing at the
// end of its commits (Db::count_log_frames), and to cut the log file back to `size_limit` bytes
// when its commit starts the log afresh; returns true. In any other journal mode the connection
// keeps its settings, its commits sync themselves, and false is returned. Run it outside a
// transaction; throws sql::Error.
constexpr long kLogSizeLimit = 4L << 20;  // about SQLite's own log: checkpoints at 1000 pages
bool defer_log_syncs(Db& db, long size_limit = kLogSizeLimit);

// What a writer of a LogSync that has stopped is told (no transaction is begun, no commit is
// reported durable).
struct WritingStopped : Error {
    explicit WritingStopped(const std::string& message) : Error(ErrorKind::other, message) {}
};

// Told by the writer that syncs a log when its sync begins and once it has ended, whatever came
// of it (the two come in pairs, from that writer's thread, outside the LogSync's own lock).
class SyncWatcher {
public:
    virtual void sync_begins() noexcept = 0;
    virtual void sync_ended() noexcept = 0;

protected:
    ~SyncWatcher() = default;
};

class LogSync {
public:
    static constexpr int kCheckpointFrames = 1000;
    // The log's size (some 120 MB) at which a writer that never pauses stops to start it afresh:
    // a checkpoint of its own and the new log's first commit cost three syncs of the disk, which
    // everything in flight waits for. A log whose writer pauses is started afresh at the first
    // transaction after a checkpoint that caught up, as SQLite does by itself.
    static constexpr int kOvergrownFrames = 30 * kCheckpointFrames;
    static constexpr int kRestartWaitMs = 100;

    // Called once, with the log line saying why, when writing stops (see above): end_process in
    // the program; a test puts its own in place to look at what is left.
    using Stop = std::function<void(const std::string& line)>;

    // `open` gives the connection the syncs go through (opened, with its log, by the writer's
    // first restart_when_due, or else at the first sync, and kept);
    // `overgrown_frames` is the log's size at which restart_when_due starts it afresh.
    explicit LogSync(std::function<Db()> open, int overgrown_frames = kOvergrownFrames, Stop stop = end_process)
        : open_(std::move(open)), overgrown_frames_(overgrown_frames), stop_(std::move(stop)) {}
    // When a sync failed and the log has not been started afresh since, copies all of it into the
    // database (best effort) so that whoever writes the file next starts a new log.
    ~LogSync();
    LogSync(const LogSync&) = delete;
    LogSync& operator=(const LogSync&) = delete;

    // Replaces the stop; before the first use only.
    void on_stop(Stop stop) { stop_ = std::move(stop); }
    // Tells `watcher` of every sync of the log from now on; before the first use only, and
    // `watcher` outlives this LogSync.
    void watch_syncs(SyncWatcher* watcher) { watcher_ = watcher; }
    // True once a failed sync of the database file has stopped the writing.
    bool stopped() const;

    // The number of the commit just made on `db`, a deferring connection of this file (whose log
    // size it notes). Called after the commit and before the write lock is let go, so that
    // numbers follow the log's order.
    std::uint64_t committed(const Db& db);
    // The latest commit numbered. A transaction that wrote nothing waits for it before it is
    // reported (what it read may have been written by commits not yet on disk).
    std::uint64_t latest() const;
    // Returns once commit `n` is on disk, syncing the log unless a sync begun after that commit
    // has already covered it. Throws sql::Error when the sync that was to cover it failed (or its
    // connection could not be opened). A commit written before a sync failed, and not covered by
    // an earlier sync, is never reported durable, whatever later syncs report: its pages may
    // have been dropped with the failure. Nor is a commit written after the failure, until the
    // writer has started the log afresh (restart_when_due): it follows those pages in the log.
    // Once writing has stopped, a commit not yet on disk throws WritingStopped.
    void sync_through(std::uint64_t n);
    // Once commits have added kCheckpointFrames or more to the log since the last checkpoint
    // (SQLite's own limit for its checkpoint at the end of a commit), runs a passive checkpoint
    // (Db::checkpoint) on a connection of its own, unless one runs already. For the writers' threads
    // once they have let the write lock go and answered those waiting on their commits; the writer
    // goes on meanwhile. Throws sql::Error; when the sync of the database file failed, stops the
    // writing and throws WritingStopped. Once stopped, does nothing.
    void checkpoint_when_due();
    // For the writer, between its transactions on `db` (a deferring connection): when the log has
    // reached the overgrown size without starting afresh, copies all of it on `db` itself, waiting
    // up to kRestartWaitMs for the readers of its older part, so that the next transaction starts
    // the log afresh; when they would not let go in that time, it tries again once the log has
    // grown by kCheckpointFrames. (A log starts afresh only at a write transaction that finds all
    // of it copied and no reader of it, which checkpoints made beside writers that never pause,
    // with readers coming and going, do not manage.) After a failed sync it copies the whole log, waiting for its readers, so that the
    // next commit starts a new one; the writer's commits fail until that has been done since the
    // latest failure. Throws sql::Error; WritingStopped once the writing has stopped (the writer
    // then begins no transaction).
    void restart_when_due(Db& db);

private:
    int uncopied() const;
    void open_sync_connection();
    // A checkpoint on `db` (Db::checkpoint) whose failed syncs are taken as the rules above say.
    bool checkpoint_on(Db& db, int* copied, bool restart, int wait_ms = -1);
    void failed_sync_locked();  // under mu_: the commits the failed sync was to cover
    [[noreturn]] void stop_writing(const DatabaseSyncError& why);
    [[noreturn]] static void stopped_error();

    std::function<Db()> open_;
    const int overgrown_frames_;
    Stop stop_;
    SyncWatcher* watcher_ = nullptr;
    std::atomic<bool> stopped_{false};
    std::optional<Db> db_;             // used only by the thread whose sync is under way
    std::optional<Db> checkpoint_db_;  // used only by the thread whose checkpoint is under way
    std::atomic<int> log_frames_{0};   // the log's size after the latest commit
    std::atomic<int> copied_{0};       // the frames of it in the database at the last checkpoint
    int restart_again_at_ = 0;         // the log's size for the next try to start it afresh (writer only)
    bool checkpointing_ = false;
    mutable std::mutex mu_;
    std::condition_variable done_;
    std::atomic<std::uint64_t> committed_{0};  // the latest commit numbered
    std::uint64_t synced_ = 0;          // every commit up to it is on disk
    // Commits after failed_after_ up to failed_through_ were to be covered by failed syncs.
    std::uint64_t failed_after_ = 0, failed_through_ = 0;
    // A sync failed and the log has not started afresh since. Written under mu_; the writer reads
    // it without the lock between its transactions (restart_when_due), as it would have read it
    // just before or after a failure that comes meanwhile.
    std::atomic<bool> broken_{false};
    std::atomic<bool> sync_open_{false};  // the sync connection is open (it stays so)
    std::uint64_t failures_ = 0;  // failed syncs so far
    bool syncing_ = false;
};

}  // namespace canvass::sql
