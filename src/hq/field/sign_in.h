// Opening, ending and describing a session of the field API v2.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/json_read.h"
#include "hq/field/canvasser_accounts.h"
#include "hq/field/frame.h"

namespace canvass::store::field {

// A request field as text: JSON text as is, a number as its JSON text; null, booleans, lists
// and objects count as absent (none), as does a missing field or a body that is no object.
std::optional<std::string> body_member(const Json& body, const char* name);
// The same with absent read as empty text.
std::string body_text(const Json& body, const char* name);
// A sign-in member as text the same way, trimmed of white space at both ends before the one copy
// of it is made (a text member is a view of the body).
std::string sign_in_text(const core::JsonMember& member);
// The canvasser account answer: named fields only, never the password hash.
Json _me(const std::optional<Account>& account, const std::optional<StationRow>& row);

// Why an applicant cannot sign in yet, asked after a sign-in with a station code failed (station
// code, username and password as the sign-in trimmed them; the username handed over, not copied):
// a message, or nothing. The headquarters loader puts the volunteer registrations' hint here;
// while the slot is empty nothing is asked. Whatever fills it never fails.
struct RegistrationHintSlot {
    std::function<std::optional<std::string>(const std::string&, std::string, const std::string&)> hint;
};
// Created when the field group loads; the loader fills it before the first request.
RegistrationHintSlot& registration_hint_slot(runtime::Context& ctx);

web::Response login(runtime::Context& ctx, web::Request& request);
web::Response logout(web::Request& request);
web::Response me(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::store::field
