/*
 * Supplies what the premises link handlers share: their tables, request throttling, identifiers
 * and code hashes, tolerant readers for rows and bodies, and error answers. `ready` has to run
 * before the first query on these tables, as it creates them. Column lists pass through `_cols` on
 * the way into a query and `_row` on the way out, with the same time columns. Codes are hashed by
 * `_code_hash` both when issued and when typed, so the two agree whatever the case or punctuation.
 * A handler refuses by throwing Deny, which `add_error_handlers` turns into JSON.
 */
#include "hq/premises_link/common.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/crypto.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "runtime/context.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"

namespace canvass::store::premises_link {

// The script can run again on a database that has the tables, but IF NOT EXISTS leaves an existing
// table as it is, so editing a column here does not change one already created. premises_computers
// must precede the tables that reference it. Deleting a station removes its computers,
// applications and commands, while a request stays with station_tid set to null.
const char* const SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS premises_requests (
    request_tid     text PRIMARY KEY,
    secret_hash     text NOT NULL,
    officer_name    text NOT NULL,
    officer_phone   text NOT NULL,
    officer_role    text NOT NULL DEFAULT '',
    station_code    text NOT NULL DEFAULT '',
    computer_name   text NOT NULL DEFAULT '',
    read_back       text NOT NULL,
    status          text NOT NULL DEFAULT 'pending'
                    CHECK (status IN ('pending','approved','rejected','linked','expired')),
    reject_reason   text NOT NULL DEFAULT '',
    station_tid     text REFERENCES polling_stations(station_tid) ON DELETE SET NULL,
    verified_note   text NOT NULL DEFAULT '',
    code_hash       text,
    code_expires_at timestamptz,
    code_attempts   integer NOT NULL DEFAULT 0,
    created_at      timestamptz NOT NULL DEFAULT now(),
    created_ip      text,
    decided_at      timestamptz,
    decided_by      text,
    linked_at       timestamptz,
    computer_tid    text
);
CREATE INDEX IF NOT EXISTS premises_requests_status_idx ON premises_requests (status, created_at DESC);

CREATE TABLE IF NOT EXISTS premises_computers (
    computer_tid   text PRIMARY KEY,
    station_tid    text NOT NULL REFERENCES polling_stations(station_tid) ON DELETE CASCADE,
    request_tid    text,
    name           text NOT NULL DEFAULT '',
    officer_name   text NOT NULL DEFAULT '',
    officer_phone  text NOT NULL DEFAULT '',
    token_hash     text NOT NULL,
    status         text NOT NULL DEFAULT 'active' CHECK (status IN ('active','revoked')),
    created_at     timestamptz NOT NULL DEFAULT now(),
    approved_by    text,
    last_seen_at   timestamptz,
    last_ip        text,
    received_total bigint NOT NULL DEFAULT 0,
    revoked_at     timestamptz,
    revoked_by     text
);
CREATE INDEX IF NOT EXISTS premises_computers_station_idx ON premises_computers (station_tid);

CREATE TABLE IF NOT EXISTS premises_install_codes (
    code_tid      text PRIMARY KEY,
    code_hash     text NOT NULL UNIQUE,
    prefix        text NOT NULL DEFAULT '',
    label         text NOT NULL DEFAULT '',
    station_code  text NOT NULL DEFAULT '',
    created_by    text,
    created_at    timestamptz NOT NULL DEFAULT now(),
    expires_at    timestamptz NOT NULL,
    max_downloads integer NOT NULL DEFAULT 5,
    downloads     integer NOT NULL DEFAULT 0,
    last_used_at  timestamptz,
    last_ip       text,
    status        text NOT NULL DEFAULT 'active' CHECK (status IN ('active','revoked')),
    revoked_at    timestamptz,
    revoked_by    text
);

CREATE TABLE IF NOT EXISTS premises_applications (
    registration_tid text PRIMARY KEY,
    computer_tid     text NOT NULL REFERENCES premises_computers(computer_tid) ON DELETE CASCADE,
    station_tid      text NOT NULL REFERENCES polling_stations(station_tid) ON DELETE CASCADE,
    canvasser_tid    text NOT NULL,
    username         text NOT NULL,
    full_name        text NOT NULL,
    phone            text NOT NULL,
    id_number        text NOT NULL DEFAULT '',
    region           text NOT NULL DEFAULT '',
    constituency     text NOT NULL DEFAULT '',
    locality         text NOT NULL DEFAULT '',
    install_tid      text NOT NULL DEFAULT '',
    status           text NOT NULL DEFAULT 'pending'
                     CHECK (status IN ('pending','approved','activated','rejected')),
    reason           text NOT NULL DEFAULT '',
    campaign         text NOT NULL DEFAULT '',
    verified_note    text NOT NULL DEFAULT '',
    code_hash        text,
    code_expires_at  timestamptz,
    attempts         integer NOT NULL DEFAULT 0,
    created_at       timestamptz NOT NULL DEFAULT now(),
    decided_at       timestamptz,
    decided_by       text,
    activated_at     timestamptz
);
CREATE INDEX IF NOT EXISTS premises_applications_status_idx ON premises_applications (status, created_at DESC);

CREATE TABLE IF NOT EXISTS premises_commands (
    command_tid  text PRIMARY KEY,
    computer_tid text NOT NULL REFERENCES premises_computers(computer_tid) ON DELETE CASCADE,
    station_tid  text NOT NULL REFERENCES polling_stations(station_tid) ON DELETE CASCADE,
    kind         text NOT NULL,
    label        text NOT NULL DEFAULT '',
    payload      jsonb NOT NULL DEFAULT '{}'::jsonb,
    status       text NOT NULL DEFAULT 'queued' CHECK (status IN ('queued','sent','applied','failed')),
    created_at   timestamptz NOT NULL DEFAULT now(),
    created_by   text,
    sent_at      timestamptz,
    applied_at   timestamptz,
    result       text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS premises_commands_pull_idx ON premises_commands (computer_tid, status);
)SQL";

// Leaves out secret_hash, code_hash and created_ip, so a listing built from these names does not
// carry them.
const std::vector<std::string> _REQ_COLS = {
    "request_tid", "officer_name",    "officer_phone", "officer_role", "station_code", "computer_name",
    "read_back",   "status",          "reject_reason", "station_tid",  "verified_note", "code_expires_at",
    "code_attempts", "created_at",    "decided_at",    "decided_by",   "linked_at",    "computer_tid"};

// Leaves out code_hash, computer_tid and install_tid. `admin_applications` sends every column
// named here to the admin, so adding one publishes it.
const std::vector<std::string> _APP_COLS = {
    "registration_tid", "station_tid", "canvasser_tid", "username",      "full_name",       "phone",    "id_number",
    "region",           "constituency", "locality",     "status",        "reason",          "campaign", "verified_note",
    "code_expires_at",  "attempts",    "created_at",    "decided_at",    "decided_by",      "activated_at"};

// ---------------------------------------------------------------------------------------------
// Throttle tables.

std::deque<double>& HitTable::pruned(const std::string& address, double now, double window) {
    // The caller must hold `mu_`. An unknown address gets an empty entry. Hits are appended in
    // time order, so trimming from the front is enough; with a window of 60, a hit at 100 is
    // dropped at 160 and still counts at 159.
    auto& hits = hits_[address];
    while (!hits.empty() && now - hits.front() >= window) hits.pop_front();
    return hits;
}

// The caller must hold `mu_`. The last hit is the newest, so once it has left the window the whole
// entry can go. Entries with some live hits are kept whole and trimmed later by `pruned`.
void HitTable::sweep(double now, double window) {
    for (auto it = hits_.begin(); it != hits_.end();) {
        if (it->second.empty() || now - it->second.back() >= window) it = hits_.erase(it);
        else ++it;
    }
}

bool HitTable::admit(const std::string& address, double now, std::size_t limit, double window) {
    // One lock covers the test and the append, so two requests cannot both take the last place.
    std::lock_guard lock(mu_);
    auto& hits = pruned(address, now, window);
    // A refused request is not recorded and does not prolong the wait. With limit 3, window 60 and
    // hits at 0, 10 and 20, a call at 30 is refused and one at 60 is admitted, as the hit at 0 has
    // just expired.
    if (hits.size() >= limit) return false;
    hits.push_back(now);
    // Must stay after the last use of `hits`, since sweeping erases map entries. The address just
    // admitted survives because its newest hit is `now`.
    if (hits_.size() > SWEEP_ABOVE) sweep(now, window);
    return true;
}

std::size_t HitTable::count(const std::string& address, double now, double window) {
    std::lock_guard lock(mu_);
    // Looks up without `pruned`, so asking about an unknown address adds no entry and expired hits
    // are skipped, not removed.
    auto it = hits_.find(address);
    if (it == hits_.end()) return 0;
    return static_cast<std::size_t>(
        std::count_if(it->second.begin(), it->second.end(), [&](double t) { return now - t < window; }));
}

void HitTable::record(const std::string& address, double now, double window) {
    // Applies no limit. `count` and `record` lock separately, so other requests may come between
    // them; `admit` is the one that tests and records in a single step.
    std::lock_guard lock(mu_);
    pruned(address, now, window).push_back(now);
    if (hits_.size() > SWEEP_ABOVE) sweep(now, window);
}

std::size_t HitTable::addresses() const {
    // Includes addresses whose hits have expired but have not been swept yet.
    std::lock_guard lock(mu_);
    return hits_.size();
}

// ---------------------------------------------------------------------------------------------
// State and readiness.

Platform& PremisesState::platform() const {
    // Throws instead of handing back null, so callers can use the reference without a test.
    if (!ctx.platform) throw PlatformUnavailable();
    return *ctx.platform;
}
Registry& PremisesState::registry() const { return ctx.state<Registry>(); }
const core::Clock& PremisesState::clock() const { return ctx.clock(); }

// Creates the state on first use and then returns the same object for that context, which is what
// makes its readiness flag and other members shared between requests.
PremisesState& premises_state(runtime::Context& ctx) {
    if (auto* s = ctx.find_state<PremisesState>()) return *s;
    return ctx.emplace_state<PremisesState>(ctx);
}

// Threads may pass the flag test together; the advisory lock makes them run the script one after
// another, and repeating it does no harm. The flag is set last, so a failure leaves it false and
// the next call tries again.
void ready(PremisesState& state) {
    if (state._ready.load()) return;
    Platform& platform = state.platform();
    platform.platform_ready();  // the premises tables reference polling_stations
    platform.with_advisory_lock(PREMISES_LOCK, [](sql::PgConnection& c) { c.exec_script(SCHEMA); });
    state._ready = true;
}

// ---------------------------------------------------------------------------------------------
// Identifiers, hashes and text.

std::string _tid(std::string_view prefix) { return std::string(prefix) + "_" + core::random_choice(_ALPHA, 22); }

std::string _sha(std::string_view text) { return core::sha256_hex(text); }

// Hashes are compared here so that the time taken does not reveal how much of a guess agrees.
bool _same(std::string_view a, std::string_view b) { return core::constant_time_equal(a, b); }

std::string _clean(const Json& value, std::size_t n) { return core::clean_value(value, n); }

// Letters are raised to upper case and everything but ASCII letters and digits is dropped, so
// "ab1-2c d" becomes "AB12CD". Input without such characters gives "", which callers must expect.
std::string _norm_code(const Json& value) {
    const std::string text = value.is_string() ? value.get<std::string>() : core::value_text(value);
    std::string out;
    for (char c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

// The owner is part of the hashed text, so a code issued for one record does not match another
// that has the same code. For owner "r1" and code "ab-12" the text is "r1:AB12"; changing this
// form would invalidate the hashes already stored.
std::string _code_hash(std::string_view owner_tid, const Json& code) {
    return _sha(std::string(owner_tid) + ":" + _norm_code(code));
}

std::string _secret() { return core::base64url_encode(core::random_bytes(32)); }

std::string _iso(double unix_seconds) { return core::format_iso_micro(unix_seconds); }

// Names go into the SQL as they are, so they must come from fixed lists and not from a request.
// For status and created_at with alias "a", the latter a time column, the result is "a.status,
// (a.created_at AT TIME ZONE 'UTC') AS created_at". The AS keeps the plain name under which `_row`
// looks the column up.
std::string _cols(const std::vector<std::string>& cols, const std::vector<std::string>& time_cols,
                  std::string_view alias) {
    const std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
    std::string out;
    for (const auto& c : cols) {
        if (!out.empty()) out += ", ";
        if (std::find(time_cols.begin(), time_cols.end(), c) != time_cols.end())
            out += "(" + prefix + c + " AT TIME ZONE 'UTC') AS " + c;
        else
            out += prefix + c;
    }
    return out;
}

Json _row(const sql::PgRow& row, const std::vector<std::string>& time_cols) {
    Json out = row;
    for (const auto& c : time_cols) {
        auto it = out.find(c);
        // A null time stays null, and a time column that was not selected is skipped.
        if (it != out.end() && it->is_string()) *it = core::iso_from_pg_timestamp(it->get<std::string>());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Checks of identifiers and names.

namespace {

bool in_alpha(char c) { return _ALPHA.find(c) != std::string_view::npos; }
// Plain ASCII ranges, unlike the <cctype> functions, do not depend on the locale and accept
// negative char values.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return digit(c) || lower(c) || (c >= 'A' && c <= 'Z'); }

// `rest` is one or more characters of [a-z0-9_], then `tail`.
bool channel(std::string_view s) {
    // all_of is true for an empty range, so without this test "latest-.json" would pass.
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return lower(c) || digit(c) || c == '_'; });
}

}  // namespace

// Accepts the form `_tid` builds: a prefix, an underscore and 22 characters of `_ALPHA`. The
// prefix must be lower-case letters only; one with an underscore of its own would be split too
// early and leave a suffix longer than 22.
bool _TID(std::string_view text) {
    const auto us = text.find('_');
    if (us == std::string_view::npos || us == 0) return false;
    if (!std::all_of(text.begin(), text.begin() + us, lower)) return false;
    const auto suffix = text.substr(us + 1);
    return suffix.size() == 22 && std::all_of(suffix.begin(), suffix.end(), in_alpha);
}

// Looser than `_TID`: any 1 to 64 ASCII letters, digits, underscores or hyphens, for identifiers
// that need not follow the `_tid` form.
bool _SAFE_ID(std::string_view text) {
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

// An allow list of whole file names. No accepted form can contain a slash or backslash, so a name
// stays a single path segment.
bool _DL_FILE(std::string_view name) {
    if (name == "latest.json" || name == "install.sh" || name == "install-binary.sh" || name == "install.ps1") return true;
    // The 7 and 5 are the lengths of "latest-" and ".json", so "latest-beta.json" yields "beta".
    // The two cannot overlap, as one ends in a hyphen and the other starts with a dot, so the
    // subtraction does not go below zero.
    if (core::starts_with(name, "latest-") && core::ends_with(name, ".json"))
        return channel(name.substr(7, name.size() - 7 - 5));
    constexpr std::string_view product = "tallyvox-station-";
    if (core::starts_with(name, product) && core::ends_with(name, ".zip")) {
        // The 4 is the length of ".zip"; what remains between prefix and ending is the version,
        // for instance "1.2.0".
        const auto version = name.substr(product.size(), name.size() - product.size() - 4);
        return !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
            return alnum(c) || c == '.' || c == '_' || c == '-';
        });
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Throttle, callers and bodies.

void _throttle(PremisesState& state, HitTable& table, const std::string& address, std::size_t limit) {
    // An admitted request is counted by this same call. Each table counts on its own, so the
    // limits of different tables do not add up.
    if (!table.admit(address, state.clock().now(), limit, _WINDOW))
        throw Deny("Too many attempts from this connection. Try again later.", 429);
}

std::string _client(const web::Request& request) {
    // Requests without an address share the "?" entry, and so one throttle allowance.
    return request.remote_addr.empty() ? std::string("?") : request.remote_addr;
}

// Without a session or a text admin_tid the result is nullopt, which keeps "unknown" distinct from
// an empty identifier.
std::optional<std::string> _admin_tid(const web::Request& request) {
    if (!request.session) return std::nullopt;
    auto v = request.session->get("admin_tid");
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

Json _body(const web::Request& request) {
    auto body = request.json_silent();
    // No body and an empty one both become {}, so handlers can look members up directly and apply
    // their own defaults. A non-empty list or bare value is refused below.
    if (!body || !core::truthy(*body)) return Json::object();
    if (!body->is_object()) throw Deny("Send the request as a JSON object.", 400);
    return std::move(*body);
}

// Null, missing and non-text columns all read as "", so a caller that must tell null from empty
// has to look at the row itself.
std::string _text(const sql::PgRow& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string _text_member(const Json& body, const char* key) {
    auto it = body.find(key);
    // A number is not converted here, unlike in `_norm_code`, which accepts one.
    if (it == body.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Reads a whole number leniently: fractions are cut toward zero, values beyond 64 bits stop at the
// nearest limit, and nullopt is left for what is no number at all. Stopping at the limit lets
// `_lifetime` clamp a huge value to its maximum instead of falling back to the default.
std::optional<std::int64_t> _whole(const Json& value) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(hi) ? hi : static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            // 2.9 becomes 2 and -2.9 becomes -2; NaN and infinity stay as they are and are refused
            // next.
            const double d = std::trunc(value.get<double>());
            if (!std::isfinite(d)) return std::nullopt;
            // The bound lies a little under 2^63, about 9.223e18, because casting a double outside
            // the 64-bit range is undefined. Values between the two go to the limit as well.
            if (d >= 9.2e18) return hi;
            if (d <= -9.2e18) return lo;
            return static_cast<std::int64_t>(d);
        }
        case Json::value_t::string: {
            const std::string t = core::trim(value.get<std::string>());
            // The sign is taken off only for the digit check. " +15 " gives 15, while "1.5", "-"
            // and blank text give nullopt.
            std::string_view digits = t;
            bool negative = false;
            if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
                negative = digits[0] == '-';
                digits.remove_prefix(1);
            }
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), digit)) return std::nullopt;
            // The plus sign is removed before parsing and the minus kept. `t` is not empty here,
            // since at least one digit was found.
            if (auto n = core::parse_int_strict(t[0] == '+' ? std::string_view(t).substr(1) : std::string_view(t)))
                return *n;
            return negative ? lo : hi;  // a whole number too long for 64 bits
        }
        default: return std::nullopt;
    }
}

// Absent, empty and unreadable values take `def`, which is not clamped; a readable one is brought
// into lo..hi, so -5 gives `lo`. `lo` must not exceed `hi`.
std::int64_t _lifetime(const Json& body, const char* key, std::int64_t def, std::int64_t lo, std::int64_t hi) {
    auto it = body.find(key);
    if (it == body.end() || !core::truthy(*it)) return def;
    auto n = _whole(*it);
    if (!n) return def;
    return std::clamp(*n, lo, hi);
}

// ---------------------------------------------------------------------------------------------
// Error handlers.

void add_error_handlers(web::RouteGroup& bp) {
    auto render = [](const Deny& d) {
        Json body{{"error", d.what()}};
        // Extra members are written after the sentence, so one named "error" would replace it.
        if (d.extra.is_object())
            for (const auto& [k, v] : d.extra.items()) body[k] = v;
        return web::Response::json(d.code, body);
    };
    bp.errorhandler<Deny>([render](web::Request&, const Deny& d) -> std::optional<web::Response> { return render(d); });
    // DenyAfterPause gets the same body as Deny; it has its own handler so that `hold` can be set
    // on the response.
    bp.errorhandler<DenyAfterPause>([render](web::Request&, const DenyAfterPause& d) -> std::optional<web::Response> {
        web::Response r = render(d);
        r.hold = PAUSE;
        return r;
    });
    // Only exceptions that `platform_outage_answer` recognises become a 503 with its sentence.
    bp.errorhandler<std::exception>([](web::Request&, const std::exception& e) -> std::optional<web::Response> {
        if (auto sentence = platform_outage_answer(e, "premises")) return web::Response::error(503, *sentence);
        return std::nullopt;  // text the database cannot hold: the application's one answer
    });
}

std::string text(const sql::PgRow& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace canvass::store::premises_link
