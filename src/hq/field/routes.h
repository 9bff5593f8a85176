// The field API v2's own routes on its group, in their fixed order.
#pragma once
#include "web/app.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store::field {

void add_routes(web::RouteGroup& bp, runtime::Context& ctx);

}  // namespace canvass::store::field
