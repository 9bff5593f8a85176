// The admin's side of a join: the request list, approval with a one-time code after the phone
// call, rejection, the stations to choose from, the linked computers and their revocation.
#pragma once
#include <string>

#include "hq/premises_link/common.h"

namespace canvass::store::premises_link {

// The request's whole row (404 "Unknown request" for a malformed or unknown identifier).
sql::PgRow _load(PremisesState& state, const std::string& tid);

web::Response admin_requests(PremisesState& state, web::Request& request);
web::Response admin_approve(PremisesState& state, web::Request& request, const std::string& tid);
web::Response admin_reject(PremisesState& state, web::Request& request, const std::string& tid);
web::Response admin_stations(PremisesState& state, web::Request& request);
web::Response admin_computers(PremisesState& state, web::Request& request);
web::Response admin_revoke(PremisesState& state, web::Request& request, const std::string& tid);

}  // namespace canvass::store::premises_link
