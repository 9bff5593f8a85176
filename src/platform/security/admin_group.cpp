#include "platform/security/admin_group.h"

#include "platform/database/platform_db.h"

namespace canvass::store::security {

web::RouteGroup make_admin_bp() {
    web::RouteGroup bp("admin_v2", "/api/v2/admin");
    // A platform database that cannot be used is answered as on every other headquarters group.
    bp.errorhandler<std::exception>([](web::Request&, const std::exception& e) -> std::optional<web::Response> {
        if (auto sentence = platform_outage_answer(e, "admin")) return web::Response::error(503, *sentence);
        return std::nullopt;
    });
    return bp;
}

bool _admin(const web::Request& request) {
    if (!request.session) return false;
    auto role = request.session->get("role");
    return role && role->is_string() && role->get<std::string>() == "admin";
}

web::Response _deny() { return web::Response::error(403, "Admin only"); }

}  // namespace canvass::store::security
