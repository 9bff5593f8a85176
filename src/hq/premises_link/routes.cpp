/*
 * Builds the table of HTTP routes for the station link, from a computer's first join request to
 * the sync, the admins' reviews and the software download. Each route is a small lambda that
 * passes the request, one shared PremisesState and any values captured from the path to a handler
 * defined elsewhere. No caller is checked here: that is left to the handlers, as admin_approve
 * does for the admin role and sync_pull for the computer's key. A hook that runs before the
 * handlers shortens the logged path of downloads, and the error handlers are added last.
 */
#include "hq/premises_link/routes.h"

#include "core/text.h"
#include "runtime/context.h"
#include "hq/premises_link/applications.h"
#include "hq/premises_link/common.h"
#include "hq/premises_link/export.h"
#include "hq/premises_link/install_codes.h"
#include "hq/premises_link/join.h"
#include "hq/premises_link/resets.h"
#include "hq/premises_link/review.h"
#include "hq/premises_link/sync_in.h"

namespace canvass::store::premises_link {

web::RouteGroup make_premises_bp(runtime::Context& ctx) {
    // The lambdas copy this pointer, not the state, so the state must outlive the route group.
    // Capturing s by reference would leave them with a dead local once this function returns.
    PremisesState* s = &premises_state(ctx);
    web::RouteGroup bp("premises");
    // The name asked for must be the one between angle brackets in the same route. The written
    // return type matters: without it the lambda would return a copy of the string.
    auto arg = [](web::Request& r, const char* name) -> const std::string& { return r.view_args.at(name); };

    // 1-3: a station computer joining.
    bp.route("/api/v2/premises/requests", {"POST"}, [s](web::Request& r) { return create_request(*s, r); },
             "create_request");
    bp.route("/api/v2/premises/requests/<tid>", {"GET"},
             [s, arg](web::Request& r) { return request_status(*s, r, arg(r, "tid")); }, "request_status");
    bp.route("/api/v2/premises/link", {"POST"}, [s](web::Request& r) { return link(*s, r); }, "link");
    // 4-9: the admins' review of join requests and computers.
    bp.route("/api/v2/admin/premises/requests", {"GET"}, [s](web::Request& r) { return admin_requests(*s, r); },
             "admin_requests");
    // The tid arrives as plain path text; _load checks its shape before it reaches a query, here
    // and for the rejection.
    bp.route("/api/v2/admin/premises/requests/<tid>/approve", {"POST"},
             [s, arg](web::Request& r) { return admin_approve(*s, r, arg(r, "tid")); }, "admin_approve");
    bp.route("/api/v2/admin/premises/requests/<tid>/reject", {"POST"},
             [s, arg](web::Request& r) { return admin_reject(*s, r, arg(r, "tid")); }, "admin_reject");
    bp.route("/api/v2/admin/premises/stations", {"GET"}, [s](web::Request& r) { return admin_stations(*s, r); },
             "admin_stations");
    bp.route("/api/v2/admin/premises/computers", {"GET"}, [s](web::Request& r) { return admin_computers(*s, r); },
             "admin_computers");
    // This tid is a computer's, not a join request's: it is compared with computer_tid.
    bp.route("/api/v2/admin/premises/computers/<tid>/revoke", {"POST"},
             [s, arg](web::Request& r) { return admin_revoke(*s, r, arg(r, "tid")); }, "admin_revoke");
    // 10-16: a linked computer on its key: the outbox contract, the export, applications.
    bp.route("/api/v2/premises/sync/health", {"GET"}, [s](web::Request& r) { return sync_health(*s, r); },
             "sync_health");
    // A GET that changes data: the commands it returns are marked sent, so an immediate repeat
    // does not return them again.
    bp.route("/api/v2/premises/sync/pull", {"GET"}, [s](web::Request& r) { return sync_pull(*s, r); }, "sync_pull");
    // Closes what the pull handed out; a command that gets no answer here becomes due again after
    // two minutes.
    bp.route("/api/v2/premises/sync/ack", {"POST"}, [s](web::Request& r) { return sync_ack(*s, r); }, "sync_ack");
    bp.route("/api/v2/premises/export", {"GET"}, [s](web::Request& r) { return export_station(*s, r); },
             "export_station");
    bp.route("/api/v2/premises/applications", {"POST"}, [s](web::Request& r) { return app_submit(*s, r); },
             "app_submit");
    bp.route("/api/v2/premises/applications/status", {"GET"}, [s](web::Request& r) { return app_status(*s, r); },
             "app_status");
    bp.route("/api/v2/premises/applications/activate", {"POST"},
             [s](web::Request& r) { return app_activate(*s, r); }, "app_activate");
    // 17-22: the admins' review of applications and password resets.
    bp.route("/api/v2/admin/premises/applications", {"GET"},
             [s](web::Request& r) { return admin_applications(*s, r); }, "admin_applications");
    // The capture is called reg here, so the lambda must ask for "reg" and not "tid".
    bp.route("/api/v2/admin/premises/applications/<reg>/approve", {"POST"},
             [s, arg](web::Request& r) { return admin_app_approve(*s, r, arg(r, "reg")); }, "admin_app_approve");
    bp.route("/api/v2/admin/premises/applications/<reg>/reject", {"POST"},
             [s, arg](web::Request& r) { return admin_app_reject(*s, r, arg(r, "reg")); }, "admin_app_reject");
    bp.route("/api/v2/admin/premises/canvassers", {"GET"}, [s](web::Request& r) { return admin_canvassers(*s, r); },
             "admin_canvassers");
    bp.route("/api/v2/admin/premises/canvassers/<tid>/reset-password", {"POST"},
             [s, arg](web::Request& r) { return admin_reset_password(*s, r, arg(r, "tid")); },
             "admin_reset_password");
    bp.route("/api/v2/admin/premises/commands", {"GET"}, [s](web::Request& r) { return admin_commands(*s, r); },
             "admin_commands");
    // 23: the push of a sync batch.
    bp.route("/api/v2/premises/sync", {"POST"}, [s](web::Request& r) { return sync_in(*s, r); }, "sync_in");
    // 24-27: install codes and the software download.
    bp.route("/api/v2/admin/premises/install-codes", {"POST"}, [s](web::Request& r) { return admin_dl_create(*s, r); },
             "admin_dl_create");
    bp.route("/api/v2/admin/premises/install-codes", {"GET"}, [s](web::Request& r) { return admin_dl_list(*s, r); },
             "admin_dl_list");
    bp.route("/api/v2/admin/premises/install-codes/<tid>/revoke", {"POST"},
             [s, arg](web::Request& r) { return admin_dl_revoke(*s, r, arg(r, "tid")); }, "admin_dl_revoke");
    // The code is part of the path, so it would show in a logged path. The hook below finds this
    // route by its endpoint name, and renaming the route means changing the hook too.
    bp.route("/dl/<code>/<fname>", {"GET"},
             [s, arg](web::Request& r) { return station_download(*s, r, arg(r, "code"), arg(r, "fname")); },
             "station_download");

    // An install code is a secret: a log line names it by its first four characters only.
    bp.before_request([](web::Request& r) -> std::optional<web::Response> {
        // The endpoint is the group's name, a dot and the route's name.
        if (r.endpoint == "premises.station_download") {
            const std::string& code = r.view_args.at("code");
            // For code "ABCDEFGH" and file "setup.zip" the logged path is "/dl/ABCD…/setup.zip".
            // Only log_path changes; the handler still reads the full code from view_args.
            r.log_path = "/dl/" + core::cut_code_points(code, 4) + "\u2026/" + r.view_args.at("fname");
        }
        // No response is given here, so the hook never answers in place of a handler.
        return std::nullopt;
    });
    // Handlers refuse by throwing, so the group needs these to turn a Deny into an answer.
    add_error_handlers(bp);
    return bp;
}

}  // namespace canvass::store::premises_link
