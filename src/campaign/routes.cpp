#include "campaign/routes.h"

#include "campaign/overview.h"
#include "campaign/settings.h"

namespace canvass::campaign {

web::RouteGroup campaign_bp(runtime::Context& ctx) {
    web::RouteGroup bp("campaign", "/api/campaign");
    auto bind = [&ctx](web::Response (*handler)(runtime::Context&, web::Request&)) {
        return [&ctx, handler](web::Request& request) { return handler(ctx, request); };
    };
    bp.route("/config", {"GET"}, bind(get_config), "get_config");
    bp.route("/config", {"PUT"}, bind(put_config), "put_config");
    bp.route("/overview", {"GET"}, bind(overview), "overview");
    return bp;
}

}  // namespace canvass::campaign
