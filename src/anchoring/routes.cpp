/*
 * Builds the anchoring route group by tying each method and path under /api/anchoring to a handler
 * and an endpoint name, then returns the filled group to the caller.
 */
#include "anchoring/routes.h"

#include "anchoring/disputes.h"
#include "anchoring/elections.h"
#include "anchoring/keys.h"
#include "anchoring/public.h"
#include "anchoring/submissions.h"
#include "runtime/views.h"

namespace canvass::anchoring {

web::RouteGroup anchoring_bp(runtime::Context& ctx) {
    web::RouteGroup bp("anchoring", "/api/anchoring");
    const runtime::ViewAdder add(bp, ctx);
    // In this order.
    add("POST", "/elections", create_election, "create_election");
    add("POST", "/elections/<int:eid>/stations", add_stations, "add_stations");
    add("POST", "/stations/<int:sid>/assign", assign, "assign");
    add("POST", "/keys/<int:kid>/approve", approve_key, "approve_key");
    add("POST", "/keys/<int:kid>/revoke", revoke_key, "revoke_key");
    add("GET", "/keys/pending", pending_keys, "pending_keys");
    add("POST", "/admin/flush", admin_flush, "admin_flush");
    add("GET", "/me", me, "me");
    add("POST", "/keys", register_key, "register_key");
    add("GET", "/keys/mine", my_keys, "my_keys");
    add("GET", "/my-stations", my_stations, "my_stations");
    add("POST", "/submit", submit, "submit");
    add("POST", "/elections/<int:eid>/close", close_election, "close_election");
    add("POST", "/disputes", raise_dispute, "raise_dispute");
    add("POST", "/disputes/<int:did>/resolve", resolve_dispute, "resolve_dispute");
    add("POST", "/elections/<int:eid>/finalize", finalize, "finalize");
    // Shares its path with create_election, so the method decides: POST goes there, GET comes
    // here. public.h counts the routes from here to the end as 17 to 23, numbers that a route
    // added above would shift.
    add("GET", "/elections", list_elections, "list_elections");
    add("GET", "/elections/<int:eid>/results", results, "results");
    add("GET", "/stations/<int:sid>", station_detail, "station_detail");
    add("POST", "/verify", verify, "verify");
    add("GET", "/chain/verify", chain_verify, "chain_verify");
    // Unlike the ids above, tx_id and the h of the photo route carry no int marker, so their form
    // is left to the handlers.
    add("GET", "/chain/tx/<tx_id>", chain_tx, "chain_tx");
    add("GET", "/photo/<h>", photo, "photo");
    return bp;
}

}  // namespace canvass::anchoring
