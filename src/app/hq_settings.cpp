#include "app/hq_settings.h"

#include <algorithm>

namespace canvass::app {
namespace {

constexpr SettingLine kSettings[] = {
    {"HOST", "address to listen on", "127.0.0.1"},
    {"PORT", "port to listen on (0: any free port)", "8080"},
    {"DATABASE_URL", "the platform database, PostgreSQL 15 with PostGIS (postgresql://user:password@host:port/db)",
     "unset (the headquarters part is off)"},
    {"PG_POOL_MAX", "most connections to the platform database at once", "10"},
    {"SECRET_KEY", "signs the session cookies; without it everyone is signed out at every restart",
     "a random key at each start"},
    {"SECRETS_KEY", "seals the secrets kept in the platform database (hosted provider token, station keys)",
     "unset (SECRETS_DEV_KEY stands in)"},
    {"SECRETS_DEV_KEY", "stands in for SECRETS_KEY outside production", "unset"},
    {"APP_ENV", "production: Secure cookies, SECRETS_KEY required, station databases hosted", "unset"},
    {"DB_DIR", "data folder: station databases in DB_DIR/stations, audit spool, sign-in throttle, map tiles",
     "data in the program folder"},
    {"ALLOW_LOCAL_STATION_DB", "true: station databases may be local files in production too", "unset"},
    {"COOKIE_SECURE", "1: session cookie sent over HTTPS only; 0: not even in production", "1 in production, else 0"},
    {"MAX_CONTENT_LENGTH", "largest request body in bytes (larger: 413)", "12582912 (12 MiB)"},
    {"MAX_BODY_BYTES_IN_FLIGHT", "body budget: request body bytes held at once by all requests (beyond: 503)",
     "0 (four times MAX_CONTENT_LENGTH)"},
    {"MAX_LENT_THREADS", "most threads lent at once to serve other requests while requests wait (knocks on their group's commit)",
     "0 (sixteen times the 8 worker threads)"},
    {"TRUST_PROXY_HOPS", "reverse proxies in front whose X-Forwarded-For, -Proto and -Host are believed", "0"},
    {"CORS_ALLOWED_ORIGINS", "comma-separated origins whose pages may call the service with credentials", "none"},
    {"CROSS_ORIGIN_ISOLATE", "1: answers carry the cross-origin isolation headers", "unset"},
    {"ADMIN_SESSION_HOURS", "hours an admin's session lasts", "8"},
    {"CANVASSER_SESSION_DAYS", "days a canvasser's session lasts", "7"},
    {"LOGIN_MAX_FAILS", "failed sign-ins of one account from one address before a lock-out", "6"},
    {"LOGIN_WINDOW_S", "seconds over which failed sign-ins are counted", "900"},
    {"LOGIN_LOCK_S", "seconds a lock-out lasts", "900"},
    {"LOGIN_IP_MAX_FAILS", "failed sign-ins from one address, any account, before a lock-out", "40"},
    {"AUDIT_SPOOL_MAX_BYTES", "largest audit spool kept on disk while the platform database is down",
     "67108864 (64 MiB)"},
    {"STATION_CLIENT_CACHE", "station databases kept open at once (2 to 5000)", "200"},
    {"STATION_CLIENT_IDLE_SECONDS", "an open station database unused this long is closed (5 to 86400)", "900"},
    {"STATION_CLIENT_MIN_IDLE_SECONDS", "one used more recently is not closed to make room (0 to 3600)", "60"},
    {"TURSO_ORG", "the hosted database provider's organization, for new station databases", "unset"},
    {"TURSO_API_TOKEN", "the provider's API token (an admin can store an account instead)", "unset"},
    {"TURSO_GROUP", "the provider's group new station databases go into", "default"},
    {"TURSO_API_BASE", "the provider's API address", "https://api.turso.tech"},
    {"TURSO_ALLOWED_HOSTS", "comma-separated hosts accepted for station databases besides *.turso.io", "none"},
    {"TURSO_TIMEOUT_MS", "milliseconds a request to a hosted station database may take (1000 to 120000)", "15000"},
    {"ADMIN_INGEST_KICK", "1: a station's new work is copied for admins right after each knock or import", "1"},
    {"FIELD_API", "v2: station mode, the older page's /api calls answered from the station databases", "unset"},
    {"APP_HOST", "host name of headquarters' own address", "unset"},
    {"STATION_DOMAIN", "parent domain of the stations' own addresses (code.STATION_DOMAIN)", "unset"},
    {"STATION_RELEASES_DIR", "folder of the station release that install codes download", "station-release in the program folder"},
    {"URNWELL_URL", "the voting system's address", "http://127.0.0.1:3000"},
    {"URNWELL_SYNC_SECRET", "the secret shared with the voting system; the field sync runs only with it", "unset"},
    {"SYNC_PATH", "the voting system's path that receives the field sync", "/api/canvass/sync"},
    {"SYNC_POLL_SECONDS", "seconds between two rounds of the field sync and the station sync", "30"},
    {"SYNC_BATCH_SIZE", "records in one field sync batch", "200"},
    {"SYNC_HTTP_TIMEOUT", "seconds a field sync request may take", "20"},
    {"DOORSTEAD_DEVICE_ID", "this installation's name in the field sync", "unset"},
    {"APPROVAL_AUTHORITY", "who approves volunteer registrations: urnwell or local",
     "urnwell when URNWELL_SYNC_SECRET is set, else local"},
    {"APPLICATIONS_PATH", "the voting system's path for volunteer applications", "/api/canvass/applications"},
    {"VOTER_DEFAULT_PASSWORD", "password of voters registered in bulk when the request gives none", "unset"},
    {"MAP_TILES_DIR", "folder of the offline map file", "DB_DIR/tiles, else data/tiles in the program folder"},
    {"MAP_VECTOR_FILE", "name of the offline map file in that folder", "kenya.pmtiles"},
    {"MAP_STYLE", "theme of the vector map: light or dark", "light"},
    {"MAP_TILE_CORS", "0: the map configuration tells pages the tiles are not cross-origin", "1"},
    {"MAP_ROAD_TILES", "address template of road raster tiles", "unset"},
    {"MAP_ROAD_ATTRIBUTION", "credit line shown with the road tiles", "unset"},
    {"MAP_SAT_TILES", "address template of satellite raster tiles", "unset"},
    {"MAP_SAT_ATTRIBUTION", "credit line shown with the satellite tiles", "unset"},
    {"ROUTING_URL", "the routing engine's address (walking routes between doors)", "unset (no routing engine)"},
    {"ROUTING_PROFILE", "the routing engine's profile", "foot"},
    {"ANTHROPIC_API_KEY", "the language model's key; without it the model's features are off", "unset"},
    {"ANTHROPIC_MODEL", "the model asked", "claude-haiku-5-5"},
    {"ANTHROPIC_BASE_URL", "the model's API address", "https://api.anthropic.com"},
    {"AI_DAILY_CAP", "budget: model calls a day, for the whole service", "300"},
    {"AI_CACHE_SECONDS", "seconds a model answer is reused for the same question", "600"},
    {"REGION_REQUIRED", "how strictly walklists need the canvasser's region: scoped, all or none", "scoped"},
    {"AREAS_PER_DAY", "walklists one canvasser may make of their own area in a day (0 or less: no limit)", "5"},
    {"ANCHOR_AUTO_APPROVE", "1: an agent's new signing key is approved at once", "unset (new keys wait for approval)"},
    {"PREMISES_MODE", "set by the station program; leave it unset at headquarters", "unset"},
    {"PREMISES_DIR", "set by the station program (its data folder); leave it unset at headquarters", "unset"},
    {"PREMISES_DATA", "the same as PREMISES_DIR, read first; leave it unset at headquarters", "unset"},
    {"PASSWORD_HASH_MEMORY_KIB", "tests only: lowers the memory of new password hashes; leave it unset", "65536"},
};

}  // namespace

std::span<const SettingLine> hq_settings() { return kSettings; }

std::string hq_server_help(std::size_t worker_threads) {
    std::size_t width = 0;
    for (const auto& s : kSettings) width = std::max(width, s.name.size());
    std::string out =
        "usage: hq-server [--help]\n"
        "The headquarters web service. It serves the program folder (the folder holding hq-server,\n"
        "with canvassing.db copied from premises/starter.db) on HOST:PORT until SIGINT or SIGTERM.\n"
        "Its settings come from the environment:\n\n";
    for (const auto& s : kSettings) {
        out += "  ";
        out += s.name;
        out.append(width - s.name.size() + 2, ' ');
        out += s.line;
        out += " (default: ";
        out += s.fallback;
        out += ")\n";
    }
    out += "\nIt serves with " + std::to_string(worker_threads) + " worker threads, a fixed number.\n";
    return out;
}

}  // namespace canvass::app
