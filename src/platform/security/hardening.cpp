#include "platform/security/hardening.h"

#include <arpa/inet.h>

#include <climits>

#include "core/numbers.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/security/audit.h"
#include "platform/security/common.h"
#include "sql/pg.h"

namespace canvass::store::security {

namespace {

constexpr std::int64_t DEFAULT_MAX_CONTENT_LENGTH = 12582912;  // 12 MiB, above the 8 MiB CSV import

// A role counts when it is present and not empty (any value but null, false, 0, "", [], {}).
std::optional<std::string> session_role(const web::Request& request) {
    if (!request.session) return std::nullopt;
    const web::Json* v = request.session->find("role");
    if (!v || !truthy(*v)) return std::nullopt;
    return v->is_string() ? v->get<std::string>() : v->dump();
}

std::vector<std::string> allowed_origins() {
    std::vector<std::string> out;
    std::string raw = core::setting_text("CORS_ALLOWED_ORIGINS", "");
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find(',', start);
        if (end == std::string::npos) end = raw.size();
        std::string part = core::trim(std::string_view(raw).substr(start, end - start));
        if (!part.empty()) out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// The request's host as a browser names it in Origin: the default port of the scheme dropped.
std::string request_host(const web::Request& request) {
    std::string host = core::lower_ascii(request.host);
    const char* default_port = request.is_secure() ? ":443" : ":80";
    if (core::ends_with(host, default_port)) host.resize(host.size() - std::string(default_port).size());
    return host;
}

web::Response refuse_cross_site() { return web::Response::error(403, "Cross-site request refused."); }

}  // namespace

Hardening::Hardening(const core::Clock& c, std::filesystem::path dir)
    : clock(c), program_dir(std::move(dir)), throttle(c, [this] { return data_folder(program_dir); }) {}

bool _secure_cookies() {
    auto cookie_secure = core::env_get("COOKIE_SECURE");
    if (cookie_secure == "1") return true;
    if (core::lower_ascii(core::env_get("APP_ENV").value_or("")) == "production") return cookie_secure != "0";
    return false;
}

std::int64_t _ttl(const std::string& role) {
    if (role == "admin") return core::multiply_saturating(_int("ADMIN_SESSION_HOURS", 8), 3600);
    return core::multiply_saturating(_int("CANVASSER_SESSION_DAYS", 7), 86400);
}

std::optional<std::string> _netloc(const std::string& input) {
    // As Python's urlsplit: leading C0 controls and blanks go, tabs and line breaks anywhere go.
    std::string url;
    std::size_t i = 0;
    while (i < input.size() && static_cast<unsigned char>(input[i]) <= 0x20) ++i;
    for (; i < input.size(); ++i)
        if (input[i] != '\t' && input[i] != '\r' && input[i] != '\n') url += input[i];
    std::string_view rest = url;
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
        bool scheme = true;
        for (std::size_t j = 0; j < colon; ++j)
            if (!is_scheme_char(rest[j])) scheme = false;
        if (scheme) rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) != "//") return std::string();
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string netloc(rest.substr(0, end));
    bool open = netloc.find('[') != std::string::npos, close = netloc.find(']') != std::string::npos;
    if (open != close) return std::nullopt;  // "Invalid IPv6 URL"
    if (open) {
        // The bracketed host must be an IPv6 address (or an IPvFuture form).
        std::size_t a = netloc.find('['), b = netloc.find(']');
        if (b < a) return std::nullopt;
        std::string inside = netloc.substr(a + 1, b - a - 1);
        if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) return netloc;
        std::string addr = inside.substr(0, inside.find('%'));
        in6_addr out{};
        if (inet_pton(AF_INET6, addr.c_str(), &out) != 1) return std::nullopt;
    }
    return netloc;
}

bool _same_site(const std::string& origin, const web::Request& request) {
    auto netloc = _netloc(origin);
    if (!netloc || netloc->empty()) return false;
    return core::lower_ascii(*netloc) == request_host(request);
}

std::optional<web::Response> _guard(Hardening& state, web::Request& request) {
    const std::string& p = request.path;

    // 1. Cross-site refusal of state-changing API calls. Browsers send Origin on every
    //    cross-site post; tools without it pass unless Sec-Fetch-Site says cross-site.
    if (!is_safe_method(request.method) && core::starts_with(p, "/api/")) {
        auto origin = request.header("Origin");
        if (origin) {
            auto allowed = allowed_origins();
            bool listed = std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
            if (!listed && !_same_site(*origin, request)) return refuse_cross_site();
        } else if (request.header("Sec-Fetch-Site") == "cross-site") {
            return refuse_cross_site();
        }
    }

    // 2. Sliding expiry of a signed-in session.
    if (auto role = session_role(request); role && request.session) {
        const std::int64_t now = state.clock.now_seconds();
        const web::Json* exp = request.session->find("exp");
        bool lapsed = false;
        if (exp && !exp->is_null()) {
            // Only this layer writes exp (always a whole number); anything else counts as lapsed.
            if (exp->is_number_integer()) lapsed = now > exp->get<std::int64_t>();
            else if (exp->is_number()) lapsed = static_cast<double>(now) > exp->get<double>();
            else lapsed = true;
        }
        if (lapsed) request.session->clear();
        else request.session->set("exp", core::add_saturating(now, state.ttl(*role)));
    }

    // 3. The sign-in throttle's lock check.
    if (request.method == "POST" && is_login_path(p)) {
        std::vector<std::string> keys = Throttle::_keys(request);
        request.slots["_throttle"] = keys;
        std::int64_t wait = state.throttle.locked_for(keys);
        if (wait != 0) return throttle_answer(wait);
    }
    return std::nullopt;
}

void _after(Hardening& state, web::Request& request, web::Response& response) {
    // 1. Stamp the expiry of a session that signed in during this request.
    // (A slid session has its exp already: its role is not read again.)
    if (request.session && !request.session->has("exp"))
        if (auto role = session_role(request)) request.session->set("exp", core::add_saturating(state.clock.now_seconds(), state.ttl(*role)));

    // 2. Security headers; a value set by the view or an earlier hook stays. One look over the
    //    answer's lines finds the ones it has already.
    struct Line {
        std::string_view name, value;
        bool wanted;
    };
    Line lines[] = {
        {"X-Content-Type-Options", "nosniff", true},
        {"X-Frame-Options", "DENY", true},
        {"Referrer-Policy", "strict-origin-when-cross-origin", true},
        {"Permissions-Policy", "geolocation=(self), camera=(), microphone=(), payment=()", true},
        {"Content-Security-Policy", "frame-ancestors 'none'; object-src 'none'; base-uri 'self'; form-action 'self'", true},
        {"Strict-Transport-Security", "max-age=31536000; includeSubDomains", request.is_secure()},
        {"Cache-Control", "no-store", core::starts_with(request.path, "/api/")},
    };
    for (const auto& [name, value] : response.headers.items())
        for (auto& line : lines)
            if (line.wanted && core::iequals_ascii(name, line.name)) line.wanted = false;
    for (const auto& line : lines)
        if (line.wanted) response.headers.add(line.name, line.value);

    // 3. The throttle's bookkeeping; its errors never touch the answer.
    try {
        auto it = request.slots.find("_throttle");
        if (it != request.slots.end()) {
            const auto& keys = std::any_cast<const std::vector<std::string>&>(it->second);
            if (!keys.empty()) {
                if (response.status == 401) state.throttle.record_fail(keys);
                else if (response.status == 200) state.throttle.clear(keys);
            }
        }
    } catch (...) {
    }
}

web::App& install(web::App& app, runtime::Context& ctx) {
    // 1. Cookie flags and the body cap.
    web::SessionSettings& session = app.settings().session;
    session.http_only = true;
    session.same_site = "Lax";
    session.secure = _secure_cookies();
    std::int64_t cap = _int("MAX_CONTENT_LENGTH", DEFAULT_MAX_CONTENT_LENGTH);
    app.settings().max_body_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(cap, 0));

    // 2. Trusted proxy hops; a negative count trusts none.
    std::int64_t hops = _int("TRUST_PROXY_HOPS", 0);
    app.settings().trust_proxy_hops = static_cast<int>(std::clamp<std::int64_t>(hops, 0, INT_MAX));

    // 3-4. The guard and the after hook, over state kept in the context.
    Hardening* state = ctx.find_state<Hardening>();
    if (!state) state = &ctx.emplace_state<Hardening>(ctx.clock(), ctx.program_dir());
    state->admin_ttl = _ttl("admin");
    state->canvasser_ttl = _ttl("canvasser");
    app.before_request([state](web::Request& request) { return _guard(*state, request); });
    app.after_request([state](web::Request& request, web::Response& response) { _after(*state, request, response); });

    // 5. The audit hook runs before `_after`, so it sees each answer as the view left it.
    install_audit(app, ctx);

    // 6. Text that PostgreSQL cannot hold reaches a statement from a query argument, a body member
    // or a path segment of any route: the caller's to mend, answered alike on every route that
    // leaves it to the application (a route that words its own refusal answers first).
    app.errorhandler<sql::PgError>([](web::Request&, const sql::PgError& e) -> std::optional<web::Response> {
        if (e.sqlstate != sql::PG_TEXT_REFUSED) return std::nullopt;
        return web::Response::error(400, std::string_view(e.what()) == sql::PG_NUL_REFUSED
                                             ? "Remove the NUL characters from the text and send it again."
                                             : "Send the text as UTF-8 and try again.");
    });
    return app;
}

}  // namespace canvass::store::security
