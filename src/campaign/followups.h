// The follow-up lists (callbacks, volunteer leads, registration help, re-knocks) and closing one.
#pragma once
#include "runtime/context.h"
#include "web/http.h"

namespace canvass::campaign {

// GET /api/campaign/followups and POST /api/campaign/followups/<int:voter_id>/<int:wl_id>/done.
web::Response followups(runtime::Context& ctx, web::Request& request);
web::Response followup_done(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::campaign
