/*
 * Builds the table that ties each method and path under /api/voting to its handler. The group is
 * filled through one adder that also receives the runtime context, the second thing each handler
 * needs besides the request, and is then returned by value to the caller.
 */
#include "voting/routes.h"

#include "runtime/views.h"

namespace canvass::voting {

web::RouteGroup voting_bp(runtime::Context& ctx) {
    web::RouteGroup bp("voting", "/api/voting");
    const runtime::ViewAdder add(bp, ctx);
    // In this order.
    add("POST", "/urnwell-login", urnwell_login, "urnwell_login");
    add("GET", "/polls/all", list_all_polls, "list_all_polls");
    add("GET", "/polls", list_campaign_polls, "list_campaign_polls");
    add("POST", "/polls/create", create_poll, "create_poll");
    add("POST", "/polls/link", link_poll_to_campaign, "link_poll_to_campaign");
    // The name inside the angle brackets must match the one the handler passes to path_id, here
    // "link_id"; the same holds for poll_id and canvasser_id below.
    add("DELETE", "/polls/unlink/<int:link_id>", unlink_poll, "unlink_poll");
    add("POST", "/sync-polls", sync_polls, "sync_polls");
    add("GET", "/pubkey/<int:poll_id>", get_pubkey, "get_pubkey");
    add("POST", "/register-canvasser/<int:canvasser_id>", register_canvasser_as_voter, "register_canvasser_as_voter");
    add("POST", "/register-all", register_all_canvassers, "register_all_canvassers");
    add("GET", "/ballot-status", ballot_status, "ballot_status");
    add("POST", "/submit-vote", submit_vote, "submit_vote");
    add("GET", "/results/<int:poll_id>", poll_results, "poll_results");
    add("GET", "/text-responses/<int:poll_id>", text_responses, "text_responses");
    add("GET", "/dashboard", voting_dashboard, "voting_dashboard");
    return bp;
}

}  // namespace canvass::voting
