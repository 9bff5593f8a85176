// Request hardening of the web service: session cookie flags, the body cap, trusted proxy
// hops, refusal of cross-site state-changing /api/ requests, sliding session expiry, the
// sign-in throttle's check and bookkeeping, and the security headers on every answer.
// `install` puts all of it (and the audit hook) on the application once at start-up.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "runtime/context.h"
#include "platform/security/throttle.h"
#include "web/app.h"

namespace canvass::store::security {

// Module state, kept in the application context.
struct Hardening {
    Hardening(const core::Clock& clock, std::filesystem::path program_dir);
    const core::Clock& clock;
    std::filesystem::path program_dir;
    Throttle throttle;
    // Session lifetimes (see _ttl), read where the application is built: every signed-in request
    // slides its session by one of them.
    std::int64_t admin_ttl = 0, canvasser_ttl = 0;
    std::int64_t ttl(std::string_view role) const { return role == "admin" ? admin_ttl : canvasser_ttl; }
};

// Configures the application (cookie flags, body cap, proxy hops), registers `_guard` and
// `_after`, then installs the audit hook. Returns the same application.
web::App& install(web::App& app, runtime::Context& ctx);

bool _secure_cookies();
// Session lifetime in seconds for a role: ADMIN_SESSION_HOURS for "admin", else
// CANVASSER_SESSION_DAYS; read at each call (`install` reads both once for the hooks).
std::int64_t _ttl(const std::string& role);
// True when the network location of `origin` names the host the request was sent to.
bool _same_site(const std::string& origin, const web::Request& request);
// The network location of a URL as Python's urlsplit finds it; nullopt where urlsplit
// raises (unbalanced IPv6 brackets, a bracketed part that is no IPv6 address).
std::optional<std::string> _netloc(const std::string& url);

std::optional<web::Response> _guard(Hardening& state, web::Request& request);
// On the answer in place (the hook on every request moves nothing).
void _after(Hardening& state, web::Request& request, web::Response& response);

}  // namespace canvass::store::security
