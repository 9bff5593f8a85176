// Do-not-contact marks and one voter's data requests: search, export and erasure.
#pragma once
#include "runtime/context.h"
#include "web/http.h"

namespace canvass::campaign {

// POST and DELETE /api/campaign/voters/<int:vid>/opt-out, GET /api/campaign/voters,
// GET /api/campaign/voters/<int:vid>/export, POST /api/campaign/voters/<int:vid>/erase.
web::Response opt_out(runtime::Context& ctx, web::Request& request);
web::Response opt_in(runtime::Context& ctx, web::Request& request);
web::Response voter_search(runtime::Context& ctx, web::Request& request);
web::Response voter_export(runtime::Context& ctx, web::Request& request);
web::Response voter_erase(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::campaign
