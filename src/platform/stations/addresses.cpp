/*
 * Decides which database addresses a station may use and opens the matching backend.
 * validate_turso_url reduces typed text to scheme and authority after checking the host;
 * make_station_backend picks local or remote from the URL; probe opens such a backend once and
 * brings its schema up to date. Neither of the last two calls the validation itself, so callers
 * with typed text must run it first.
 */
#include "platform/stations/addresses.h"

#include <set>

#include "core/settings.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/database/schema_version.h"
#include "platform/stations/local_backend.h"
#include "platform/stations/remote_backend.h"
#include "platform/stations/station_migrations.h"

namespace canvass::store {

namespace {

// Parsed anew at each call; "Db.Example.org, ,x" gives "db.example.org" and "x".
std::set<std::string> allowed_hosts() {
    std::set<std::string> out;
    const std::string raw = core::setting_text("TURSO_ALLOWED_HOSTS");
    std::size_t start = 0;
    while (start <= raw.size()) {
        auto comma = raw.find(',', start);
        auto entry = core::lower_ascii(core::trim(raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (!entry.empty()) out.insert(entry);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

std::string validate_turso_url(const std::string& raw) {
    const std::string domain = TURSO_DB_DOMAIN;
    auto parts = core::split_url(core::trim(raw));
    if (!parts)
        throw InvalidStationUrl("That doesn't look like a valid database URL (expected libsql://your-db." + domain + ").");
    const auto& scheme = parts->scheme;
    if ((scheme != "libsql" && scheme != "https" && scheme != "wss") || parts->host.empty())
        throw InvalidStationUrl("Database URL must start with libsql:// or https://");
    if (!turso_host_allowed(parts->host))
        throw InvalidStationUrl("Only Turso databases (*." + domain + ") are supported.");
    // Rebuilt from the parts, so a path or query in the input is dropped.
    return scheme + "://" + parts->authority;
}

// The leading dot demands a whole label before the domain, so a name that merely ends in the same
// letters fails. Listed hosts are lower-cased, so `host` must be lower case to match one.
bool turso_host_allowed(const std::string& host) {
    return core::ends_with(host, std::string(".") + TURSO_DB_DOMAIN) || allowed_hosts().count(host) > 0;
}

std::unique_ptr<StationBackend> make_station_backend(const std::string& url, const std::optional<std::string>& token,
                                                     OnTimeout on_timeout, std::optional<double> read_timeout_s) {
    ensure_local_dir(url);
    if (is_local_url(url)) return std::make_unique<LocalBackend>(url);
    RemoteOptions options;
    // The optional is tested, not its value, so an explicit 0 still overrides the setting.
    options.read_timeout_s = read_timeout_s ? *read_timeout_s : read_station_db_settings().remote_timeout_s;
    return std::make_unique<RemoteBackend>(url, token, std::move(on_timeout), options);
}

// Not a read-only check: migrations run on the database.
void probe(const std::string& url, const std::optional<std::string>& token) {
    StationDB db(make_station_backend(url, token, [] {}), url, "probe");
    try {
        db.execute("SELECT 1");
        auto kv = _meta_kv(db);
        // Comes before the migrations, so a throw here leaves them unrun.
        check_schema(kv, "This station database");
        run_migrations(db);
    } catch (...) {
        // An error from closing is swallowed so that the original one reaches the caller.
        try {
            db.close();
        } catch (...) {
        }
        throw;
    }
    db.close();
}

}  // namespace canvass::store
