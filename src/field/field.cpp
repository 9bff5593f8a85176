/*
 * Builds the field API's shared state and connects its URLs to the handlers. load_field puts one
 * FieldState into the context, and handlers fetch it from there on each request, so it has to run
 * before requests are served. Single knocks go through that state's queue, which calls
 * write_knocks and then settle_knocks with the state itself. Routes are registered in two ways: as
 * a group under /api, and directly on the application.
 */
#include "field/field.h"
#include "identity/installs.h"

#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::field {

// Members are initialised in the order field.h declares them, so db_path is ready when the lambdas
// copy it. The queue's callbacks hold this, which is why the state must not move. Destruction runs
// in reverse: the queue writes what is left and joins its thread while the connections and syncs
// it uses still exist.
FieldState::FieldState(Neighbours n, const core::Clock& clock_, std::filesystem::path path, std::mutex& turn)
    : neighbours(std::move(n)),
      clock(clock_),
      db_path(std::move(path)),
      writer(neighbours, clock),
      knock_connections([p = db_path] { return open_knock_connection(p); }),
      knock_syncs([p = db_path] { return runtime::get_db(p); }),
      knocks([this](std::vector<KnockJob*>& group) { write_knocks(*this, group); },
             [this](std::vector<KnockJob*>& group) { settle_knocks(*this, group); }),
      write_turn(turn) {
    open_worker_db = [p = db_path] { return runtime::get_worker_db(p); };
}

sql::Db open_knock_connection(const std::filesystem::path& db_path) {
    auto db = runtime::get_db(db_path);
    // temp_store belongs to the connection, not to the file, so it is set on each one opened here.
    db.execute_script("PRAGMA temp_store = MEMORY");
    sql::defer_log_syncs(db);
    return db;
}

// The clock and the writers' turn are kept as references and must outlive the state.
FieldState& load_field(runtime::Context& ctx, Neighbours neighbours) {
    return ctx.emplace_state<FieldState>(std::move(neighbours), ctx.clock(), ctx.db_path(), ctx.write_turn());
}

Me _me(const web::Request& request) {
    // Positional: the values must follow the order of the fields in Me.
    return Me{runtime::_signed_in(request), runtime::_session_canvasser_id(request), runtime::_is_admin(request)};
}

std::optional<std::string> request_install(const web::Request& request) {
    return identity::current_install(request);
}

// Paths are relative to the prefix, so "/canvass/batch" answers at /api/canvass/batch. The lambdas
// keep a reference to ctx, which must outlive the routes.
web::RouteGroup offline_bp(runtime::Context& ctx) {
    web::RouteGroup bp("offline", "/api");
    bp.post("/canvass/batch", [&ctx](web::Request& r) { return canvass_batch(ctx, r); });
    bp.get("/offline/bundle", [&ctx](web::Request& r) { return bundle(ctx, r); });
    return bp;
}

void bind_field_api(runtime::Context& ctx) {
    auto& app = ctx.app();
    auto bind = [&](const char* pattern, std::vector<std::string> methods,
                    web::Response (*handler)(runtime::Context&, web::Request&), const char* endpoint) {
        // handler is captured by value because it is a parameter of bind, gone by the time a
        // request arrives.
        app.route(pattern, std::move(methods), [&ctx, handler](web::Request& r) { return handler(ctx, r); },
                  endpoint);
    };
    bind("/api/login", {"POST"}, login, "login");
    bind("/api/logout", {"POST"}, logout, "logout");
    bind("/api/campaigns", {"GET"}, get_campaigns, "get_campaigns");
    bind("/api/walklists", {"GET"}, get_walklists, "get_walklists");
    bind("/api/walklists/<wid_str>", {"GET"}, get_walklist, "get_walklist");
    bind("/api/walklists/<int:wid>/distance", {"GET", "POST"}, walklist_distance, "walklist_distance");
    bind("/api/walklists/<int:wid>/progress", {"GET"}, walklist_progress, "walklist_progress");
    bind("/api/canvass", {"POST"}, save_canvass, "save_canvass");
    bind("/api/stats", {"GET"}, get_stats, "get_stats");
    bind("/api/canvassers", {"GET"}, list_canvassers, "list_canvassers");
    // Names in angle brackets are a contract with the handlers: get_canvasser reads "tid_or_id" as
    // text, and set_canvasser_password reads "cid" as a number. Rename both sides together.
    bind("/api/canvassers/<tid_or_id>", {"GET"}, get_canvasser, "get_canvasser");
    bind("/api/canvassers", {"POST"}, create_canvasser, "create_canvasser");
    bind("/api/canvassers/<int:cid>/password", {"POST"}, set_canvasser_password, "set_canvasser_password");
    bind("/api/me/password", {"POST"}, change_my_password, "change_my_password");
    bind("/api/canvassers/bulk", {"POST"}, bulk_create_canvassers, "bulk_create_canvassers");
    bind("/api/walklists", {"POST"}, create_walklist, "create_walklist");
    bind("/api/walklists/<int:wid>/assign", {"POST"}, assign_walklist, "assign_walklist");
    bind("/api/walklists/<int:wid>/note", {"POST"}, set_walklist_note, "set_walklist_note");
    bind("/api/walklists/bulk-assign", {"POST"}, bulk_assign_walklists, "bulk_assign_walklists");
    bind("/api/walklists/<int:wid>/addresses", {"POST"}, add_address, "add_address");
}

}  // namespace canvass::field
