/*
 * Gives the admin API its route group, the check that a session's role is exactly the text
 * "admin", and the 403 answer for refusals.
 */
#include "store/security/admin_group.h"

namespace canvass::store::security {

web::RouteGroup make_admin_bp() { return web::RouteGroup("admin_v2", "/api/v2/admin"); }

bool _admin(const web::Request& request) {
    if (!request.session) return false;
    auto role = request.session->get("role");
    return role && role->is_string() && role->get<std::string>() == "admin";
}

web::Response _deny() { return web::Response::error(403, "Admin only"); }

}  // namespace canvass::store::security
