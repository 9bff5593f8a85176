/*
 * Binds the URL patterns and HTTP methods of the field API to their handler functions, each under
 * an endpoint name. add_routes runs the registrations in the order written, and each lambda only
 * forwards the request to its handler. Handlers that need the runtime context get it through a
 * captured pointer, while logout works on the request alone. The `<tid>` part of a pattern is
 * passed to its handler as a separate argument.
 */
#include "hq/field/routes.h"

#include "hq/field/canvasser_admin.h"
#include "hq/field/knocks.h"
#include "hq/field/sign_in.h"
#include "hq/field/stats.h"
#include "hq/field/walklists.h"

namespace canvass::store::field {

void add_routes(web::RouteGroup& bp, runtime::Context& ctx) {
    // The lambdas keep a copy of this pointer and run after this function has returned, so the
    // context must outlive the registered routes.
    runtime::Context* c = &ctx;
    bp.route("/login", {"POST"}, [c](web::Request& r) { return login(*c, r); }, "login");
    bp.route("/logout", {"POST"}, [](web::Request& r) { return logout(r); }, "logout");
    bp.route("/me", {"GET"}, [c](web::Request& r) { return me(*c, r); }, "me");
    bp.route("/walklists", {"GET"}, [c](web::Request& r) { return walklists(*c, r); }, "walklists");
    // The name given to at() must match the one in the pattern, because at() throws on a missing
    // key.
    bp.route("/walklists/<tid>", {"GET"}, [c](web::Request& r) { return walklist(*c, r, r.view_args.at("tid")); }, "walklist");
    bp.route("/walklists", {"POST"}, [c](web::Request& r) { return create_walklist(*c, r); }, "create_walklist");
    bp.route("/walklists/<tid>/assign", {"POST"}, [c](web::Request& r) { return assign(*c, r, r.view_args.at("tid")); },
             "assign");
    bp.route("/walklists/<tid>/note", {"POST"}, [c](web::Request& r) { return note(*c, r, r.view_args.at("tid")); },
             "note");
    bp.route("/canvass", {"POST"}, [c](web::Request& r) { return canvass(*c, r); }, "canvass");
    bp.route("/canvass/batch", {"POST"}, [c](web::Request& r) { return canvass_batch(*c, r); }, "canvass_batch");
    bp.route("/stats", {"GET"}, [c](web::Request& r) { return stats(*c, r); }, "stats");
    bp.route("/canvassers", {"GET"}, [c](web::Request& r) { return canvassers(*c, r); }, "canvassers");
    bp.route("/canvassers", {"POST"}, [c](web::Request& r) { return create_canvasser(*c, r); }, "create_canvasser");
    bp.route("/canvassers/<tid>/active", {"POST"},
             [c](web::Request& r) { return canvasser_active(*c, r, r.view_args.at("tid")); }, "canvasser_active");
    bp.route("/canvassers/<tid>/password", {"POST"},
             [c](web::Request& r) { return canvasser_password(*c, r, r.view_args.at("tid")); }, "canvasser_password");
}

}  // namespace canvass::store::field
