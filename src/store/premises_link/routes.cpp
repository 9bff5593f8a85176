/*
 * Builds the route group through which station computers ask to join and fetch their software, and
 * through which admins decide on requests, computers and install codes. The handlers share one
 * PremisesState, reached by a pointer they copy, so that state must outlive the group. A hook set
 * on the group shortens the logged path of downloads, and the error handlers are added last,
 * before the group is returned.
 */
#include "store/premises_link/routes.h"

#include "core/text.h"
#include "runtime/context.h"
#include "store/premises_link/common.h"
#include "store/premises_link/install_codes.h"
#include "store/premises_link/join.h"
#include "store/premises_link/review.h"

namespace canvass::store::premises_link {

web::RouteGroup make_premises_bp(runtime::Context& ctx) {
    PremisesState* s = &premises_state(ctx);
    web::RouteGroup bp("premises");
    // Returns a reference into the request, so it is good no longer than the request is. at()
    // throws on an unknown name: the name passed must match the one between < and > in the route's
    // address.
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
    bp.route("/api/v2/admin/premises/requests/<tid>/approve", {"POST"},
             [s, arg](web::Request& r) { return admin_approve(*s, r, arg(r, "tid")); }, "admin_approve");
    bp.route("/api/v2/admin/premises/requests/<tid>/reject", {"POST"},
             [s, arg](web::Request& r) { return admin_reject(*s, r, arg(r, "tid")); }, "admin_reject");
    bp.route("/api/v2/admin/premises/stations", {"GET"}, [s](web::Request& r) { return admin_stations(*s, r); },
             "admin_stations");
    bp.route("/api/v2/admin/premises/computers", {"GET"}, [s](web::Request& r) { return admin_computers(*s, r); },
             "admin_computers");
    bp.route("/api/v2/admin/premises/computers/<tid>/revoke", {"POST"},
             [s, arg](web::Request& r) { return admin_revoke(*s, r, arg(r, "tid")); }, "admin_revoke");
    // 10-23 (the computer-key traffic) take their places here.
    // 24-27: install codes and the software download.
    bp.route("/api/v2/admin/premises/install-codes", {"POST"}, [s](web::Request& r) { return admin_dl_create(*s, r); },
             "admin_dl_create");
    bp.route("/api/v2/admin/premises/install-codes", {"GET"}, [s](web::Request& r) { return admin_dl_list(*s, r); },
             "admin_dl_list");
    bp.route("/api/v2/admin/premises/install-codes/<tid>/revoke", {"POST"},
             [s, arg](web::Request& r) { return admin_dl_revoke(*s, r, arg(r, "tid")); }, "admin_dl_revoke");
    // The code is part of the address itself, which is why the hook below has to rewrite the
    // logged path.
    bp.route("/dl/<code>/<fname>", {"GET"},
             [s, arg](web::Request& r) { return station_download(*s, r, arg(r, "code"), arg(r, "fname")); },
             "station_download");

    // An install code is a secret: a log line names it by its first four characters only.
    bp.before_request([](web::Request& r) -> std::optional<web::Response> {
        // The endpoint is the group's name, a dot and the route's name. Renaming either one
        // without changing this text would put whole codes into the log.
        if (r.endpoint == "premises.station_download") {
            const std::string& code = r.view_args.at("code");
            // Cuts by code points, not bytes, so a character is never split: code ABCDEFGH with
            // file a.zip is logged as /dl/ABCD…/a.zip. The handler still gets the full code, since
            // view_args is left alone.
            r.log_path = "/dl/" + core::cut_code_points(code, 4) + "\u2026/" + r.view_args.at("fname");
        }
        // No response from the hook means the request goes on to its handler.
        return std::nullopt;
    });
    add_error_handlers(bp);
    return bp;
}

}  // namespace canvass::store::premises_link
