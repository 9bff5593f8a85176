/*
 * Ties the geo layer to the application: load_geo puts the module state on the context,
 * route_cache hands out the cache inside it, and geo_bp maps URLs to handlers. load_geo has to
 * come before the first use of route_cache, because it creates the state read there.
 */
#include "geo/geo.h"

#include "geo/handlers.h"

namespace canvass::geo {

void load_geo(runtime::Context& ctx) { ctx.emplace_state<GeoState>(); }

RouteCache& route_cache(runtime::Context& ctx) { return ctx.state<GeoState>().route_cache; }

web::RouteGroup geo_bp(runtime::Context& ctx) {
    web::RouteGroup bp("geo");
    // Adapts a handler taking context and request to the one-argument form used for the routes.
    // The context is held by reference, so it must outlive the route group.
    auto bind = [&ctx](web::Response (*handler)(runtime::Context&, web::Request&)) {
        return [&ctx, handler](web::Request& request) { return handler(ctx, request); };
    };
    bp.route("/api/geo/walklists/<int:wid>/route", {"GET", "POST"}, bind(walklist_route), "walklist_route");
    bp.route("/api/geo/walklists/<int:wid>/distance", {"GET"}, bind(walklist_distance_v2), "walklist_distance_v2");
    bp.route("/api/geo/track", {"POST"}, bind(ingest_track), "ingest_track");
    bp.route("/api/geo/canvassers/<int:cid>/track", {"GET"}, bind(canvasser_track), "canvasser_track");
    bp.route("/api/geo/turfs", {"GET"}, bind(turfs_geojson), "turfs_geojson");
    bp.route("/api/geo/walklists/<int:wid>/target", {"POST"}, bind(set_target), "set_target");
    bp.route("/api/geo/coverage", {"GET"}, bind(coverage), "coverage");
    bp.route("/api/geo/live", {"GET"}, bind(live_positions), "live_positions");
    bp.route("/api/geo/walklists/<int:wid>/split", {"GET", "POST"}, bind(split_turf), "split_turf");
    return bp;
}

}  // namespace canvass::geo
