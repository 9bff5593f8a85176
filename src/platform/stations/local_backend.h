// Station databases kept as SQLite files on the headquarters server ("file:" addresses): the
// folder preparation and the back end that opens a connection of its own for every call.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/db_pool.h"
#include "sql/db.h"
#include "sql/log_sync.h"
#include "sql/write_queue.h"
#include "platform/stations/station_db.h"

namespace canvass::store {

// True for an address beginning exactly (case-sensitively) "file:".
bool is_local_url(const std::string& url);
// The database file of a local address: the rest after "file:", made absolute against the
// working folder and normalised as text (links are not followed).
std::filesystem::path local_path(const std::string& url);

// Creates the missing folders above a local address's file, at most 12 levels, one
// non-recursive mkdir per level, outermost first; folders made here are owner-only (0700).
// Other addresses: nothing. Fails with "<path> is not a folder", "no existing base folder for
// <file>", or the system's error of a failing mkdir (a folder made meanwhile is accepted).
void ensure_local_dir(const std::string& url);

// What the writers of one local station file share inside the process. Their transactions run
// through `queue`, one after another in the order they came, each from BEGIN IMMEDIATE until its
// commit is numbered in `log`; each commit is made without a sync of its own
// (sql::defer_log_syncs), and the writer is answered only once a sync of the log begun after that
// commit has returned, so commits made while one sync runs share the next. A failed sync fails
// every commit it was to cover; a failed sync of the database file while the log is copied into
// it stops the writing (`stop`, which ends the program).
struct LocalWriters {
    // A station file's writers never pause while its phones are busy, so its log starts afresh
    // only when its writer makes it (sql::LogSync::restart_when_due), and it does so at this
    // size: the log's pages then stay in memory and on the blocks already given to them, where a
    // log that grows writes every frame into a page and a block the system must first find
    // (a good part of a commit's time went there). A restart holds every writer of the file up
    // for a checkpoint's syncs (2 to 5 ms), about every 550 knocks at this size. At half of it,
    // restarts came twice as often and took some 6 % of the time of 100 phones knocking back to
    // back. The log then takes up to some 29 MB of the disk and of the system's cache.
    static constexpr int kRestartFrames = 6 * sql::LogSync::kCheckpointFrames;
    // The log's file is cut back only beyond the size it reaches when its readers hold a restart
    // off once (kCheckpointFrames more), so that a restarted log writes over its own pages.
    static constexpr long kLogBytes = (kRestartFrames + sql::LogSync::kCheckpointFrames) * (4096L + 24);
    explicit LocalWriters(const std::filesystem::path& file, sql::LogSync::Stop stop = sql::end_process);
    sql::WriteQueue queue;
    sql::LogSync log;
};

// A few connections are kept open between calls (at most KEEP idle): a new connection reads the
// schema and compiles the writer's statements and the outbox triggers afresh, and the last
// connection of a file to close checkpoints and removes its write-ahead log. KEEP is the web
// server's number of threads, so that requests of one station on all of them at once (its
// canvassers' GET /api/v2/me, say) find a connection each instead of opening one.
class LocalBackend final : public StationBackend {
public:
    static constexpr std::size_t KEEP = 8;

    explicit LocalBackend(const std::string& url);

    std::string kind() const override { return "local"; }
    Result execute(const std::string& sql, const sql::Params& args) override;
    std::vector<Result> batch(const std::vector<Statement>& stmts) override;
    // A batch reported as soon as it is committed, without waiting for the sync of the log (the
    // file is in WAL mode, so a crash may lose it but never corrupts the file); the next commit
    // reported durable carries it to disk before itself.
    std::vector<Result> batch_marks(const std::vector<Statement>& stmts) override;
    // Batches share a transaction until it holds at least GROUP_VALUES values (a statement
    // without any counts as one, so that a statement of many rows weighs as much as its rows);
    // then it commits and the turn is given back before the next group. When a batch fails part way, the
    // transaction is rolled back and the whole batches before it are written again and committed
    // (a savepoint per batch would copy every page it touches into a journal first).
    void batches(const std::function<bool(std::vector<Statement>&)>& next) override;
    static constexpr std::size_t GROUP_VALUES = 65536;
    // The page cache of a connection while it writes such a group, in KiB.
    static constexpr long long BULK_CACHE_KIB = 65536;
    void transaction(const std::function<void(StationTx&)>& block) override;
    // Closes the kept connections; calls after close work as before.
    void close() override;
    std::string writers_key() const override { return path_.string(); }
    // Every write (a batch, a transaction, a lone changing statement) goes through the queue and
    // waits for the disk there; a back end has writers of its own until it is handed the file's
    // shared ones, before it is shared itself.
    std::shared_ptr<LocalWriters> writers() const override { return writers_; }
    void use_writers(std::shared_ptr<LocalWriters> writers) override { writers_ = std::move(writers); }
    // Test seam: runs on every new connection before its first statement.
    void on_connect(std::function<void(sql::Db&)> hook) { on_connect_ = std::move(hook); }

    const std::filesystem::path& path() const { return path_; }
    bool wal() const { return wal_.load(); }

    // One statement on an open connection; statement errors come out as OperationalError.
    static Result _run(sql::Db& c, const std::string& sql, const sql::Params& args);

private:
    sql::Db _connect();

    // How a write runs.
    struct WriteMode {
        bool immediate = true;     // in a transaction begun with BEGIN IMMEDIATE, else the statement's own
        bool bulk = false;         // with the page cache of BULK_CACHE_KIB until its commit
        bool then_synced = false;  // its writer waits for the log's sync next (finish)
    };
    // Runs `body` (statements on the connection it is given, the one of the writer running the
    // file's queue) as one write through the queue, and commits it; on any failure rolls back
    // and throws. Answers what finish() waits for: the commit's number in the log, or when it
    // wrote nothing the latest commit's (what it read may not be on disk yet).
    template <class Body>
    std::uint64_t write(WriteMode mode, Body&& body);
    // After the queue: waits until commit `n` is on disk unless `durable` is false, then copies
    // the log into the database when that is due.
    void finish(std::uint64_t n, bool durable);
    // write, then finish.
    template <class Body>
    void write_and_finish(WriteMode mode, bool durable, Body&& body);
    std::vector<Result> run_batch(const std::vector<Statement>& stmts, bool durable);

    struct BulkCache;

    std::filesystem::path path_;
    std::atomic<bool> wal_{false};
    std::shared_ptr<LocalWriters> writers_;
    std::function<void(sql::Db&)> on_connect_;
    runtime::DbPool pool_;
    // The connection the queue's writers of this back end run on, kept between their runs: a
    // connection whose last transaction was the file's latest commit keeps its page cache, where
    // any other finds the log changed, drops its whole cache and reads the pages again.
    std::mutex writer_mu_;
    std::optional<runtime::DbPool::Lease> writer_;
};

}  // namespace canvass::store
