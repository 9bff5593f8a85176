/*
 * Ties the sign-in, sign-out and who-am-I addresses to their handlers; those that need the context
 * keep a pointer to it, so it must outlive the routes.
 */
#include "store/field/routes.h"

#include "store/field/sign_in.h"

namespace canvass::store::field {

void add_routes(web::RouteGroup& bp, runtime::Context& ctx) {
    runtime::Context* c = &ctx;
    bp.route("/login", {"POST"}, [c](web::Request& r) { return login(*c, r); }, "login");
    bp.route("/logout", {"POST"}, [](web::Request& r) { return logout(r); }, "logout");
    bp.route("/me", {"GET"}, [c](web::Request& r) { return me(*c, r); }, "me");
}

}  // namespace canvass::store::field
