// Closing an election, disputes during its veto window and their resolution, and finalising:
// routes 13 to 16 of the anchoring group. A dispute, a resolution and a finalisation go on the
// chain first and are written only once it took them.
#pragma once
#include "runtime/context.h"
#include "web/http.h"

namespace canvass::anchoring {

web::Response close_election(runtime::Context& ctx, web::Request& request);   // POST /elections/<eid>/close
web::Response raise_dispute(runtime::Context& ctx, web::Request& request);    // POST /disputes
web::Response resolve_dispute(runtime::Context& ctx, web::Request& request);  // POST /disputes/<did>/resolve
web::Response finalize(runtime::Context& ctx, web::Request& request);         // POST /elections/<eid>/finalize

}  // namespace canvass::anchoring
