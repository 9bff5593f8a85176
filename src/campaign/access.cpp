/*
 * Decides from the session who the caller is and turns the campaign argument into a piece of SQL.
 * The checks build on one another: the user id comes first, the role needs the id, and both
 * refusals need the role. A route returns the refusal when there is one and goes on when there is
 * none.
 */
#include "campaign/access.h"

#include "core/json_text.h"
#include "core/numbers.h"
#include "web/session.h"

namespace canvass::campaign {

std::optional<std::int64_t> _user_id(const web::Request& request) {
    if (!request.session) return std::nullopt;
    const auto uid = request.session->get("user_id");
    return uid ? core::json_int64(*uid) : std::nullopt;
}

std::optional<std::string> _role(const web::Request& request) {
    // This test also covers the session pointer used below, since no session gives no user id.
    if (!_user_id(request)) return std::nullopt;
    const auto role = request.session->get("role");
    if (!role || !role->is_string()) return std::nullopt;
    return role->get<std::string>();
}

std::optional<web::Response> _need(const web::Request& request, const std::optional<std::string>& role) {
    const auto mine = _role(request);
    if (!mine) return web::Response::error(403, "Sign in required");
    if (role == "admin" && *mine != "admin") return web::Response::error(403, "Admin only");
    return std::nullopt;
}

std::optional<web::Response> _need_canvasser(const web::Request& request) {
    // An empty role compares unequal to the text, so a caller without a sign-in is refused here
    // too.
    if (_role(request) != "canvasser") return web::Response::error(403, "Canvassers only");
    return std::nullopt;
}

nlohmann::json _body(const web::Request& request) {
    auto body = request.json_silent();
    if (body && body->is_object()) return std::move(*body);
    return nlohmann::json::object();
}

std::optional<std::int64_t> _cid(const web::Request& request) {
    const auto arg = request.arg("campaign_id");
    if (!arg) return std::nullopt;
    return core::parse_uint_strict(*arg);
}

WalklistScope _wl_filter(std::optional<std::int64_t> campaign_id, const char* alias) {
    if (!campaign_id || *campaign_id == 0) return {};
    // The text starts with AND, so it must follow an existing condition, and its one parameter
    // must be bound at that place in the statement.
    return {std::string(" AND ") + alias + ".campaign_id=?", {*campaign_id}};
}

}  // namespace canvass::campaign
