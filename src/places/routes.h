// The places route group and its loader. GET /api/places/status tells the phone's search page
// whether the place index is there, current and being built; it never starts a build.
#pragma once
#include "runtime/context.h"
#include "web/app.h"

namespace canvass::places {

// Reads AREAS_PER_DAY (a bad value stops the start) and creates the module state: the settings,
// the build record and the build thread's place.
void load_places(runtime::Context& ctx);

web::Response status(runtime::Context& ctx, web::Request& request);

// Route group "places" under /api.
web::RouteGroup places_bp(runtime::Context& ctx);

}  // namespace canvass::places
