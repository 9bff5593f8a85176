// The field sync's settings, worker state, database opener and time forms: what the rest of the
// field sync and the modules that borrow its client (install revocation, station sync, offline
// bundle, station mode, registration) read from it.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"
#include "core/worker.h"
#include "runtime/context.h"
#include "sql/db.h"

namespace canvass::fieldsync {

// Settings read once while the application loads; a change takes effect at the next start.
struct SyncSettings {
    std::string URNWELL_URL;   // as written (trailing "/" kept); use receiver_url() to build addresses
    std::string SYNC_SECRET;   // URNWELL_SYNC_SECRET; empty: the sync is not configured
    std::string SYNC_PATH;     // push path, trailing "/" removed
    std::string DEVICE_ID;     // DOORSTEAD_DEVICE_ID; empty: derived from the hardware address
    std::int64_t BATCH_SIZE = 200;
    std::int64_t POLL_SECONDS = 30;
    std::int64_t HTTP_TIMEOUT = 20;
    std::int64_t BACKOFF_BASE_S = 5;
    std::int64_t BACKOFF_CAP_S = 1800;
};

inline constexpr const char* kDefaultSyncPath = "/api/canvass/sync";

// Reads the settings from the environment. SYNC_BATCH_SIZE, SYNC_POLL_SECONDS and
// SYNC_HTTP_TIMEOUT must be decimal integers of at least 1 (blanks around them allowed);
// anything else raises core::SettingError naming the setting.
SyncSettings read_sync_settings();

// URNWELL_URL without its trailing "/" characters, then SYNC_PATH, then `suffix`.
std::string receiver_url(const SyncSettings& s, std::string_view suffix = "");

// The worker's state record; readers get a copy.
struct SyncState {
    std::optional<bool> online;            // none until an answer (or its absence) was seen
    std::optional<std::string> last_ok;
    std::string last_error;
    std::optional<std::string> last_attempt;
    bool syncing = false;
    std::int64_t consecutive_failures = 0;
};

// The field sync's module state on the application context.
class FieldSync {
public:
    FieldSync(const runtime::Context& ctx, SyncSettings settings);

    const SyncSettings& settings() const { return settings_; }
    const core::Clock& clock() const { return *clock_; }
    const std::filesystem::path& db_path() const { return db_path_; }

    SyncState state() const {
        std::lock_guard lock(_state_lock);
        return _state;
    }
    // Runs `change` on the record under the lock; keep it to plain assignments.
    template <class F>
    void update_state(F&& change) {
        std::lock_guard lock(_state_lock);
        change(_state);
    }

    // DEVICE_ID when set, else "device_" and the 12 hex digits of this computer's hardware
    // address (or of a random multicast address drawn once for this application).
    const std::string& device_id() const { return device_id_; }

    // URNWELL_URL without user information, for answers and log lines.
    const std::string& public_url() const { return public_url_; }
    core::LogEvery& log_every() { return log_every_; }

    std::atomic<bool> _stop{false};
    std::atomic<bool> _manual_drain{false};  // a POST /api/sync/now is sending
    // The worker thread and whether its loop still runs. The application alone owns the
    // thread and joins it before any module state goes; this is only a way to wake it.
    std::mutex _worker_lock;
    std::weak_ptr<core::Worker> _worker;
    std::shared_ptr<std::atomic<bool>> _worker_alive;

private:
    const core::Clock* clock_;
    std::filesystem::path db_path_;
    SyncSettings settings_;
    std::string device_id_;
    std::string public_url_;
    core::LogEvery log_every_;
    mutable std::mutex _state_lock;
    SyncState _state;
};

// The loader: reads the settings and puts the module state on the context.
FieldSync& load_sync(runtime::Context& ctx);

// A new connection to canvassing.db owned by the caller: a 30-second wait for the write lock,
// rows by name, no foreign-key enforcement.
sql::Db get_db(const FieldSync& fs);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string _now(const core::Clock& clock);
// A stored time in the wire form: "YYYY-MM-DD HH:MM:SS" gets "T" and "Z"; a text with "T" gets
// "Z" unless it ends in "Z" or carries "+"; NULL or empty text gives _now.
// Texts convert to sql::Value; numbers are taken as their text.
std::string _iso(const sql::Value& value, const core::Clock& clock);

}  // namespace canvass::fieldsync
