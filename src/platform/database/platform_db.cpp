#include "platform/database/platform_db.h"

#include <chrono>
#include <cmath>
#include <condition_variable>

#include "core/log.h"
#include "core/numbers.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/database/schema.h"
#include "platform/database/schema_version.h"

namespace canvass::store {
namespace {

constexpr auto checkout_wait = std::chrono::seconds(30);
constexpr std::int64_t default_pool_max = 10;

std::string database_url() { return core::setting_text("DATABASE_URL"); }

// PG_POOL_MAX as written: surrounding blanks ignored, otherwise a whole number of at least 1.
// No clamp: a bad value fails the creation of the pool, and so the call that needed it.
std::int64_t pool_max() {
    auto raw = core::env_get("PG_POOL_MAX");
    if (!raw) return default_pool_max;
    auto n = core::parse_int_strict(core::trim(*raw));
    if (!n) throw PoolSettingError("PG_POOL_MAX must be a whole number.");
    if (*n < 1) throw PoolSettingError("PG_POOL_MAX must be at least 1.");
    return *n;
}

// schema_info on one borrowed connection.
class SchemaInfo : public KeyValue {
public:
    explicit SchemaInfo(sql::PgConnection& c) : c_(c) {}
    std::optional<std::string> get(const std::string& key) override {
        auto row = c_.one("SELECT value FROM schema_info WHERE key = $1", {key});
        if (!row) return std::nullopt;
        return (*row)["value"].get<std::string>();
    }
    void set(const std::string& key, const std::string& value) override {
        c_.exec("INSERT INTO schema_info (key, value) VALUES ($1, $2) "
                "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                {key, value});
    }

private:
    sql::PgConnection& c_;
};

}  // namespace

bool configured() {
    // Asked on every lookup of a station: read in place, not copied.
    const char* url = core::env_peek("DATABASE_URL");
    return url && *url;
}

// At most `max` open connections; callers beyond that wait for one to come back.
class Platform::Pool {
public:
    Pool(std::string conninfo, std::int64_t max) : conninfo_(std::move(conninfo)), max_(max) {}

    // A turn to hold a lock connection: at most max - 1 at once, waited for like a connection.
    void enter_lock() {
        std::unique_lock lock(mu_);
        const auto deadline = std::chrono::steady_clock::now() + checkout_wait;
        while (locks_out_ >= max_ - 1) {
            if (lock_cv_.wait_until(lock, deadline) == std::cv_status::timeout && locks_out_ >= max_ - 1)
                throw PoolTimeout("No platform database connection came free within 30 seconds.");
        }
        ++locks_out_;
    }
    void leave_lock() {
        std::lock_guard lock(mu_);
        --locks_out_;
        lock_cv_.notify_one();
    }

    // Opens the first connection now, so that a pool that cannot reach its server is never kept.
    void open_first() {
        auto c = sql::PgConnection::open(conninfo_);
        std::lock_guard lock(mu_);
        ++open_;
        idle_.push_back(std::move(c));
    }

    sql::PgConnection take() {
        std::unique_lock lock(mu_);
        const auto deadline = std::chrono::steady_clock::now() + checkout_wait;
        while (true) {
            while (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                if (c.looks_alive()) return c;
                --open_;  // ended by the server (restart, idle kill): replaced below
            }
            if (open_ < max_) {
                ++open_;
                lock.unlock();
                try {
                    return sql::PgConnection::open(conninfo_);
                } catch (...) {
                    lock.lock();
                    --open_;
                    cv_.notify_one();
                    throw;
                }
            }
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= max_)
                throw PoolTimeout("No platform database connection came free within 30 seconds.");
        }
    }

    void give_back(sql::PgConnection c) {
        std::lock_guard lock(mu_);
        if (c.is_open()) {
            idle_.push_back(std::move(c));
        } else {
            --open_;  // a broken session is replaced by the next take
        }
        cv_.notify_one();
    }

    void drop() {
        std::lock_guard lock(mu_);
        --open_;
        cv_.notify_one();
    }

private:
    std::string conninfo_;
    std::int64_t max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable lock_cv_;
    std::vector<sql::PgConnection> idle_;
    std::int64_t open_ = 0;
    std::int64_t locks_out_ = 0;
};

Platform::Lease::Lease(std::shared_ptr<Pool> pool, sql::PgConnection conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Platform::Lease::Lease(Lease&& other) noexcept : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {
    other.conn_.reset();
}

Platform::Lease::~Lease() {
    if (pool_ && conn_) pool_->give_back(std::move(*conn_));
}

void Platform::Lease::discard() {
    if (pool_ && conn_) {
        conn_.reset();  // closes the session, releasing whatever it held
        pool_->drop();
    }
    pool_.reset();
}

Platform::Platform(const core::Clock& clock) : clock_(clock) {}
Platform::~Platform() = default;

std::shared_ptr<Platform::Pool> Platform::get_pool() {
    const auto url = database_url();
    if (url.empty()) throw PlatformUnavailable();
    std::unique_lock lock(pool_lock_);
    // One caller opens; the others wait for it at most one connect timeout, and a failed opening
    // stands for a few seconds, so an unreachable server never queues callers one timeout each.
    const auto wait_limit = std::chrono::steady_clock::now() + std::chrono::seconds(sql::default_connect_timeout_seconds);
    while (true) {
        if (pool_) return pool_;
        if (url == failed_url_ && clock_.monotonic() < failed_until_) throw PlatformUnreachable();
        if (!opening_) break;
        if (opened_.wait_until(lock, wait_limit) == std::cv_status::timeout && opening_)
            throw PlatformUnreachable();
    }
    auto max = pool_max();
    if (max < 2) {
        // A lock holder keeps one connection for its lock and needs another for its work.
        core::note("PG_POOL_MAX " + std::to_string(max) + " is raised to 2: a copy under a station lock needs two connections.");
        max = 2;
    }
    auto pool = std::make_shared<Pool>(url, max);
    opening_ = true;
    lock.unlock();
    try {
        // Stored only once its first connection is up: a failed opening is not kept, and once
        // its few seconds have passed the next call tries afresh instead of failing until a
        // restart.
        pool->open_first();
    } catch (...) {
        lock.lock();
        opening_ = false;
        failed_url_ = url;
        failed_until_ = clock_.monotonic() + FAILED_OPENING_MEMORY_SECONDS;
        opened_.notify_all();
        throw;
    }
    lock.lock();
    opening_ = false;
    failed_url_.clear();
    pool_ = pool;
    opened_.notify_all();
    return pool_;
}

Platform::Lease Platform::checkout() {
    auto pool = get_pool();
    auto c = pool->take();
    return Lease(std::move(pool), std::move(c));
}

void Platform::roll_back_or_discard(Lease& lease) noexcept {
    try {
        lease->rollback();
    } catch (...) {
        lease.discard();
    }
}

bool Platform::run_locked(const std::string& name, const std::function<void()>& fn) {
    auto pool = get_pool();
    pool->enter_lock();
    struct Turn {
        Pool& p;
        ~Turn() { p.leave_lock(); }
    } turn{*pool};
    Lease lease(pool, pool->take());
    bool granted = false;
    try {
        auto row = lease->one("SELECT pg_try_advisory_lock(hashtext($1)) AS ok", {name});
        granted = row && (*row)["ok"].is_boolean() && (*row)["ok"].get<bool>();
    } catch (...) {
        lease.discard();  // the session may hold the lock without our knowing
        throw;
    }
    if (!granted) return false;
    run_then_unlock(lease, fn, [&](sql::PgConnection& c) {
        auto row = c.one("SELECT pg_advisory_unlock(hashtext($1)) AS ok", {name});
        return row && (*row)["ok"].is_boolean() && (*row)["ok"].get<bool>();
    });
    return true;
}

void Platform::run_then_unlock(Lease& lease, const std::function<void()>& fn,
                               const std::function<bool(sql::PgConnection&)>& unlock) {
    auto release = [&] {
        try {
            if (!unlock(*lease)) lease.discard();
        } catch (...) {
            // A session that may still hold the lock must never go back to the pool.
            lease.discard();
            throw;
        }
    };
    try {
        fn();
    } catch (...) {
        try {
            release();
        } catch (...) {
            // The session is closed, which ends its lock; the block's own error goes on.
        }
        throw;
    }
    release();
}

void Platform::with_advisory_lock(std::int64_t key, const std::function<void(sql::PgConnection&)>& fn) {
    Lease lease = checkout();
    const sql::PgParams k{key};
    lease->exec("SELECT pg_advisory_lock($1)", k);
    run_then_unlock(lease, [&] { fn(*lease); }, [&](sql::PgConnection& c) {
        c.exec("SELECT pg_advisory_unlock($1)", k);
        return true;
    });
}

std::vector<sql::PgRow> Platform::q(const std::string& sql, const sql::PgParams& args) {
    return conn([&](sql::PgConnection& c) { return c.exec(sql, args).rows; });
}

std::optional<sql::PgRow> Platform::q1(const std::string& sql, const sql::PgParams& args) {
    auto rows = q(sql, args);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::size_t Platform::q_prepared(const char* name, const std::string& sql, const sql::PgParams& args,
                                 const std::function<void(const sql::PgRowView&)>& each_row) {
    return conn([&](sql::PgConnection& c) { return c.exec_prepared(name, sql, args, each_row); });
}

void Platform::close_pool() {
    std::lock_guard lock(pool_lock_);
    pool_.reset();  // leases still out keep their pool alive until they end
    failed_url_.clear();
    ready_ = false;
}

void Platform::platform_ready() {
    if (ready_) return;
    with_advisory_lock(PLATFORM_SCHEMA_LOCK, [](sql::PgConnection& c) {
        c.exec("CREATE TABLE IF NOT EXISTS schema_info (key text PRIMARY KEY, value text NOT NULL)");
        SchemaInfo kv(c);
        check_schema(kv, "The platform database");
        c.exec_script(platform_schema());
        record_schema(kv);
    });
    ready_ = true;
}

nlohmann::json Platform::platform_health() {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
        return static_cast<std::int64_t>(std::nearbyint(d.count()));
    };
    try {
        platform_ready();
        auto row = q1("SELECT count(*) AS n FROM polling_stations");
        return {{"ok", true}, {"ms", elapsed_ms()}, {"stations", row ? (*row)["n"] : nlohmann::json(0)}};
    } catch (const std::exception& e) {
        // Messages from the database layer are already scrubbed; scrub again in case another
        // layer quoted the address.
        auto message = sql::redact_conninfo(e.what(), database_url());
        return {{"ok", false}, {"ms", elapsed_ms()}, {"error", core::cut_code_points(message, 200)}};
    } catch (...) {
        return {{"ok", false}, {"ms", elapsed_ms()}, {"error", "Unknown error."}};
    }
}

std::optional<std::string> Platform::get_setting(const std::string& key) {
    platform_ready();
    auto row = q1("SELECT value FROM platform_settings WHERE key = $1", {key});
    if (!row) return std::nullopt;
    return (*row)["value"].get<std::string>();
}

void Platform::set_setting(const std::string& key, const std::string& value) {
    platform_ready();
    q("INSERT INTO platform_settings (key, value) VALUES ($1, $2) "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()",
      {key, value});
}

void Platform::delete_setting(const std::string& key) {
    platform_ready();
    q("DELETE FROM platform_settings WHERE key = $1", {key});
}

PlatformUnreachable::PlatformUnreachable() : PlatformUnavailable(PLATFORM_UNREACHABLE_MESSAGE) {}

bool platform_unreachable(const std::exception& e) {
    if (dynamic_cast<const PoolTimeout*>(&e) || dynamic_cast<const PlatformUnreachable*>(&e)) return true;
    if (auto* pg = dynamic_cast<const sql::PgError*>(&e)) {
        const auto& state = pg->sqlstate;
        return state.empty() || state.rfind("08", 0) == 0 || state.rfind("57", 0) == 0;
    }
    return false;
}

std::optional<std::string> platform_outage_answer(const std::exception& e, const std::string& tag) {
    if (platform_unreachable(e)) {
        if (!dynamic_cast<const PlatformUnreachable*>(&e))
            core::warning("[" + tag + "] platform database unreachable: " + e.what());
        return std::string(PLATFORM_UNREACHABLE_MESSAGE);
    }
    if (dynamic_cast<const PlatformUnavailable*>(&e)) return std::string(e.what());
    // A platform database from a newer version is refused until that version is back: the
    // sentence says so, where a 500 would hide it in the log.
    if (dynamic_cast<const SchemaTooNewError*>(&e)) return std::string(e.what());
    return std::nullopt;
}

}  // namespace canvass::store
