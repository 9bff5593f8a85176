// The route group "voting" under /api/voting and its fifteen handlers.
#pragma once
#include "runtime/context.h"
#include "web/app.h"

namespace canvass::voting {

web::RouteGroup voting_bp(runtime::Context& ctx);

// Voting sign-in and poll lists.
web::Response urnwell_login(runtime::Context& ctx, web::Request& request);
web::Response list_all_polls(runtime::Context& ctx, web::Request& request);
web::Response list_campaign_polls(runtime::Context& ctx, web::Request& request);
// Poll creation and campaign links.
web::Response create_poll(runtime::Context& ctx, web::Request& request);
web::Response link_poll_to_campaign(runtime::Context& ctx, web::Request& request);
web::Response unlink_poll(runtime::Context& ctx, web::Request& request);
// Synchronisation and public keys.
web::Response sync_polls(runtime::Context& ctx, web::Request& request);
web::Response get_pubkey(runtime::Context& ctx, web::Request& request);
// Canvassers as voters.
web::Response register_canvasser_as_voter(runtime::Context& ctx, web::Request& request);
web::Response register_all_canvassers(runtime::Context& ctx, web::Request& request);
// Ballots.
web::Response ballot_status(runtime::Context& ctx, web::Request& request);
web::Response submit_vote(runtime::Context& ctx, web::Request& request);
// Results, text answers and the dashboard.
web::Response poll_results(runtime::Context& ctx, web::Request& request);
web::Response text_responses(runtime::Context& ctx, web::Request& request);
web::Response voting_dashboard(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::voting
