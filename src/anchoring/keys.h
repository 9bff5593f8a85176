// Agents' signing keys (registration, approval, revocation) and who the caller is: routes 4, 5,
// 6, 8, 9, 10 and 11 of the anchoring group.
#pragma once
#include "runtime/context.h"
#include "web/http.h"

namespace canvass::anchoring {

web::Response approve_key(runtime::Context& ctx, web::Request& request);   // POST /keys/<kid>/approve
web::Response revoke_key(runtime::Context& ctx, web::Request& request);    // POST /keys/<kid>/revoke
web::Response pending_keys(runtime::Context& ctx, web::Request& request);  // GET /keys/pending
web::Response me(runtime::Context& ctx, web::Request& request);            // GET /me
web::Response register_key(runtime::Context& ctx, web::Request& request);  // POST /keys
web::Response my_keys(runtime::Context& ctx, web::Request& request);       // GET /keys/mine
web::Response my_stations(runtime::Context& ctx, web::Request& request);   // GET /my-stations

}  // namespace canvass::anchoring
