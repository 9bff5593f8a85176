// The headquarters entry: everything the start-up needs to bring up the headquarters part,
// under fixed names. Loading it builds the route groups completely (each later module attaches
// its routes here, in the fixed order of the .cpp) and opens no connection, starts no thread.
#pragma once
#include <functional>
#include <memory>

namespace canvass::web {
class App;
class RouteGroup;
}
namespace canvass::runtime {
class Context;
}

namespace canvass::store {

class Platform;

struct Headquarters {
    // The platform database object; the application context keeps it (ctx.platform).
    std::shared_ptr<Platform> platform;
    // Route groups, registered by the start-up in this order: stations, field, admin, premises,
    // then (after security hardening and station mode) station sync. Null until their module exists.
    std::shared_ptr<web::RouteGroup> premises_bp;
    std::shared_ptr<web::RouteGroup> stations_bp;
    std::shared_ptr<web::RouteGroup> field_bp;
    std::shared_ptr<web::RouteGroup> admin_bp;
    std::shared_ptr<web::RouteGroup> sync_stations_bp;
    // Hangs station mode's before-request gate on the application; the start-up calls it right
    // after the security layer's hooks.
    std::function<void(web::App&)> install_station_mode;
    // Starts the station-sync worker when none runs and the platform is configured; true when started.
    std::function<bool()> start_station_sync;
    // DATABASE_URL set and not empty, read at each call.
    std::function<bool()> configured;
    // One-time preparation of the platform schema; raises on failure.
    std::function<void()> platform_ready;
};

// Either every export, with every group complete, or an exception (and nothing offered).
// Opens no connection and starts no thread; modules that keep state hang it on `ctx`.
Headquarters load_headquarters(runtime::Context& ctx);

}  // namespace canvass::store
