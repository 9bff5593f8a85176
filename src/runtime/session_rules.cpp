/*
 * Answers sign-in and role questions from the request's session; a request without a session
 * counts as one holding neither key, so each check says no.
 */
#include "runtime/session_rules.h"

#include "web/session.h"

namespace canvass::runtime {
namespace {

std::optional<web::Json> entry(const web::Request& request, const std::string& key) {
    if (!request.session) return std::nullopt;
    return request.session->get(key);
}

bool role_is(const web::Request& request, const char* role) {
    const web::Json* value = request.session ? request.session->find("role") : nullptr;
    // The type is tested first because get_ref throws on a value that is not a string.
    return value && value->is_string() && value->get_ref<const std::string&>() == role;
}

}  // namespace

bool _signed_in(const web::Request& request) {
    const auto user_id = entry(request, "user_id");
    // A stored JSON null still fills the optional, so presence alone does not prove a sign-in.
    return user_id && !user_id->is_null();
}

bool _is_admin(const web::Request& request) { return role_is(request, "admin"); }

std::optional<web::Json> _session_canvasser_id(const web::Request& request) {
    if (!role_is(request, "canvasser")) return std::nullopt;
    auto user_id = entry(request, "user_id");
    if (!user_id || user_id->is_null()) return std::nullopt;
    return user_id;
}

web::Response _deny(const std::string& message) { return web::Response::error(403, message); }

}  // namespace canvass::runtime
