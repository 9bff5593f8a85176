// The sign-in throttle: wrong passwords at the two sign-in routes counted per address and
// account ("iu:"), per account ("u:") and per address ("ip:") in the owner-only SQLite file
// auth_throttle.sqlite3 of the data folder, shared by every process of the host.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "core/clock.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::store::security {

inline constexpr const char* THROTTLE_FILE = "auth_throttle.sqlite3";

// The four settings, read anew at every use; a value that is not a whole number gives the
// default, and none has bounds.
struct ThrottleConfig {
    std::int64_t max_fails;  // LOGIN_MAX_FAILS, 6
    std::int64_t window;     // LOGIN_WINDOW_S, 900
    std::int64_t lock;       // LOGIN_LOCK_S, 900
    std::int64_t ip_fails;   // LOGIN_IP_MAX_FAILS, 40
};
ThrottleConfig _cfg();

class Throttle {
public:
    using FolderFn = std::function<std::filesystem::path()>;
    Throttle(const core::Clock& clock, FolderFn data_folder);

    // The client address of the request, "?" when unknown.
    static std::string _client_ip(const web::Request& request);
    // The three keys of a sign-in attempt, in the order iu:, u:, ip:.
    static std::vector<std::string> _keys(const web::Request& request);
    // Limits of the three keys, in their order.
    static std::vector<std::int64_t> _limits(const ThrottleConfig& cfg);

    // Whole seconds left on the longest live lock of the keys, 0 when none.
    std::int64_t locked_for(const std::vector<std::string>& keys);
    // Counts one wrong password on every key and locks the keys that reach their limit.
    void record_fail(const std::vector<std::string>& keys);
    // Forgets the counters and locks of the first two keys; the address key keeps its rows.
    void clear(const std::vector<std::string>& keys);

    std::filesystem::path path() const;

private:
    sql::Db _db();
    const core::Clock& clock_;
    FolderFn data_folder_;
    std::mutex lock_;  // every use of the store, from opening to closing
};

// The 429 answer for a lock with `wait` seconds left.
web::Response throttle_answer(std::int64_t wait);

}  // namespace canvass::store::security
