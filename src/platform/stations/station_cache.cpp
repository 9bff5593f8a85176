/*
 * Opens station databases on demand and keeps them in a list, with a map from station id to list
 * position; mu_ guards both. A lookup under mu_ finds or creates an entry and sweeps out surplus
 * ones, then schema check and migration run under that entry's own lock, so a slow station does
 * not hold up the others. An entry that fails leaves the cache, and the next call starts afresh.
 * Where both locks are held, the entry's lock is taken first and mu_ second; taking them the other
 * way round could deadlock.
 */
#include "platform/stations/station_cache.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "core/log.h"
#include "core/url.h"
#include "platform/database/schema_version.h"
#include "platform/stations/local_backend.h"
#include "platform/stations/station_migrations.h"

namespace canvass::store {

namespace {
constexpr double kLogEverySeconds = 30.0;

// Resumes the search behind the inserted text, so a replacement that contains `from` is not
// replaced again.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}
}  // namespace

StationCache::StationCache(const core::Clock& clock, StationDbSettings settings, BackendFactory factory, LogSink log)
    : clock_(clock),
      settings_(settings),
      factory_(factory ? std::move(factory) : BackendFactory([timeout = settings.remote_timeout_s](const StationConn& c, OnTimeout t) {
                     return make_station_backend(c.url, c.token, std::move(t), timeout);
                 })),
      log_(log ? std::move(log) : LogSink(core::error_line)) {}

StationCache::~StationCache() { close_all(); }

// The back end stores this callback and the cache owns the back end, so a strong pointer here
// would form a cycle. The weak one also turns a late timeout into a no-op once the cache is gone.
// The cache must be owned by a shared_ptr, otherwise weak_from_this() is empty and no timeout
// evicts anything.
OnTimeout StationCache::on_timeout_for(const StationConn& conn) {
    std::weak_ptr<StationCache> weak = weak_from_this();
    return [weak, conn] {
        auto self = weak.lock();
        if (!self) return;
        const auto seconds = static_cast<long long>(std::nearbyint(self->settings_.remote_timeout_s));
        self->_log_once("station-timeout:" + conn.id, "[stations] " + _describe(conn) + " did not answer within " +
                                                          std::to_string(seconds) + "s (station " + conn.id +
                                                          "); its connection is being reset.");
        self->evict(conn.id);
    };
}

std::shared_ptr<StationDB> StationCache::get_station_db(const StationConn& conn) {
    // The token is part of the key, so a changed token reopens the database just as a changed
    // address does.
    const std::string key = conn.url + "|" + conn.token.value_or("");
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard guard(mu_);
        if (auto it = clients_.find(conn.id); it != clients_.end()) {
            if ((*it->second)->key == key) {
                entry = *it->second;
            } else {
                // This copy keeps the entry alive after remove_locked drops the list's reference,
                // so it can still be closed.
                auto old = *it->second;
                remove_locked(conn.id);
                close_quiet(*old);
            }
        }
        if (!entry) {
            std::unique_ptr<StationBackend> backend;
            try {
                backend = factory_(conn, on_timeout_for(conn));
                share_writers(*backend);
            } catch (...) {
                // Nothing has been cached yet at this point, so the next call tries the factory
                // again.
                throw _unavailable(conn, std::current_exception());
            }
            entry = std::make_shared<Entry>();
            entry->id = conn.id;
            entry->key = key;
            entry->db = std::make_shared<StationDB>(std::move(backend), conn.url, conn.id);
            entry->last_used = clock_.now();
            order_.push_back(entry);
            clients_[conn.id] = std::prev(order_.end());
            // Takes mu_ a second time on this thread, which is why mu_ is recursive.
            _sweep();
        }
        entry->last_used = clock_.now();
    }
    // Pairs with the release store below: a caller that sees true also sees the finished migration
    // and skips the entry's lock.
    if (entry->ready.load(std::memory_order_acquire)) return entry->db;

    {
        std::lock_guard entry_lock(entry->lock);
        // Looks again under the lock, as another caller may have finished or failed while this one
        // waited; of several simultaneous callers only the first does the work.
        if (!entry->ready.load(std::memory_order_acquire) && !entry->error) {
            try {
                auto kv = _meta_kv(*entry->db);
                check_schema(kv, "This station database");
                run_migrations(*entry->db);
                record_schema(kv);
                entry->ready.store(true, std::memory_order_release);
            } catch (...) {
                entry->error = std::current_exception();
                {
                    std::lock_guard guard(mu_);
                    // The station may have been evicted and reopened during the migration;
                    // comparing the pointers keeps a newer entry from being removed in place of
                    // this one.
                    if (auto it = clients_.find(conn.id); it != clients_.end() && *it->second == entry)
                        remove_locked(conn.id);
                }
                close_quiet(*entry);
            }
        }
    }
    // Callers that waited on the same entry get its stored failure too, without a second attempt.
    if (entry->error) throw _unavailable(conn, entry->error);
    return entry->db;
}

// Lets back ends with the same writers key use one LocalWriters object. The map holds it weakly,
// so it lives only as long as something else owns it; an empty key means there is nothing to
// share.
void StationCache::share_writers(StationBackend& backend) {
    const std::string key = backend.writers_key();
    if (key.empty()) return;
    std::lock_guard guard(writers_mu_);
    if (auto shared = writers_[key].lock()) {
        backend.use_writers(std::move(shared));
        return;
    }
    // A file none of whose back ends lives any more is forgotten (rarely: a new back end is made
    // once per opening of a station).
    std::erase_if(writers_, [](const auto& entry) { return entry.second.expired(); });
    writers_[key] = backend.writers();
}

void StationCache::remove_locked(const std::string& id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    order_.erase(it->second);
    clients_.erase(it);
}

// Swallows failures because it runs during cleanup, including from the destructor, where an
// escaping exception would end the process.
void StationCache::close_quiet(Entry& e) {
    try {
        e.db->close();
    } catch (...) {
    }
}

void StationCache::_sweep(double now) {
    std::lock_guard guard(mu_);
    if (now == 0) now = clock_.now();
    // Iterates over a copy, since remove_locked erases from order_; the copy also keeps each entry
    // alive until it is closed.
    const std::vector<std::shared_ptr<Entry>> snapshot(order_.begin(), order_.end());
    for (const auto& e : snapshot) {
        // Entries still being checked or migrated are not ready, and this pass leaves them alone
        // however long they take.
        if (e->ready.load(std::memory_order_acquire) && now - e->last_used > static_cast<double>(settings_.idle_s)) {
            remove_locked(e->id);
            close_quiet(*e);
        }
    }
    const auto max_open = static_cast<std::size_t>(settings_.max_open);
    if (clients_.size() <= max_open) return;
    std::vector<std::shared_ptr<Entry>> by_use(order_.begin(), order_.end());
    std::stable_sort(by_use.begin(), by_use.end(), [](const auto& a, const auto& b) { return a->last_used < b->last_used; });
    for (const auto& e : by_use) {
        // Entries are sorted by last use, so the first one used too recently ends the pass. With a
        // maximum of 200, a minimum idle time of 60 and 201 entries, the oldest used 45 seconds
        // ago, all 201 stay open: the maximum is a soft limit.
        if (clients_.size() <= max_open || now - e->last_used < static_cast<double>(settings_.min_idle_s)) break;
        remove_locked(e->id);
        close_quiet(*e);
    }
}

void StationCache::evict(const std::string& station_id) {
    std::shared_ptr<Entry> gone;
    {
        std::lock_guard guard(mu_);
        if (auto it = clients_.find(station_id); it != clients_.end()) {
            gone = *it->second;
            remove_locked(station_id);
        }
    }
    // Closes after mu_ is released, so a slow close does not block callers for other stations.
    if (gone) close_quiet(*gone);
}

void StationCache::close_all() {
    std::lock_guard guard(mu_);
    for (auto& e : order_) close_quiet(*e);
    order_.clear();
    clients_.clear();
}

nlohmann::json StationCache::stats() {
    std::lock_guard guard(mu_);
    return nlohmann::json{{"open", clients_.size()}, {"max", settings_.max_open}};
}

// Gives the log only a file name or a host, never the whole address or the token. The scheme is
// swapped for https before core::split_url reads the address.
std::string StationCache::_describe(const StationConn& conn) {
    if (is_local_url(conn.url)) return "file " + std::filesystem::path(conn.url.substr(5)).filename().string();
    auto parts = core::split_url(replace_all(conn.url, "libsql:", "https:"));
    if (!parts || parts->host.empty()) return "unknown";
    return parts->host;
}

void StationCache::_log_once(const std::string& key, const std::string& msg) {
    {
        std::lock_guard guard(log_mu_);
        const double now = clock_.now();
        auto it = last_logged_.find(key);
        // With a message logged at 100, one at 129 is dropped and one at 130 goes out.
        if (it != last_logged_.end() && it->second > now - kLogEverySeconds) return;
        last_logged_[key] = now;
    }
    // Called outside log_mu_, so a slow sink does not hold up other threads' checks.
    log_(msg);
}

// Rethrows the stored exception to sort it by type. A StationUnavailable passes through unlogged;
// anything else is logged and replaced by a plain one, so its text does not reach the caller. The
// result is returned, and the caller throws it.
StationUnavailable StationCache::_unavailable(const StationConn& conn, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const StationUnavailable& e) {
        return e;
    } catch (const std::exception& e) {
        _log_once("station:" + conn.id, "[stations] cannot open the database of station " + conn.id + " (" +
                                            _describe(conn) + "): " + e.what());
    } catch (...) {
        _log_once("station:" + conn.id,
                  "[stations] cannot open the database of station " + conn.id + " (" + _describe(conn) + "): unknown error");
    }
    return StationUnavailable();
}

}  // namespace canvass::store
