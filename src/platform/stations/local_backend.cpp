#include "platform/stations/local_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "web/server.h"

namespace canvass::store {

namespace {

constexpr int kMaxLevels = 12;
constexpr int kBusyMs = 5000;

[[noreturn]] void rethrow_operational(const sql::Error& e) { throw OperationalError(e.kind, e.what()); }

// Runs `f`, turning the SQLite layer's errors into the station layer's.
template <class F>
auto station_call(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const sql::Error& e) {
        rethrow_operational(e);
    }
}

// The database file holds password hashes and voter data: when this call is the one that
// creates it, it is owner-only whatever the umask. SQLite gives its -wal and -shm companions
// the file's own mode. Any failure here is left for SQLite's open to report.
void create_private_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)::fchmod(fd, 0600);
    ::close(fd);
}

void rollback_quietly(sql::Db& c) noexcept {
    try {
        c.rollback();
    } catch (...) {
    }
}

class LocalTx final : public StationTx {
public:
    explicit LocalTx(sql::Db& c) : c_(c) {}
    Result execute(const std::string& sql, const sql::Params& args) override { return LocalBackend::_run(c_, sql, args); }

private:
    sql::Db& c_;
};

}  // namespace

bool is_local_url(const std::string& url) { return url.rfind("file:", 0) == 0; }

std::filesystem::path local_path(const std::string& url) {
    return std::filesystem::absolute(std::filesystem::path(url.size() > 5 ? url.substr(5) : std::string())).lexically_normal();
}

void ensure_local_dir(const std::string& url) {
    if (!is_local_url(url)) return;
    const auto file = local_path(url);
    auto d = file.parent_path();
    std::vector<std::filesystem::path> missing;
    for (int level = 0; level < kMaxLevels; ++level) {
        struct stat st {};
        if (::stat(d.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) break;
            throw std::runtime_error(d.string() + " is not a folder");
        }
        missing.push_back(d);
        auto parent = d.parent_path();
        if (parent == d) throw std::runtime_error("no existing base folder for " + file.string());
        d = parent;
    }
    // One level at a time: a recursive create can hang on special file systems or a dangling
    // link. Only folders made here are set owner-only; an existing one is not ours to change.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) == 0) {
            (void)::chmod(it->c_str(), 0700);
            continue;
        }
        int err = errno;
        if (err == EEXIST) continue;
        throw std::filesystem::filesystem_error("cannot create the folder", *it, std::error_code(err, std::generic_category()));
    }
}

LocalWriters::LocalWriters(const std::filesystem::path& file, sql::LogSync::Stop stop)
    : log([file] { return sql::Db::open(file, sql::OpenOptions{.busy_ms = kBusyMs, .foreign_keys = true}); },
          kRestartFrames, std::move(stop)) {
    // A writer whose job ends while the log is being synced is woken at the sync's end.
    log.watch_syncs(&queue);
}

LocalBackend::LocalBackend(const std::string& url)
    : path_(local_path(url)), writers_(std::make_shared<LocalWriters>(path_)), pool_([this] { return _connect(); }, KEEP) {}

sql::Db LocalBackend::_connect() {
    return station_call([&] {
        create_private_file(path_);
        sql::Db c = sql::Db::open(path_, sql::OpenOptions{.busy_ms = kBusyMs, .foreign_keys = true, .batch_log_writes = true});
        if (on_connect_) on_connect_(c);
        if (!wal_.load()) {
            c.execute("PRAGMA journal_mode = WAL");
            wal_.store(true);
        }
        // Its commits wait for the disk through the file's writers (finish), not one by one.
        sql::defer_log_syncs(c, LocalWriters::kLogBytes);
        return c;
    });
}

Result LocalBackend::_run(sql::Db& c, const std::string& sql, const sql::Params& args) {
    auto r = station_call([&] { return c.run(sql, args); });
    Result out;
    if (!r.columns.empty()) out.rows = make_rows(r.columns, std::move(r.rows));
    const auto word = sql::first_keyword(sql);
    if (word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE")
        out.rowcount = r.changes > 0 ? r.changes : 0;
    if (r.lastrowid != 0) out.lastrowid = r.lastrowid;
    return out;
}

// The pages a bulk write changes stay in memory until its commit: at the connection's usual
// cache size the transaction spilled them into the log and read them back. Its statements'
// own journals (a statement of several rows keeps the pages it changes, to undo it alone) stay
// in memory too: in a temporary file they were written out once more. The usual settings come
// back once it is over.
struct LocalBackend::BulkCache {
    sql::Db& c;
    std::optional<sql::Value> usual_cache, usual_temp;
    explicit BulkCache(sql::Db& db) : c(db) {
        try {
            usual_cache = c.scalar("PRAGMA cache_size");
            c.execute("PRAGMA cache_size = " + std::to_string(-BULK_CACHE_KIB));
            usual_temp = c.scalar("PRAGMA temp_store");
            c.execute("PRAGMA temp_store = MEMORY");
        } catch (...) {
        }
    }
    ~BulkCache() {
        try {
            if (usual_cache && usual_cache->is_int())
                c.execute("PRAGMA cache_size = " + std::to_string(usual_cache->as_int()));
            if (usual_temp && usual_temp->is_int()) c.execute("PRAGMA temp_store = " + std::to_string(usual_temp->as_int()));
        } catch (...) {
        }
    }
};

template <class Body>
std::uint64_t LocalBackend::write(WriteMode mode, Body&& body) {
    std::uint64_t commit = 0;
    const sql::WriteQueue::Job job = [&](sql::Db& c) {
        sql::LogSync& log = writers_->log;
        try {
            log.restart_when_due(c);
        } catch (const sql::WritingStopped& e) {
            rethrow_operational(e);
        } catch (const std::exception& e) {
            core::warning("the log of " + path_.string() + " could not be copied into the database: " + e.what());
        }
        std::optional<BulkCache> bulk;
        if (mode.bulk) bulk.emplace(c);
        const std::uint64_t before = c.log_commits();
        try {
            if (mode.immediate) station_call([&] { c.begin_immediate(); });
            body(c);
            station_call([&] { c.commit(); });
        } catch (...) {
            rollback_quietly(c);
            throw;
        }
        // Numbered while the queue runs nothing else, so that the numbers follow the log's order.
        commit = c.log_commits() != before ? log.committed(c) : log.latest();
    };
    // A kept connection only for the writer that runs the queue, and only while it does: the
    // others wait without one, and none is held through the wait for the disk.
    std::optional<runtime::DbPool::Lease> lease;
    const sql::WriteQueue::Connection mine = [&]() -> sql::Db& {
        if (!lease) {
            std::unique_lock kept(writer_mu_);
            if (writer_) {
                lease.emplace(std::move(*writer_));
                writer_.reset();
            } else {
                kept.unlock();
                lease.emplace(pool_.take());
            }
        }
        return **lease;
    };
    // Kept for the next run unless a job left its transaction open (the lease then rolls it
    // back or closes the connection on its way to the pool).
    struct KeepWriter {
        LocalBackend& self;
        std::optional<runtime::DbPool::Lease>& lease;
        ~KeepWriter() {
            if (!lease || (*lease)->in_transaction()) return;
            std::lock_guard kept(self.writer_mu_);
            if (!self.writer_) self.writer_.emplace(std::move(*lease));
        }
    } keep{*this, lease};
    station_call([&] { writers_->queue.run(mine, job, std::chrono::milliseconds(kBusyMs), mode.then_synced); });
    return commit;
}

void LocalBackend::close() {
    {
        std::lock_guard kept(writer_mu_);
        writer_.reset();
    }
    pool_.clear();
}

void LocalBackend::finish(std::uint64_t n, bool durable) {
    sql::LogSync& log = writers_->log;
    if (durable) station_call([&] { log.sync_through(n); });
    // The caller's own commit is on disk: a checkpoint that fails now is only logged (and one
    // whose sync of the database file fails stops the writing, for every later writer).
    try {
        log.checkpoint_when_due();
    } catch (const std::exception& e) {
        core::warning("the log of " + path_.string() + " could not be copied into the database: " + e.what());
    }
}

template <class Body>
void LocalBackend::write_and_finish(WriteMode mode, bool durable, Body&& body) {
    // Waiting for the queue and for the disk is waiting on other requests' writes: the server
    // lets other requests in meanwhile (their commits share the next sync) and keeps reading
    // this connection's neighbours.
    web::WaitingOnOthers waiting;
    mode.then_synced = durable;
    finish(write(mode, std::forward<Body>(body)), durable);
}

Result LocalBackend::execute(const std::string& sql, const sql::Params& args) {
    {
        auto lease = pool_.take();
        sql::Db& c = *lease;
        // A statement this connection cannot prepare goes to the writer, who prepares it again
        // and reports its error: the schema this connection knows may be older than the file's
        // (a CREATE of a name dropped since, on the writer's kept connection, is refused here).
        bool reads = false;
        try {
            reads = c.read_only(sql);
        } catch (const sql::Error&) {
        }
        if (reads) return _run(c, sql, args);
    }
    // A lone changing statement in its own transaction (the connection opens one for a
    // data-changing statement, committed here; other statements commit by themselves).
    Result out;
    write_and_finish({.immediate = false}, true, [&](sql::Db& c) { out = _run(c, sql, args); });
    return out;
}

std::vector<Result> LocalBackend::run_batch(const std::vector<Statement>& stmts, bool durable) {
    std::vector<Result> results;
    results.reserve(stmts.size());
    write_and_finish({}, durable, [&](sql::Db& c) {
        for (const auto& [sql, args] : stmts) results.push_back(_run(c, sql, args));
    });
    return results;
}

std::vector<Result> LocalBackend::batch(const std::vector<Statement>& stmts) { return run_batch(stmts, true); }

std::vector<Result> LocalBackend::batch_marks(const std::vector<Statement>& stmts) { return run_batch(stmts, false); }

void LocalBackend::batches(const std::function<bool(std::vector<Statement>&)>& next) {
    web::WaitingOnOthers waiting;  // as in write_and_finish
    std::vector<Statement> stmts;
    std::vector<Statement> held;  // the statements of the whole batches in the open transaction
    std::size_t held_values = 0;  // their values, a statement without any counting one
    bool more = true;
    std::exception_ptr failed;
    std::optional<std::uint64_t> last;  // the latest group's commit
    std::vector<std::uint64_t> commits;  // every group's
    try {
        while (more && !failed) {
            held.clear();
            held_values = 0;
            last = write({.bulk = true}, [&](sql::Db& c) {
                while (held_values < GROUP_VALUES) {
                    stmts.clear();
                    try {
                        more = next(stmts);
                    } catch (...) {
                        failed = std::current_exception();
                        return;
                    }
                    if (!more) return;
                    try {
                        for (const auto& [sql, args] : stmts) _run(c, sql, args);
                    } catch (...) {
                        // Part of this batch has run: the transaction goes, and the whole batches
                        // before it are written again on their own.
                        failed = std::current_exception();
                        rollback_quietly(c);
                        if (!held.empty()) {
                            station_call([&] { c.begin_immediate(); });
                            for (const auto& [sql, args] : held) _run(c, sql, args);
                        }
                        return;
                    }
                    for (const auto& st : stmts) held_values += std::max<std::size_t>(1, st.second.size());
                    std::move(stmts.begin(), stmts.end(), std::back_inserter(held));
                }
            });
            commits.push_back(*last);
        }
    } catch (...) {
        // A group that could not be committed: the batch that failed in it comes out, or else
        // the failure itself.
        if (!failed) failed = std::current_exception();
    }
    // The batches written before a failure are stored too, once they are on disk; a failed sync
    // of them comes out in place of the failure.
    if (last) finish(*last, true);
    // Other writers take their turn between two groups, and a sync of theirs that failed there
    // fails the groups before it for good, although the log was started afresh before the later
    // ones: each group's commit is asked for, not the last alone.
    for (const std::uint64_t n : commits) station_call([&] { writers_->log.sync_through(n); });
    if (failed) std::rethrow_exception(failed);
}

void LocalBackend::transaction(const std::function<void(StationTx&)>& block) {
    write_and_finish({}, true, [&](sql::Db& c) {
        LocalTx tx(c);
        block(tx);
    });
}

}  // namespace canvass::store
