// Who may call a campaign route and which campaign a request covers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "sql/db.h"
#include "web/http.h"

namespace canvass::campaign {

// The session's user id: only a JSON integer (0 included) counts. A text, a float, a boolean or
// null is no user, so no query is ever made with an id the sign-in did not write.
std::optional<std::int64_t> _user_id(const web::Request& request);

// The caller's role: none unless `_user_id` gives one; then the session's `role` text, or none.
std::optional<std::string> _role(const web::Request& request);

// None when the caller may go on; otherwise the 403 refusal to answer ("Sign in required", or
// "Admin only" when `role` is "admin" and the caller is not an admin).
std::optional<web::Response> _need(const web::Request& request, const std::optional<std::string>& role = {});

// None for a signed-in canvasser; otherwise 403 "Canvassers only" (also without a sign-in).
std::optional<web::Response> _need_canvasser(const web::Request& request);

// The request body as a JSON object: a missing body, one not sent as JSON, one that does not
// parse, and any value that is not an object all count as an empty object.
nlohmann::json _body(const web::Request& request);

// The `campaign_id` query argument when it is made only of the digits 0-9 (007 gives 7); else none.
std::optional<std::int64_t> _cid(const web::Request& request);

// The condition and parameters that limit a query joining walklists to one campaign's walklists.
struct WalklistScope {
    std::string cond;  // "" or " AND <alias>.campaign_id=?"
    sql::Params params;
};

// The alias under which the dashboard queries join walklists.
inline constexpr const char* WALKLIST_ALIAS = "w";

// Empty for none or 0; otherwise the condition on the alias with the campaign id bound.
WalklistScope _wl_filter(std::optional<std::int64_t> campaign_id, const char* alias = WALKLIST_ALIAS);

}  // namespace canvass::campaign
