#include "field/field.h"

#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::field {

FieldState::FieldState(Neighbours n, const core::Clock& clock_, std::filesystem::path path)
    : neighbours(std::move(n)), clock(clock_), db_path(std::move(path)), writer(neighbours, clock) {
    open_batch_db = [p = db_path] { return runtime::get_worker_db(p); };
}

FieldState& load_field(runtime::Context& ctx, Neighbours neighbours) {
    return ctx.emplace_state<FieldState>(std::move(neighbours), ctx.clock(), ctx.db_path());
}

Me _me(const web::Request& request) {
    return Me{runtime::_signed_in(request), runtime::_session_canvasser_id(request), runtime::_is_admin(request)};
}

std::optional<std::string> request_install(const web::Request& request) {
    // Filled from the phone-install hook once it identifies requests.
    return std::nullopt;
}

web::RouteGroup offline_bp(runtime::Context& ctx) {
    web::RouteGroup bp("offline", "/api");
    bp.post("/canvass/batch", [&ctx](web::Request& r) { return canvass_batch(ctx, r); });
    return bp;
}

void bind_field_api(runtime::Context& ctx) {
    auto& app = ctx.app();
    auto bind = [&](const char* pattern, std::vector<std::string> methods,
                    web::Response (*handler)(runtime::Context&, web::Request&), const char* endpoint) {
        app.route(pattern, std::move(methods), [&ctx, handler](web::Request& r) { return handler(ctx, r); },
                  endpoint);
    };
    bind("/api/login", {"POST"}, login, "login");
    bind("/api/logout", {"POST"}, logout, "logout");
    bind("/api/canvass", {"POST"}, save_canvass, "save_canvass");
    bind("/api/canvassers", {"GET"}, list_canvassers, "list_canvassers");
    bind("/api/canvassers/<tid_or_id>", {"GET"}, get_canvasser, "get_canvasser");
    bind("/api/canvassers", {"POST"}, create_canvasser, "create_canvasser");
    bind("/api/canvassers/<int:cid>/password", {"POST"}, set_canvasser_password, "set_canvasser_password");
    bind("/api/me/password", {"POST"}, change_my_password, "change_my_password");
    bind("/api/canvassers/bulk", {"POST"}, bulk_create_canvassers, "bulk_create_canvassers");
}

}  // namespace canvass::field
