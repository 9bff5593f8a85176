// The route group "campaign" under /api/campaign: settings, dashboards, safety, follow-ups and
// privacy requests, in their fixed order of registration.
#pragma once
#include "runtime/context.h"
#include "web/app.h"

namespace canvass::campaign {

web::RouteGroup campaign_bp(runtime::Context& ctx);

}  // namespace canvass::campaign
