// What anyone may read without signing in: elections, results, a station's record, a check of a
// count against the chain, the chain's own check and transactions, and count-sheet photos:
// routes 17 to 23 of the anchoring group.
#pragma once
#include "runtime/context.h"
#include "web/http.h"

namespace canvass::anchoring {

web::Response list_elections(runtime::Context& ctx, web::Request& request);  // GET /elections
web::Response results(runtime::Context& ctx, web::Request& request);         // GET /elections/<eid>/results
web::Response station_detail(runtime::Context& ctx, web::Request& request);  // GET /stations/<sid>
web::Response verify(runtime::Context& ctx, web::Request& request);          // POST /verify
web::Response chain_verify(runtime::Context& ctx, web::Request& request);    // GET /chain/verify
web::Response chain_tx(runtime::Context& ctx, web::Request& request);        // GET /chain/tx/<tx_id>
web::Response photo(runtime::Context& ctx, web::Request& request);           // GET /photo/<h>

}  // namespace canvass::anchoring
