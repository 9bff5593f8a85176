/*
 * Ties each path and HTTP method of the campaign area to its handler and returns the finished
 * group. The handlers are plain functions that take the context and the request; bind turns each
 * into a callable that needs only the request.
 */
#include "campaign/routes.h"

#include "campaign/coverage.h"
#include "campaign/csv_export.h"
#include "campaign/followups.h"
#include "campaign/overview.h"
#include "campaign/privacy.h"
#include "campaign/region_dashboard.h"
#include "campaign/roster.h"
#include "campaign/safety.h"
#include "campaign/settings.h"

namespace canvass::campaign {

web::RouteGroup campaign_bp(runtime::Context& ctx) {
    web::RouteGroup bp("campaign", "/api/campaign");
    // The inner lambda copies the function pointer but holds ctx by reference, so the context must
    // outlive the returned group and everything that keeps its handlers.
    auto bind = [&ctx](web::Response (*handler)(runtime::Context&, web::Request&)) {
        return [&ctx, handler](web::Request& request) { return handler(ctx, request); };
    };
    bp.route("/config", {"GET"}, bind(get_config), "get_config");
    bp.route("/config", {"PUT"}, bind(put_config), "put_config");
    bp.route("/overview", {"GET"}, bind(overview), "overview");
    bp.route("/regions", {"GET"}, bind(regions), "regions");
    bp.route("/coverage", {"GET"}, bind(coverage), "coverage");
    bp.route("/presence", {"POST"}, bind(presence_set), "presence_set");
    bp.route("/presence", {"DELETE"}, bind(presence_clear), "presence_clear");
    bp.route("/presence", {"GET"}, bind(presence_list), "presence_list");
    bp.route("/incidents", {"POST"}, bind(incident_add), "incident_add");
    bp.route("/incidents", {"GET"}, bind(incident_list), "incident_list");
    bp.route("/incidents/<int:iid>/resolve", {"POST"}, bind(incident_resolve), "incident_resolve");
    bp.route("/canvassers", {"GET"}, bind(canvassers), "canvassers");
    bp.route("/followups", {"GET"}, bind(followups), "followups");
    bp.route("/followups/<int:voter_id>/<int:wl_id>/done", {"POST"}, bind(followup_done), "followup_done");
    // The name inside the angle brackets is the one the handler reads with int_arg("vid"), so both
    // must be renamed together. The same path with DELETE leads to opt_in.
    bp.route("/voters/<int:vid>/opt-out", {"POST"}, bind(opt_out), "opt_out");
    bp.route("/voters/<int:vid>/opt-out", {"DELETE"}, bind(opt_in), "opt_in");
    bp.route("/voters", {"GET"}, bind(voter_search), "voter_search");
    bp.route("/voters/<int:vid>/export", {"GET"}, bind(voter_export), "voter_export");
    bp.route("/voters/<int:vid>/erase", {"POST"}, bind(voter_erase), "voter_erase");
    bp.route("/export.csv", {"GET"}, bind(export_csv), "export_csv");
    return bp;
}

}  // namespace canvass::campaign
