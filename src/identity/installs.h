// Phone installs: the install identifier each copy of the phone application names itself with,
// the tables that record phones and which canvassers used them, the hooks that recognise the
// phone on every request and record its use, and the blocking of a phone.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/context.h"
#include "runtime/db_pool.h"
#include "sql/db.h"
#include "web/app.h"

namespace canvass::identity {

// "install_" followed by exactly 22 Base58 characters (no 0, O, I or l), nothing around it.
bool valid_install_tid(std::string_view text);
// A fresh install identifier from 16 random bytes, its suffix padded with "1" to 22 characters.
std::string new_install_tid();
// The 22-character suffix of 16 bytes read as one big-endian number.
std::string install_suffix(const std::string& bytes16);

// Creates app_installs and install_canvassers when missing, adds install_tid (with its index)
// to canvass_results and track_points, and makes again each of the two triggers that queue a
// phone in the outbox whose stored statement differs from its own. Each statement takes effect
// as it runs. Needs the outbox tables and track_points.
void apply_install_migration(const std::filesystem::path& db_path);
// The same on a connection the caller holds (foreign keys off).
void apply_install_migration(sql::Db& db);

// The module state: the throttle of the recorder. A phone is written at most once a minute,
// except that a phone-and-canvasser pair not yet written by this application is written at once.
struct Installs {
    explicit Installs(const runtime::Context& ctx);
    static constexpr double TOUCH_EVERY_S = 60;
    const core::Clock* clock;
    std::filesystem::path db_path;
    // The context's writers' turn on canvassing.db, taken by the recorder (it writes around
    // every API request, beside the knocks).
    std::mutex* write_turn;
    std::mutex _lock;
    std::map<std::string, double> _touched;                    // phone -> monotonic time of its last write
    std::set<std::pair<std::string, std::int64_t>> _linked;    // (phone, canvasser id) written

    // canvassing.db with a 30-second wait for the write lock and no foreign-key enforcement.
    sql::Db _db() const;
    // The same connections, kept between requests for the check and the record that run around
    // every API request.
    runtime::DbPool _connections;
    // The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
    std::string _now() const;
};
Installs& load_installs(runtime::Context& ctx);

// The request's validated install identifier (set by identify_install), or none.
std::optional<std::string> current_install(const web::Request& request);

// The phone's User-Agent as stored in app_installs: at most 300 characters of UTF-8 text (bytes
// that are not UTF-8 become U+FFFD, so that the record can still be sent on), empty when absent.
std::string phone_user_agent(const web::Request& request);

// Before every request: keeps the X-Install-Id of the request and refuses API calls of a blocked
// phone (but /api/installs/me and /api/logout) with 403 and code "install_revoked".
std::optional<web::Response> identify_install(const Installs& st, web::Request& request);
// After every request: records the phone and the signed-in canvasser who used it. Never changes
// the response (read where it is); a failed write is retried on the phone's next request.
void record_install(Installs& st, web::Request& request, const web::Response& response);

// What the blocking call borrows of the field sync's settings; the start-up fills it.
struct RevocationSettings {
    std::string secret;        // URNWELL_SYNC_SECRET
    std::string urnwell_url;   // URNWELL_URL as written
    std::int64_t http_timeout = 20;
};

// Sets the local copy of a phone's blocked state, inserting a stub row for a phone never seen.
// With `db` given it neither commits nor closes (the caller's transaction holds it).
void apply_revocation(const Installs& st, const std::string& install_tid, bool revoked, sql::Db* db = nullptr);

// "installs" under /api/installs: register, me, list, revoke. Registering it installs both hooks
// on the whole application.
web::RouteGroup installs_bp(runtime::Context& ctx, RevocationSettings revocation);

// GET /api/typed/<typed_id>: the record any typed or install identifier names (admins only).
web::Response resolve_typed_id(runtime::Context& ctx, web::Request& request, const std::string& typed_id);

}  // namespace canvass::identity
