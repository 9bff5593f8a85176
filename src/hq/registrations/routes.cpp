// The five routes on the field API v2 group.
#include "runtime/context.h"
#include "hq/registrations/registrations.h"

namespace canvass::store {

void add_registration_routes(web::RouteGroup& bp, runtime::Context& ctx) {
    _HITS(ctx);  // the limiter starts empty with the application
    runtime::Context* c = &ctx;
    bp.route("/register", {"POST"}, [c](web::Request& r) { return register_(*c, r); }, "register");
    bp.route("/register/status", {"GET"}, [c](web::Request& r) { return register_status(*c, r); }, "register_status");
    bp.route("/registrations", {"GET"}, [c](web::Request& r) { return registrations(*c, r); }, "registrations");
    bp.route("/registrations/<tid>/approve", {"POST"},
             [c](web::Request& r) { return approve(*c, r, r.view_args.at("tid")); }, "approve");
    bp.route("/registrations/<tid>/reject", {"POST"},
             [c](web::Request& r) { return reject(*c, r, r.view_args.at("tid")); }, "reject");
}

}  // namespace canvass::store
