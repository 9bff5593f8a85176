#include "anchoring/routes.h"

#include "anchoring/elections.h"
#include "anchoring/keys.h"

namespace canvass::anchoring {

web::RouteGroup anchoring_bp(runtime::Context& ctx) {
    web::RouteGroup bp("anchoring", "/api/anchoring");
    using View = web::Response (*)(runtime::Context&, web::Request&);
    const auto add = [&](const char* method, const char* path, View view, const char* endpoint) {
        bp.route(path, {method}, [&ctx, view](web::Request& r) { return view(ctx, r); }, endpoint);
    };
    // In this order; the rules of the signed results follow.
    add("POST", "/elections", create_election, "create_election");
    add("POST", "/elections/<int:eid>/stations", add_stations, "add_stations");
    add("POST", "/stations/<int:sid>/assign", assign, "assign");
    add("POST", "/keys/<int:kid>/approve", approve_key, "approve_key");
    add("POST", "/keys/<int:kid>/revoke", revoke_key, "revoke_key");
    add("GET", "/keys/pending", pending_keys, "pending_keys");
    add("POST", "/admin/flush", admin_flush, "admin_flush");
    add("GET", "/me", me, "me");
    add("POST", "/keys", register_key, "register_key");
    add("GET", "/keys/mine", my_keys, "my_keys");
    add("GET", "/my-stations", my_stations, "my_stations");
    return bp;
}

}  // namespace canvass::anchoring
