// The route group "anchoring" under /api/anchoring.
#pragma once
#include "runtime/context.h"
#include "web/app.h"

namespace canvass::anchoring {

web::RouteGroup anchoring_bp(runtime::Context& ctx);

}  // namespace canvass::anchoring
