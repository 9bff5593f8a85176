// Password resets of a station's canvassers from headquarters: the roster the station computers
// sent up, the reset that queues an Argon2 hash of a temporary password for the station's
// newest active computer, and the list of queued commands.
#pragma once
#include <string>

#include "hq/premises_link/common.h"

namespace canvass::store::premises_link {

// GET /api/v2/admin/premises/canvassers
web::Response admin_canvassers(PremisesState& state, web::Request& request);
// POST /api/v2/admin/premises/canvassers/<tid>/reset-password
web::Response admin_reset_password(PremisesState& state, web::Request& request, const std::string& tid);
// GET /api/v2/admin/premises/commands
web::Response admin_commands(PremisesState& state, web::Request& request);

}  // namespace canvass::store::premises_link
