#include "platform/stations/local_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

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

LocalBackend::LocalBackend(const std::string& url) : path_(local_path(url)), pool_([this] { return _connect(); }, KEEP) {}

sql::Db LocalBackend::_connect() {
    return station_call([&] {
        create_private_file(path_);
        sql::Db c = sql::Db::open(path_, sql::OpenOptions{.busy_ms = kBusyMs, .foreign_keys = true});
        if (on_connect_) on_connect_(c);
        if (!wal_.load()) {
            c.execute("PRAGMA journal_mode = WAL");
            wal_.store(true);
        }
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

Result LocalBackend::execute(const std::string& sql, const sql::Params& args) {
    auto lease = pool_.take();
    sql::Db& c = *lease;
    Result out = _run(c, sql, args);
    // The connection opens a transaction for a data-changing statement; without this commit a
    // lone write would be rolled back when the connection closes.
    station_call([&] { c.commit(); });
    return out;
}

void LocalBackend::begin_turn(sql::Db& c, std::unique_lock<std::mutex>& lock) {
    if (turn_) lock = std::unique_lock<std::mutex>(*turn_);
    station_call([&] { c.begin_immediate(); });
}

// In both: the turn is declared before the lease, so it is given back only after the
// transaction has ended (COMMIT, ROLLBACK, or the connection closed).
std::vector<Result> LocalBackend::run_batch(sql::Db& c, const std::vector<Statement>& stmts) {
    std::unique_lock<std::mutex> turn;
    begin_turn(c, turn);
    std::vector<Result> results;
    results.reserve(stmts.size());
    try {
        for (const auto& [sql, args] : stmts) results.push_back(_run(c, sql, args));
        station_call([&] { c.commit(); });
    } catch (...) {
        rollback_quietly(c);
        throw;
    }
    return results;
}

std::vector<Result> LocalBackend::batch(const std::vector<Statement>& stmts) {
    auto lease = pool_.take();
    return run_batch(*lease, stmts);
}

std::vector<Result> LocalBackend::batch_marks(const std::vector<Statement>& stmts) {
    auto lease = pool_.take();
    sql::Db& c = *lease;
    const std::string before = station_call([&] {
        const auto level = c.scalar("PRAGMA synchronous");
        c.execute("PRAGMA synchronous = NORMAL");
        return std::to_string(level.is_int() ? level.as_int() : 2);
    });
    auto waits_again = [&] {
        try {
            c.execute("PRAGMA synchronous = " + before);
        } catch (...) {
            lease.discard();  // never pooled while it skips the disk wait
        }
    };
    try {
        auto results = run_batch(c, stmts);
        waits_again();
        return results;
    } catch (...) {
        waits_again();
        throw;
    }
}

void LocalBackend::batches(const std::function<bool(std::vector<Statement>&)>& next) {
    std::vector<Statement> stmts;
    std::vector<Statement> held;  // the statements of the whole batches in the open transaction
    bool more = true;
    while (more) {
        std::unique_lock<std::mutex> turn;
        auto lease = pool_.take();
        sql::Db& c = *lease;
        // The pages a group of batches writes stay in memory until its commit: at the
        // connection's usual cache size the transaction spilled them into the log and read
        // them back; the usual size comes back when the group ends.
        struct BulkCache {
            sql::Db& c;
            std::optional<sql::Value> usual;
            explicit BulkCache(sql::Db& db) : c(db) {
                try {
                    usual = c.scalar("PRAGMA cache_size");
                    c.execute("PRAGMA cache_size = " + std::to_string(-BULK_CACHE_KIB));
                } catch (...) {
                }
            }
            ~BulkCache() {
                try {
                    if (usual && usual->is_int()) c.execute("PRAGMA cache_size = " + std::to_string(usual->as_int()));
                } catch (...) {
                }
            }
        } bulk(c);
        begin_turn(c, turn);
        held.clear();
        std::exception_ptr failed;
        try {
            while (held.size() < GROUP_STATEMENTS) {
                stmts.clear();
                try {
                    more = next(stmts);
                } catch (...) {
                    failed = std::current_exception();
                    break;
                }
                if (!more) break;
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
                    break;
                }
                std::move(stmts.begin(), stmts.end(), std::back_inserter(held));
            }
            station_call([&] { c.commit(); });
        } catch (...) {
            rollback_quietly(c);
            if (failed) std::rethrow_exception(failed);
            throw;
        }
        if (failed) std::rethrow_exception(failed);
    }
}

void LocalBackend::transaction(const std::function<void(StationTx&)>& block) {
    std::unique_lock<std::mutex> turn;
    auto lease = pool_.take();
    sql::Db& c = *lease;
    begin_turn(c, turn);
    try {
        LocalTx tx(c);
        block(tx);
        station_call([&] { c.commit(); });
    } catch (...) {
        rollback_quietly(c);
        throw;
    }
}

}  // namespace canvass::store
