// The one bounded cache of open station databases of an application: every station database is
// opened, checked against its schema generation and migrated here once, handed to every caller
// for that station, and closed when idle, crowded out, evicted or re-pointed. Failures reach
// callers only as StationUnavailable; the reason goes to the log, at most once per 30 seconds
// per station and kind of problem. Lives on runtime::Context as module state.
#pragma once
#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "platform/stations/addresses.h"
#include "platform/stations/station_db.h"

namespace canvass::store {

class StationCache : public std::enable_shared_from_this<StationCache> {
public:
    using BackendFactory =
        std::function<std::unique_ptr<StationBackend>(const StationConn&, OnTimeout on_timeout)>;
    using LogSink = std::function<void(const std::string&)>;

    // `factory` defaults to make_station_backend; `log` to standard error.
    StationCache(const core::Clock& clock, StationDbSettings settings, BackendFactory factory = {}, LogSink log = {});
    ~StationCache();
    StationCache(const StationCache&) = delete;
    StationCache& operator=(const StationCache&) = delete;

    // The open, checked and migrated database of the station; StationUnavailable otherwise.
    std::shared_ptr<StationDB> get_station_db(const StationConn& conn);
    // Drops the station's entry and closes it; nothing for a station without one.
    void evict(const std::string& station_id);
    void close_all();
    // {"open": cached entries, "max": MAX_OPEN}
    nlohmann::json stats();

    const StationDbSettings& settings() const { return settings_; }

    // Below: the cache's own steps, open for tests.
    void _sweep(double now = 0);
    static std::string _describe(const StationConn& conn);
    void _log_once(const std::string& key, const std::string& msg);
    StationUnavailable _unavailable(const StationConn& conn, std::exception_ptr error);

private:
    struct Entry {
        std::string id;
        std::string key;
        std::shared_ptr<StationDB> db;
        std::atomic<bool> ready{false};
        std::mutex lock;
        std::exception_ptr error;
        double last_used = 0;
    };
    using Entries = std::list<std::shared_ptr<Entry>>;

    OnTimeout on_timeout_for(const StationConn& conn);
    void share_writers(StationBackend& backend);
    void remove_locked(const std::string& id);  // under mu_
    static void close_quiet(Entry& e);

    const core::Clock& clock_;
    const StationDbSettings settings_;
    BackendFactory factory_;
    LogSink log_;

    std::recursive_mutex mu_;
    Entries order_;  // insertion order
    std::unordered_map<std::string, Entries::iterator> clients_;

    // What the writers of each local file share, while some back end of the file lives: an
    // entry opened again after an eviction shares it with the one still finishing its calls.
    std::mutex writers_mu_;
    std::unordered_map<std::string, std::weak_ptr<LocalWriters>> writers_;

    std::mutex log_mu_;
    std::unordered_map<std::string, double> last_logged_;
};

}  // namespace canvass::store
