// The HTTP face of the station registry under /api/stations: the admin's list, registration,
// health, provider account, one station, suspend, resume and removal, and the public lookup of a
// ward's active stations. No answer carries a database address, a sealed token or the API token.
#pragma once
#include "web/app.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store {

web::RouteGroup make_stations_bp(runtime::Context& ctx);

}  // namespace canvass::store
