/*
 * Creates the places state and binds the group's URLs under /api to their handlers; only the
 * status handler is written out here. load_places has to run before requests arrive, because
 * status reads the build record from the Places state it creates. Status itself only looks: it
 * sets the index file's state beside the progress of a build.
 */
#include "places/routes.h"

#include "places/build.h"
#include "places/index.h"
#include "places/search.h"
#include "places/walklists.h"
#include "runtime/session_rules.h"

namespace canvass::places {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoPlaceMap = "no offline map file on the server (see MAPS.md)";

}  // namespace

void load_places(runtime::Context& ctx) { ctx.emplace_state<Places>(read_place_settings(), ctx.clock()); }

web::Response status(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    const auto file = _tiles_file(ctx);
    if (!file) return web::Response::json({{"available", false}, {"reason", kNoPlaceMap}});
    const auto& [map_path, tiles_dir] = *file;
    const auto index = index_state(tiles_dir, map_path);
    const auto record = ctx.state<Places>().snapshot();
    std::error_code ec;
    // A lock file counts as a build even when the record in memory does not say so. With the
    // error_code overload, a failed look at the disk reads as not locked instead of throwing.
    const bool locked = fs::exists(lock_path(index_path(tiles_dir)), ec);
    return web::Response::json({
        {"available", true},
        {"index", index.state},
        {"places", index.count},
        {"building", record.state == "building" || locked},
        {"progress", {record.done, record.total}},
        {"error", record.error},
    });
}

web::RouteGroup places_bp(runtime::Context& ctx) {
    web::RouteGroup bp("places", "/api");
    // The handlers hold ctx by reference, so ctx has to outlive the returned group.
    bp.route("/places/status", {"GET"}, [&ctx](web::Request& r) { return status(ctx, r); }, "status");
    bp.route("/places/search", {"GET"}, [&ctx](web::Request& r) { return search(ctx, r); }, "search");
    bp.route("/places/walklist", {"POST"}, [&ctx](web::Request& r) { return make_walklist(ctx, r); }, "make_walklist");
    bp.route("/walklists/<int:wid>/doors", {"POST"}, [&ctx](web::Request& r) { return add_door(ctx, r); }, "add_door");
    return bp;
}

}  // namespace canvass::places
