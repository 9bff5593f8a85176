// Volunteer registration on canvassing.db. An application is one row of `registrations`, never
// an account: the person signs in only once a local admin approved it or, in authority mode,
// once the approval authority verified the person and the person activated with the code it
// handed out. Acceptance is the one moment a `canvassers` row is made, so every other query,
// report and sync trigger sees accepted people only.
#pragma once
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/request_limiter.h"
#include "sql/db.h"
#include "web/app.h"
#include "web/http.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::registration {

using web::Json;

// The required text fields of an application and their cut lengths, in this order.
inline constexpr std::array<std::pair<std::string_view, std::size_t>, 4> _LIMITS{
    {{"full_name", 80}, {"region", 60}, {"constituency", 60}, {"locality", 80}}};
inline constexpr std::size_t PHONE_CUT = 24;
inline constexpr std::size_t ID_NUMBER_CUT = 32;
inline constexpr std::size_t REASON_CUT = 200;
inline constexpr std::size_t CODE_CUT = 32;
inline constexpr std::size_t USERNAME_BASE_CUT = 30;
inline constexpr int USERNAME_CANDIDATES = 1000;
inline constexpr std::size_t MIN_PASSWORD = 6;  // characters of the trimmed password
inline constexpr long MAX_PENDING = 2000;       // applications pending at once
inline constexpr double _WINDOW = 3600;         // seconds a stored registration counts
inline constexpr std::size_t _MAX_HITS = 10;    // stored registrations per client address
inline constexpr double _ACT_WINDOW = 900;      // seconds an activation attempt counts
inline constexpr std::size_t _ACT_MAX = 20;     // activation attempts per client address

// "registration_" and exactly 22 base58 characters, the whole text.
bool _TID(std::string_view text);

// Module state on the context: the two per-address limiters.
struct RegistrationState {
    core::RequestLimiter hits{_WINDOW, _MAX_HITS};
    core::RequestLimiter act_hits{_ACT_WINDOW, _ACT_MAX};
};
void load_registration(runtime::Context& ctx);

// Creates `registrations` and its index, adds the later columns it lacks (in their order) and
// the three region texts of `canvassers`, on a connection of its own. A second run changes
// nothing; database errors propagate.
void apply_registration_migration(const std::filesystem::path& db_path);
// The same on a connection the caller holds (foreign keys off), committing at its end.
void apply_registration_migration(sql::Db& db);

// Free text of a request value: absent, null, false, 0 and "" give ""; a text as it is, a
// number as its JSON text; runs of white space one space, trimmed, cut to n code points.
std::string _clean(const Json& value, std::size_t n);
// A username free among `canvassers` and `registrations` (exact match, every status): the base
// of the name, then base_2 .. base_1000; fails with "could not allocate a username".
std::string _username(sql::Db& db, const std::string& name);
// The clock's time as UTC "YYYY-MM-DD HH:MM:SS".
std::string _now(const core::Clock& clock);
// What the applicant sees of a row: identifier, status and username; `reason` when rejected;
// `awaiting` (and `campaign` once verified) while pending in authority mode.
Json _public(const sql::Row& row);

// Why a registration of that username cannot sign in yet, for a caller who knows its password
// (both as the sign-in trimmed them); nothing when there is no such registration, it was
// approved or the password does not match. Only reads. The username (a text value) is the value
// of the lookup itself, handed over rather than copied.
std::optional<std::string> login_block(sql::Db& db, sql::Value username, const std::string& password);

// POST /api/register
web::Response register_(runtime::Context& ctx, web::Request& request);
// GET /api/register/status?registration_tid=&fresh=
web::Response status(runtime::Context& ctx, web::Request& request);
// POST /api/register/activate {registration_tid, code}
web::Response activate(runtime::Context& ctx, web::Request& request);
// GET /api/registrations?status=
web::Response listing(runtime::Context& ctx, web::Request& request);
// POST /api/registrations/<int:rid>/approve {campaign_id}
web::Response approve(runtime::Context& ctx, web::Request& request);
// POST /api/registrations/<int:rid>/reject {reason}
web::Response reject(runtime::Context& ctx, web::Request& request);

web::RouteGroup registration_bp(runtime::Context& ctx);

}  // namespace canvass::registration
