// The platform database: the one road to headquarters' PostgreSQL. A bounded pool created on
// first use, scopes that lend one pooled connection (`conn` autocommit, `tx` one transaction),
// the query helpers `q` and `q1`, the once-per-process schema preparation under advisory lock
// 727001, the health probe and the server-wide settings. One Platform per application context;
// nothing here is global.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>
#include <nlohmann/json.hpp>
#include "core/clock.h"
#include "sql/pg.h"

namespace canvass::store {

// The platform database is not configured, or its server could not be reached a moment ago.
// Request layers answer it as 503 with its message.
struct PlatformUnavailable : std::runtime_error {
    PlatformUnavailable() : std::runtime_error("DATABASE_URL is not set.") {}
    explicit PlatformUnavailable(const std::string& why) : std::runtime_error(why) {}
};

// The platform database is configured, but its opening failed a moment ago or is still under
// way past one connect timeout.
struct PlatformUnreachable : PlatformUnavailable {
    PlatformUnreachable();
};

// How long a failed opening of the pool is remembered: callers in that time fail at once
// instead of each waiting out another connect timeout.
inline constexpr double FAILED_OPENING_MEMORY_SECONDS = 5.0;

// PG_POOL_MAX is not a whole number of at least 1; raised when the pool is created.
struct PoolSettingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// No pooled connection came free in time.
struct PoolTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr long long PLATFORM_SCHEMA_LOCK = 727001;

// True when DATABASE_URL is set and not empty; read at each call, never touches the network.
bool configured();

inline constexpr const char* PLATFORM_UNREACHABLE_MESSAGE =
    "The platform database is unavailable. Please try again in a moment.";
// A configured platform database that cannot be reached: no pooled connection came free, an
// opening failed a moment ago (PlatformUnreachable), or a failure without a server SQLSTATE or
// of class 08 (connection) or 57 (operator intervention).
bool platform_unreachable(const std::exception& e);

// The one answer of every request layer to a platform database that cannot be used: the sentence
// to answer with status 503 ("DATABASE_URL is not set." when none is configured,
// PLATFORM_UNREACHABLE_MESSAGE when it cannot be reached, the reason then going to the log
// under `tag`, the refusal itself for a database upgraded by a newer version), or nothing when
// `e` is another failure.
std::optional<std::string> platform_outage_answer(const std::exception& e, const std::string& tag);

class Platform {
    class Pool;

public:
    // One pooled connection, returned to the pool when the lease ends.
    class Lease {
    public:
        Lease(Lease&&) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        sql::PgConnection& operator*() { return *conn_; }
        sql::PgConnection* operator->() { return &*conn_; }
        // Closes the connection instead of returning it (a session that must not be reused,
        // e.g. one that may still hold an advisory lock).
        void discard();

    private:
        friend class Platform;
        Lease(std::shared_ptr<Pool> pool, sql::PgConnection conn);
        std::shared_ptr<Pool> pool_;
        std::optional<sql::PgConnection> conn_;
    };

    explicit Platform(const core::Clock& clock = core::system_clock());
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    bool configured() const { return store::configured(); }

    // Lends one pooled autocommit connection to `fn`; each statement commits by itself.
    template <class F>
    auto conn(F&& fn) -> std::invoke_result_t<F, sql::PgConnection&> {
        Lease lease = checkout();
        return fn(*lease);
    }

    // Lends one pooled connection with a transaction open: committed when `fn` returns, rolled
    // back when it throws (the error passes on unchanged).
    template <class F>
    auto tx(F&& fn) -> std::invoke_result_t<F, sql::PgConnection&> {
        Lease lease = checkout();
        lease->begin();
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F, sql::PgConnection&>>) {
                fn(*lease);
                lease->commit();
            } else {
                auto result = fn(*lease);
                lease->commit();
                return result;
            }
        } catch (...) {
            roll_back_or_discard(lease);
            throw;
        }
    }

    // One statement on its own pooled connection; every row when it yields a result set, else none.
    std::vector<sql::PgRow> q(const std::string& sql, const sql::PgParams& args = {});
    // The first row of q, or nothing.
    std::optional<sql::PgRow> q1(const std::string& sql, const sql::PgParams& args = {});
    // One prepared statement on its own pooled connection (sql::PgConnection::exec_prepared:
    // prepared once per session under `name`, its rows read in place); the number of rows.
    std::size_t q_prepared(const char* name, const std::string& sql, const sql::PgParams& args,
                           const std::function<void(const sql::PgRowView&)>& each_row);

    // Closes and forgets the pool and the ready flag; the next use starts afresh.
    void close_pool();

    // Creates or upgrades the platform schema once per process; raises on any failure.
    void platform_ready();
    bool ready() const { return ready_.load(); }

    // {"ok": true, "ms": n, "stations": n} or {"ok": false, "ms": n, "error": "..."}; never throws.
    nlohmann::json platform_health();

    std::optional<std::string> get_setting(const std::string& key);
    void set_setting(const std::string& key, const std::string& value);
    void delete_setting(const std::string& key);

    Lease checkout();

    // Runs `fn` while this process holds the advisory lock hashtext(`name`), taken with a try
    // on a connection of its own that stays out of the pool for the whole call: the value of
    // `fn`, or nothing at once when another session holds the lock. The lock is released on
    // every way out; a session whose release fails or finds no lock is closed, never pooled.
    // At most pool size - 1 of these connections are out at once, so that a holder always
    // finds one for its work; a further caller waits for its turn as for a connection.
    template <class F>
    auto try_locked(const std::string& name, F&& fn) -> std::optional<std::invoke_result_t<F>> {
        std::optional<std::invoke_result_t<F>> out;
        if (!run_locked(name, [&] { out.emplace(fn()); })) return std::nullopt;
        return out;
    }
    // As try_locked, for a block without a value: false when the lock was held elsewhere.
    bool run_locked(const std::string& name, const std::function<void()>& fn);

    // Runs `fn` on one pooled connection while it holds the advisory lock `key`, waiting for
    // the lock as long as another session has it (schema set-up, once per process). The lock
    // is released on every way out; a session whose release fails is closed, never pooled, and
    // an error of `fn` goes on unchanged.
    void with_advisory_lock(std::int64_t key, const std::function<void(sql::PgConnection&)>& fn);

private:
    std::shared_ptr<Pool> get_pool();
    // Runs `fn` on `lease` and then `unlock`, also when `fn` throws (whose error goes on).
    static void run_then_unlock(Lease& lease, const std::function<void()>& fn,
                                const std::function<bool(sql::PgConnection&)>& unlock);
    static void roll_back_or_discard(Lease& lease) noexcept;

    const core::Clock& clock_;
    // Guards the fields below; never held while a connection is being opened.
    std::mutex pool_lock_;
    std::condition_variable opened_;  // an opening in progress has ended
    bool opening_ = false;
    std::string failed_url_;          // the address whose opening failed last, and until when
    double failed_until_ = 0;         // (monotonic seconds) that failure stands
    std::shared_ptr<Pool> pool_;
    std::atomic<bool> ready_{false};
};

}  // namespace canvass::store
