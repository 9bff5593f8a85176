#include "platform/security/throttle.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "core/settings.h"
#include "core/text.h"
#include "runtime/station_mode.h"
#include "platform/security/common.h"

namespace canvass::store::security {

namespace fs = std::filesystem;

ThrottleConfig _cfg() {
    return ThrottleConfig{
        _int("LOGIN_MAX_FAILS", 6),
        _int("LOGIN_WINDOW_S", 900),
        _int("LOGIN_LOCK_S", 900),
        _int("LOGIN_IP_MAX_FAILS", 40),
    };
}

Throttle::Throttle(const core::Clock& clock, FolderFn data_folder)
    : clock_(clock), data_folder_(std::move(data_folder)) {}

std::string Throttle::_client_ip(const web::Request& request) {
    return request.remote_addr.empty() ? "?" : request.remote_addr;
}

namespace {

// Trimmed, then cut before it is lower-cased or copied anywhere: the key is stored with every
// wrong password, and a body may carry megabytes in one member (no account name is that long;
// two that share their first MEMBER_TEXT_MAX_BYTES bytes share their counters).
//
// Only a text or a number names a station or a user to the sign-in views; any other value (true,
// an array, an object) names none there, and so names none here either. Were `"station": [1]`
// its own account, a guesser could send a new array with every password while the view still
// checked the admin sign-in, and never be counted.
std::string key_part(const core::JsonMember& member) {
    using Kind = core::JsonMember::Kind;
    if (member.kind() != Kind::string && member.kind() != Kind::number) return "";
    return core::unicode_lower(member_text(member, MEMBER_TEXT_MAX_BYTES, /*trimmed=*/true));
}

// The first-generation sign-in view never reads `station`; counting it there would let a
// guesser put a new station text on every try and keep the account counters at zero.
bool view_reads_station(const std::string& path) {
    if (path == "/api/v2/login") return true;
    return runtime::station_mode_enabled();  // station mode answers /api/login
}

std::int64_t times5(std::int64_t n) {
    std::int64_t out;
    if (__builtin_mul_overflow(n, 5, &out)) return n < 0 ? INT64_MIN : INT64_MAX;
    return out;
}

void commit(sql::Db& db) { db.commit(); }

}  // namespace

std::vector<std::string> Throttle::_keys(const web::Request& request) {
    const SignInMembers body = sign_in_members(request);
    std::string station = view_reads_station(request.path) ? key_part(body.station) : "";
    std::string user = key_part(body.username);
    std::string account = station + "|" + user;
    std::string address = _client_ip(request);
    return {"iu:" + address + "|" + account, "u:" + account, "ip:" + address};
}

std::vector<std::int64_t> Throttle::_limits(const ThrottleConfig& cfg) {
    return {cfg.max_fails, times5(cfg.max_fails), cfg.ip_fails};
}

fs::path Throttle::path() const { return data_folder_() / THROTTLE_FILE; }

sql::Db Throttle::_db() {
    fs::path folder = data_folder_();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder);
        // Only a folder made here is narrowed: DB_DIR may name a folder shared with others.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::path file = folder / THROTTLE_FILE;
    ensure_private_file(file);
    sql::OpenOptions opts;
    opts.busy_ms = 5000;
    opts.foreign_keys = false;
    sql::Db db = sql::Db::open(file, opts);
    db.query("PRAGMA journal_mode=WAL");
    db.execute("CREATE TABLE IF NOT EXISTS fails (k TEXT NOT NULL, at REAL NOT NULL)");
    db.execute("CREATE INDEX IF NOT EXISTS fails_k ON fails (k, at)");
    db.execute("CREATE TABLE IF NOT EXISTS locks (k TEXT PRIMARY KEY, until REAL NOT NULL)");
    return db;
}

std::int64_t Throttle::locked_for(const std::vector<std::string>& keys) {
    const double now = clock_.now();
    std::optional<double> until;
    {
        std::lock_guard guard(lock_);
        sql::Db db = _db();
        std::string sql = "SELECT MAX(until) FROM locks WHERE until > ? AND k IN (";
        sql::Params params{now};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            sql += i ? ",?" : "?";
            params.emplace_back(keys[i]);
        }
        sql += ")";
        sql::Value v = db.scalar(sql, params);
        if (!v.is_null()) until = v.as_double();
    }
    if (!until) return 0;
    const double left = *until - now + 0.999;
    if (left >= 9.2e18) return INT64_MAX;  // absurd LOGIN_LOCK_S values must not overflow
    return static_cast<std::int64_t>(left);
}

void Throttle::record_fail(const std::vector<std::string>& keys) {
    const ThrottleConfig cfg = _cfg();
    const double now = clock_.now();
    std::lock_guard guard(lock_);
    sql::Db db = _db();
    const double since = now - static_cast<double>(cfg.window);
    db.execute("DELETE FROM fails WHERE at < ?", {since});
    commit(db);
    const std::vector<std::int64_t> limits = _limits(_cfg());
    for (std::size_t i = 0; i < keys.size() && i < limits.size(); ++i) {
        const std::string& k = keys[i];
        db.execute("INSERT INTO fails (k, at) VALUES (?, ?)", {k, now});
        commit(db);
        std::int64_t n = db.scalar("SELECT COUNT(*) FROM fails WHERE k = ? AND at >= ?", {k, since}).as_int();
        if (n >= limits[i]) {
            db.execute(
                "INSERT INTO locks (k, until) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET until = excluded.until",
                {k, now + static_cast<double>(cfg.lock)});
            commit(db);
            db.execute("DELETE FROM fails WHERE k = ?", {k});
            commit(db);
        }
    }
}

void Throttle::clear(const std::vector<std::string>& keys) {
    std::lock_guard guard(lock_);
    sql::Db db = _db();
    for (std::size_t i = 0; i < keys.size() && i < 2; ++i) {
        db.execute("DELETE FROM fails WHERE k = ?", {keys[i]});
        commit(db);
        db.execute("DELETE FROM locks WHERE k = ?", {keys[i]});
        commit(db);
    }
}

web::Response throttle_answer(std::int64_t wait) {
    std::int64_t minutes = std::max<std::int64_t>(1, wait / 60 + (wait % 60 > 0 ? 1 : 0));
    web::Json body = {
        {"error", "Too many sign-in attempts. Try again in " + std::to_string(minutes) + " minute(s)."},
        {"retry_after", wait},
    };
    web::Response r = web::Response::json(429, body);
    r.headers.set("Retry-After", std::to_string(wait));
    return r;
}

}  // namespace canvass::store::security
