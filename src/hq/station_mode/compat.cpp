// The station-mode gate, its route table and the pass-through list.
#include "hq/station_mode/compat.h"

#include <limits>

#include "runtime/context.h"
#include "runtime/station_mode.h"
#include "hq/field/frame.h"
#include "platform/database/platform_db.h"

namespace canvass::store::station_mode {
namespace {

// Answers the /api/ calls of station mode ahead of the app's other routes. install registers gate
// to run before requests; gate returns no value to let a request go on, or a response to answer
// it. With the mode on, a path is tried against the pass list and then the route table, whose
// handlers run inside _answer so that known errors become JSON. This digit group is the only
// pattern syntax match_row understands; the rest of a pattern is compared literally.
constexpr std::string_view kDigitGroup = "(\\d+)";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The digits as a number: leading zeros dropped, none when beyond 64 bits.
PathId digits_value(std::string_view digits) {
    std::int64_t v = 0;
    for (char c : digits) {
        const int d = c - '0';
        // Tests for overflow before multiplying, since signed overflow is undefined. After
        // 922337203685477580 a final 7 still fits, as the bound is that same number, but for an 8
        // the bound drops by one and the result is empty.
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// substr stops at the end of the text, so a path shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool enabled() { return runtime::station_mode_enabled(); }

web::Response _no(const std::string& msg, int status, const Json& extra) {
    Json body{{"error", msg}};
    // Extra members are written after the message, so an "error" among them replaces it. Anything
    // but an object is ignored.
    if (extra.is_object())
        for (const auto& [k, v] : extra.items()) body[k] = v;
    return web::Response::json(status, body);
}

// Built once, on first use. gate takes the first row that fits, so order would matter if two
// patterns overlapped; "nearby" and the digit group cannot, because the group takes digits only.
const std::vector<RouteRow>& _ROUTES() {
    // Rows without a handler yet answer 501 like a call without a row.
    static const std::vector<RouteRow> rows = {
        {"POST", "^/api/login$", &login},
        {"GET", "^/api/campaigns$", &campaigns},
        {"GET", "^/api/walklists$", &walklists},
        {"GET", "^/api/walklists/nearby$", &nearby},
        {"GET", "^/api/offline/bundle$", &offline_bundle},
        {"POST", "^/api/geo/track$", &geo_track_post},
        {"GET", "^/api/geo/canvassers/(\\d+)/track$", &geo_track_get},
        {"GET", "^/api/sync/status$", &sync_status},
        {"POST", "^/api/sync/now$", &sync_now},
        {"GET", "^/api/scripts$", &scripts_get},
        {"GET", "^/api/ai/status$", &ai_status},
        {"GET", "^/api/ai/briefing$", &ai_briefing},
        {"GET", "^/api/walklists/(\\d+)$", &walklist},
        {"GET", "^/api/walklists/(\\d+)/distance$", &distance},
        {"POST", "^/api/canvass$", &canvass},
        {"POST", "^/api/canvass/batch$", &canvass_batch},
        {"GET", "^/api/stats$", &stats},
        {"GET", "^/api/canvasser/region$", &region_get},
        {"PUT", "^/api/canvasser/region$", &region_put},
        {"POST", "^/api/register$", &register_},
        {"GET", "^/api/register/status$", &register_status},
    };
    return rows;
}

bool match_row(const RouteRow& row, std::string_view path, PathId& id) {
    std::string_view pattern = row.pattern;
    if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return false;
    pattern = pattern.substr(1, pattern.size() - 2);
    const auto group = pattern.find(kDigitGroup);
    if (group == std::string_view::npos) {
        // Clears the caller's id, so handlers of routes without a number receive none.
        id.reset();
        return path == pattern;
    }
    const std::string_view head = pattern.substr(0, group), tail = pattern.substr(group + kDigitGroup.size());
    // The extra 1 demands at least one digit and keeps head and tail from overlapping. For
    // /api/walklists/12/distance the head has 15 characters and the tail 9, leaving "12"; with
    // nothing between the slashes the path is one character short and does not match.
    if (path.size() < head.size() + 1 + tail.size() || !starts_with(path, head) ||
        path.substr(path.size() - tail.size()) != tail)
        return false;
    const std::string_view digits = path.substr(head.size(), path.size() - head.size() - tail.size());
    for (char c : digits)
        if (!is_ascii_digit(c)) return false;
    // A number beyond 64 bits still matches the row, but the handler is given no id.
    id = digits_value(digits);
    return true;
}

bool _PASS(std::string_view path) {
    // The first three prefixes end in a slash and cover only what lies below them. "/api/health"
    // has none, so it covers that path itself and any longer one beginning with it.
    for (std::string_view prefix : {"/api/v2/", "/api/regions/", "/api/stations/", "/api/health"})
        if (starts_with(path, prefix)) return true;
    // The registry's list and registration at /api/stations itself read only the platform
    // database, like every registry route below it.
    for (std::string_view exact : {"/api/mode", "/api/where", "/api/logout", "/api/stations"})
        if (path == exact) return true;
    return false;
}

web::Response _answer(Handler handler, runtime::Context& ctx, web::Request& request, PathId id) {
    // Catch clauses are tried in order, so the one for std::exception has to stay last; placed
    // earlier it would take the specific errors and their own status codes would be lost.
    try {
        return handler(ctx, request, id);
    } catch (const field::Deny& d) {
        return _no(d.what(), d.code, d.extra);
    } catch (const StationError& e) {  // a suspended station included
        return _no(e.what(), 503);
    } catch (const StationUnavailable& e) {
        return _no(e.what(), 503);
    } catch (const std::exception& e) {
        // A platform database that is not configured or cannot be reached; anything else is
        // the web layer's server error.
        if (auto sentence = platform_outage_answer(e, "station mode")) return _no(*sentence, 503);
        // Rethrows the original exception with its type intact.
        throw;
    }
}

std::optional<web::Response> gate(runtime::Context& ctx, web::Request& request) {
    const std::string& p = request.path;
    // The redirect applies only in station mode; otherwise /ops goes on to the app like any path
    // outside /api/.
    if ((p == "/ops" || p == "/ops/") && enabled()) {
        auto r = web::Response::empty(302);
        r.headers.set("Location", "/?panel=admin");
        return r;
    }
    if (!starts_with(p, "/api/")) return std::nullopt;
    // Stands before the mode check so that the page gets an answer in both modes, with v2 false
    // when station mode is off.
    if (p == "/api/mode") return web::Response::json(Json{{"v2", enabled()}});
    if (!enabled()) return std::nullopt;
    if (_PASS(p)) return std::nullopt;
    for (const auto& row : _ROUTES()) {
        PathId id;
        // Path and method must both fit. A known path with another method, such as DELETE
        // /api/stats, finds no row and ends in the 501 below.
        if (!row.handler || request.method != row.method || !match_row(row, p, id)) continue;
        return _answer(row.handler, ctx, request, id);
    }
    return _not_yet();
}

web::Response _not_yet() { return _no("Not available in station mode yet.", 501, Json{{"station_mode", true}}); }

// Finds the context's slot or makes it, so all callers share one and views stored later are seen
// by the handlers.
RegistrationSlot& registration_slot(runtime::Context& ctx) {
    if (auto* slot = ctx.find_state<RegistrationSlot>()) return *slot;
    return ctx.emplace_state<RegistrationSlot>();
}

web::Response register_(runtime::Context& ctx, web::Request& request, PathId) {
    // An unfilled view is an empty callable, so it is tested before the call and answers 501 until
    // it is set.
    const auto& view = registration_slot(ctx).apply;
    return view ? view(ctx, request) : _not_yet();
}

web::Response register_status(runtime::Context& ctx, web::Request& request, PathId) {
    const auto& view = registration_slot(ctx).status;
    return view ? view(ctx, request) : _not_yet();
}

void install(web::App& app, runtime::Context& ctx) {
    registration_slot(ctx);  // made before the first request, filled by the headquarters loader
    // The hook keeps a reference to the context, which must therefore outlive the app's request
    // handling.
    app.before_request([&ctx](web::Request& request) { return gate(ctx, request); });
}

}  // namespace canvass::store::station_mode
