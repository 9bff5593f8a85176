// The admin route group of the headquarters API ("admin_v2" under /api/v2/admin) and its two
// access helpers. Other modules add their admin routes to the group before the start-up
// registers it. A platform database that cannot be used is answered 503 with its sentence.
#pragma once
#include "web/app.h"

namespace canvass::store::security {

web::RouteGroup make_admin_bp();
// True exactly when the session's role is "admin".
bool _admin(const web::Request& request);
// 403 {"error": "Admin only"}.
web::Response _deny();

}  // namespace canvass::store::security
