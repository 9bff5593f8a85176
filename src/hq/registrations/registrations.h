// Volunteer registration at headquarters. An applicant is one row of the platform table
// `registrations` and nothing else: no account and no password in any station database until an
// admin approves, and approval is the one moment an account is made in a station's own
// database. Volunteers apply for a polling station and follow the decision (public routes);
// admins list, approve and reject (admin routes). Every route hangs on the field API v2 group
// and raises its refusals (Deny, the registry's and the databases' errors), so the group, or
// station mode's gate, answers them by its own rule.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/request_limiter.h"
#include "registration/registration.h"
#include "sql/pg.h"
#include "platform/registry/registry.h"
#include "web/app.h"
#include "web/http.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store {

class Platform;
using web::Json;

// The form's rules are those of volunteer registration on canvassing.db: the text fields and
// their cuts, the password's least length, the pending cap, the limiter's window and count, the
// username candidates and the identifier form ("registration_" and 22 base58 characters).
using registration::_LIMITS;
using registration::_MAX_HITS;
using registration::_TID;
using registration::_WINDOW;
using registration::ID_NUMBER_CUT;
using registration::MAX_PENDING;
using registration::MIN_PASSWORD;
using registration::PHONE_CUT;
using registration::REASON_CUT;
using registration::USERNAME_BASE_CUT;
using registration::USERNAME_CANDIDATES;
inline constexpr std::size_t STATION_CODE_CUT = 40;
inline constexpr std::size_t INSTALL_CUT = 60;
inline constexpr int ADMIN_LIST_MAX = 500;

// Module state on the context: the registrations stored per client address in the window.
struct RegistrationsState {
    core::RequestLimiter hits{_WINDOW, _MAX_HITS};
};
RegistrationsState& _HITS(runtime::Context& ctx);

// Free text of a request value, as on canvassing.db.
using registration::_clean;

// A username free inside the station: no account of it in the station's database (asked first)
// and no registration of it at that station, whatever its status: the base, then base_2 ..
// base_1000. A suspended or unreachable station raises
// the registry's error; 1000 taken candidates raise "could not allocate a username".
std::string _username(runtime::Context& ctx, const StationRow& row, const std::string& code, const std::string& name);

// A text column of a platform row, "" when it is null or missing.
std::string _row_text(const sql::PgRow& row, const char* column);

// What the applicant may see of a registration: identifier, status, username, station, and the
// reason of a rejection.
Json _public(const sql::PgRow& row);

// The platform database with its schema ready (PlatformUnavailable when none is configured).
Platform& _platform(runtime::Context& ctx);

// The registration of that identifier with the platform schema ready; Deny 404
// "Unknown registration" when there is none.
sql::PgRow _load(runtime::Context& ctx, const std::string& registration_tid);

// POST /api/v2/register (`register` is a keyword of the language): 201 a new registration, 200
// a replay of a phone-minted identifier.
web::Response register_(runtime::Context& ctx, web::Request& request);
// GET /api/v2/register/status?registration_tid=
web::Response register_status(runtime::Context& ctx, web::Request& request);

// GET /api/v2/registrations?status=pending|approved|rejected|all
web::Response registrations(runtime::Context& ctx, web::Request& request);
// POST /api/v2/registrations/<tid>/approve {station?}
web::Response approve(runtime::Context& ctx, web::Request& request, const std::string& registration_tid);
// POST /api/v2/registrations/<tid>/reject {reason?}
web::Response reject(runtime::Context& ctx, web::Request& request, const std::string& registration_tid);

// The five routes on the field API v2 group, with the module state.
void add_registration_routes(web::RouteGroup& bp, runtime::Context& ctx);

}  // namespace canvass::store
