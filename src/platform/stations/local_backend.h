// Station databases kept as SQLite files on the headquarters server ("file:" addresses): the
// folder preparation and the back end that opens a connection of its own for every call.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/db_pool.h"
#include "sql/db.h"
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

// A few connections are kept open between calls (at most KEEP idle): a new connection reads the
// schema and compiles the writer's statements and the outbox triggers afresh, and the last
// connection of a file to close checkpoints and removes its write-ahead log.
class LocalBackend final : public StationBackend {
public:
    static constexpr std::size_t KEEP = 4;

    explicit LocalBackend(const std::string& url);

    std::string kind() const override { return "local"; }
    Result execute(const std::string& sql, const sql::Params& args) override;
    std::vector<Result> batch(const std::vector<Statement>& stmts) override;
    // A batch committed without waiting for the disk (the file is in WAL mode, so a crash may
    // lose it but never corrupts the file); the connection waits for the disk again afterwards.
    std::vector<Result> batch_marks(const std::vector<Statement>& stmts) override;
    // Batches share a transaction until it holds at least GROUP_STATEMENTS statements; then it
    // commits and the turn is given back before the next group. When a batch fails part way, the
    // transaction is rolled back and the whole batches before it are written again and committed
    // (a savepoint per batch would copy every page it touches into a journal first).
    void batches(const std::function<bool(std::vector<Statement>&)>& next) override;
    static constexpr std::size_t GROUP_STATEMENTS = 16384;
    // The page cache of a connection while it writes such a group, in KiB.
    static constexpr long long BULK_CACHE_KIB = 65536;
    void transaction(const std::function<void(StationTx&)>& block) override;
    // Closes the kept connections; calls after close work as before.
    void close() override { pool_.clear(); }
    std::string turn_key() const override { return path_.string(); }
    // Batches and transactions take this turn after connecting and hold it from BEGIN IMMEDIATE
    // until COMMIT or ROLLBACK. Set before the back end is shared.
    void use_turn(std::shared_ptr<std::mutex> turn) override { turn_ = std::move(turn); }
    // Test seam: runs on every new connection before its first statement.
    void on_connect(std::function<void(sql::Db&)> hook) { on_connect_ = std::move(hook); }

    const std::filesystem::path& path() const { return path_; }
    bool wal() const { return wal_.load(); }

    // One statement on an open connection; statement errors come out as OperationalError.
    static Result _run(sql::Db& c, const std::string& sql, const sql::Params& args);

private:
    sql::Db _connect();

    // Takes the turn (when there is one) on `lock`, then BEGIN IMMEDIATE on `c`.
    void begin_turn(sql::Db& c, std::unique_lock<std::mutex>& lock);
    std::vector<Result> run_batch(sql::Db& c, const std::vector<Statement>& stmts);

    std::filesystem::path path_;
    std::atomic<bool> wal_{false};
    std::shared_ptr<std::mutex> turn_;
    std::function<void(sql::Db&)> on_connect_;
    runtime::DbPool pool_;
};

}  // namespace canvass::store
