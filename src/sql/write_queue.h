// The writers of one database file inside this process run their transactions one after another, in
// the order they came, without handing SQLite's write lock from thread to thread: the writer that
// finds nobody writing runs its own transaction and then those that queued behind it meanwhile, one
// transaction each, on its one connection, and wakes each writer once its transaction is over, or
// has the writer that syncs the log wake it once the sync under way has ended (only the writer
// running the queue needs a connection). Nobody sleeps in SQLite's busy handler, and a busy file
// does not pay a wake-up of the next thread between two transactions (which on a loaded machine
// costs more than the transaction itself).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "sql/db.h"
#include "sql/log_sync.h"

namespace canvass::sql {

class WriteQueue final : public SyncWatcher {
public:
    // Transactions run by one writer before it hands the running on to the next in line, whose
    // own transaction then waits no longer.
    static constexpr std::size_t kRunsInARow = 64;

    using Job = std::function<void(Db&)>;
    using Connection = std::function<Db&()>;

    WriteQueue() = default;
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // Runs `job` once, behind every job that came before, either here on the connection `mine`
    // gives (asked for only when this writer is to run the queue; kept until run returns) or on
    // the thread and connection of the writer running the queue then (so `job` uses only the
    // connection it is given, and nothing of its own thread); returns when it is over and throws
    // what it threw. When it has not begun within `wait`, it is taken off the queue and
    // sql::Error (busy, as SQLite's own busy error) is thrown. When `mine` throws, that is this
    // job's failure, and the next in line runs the queue; so it does when a job leaves a
    // transaction open on the connection (each job commits or rolls back its own).
    // `then_synced`: the writer waits for a sync of the log begun after its job before it
    // answers anybody (see sync_begins).
    void run(const Connection& mine, const Job& job, std::chrono::milliseconds wait, bool then_synced = false);
    // The jobs waiting now (not counting one running).
    std::size_t waiting() const;

    // While a sync of the file's log is under way (the queue watches its LogSync: watch_syncs),
    // a writer that is to wait for a sync after its job (run's `then_synced`) and whose job the
    // queue's runner ran without a failure is woken at the sync's end, by the writer that synced,
    // instead of by the runner as the job ends: the runner goes on to the next job without paying
    // a wake-up (on a loaded machine, a good part of a job's time), and the writer could not have
    // had its commit synced any earlier (a sync begun before a commit does not cover it, and the
    // next cannot begin before this one has ended). Any other writer is woken as its job ends.
    void sync_begins() noexcept override;
    void sync_ended() noexcept override;

private:
    // A waiting writer sleeps on its own entry's lock, so that the writer running the queue and
    // the writers whose jobs are over do not all meet on the queue's (where one of them put aside
    // by the system would hold up every transaction in line). `state` changes under `mu` (and,
    // while the entry is on the queue, under the queue's lock too); its writer reads it under
    // `mu`. The queue's lock is never asked for under an entry's.
    struct Entry {
        // finished: its job is over and its writer is to be woken at the end of the sync under
        // way (the writer sleeps on meanwhile, keeping the entry).
        enum State { queued, running, finished, done, runs_queue };
        const Job* job;
        std::mutex mu;
        std::condition_variable woken;
        State state = queued;
        std::exception_ptr error;
        bool then_synced = false;
    };
    static void set_state(Entry& entry, Entry::State state, bool wake);
    void run_queue(const Connection& mine, Entry& first);
    void hand_on();  // under mu_: the next in line runs the queue, or nobody does
    void job_over(Entry& entry);  // by the runner: its writer is woken now or at the sync's end

    mutable std::mutex mu_;
    bool running_ = false;     // some writer runs the queue
    std::list<Entry*> queue_;  // arrival order
    // Syncs under way, and the entries finished meanwhile; the entries' locks are asked for
    // under wake_mu_, never the other way round, and wake_mu_ never under mu_.
    std::mutex wake_mu_;
    int syncs_ = 0;
    std::vector<Entry*> unwoken_;
};

}  // namespace canvass::sql
