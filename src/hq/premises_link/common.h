// The common ground of the premises link (the headquarters end of a station computer's link):
// the link's tables and their one-time creation, its constants, identifiers, hashes and text
// rules, the per-address throttles, the body rule, the lifetime reader and the refusals
// (answered by the group's handlers, a refusal of a secret after a pause held by the transport).
// Every premises route builds on these; the module state hangs on runtime::Context.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_text.h"
#include "sql/pg.h"
#include "hq/field/frame.h"
#include "web/app.h"

namespace canvass::runtime {
class Context;
}
namespace canvass::core {
class Clock;
}

namespace canvass::store {
class Platform;
class Registry;
}  // namespace canvass::store

namespace canvass::store::premises_link {

using field::Deny;
using web::Json;

// Limits of the link.
inline constexpr std::int64_t MAX_PENDING = 500;   // join requests waiting at once
inline constexpr std::int64_t CODE_TRIES = 5;      // wrong join codes before the code is cancelled
inline constexpr std::int64_t MIN_TTL = 5;         // shortest one-time code lifetime, minutes
inline constexpr std::int64_t MAX_TTL = 1440;      // longest join code lifetime, minutes
inline constexpr std::int64_t DEFAULT_TTL = 30;    // join code lifetime when none is given
inline constexpr double _WINDOW = 3600;            // throttle window, seconds
inline constexpr std::size_t _MAX_HITS = 8;        // join requests per address per window
inline constexpr std::size_t LINK_MAX_HITS = 30;   // link calls per address per window
inline constexpr std::int64_t APP_TRIES = 5;       // wrong activation codes before a lock
inline constexpr std::size_t MAX_ITEMS = 2000;     // items in one sync batch
inline constexpr std::size_t DL_MAX_FAILS = 30;    // failed downloads per address per window
inline constexpr double DL_WINDOW = 600;           // window of the download failures, seconds
inline constexpr long long PREMISES_LOCK = 727002; // advisory lock of the table creation
// A throttle table is swept of addresses without a hit inside their window once it holds more
// addresses than this, so that rotating addresses cannot grow it without end.
inline constexpr std::size_t SWEEP_ABOVE = 10000;
// The wait before a refusal of a secret or key is written (held by the transport).
inline constexpr std::chrono::milliseconds PAUSE{200};

inline constexpr std::string_view _ALPHA = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view _CODE_ALPHA = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view _PW_ALPHA = "abcdefghjkmnpqrstuvwxyz23456789";

// The five tables and four indexes, created when missing; nothing is ever altered.
extern const char* const SCHEMA;

// What admins see of a join request (all but the hashes and the asking address).
extern const std::vector<std::string> _REQ_COLS;
// What admins see of a volunteer application.
extern const std::vector<std::string> _APP_COLS;

// Per-address hit times inside a window. Every call is one step under the table's own lock.
class HitTable {
public:
    // Prunes the address's hits to the window; refuses (false) when `limit` or more remain,
    // else records `now` and admits.
    bool admit(const std::string& address, double now, std::size_t limit, double window);
    // The address's hits inside the window.
    std::size_t count(const std::string& address, double now, double window);
    // Records one hit, keeping only those inside the window.
    void record(const std::string& address, double now, double window);
    std::size_t addresses() const;

private:
    std::deque<double>& pruned(const std::string& address, double now, double window);
    void sweep(double now, double window);
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::deque<double>> hits_;
};

// The module state: the readiness flag and the three throttle tables of this process.
struct PremisesState {
    explicit PremisesState(runtime::Context& ctx) : ctx(ctx) {}
    runtime::Context& ctx;
    std::atomic<bool> _ready{false};
    HitTable _HITS;       // join requests
    HitTable _LINK_HITS;  // link attempts
    HitTable _DL_FAILS;   // failed downloads

    Platform& platform() const;
    Registry& registry() const;
    const core::Clock& clock() const;
};

// The state of this context, made on first use.
PremisesState& premises_state(runtime::Context& ctx);

// The platform schema and then the premises tables, once per process: on one pooled connection,
// under the advisory lock 727002, the whole SCHEMA in one transaction; the lock is released on
// every path (and the connection closed when the release fails). Raises what the database raises.
void ready(PremisesState& state);

// `prefix`, "_" and 22 characters drawn from _ALPHA by the cryptographic source.
std::string _tid(std::string_view prefix);
// SHA-256 of the UTF-8 text, 64 lower-case hexadecimal digits.
std::string _sha(std::string_view text);
// Constant-time equality; callers always pass a fresh digest on one side.
bool _same(std::string_view a, std::string_view b);
// Free text of a request value: whitespace runs made one space, trimmed, cut to n code points.
std::string _clean(const Json& value, std::size_t n);
// A one-time code as typed: upper-cased, everything but A-Z and 0-9 dropped.
std::string _norm_code(const Json& value);
// _sha of the owner's identifier, ":" and the normalised code.
std::string _code_hash(std::string_view owner_tid, const Json& code);
// 32 random bytes as URL-safe base64 without fill (43 characters).
std::string _secret();
// A time computed here, as ISO 8601 UTC text with "+00:00" (fraction only when not zero).
std::string _iso(double unix_seconds);
// A select list of `cols` (each prefixed by `alias` and "." when given); the time columns among
// them are read in UTC so that _row writes them with "+00:00".
std::string _cols(const std::vector<std::string>& cols, const std::vector<std::string>& time_cols,
                  std::string_view alias = "");
// The row's time columns as ISO 8601 text; every other value unchanged.
Json _row(const sql::PgRow& row, const std::vector<std::string>& time_cols);

// _TID: a lower-case prefix, "_" and exactly 22 characters of _ALPHA.
bool _TID(std::string_view text);
// _SAFE_ID: 1 to 64 letters, digits, "_" or "-".
bool _SAFE_ID(std::string_view text);
// _DL_FILE: the release files the download route serves.
bool _DL_FILE(std::string_view name);

// Refuses with 429 when the address already has `limit` admitted hits inside _WINDOW.
void _throttle(PremisesState& state, HitTable& table, const std::string& address, std::size_t limit);
// The request's client address (after trusted proxy hops), or "?".
std::string _client(const web::Request& request);
// The signed-in admin's typed identifier, when the session holds one.
std::optional<std::string> _admin_tid(const web::Request& request);

// The body of a premises call: read only when declared JSON; missing, unparsable, empty or false
// JSON is an empty object; any other JSON that is not an object is refused with 400.
Json _body(const web::Request& request);
// The row's value under `key` when it is text, else "".
std::string _text(const sql::PgRow& row, const char* key);
// The member when it is JSON text, else "" (a secret or identifier of another type is empty).
std::string _text_member(const Json& body, const char* key);

// A whole number read as lifetimes and counts are read: a JSON number cut toward zero, true as
// 1, false as 0, a text that spells a whole number (blanks and a sign allowed); nullopt for
// anything else. Values beyond 64 bits saturate.
std::optional<std::int64_t> _whole(const Json& value);
// A lifetime or count from a body member: absent or false values and anything unreadable give
// `def`; the number read is clamped to lo..hi.
std::int64_t _lifetime(const Json& body, const char* key, std::int64_t def, std::int64_t lo, std::int64_t hi);

// A refusal of a secret or a key: answered like a Deny, written after PAUSE.
struct DenyAfterPause : Deny {
    using Deny::Deny;
};

// The group's handlers: Deny (with its extra fields), DenyAfterPause, the platform rule
// (PlatformUnavailable 503 with its message, an unreachable database 503 with the fixed
// sentence and the reason in the log), and 400 for request text holding a NUL character, which
// the database refuses; anything else stays a 500.
void add_error_handlers(web::RouteGroup& bp);

// A text column of a row; empty when it is absent, NULL or not text.
std::string text(const sql::PgRow& row, const char* key);

}  // namespace canvass::store::premises_link
