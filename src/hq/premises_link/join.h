// A station computer joining headquarters: the join request, its status for the holder of the
// request secret, and the link that trades the admin's one-time code for a computer key.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "hq/premises_link/common.h"
#include "platform/registry/registry.h"

namespace canvass::store::premises_link {

// The read-back words, in their fixed order.
extern const std::array<std::string_view, 63> _WORDS;

// POST /api/v2/premises/requests
web::Response create_request(PremisesState& state, web::Request& request);
// GET /api/v2/premises/requests/<tid>
web::Response request_status(PremisesState& state, web::Request& request, const std::string& tid);
// POST /api/v2/premises/link
web::Response link(PremisesState& state, web::Request& request);

// The request row for the holder of its secret (an approved request whose code has lapsed is
// expired on the way); anything else is refused with 404 after the pause.
sql::PgRow _own_request(PremisesState& state, const std::string& tid, const std::string& secret);
// The status answer of a request row.
Json _public_view(const sql::PgRow& row);
// {"app_url", "station_url"} from APP_HOST and STATION_DOMAIN, read at each call.
Json _addresses(const std::string& station_code);
// The name of the station's campaign, or "".
std::string _campaign_name(PremisesState& state, const StationRow& station);
// The name of the campaign with this identifier, or "" (none given, or no such campaign).
std::string _campaign_name(PremisesState& state, const std::optional<std::string>& campaign_tid);

// APP_HOST, trimmed and lower-cased the Unicode way ("" when unset).
std::string _app_host();

}  // namespace canvass::store::premises_link
