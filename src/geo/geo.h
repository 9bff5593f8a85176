// The geo layer's entry points for the start-up and for other modules: its state on the
// application context (the shared cache of solved routes) and its route group.
#pragma once
#include "geo/optimiser.h"
#include "runtime/context.h"
#include "web/app.h"

namespace canvass::geo {

// Module state: the cache of solved orders, empty when the application loads.
struct GeoState {
    RouteCache route_cache{core::system_clock()};
};

// The geo loader: creates the module state on the context.
void load_geo(runtime::Context& ctx);

// The route cache every caller of optimise_route in this application shares.
RouteCache& route_cache(runtime::Context& ctx);

// Every route under /api/geo/.
web::RouteGroup geo_bp(runtime::Context& ctx);

}  // namespace canvass::geo
