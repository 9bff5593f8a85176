// The canvasser roster: what each canvasser did at the doors, with two data-quality flags.
#pragma once
#include "runtime/context.h"
#include "web/http.h"

namespace canvass::campaign {

// GET /api/campaign/canvassers.
web::Response canvassers(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::campaign
