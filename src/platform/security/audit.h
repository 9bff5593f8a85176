// The audit of the web service: an after-request hook that records admin actions under
// /api/v2/, sign-in attempts and refused canvasser requests with a short, redacted summary of
// the request; and GET /api/v2/admin/audit, the admins' read of the log.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include "runtime/context.h"
#include "platform/security/audit_store.h"
#include "web/app.h"

namespace canvass::store::security {

// Module state, kept in the application context.
struct Audit {
    explicit Audit(runtime::Context& ctx);
    runtime::Context& ctx;
    PgAuditDatabase database;  // over ctx.platform, looked up at each use
    AuditStore store;
};

// The audit state of the context, created at the first call.
Audit& load_audit(runtime::Context& ctx);
// Adds GET /audit (the route `audit_list`) to the admin group before it is registered.
void add_audit_route(web::RouteGroup& admin_bp, runtime::Context& ctx);
// Registers the audit after-request hook; called last by the hardening's `install`.
void install_audit(web::App& app, runtime::Context& ctx);

// A member name that must never be stored with its value: the words pass, secret, token,
// hash, csv, talking, script and key anywhere in it (any letter case), and the other secrets
// the routes accept when they are the name's last word: one-time and activation codes (not the
// place codes), PINs, OTPs, pwd, cookies and credentials.
bool is_secret_name(const std::string& name);
// The short, safe form of a request body (depth 0) or of one of its members (depth 1).
OrderedJson summarise(const OrderedJson& v, int depth = 0);
// The last path segment shaped like a typed identifier, cut to 80 characters.
std::optional<std::string> _target(const std::string& path);

// Hands each event worth a row to `record`; never changes the answer, whatever fails inside.
using Recorder = std::function<void(const web::Request&, const std::string& event, const RecordArgs&)>;
web::Response audit_after(const Recorder& record, web::Request& request, web::Response response);
web::Response audit_list(Audit& audit, web::Request& request);

}  // namespace canvass::store::security
