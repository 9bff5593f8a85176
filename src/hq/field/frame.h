// The field API v2 route group (/api/v2): the refusal type, the caller and station checks
// every route begins with, and the helpers the routes share. Other modules add routes to the
// same group and use Deny, _need and _station.
#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "field/knock_writer.h"
#include "hq/field/canvasser_accounts.h"
#include "platform/registry/registry.h"
#include "web/app.h"
#include "web/http.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store::field {

using web::Json;

// A refusal of a route: the message goes under "error", `extra` fields stand beside it.
struct Deny : std::runtime_error {
    explicit Deny(const std::string& message, int code = 400, Json extra = Json::object())
        : std::runtime_error(message), code(code), extra(std::move(extra)) {}
    int code;
    Json extra;
};

using ::canvass::field::MAX_BATCH;

std::optional<std::string> _role(const web::Request& request);
// Deny 401 "Sign in required" without a role, 403 "Not allowed" with another one; else the
// role found (a view of the session, valid until it changes).
std::string_view _need(const web::Request& request, std::initializer_list<std::string_view> roles);

struct StationPair {
    StationRow row;
    std::shared_ptr<StationDB> db;
};
// The station the request works in (an admin names it, a canvasser works in the session's)
// and its open database.
StationPair _station(runtime::Context& ctx, const web::Request& request);

// A text value of the session ("" when absent or not text).
std::string _session_text(const web::Request& request, const char* key);

// The signed-in canvasser's own account row, read once per request. An account that is gone or
// switched off ends the session: the session is cleared and the request refused 401
// "Account no longer exists". Writes nothing.
Account _account(const web::Request& request, StationDB& db, AccountColumns columns = AccountColumns::all);

// The request body as an object: a missing, unreadable or false-like body counts as an empty
// object; any other value than an object is refused 400 "Send the request as a JSON object.".
Json _object_body(const web::Request& request);

std::map<std::string, std::string> _names(StationDB& db, const std::vector<std::string>& tids);

struct IdMakers {
    std::function<std::string()> new_result_id, new_walklist_id, new_canvasser_id, new_address_id, new_voter_id;
};
IdMakers _tid();
std::pair<const std::array<std::string_view, 11>&, std::string (*)(const Json&, const core::Clock&)> _types();
bool _verify(const std::string& stored, const std::string& given);

// The group with its error handlers and its own routes, in their fixed order.
web::RouteGroup make_field_bp(runtime::Context& ctx);

}  // namespace canvass::store::field
