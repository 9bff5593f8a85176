// The caller rules that request handlers of several modules begin with: who is signed in, who
// is an admin, which canvasser the session belongs to, and the one refusal for all of them.
// They read the request's session only and never touch a database.
#pragma once
#include <optional>
#include <string>

#include "web/http.h"

namespace canvass::runtime {

// True when the session holds a `user_id` that is not null (0 and empty text count); the role
// is not consulted.
bool _signed_in(const web::Request& request);

// True exactly when the session's `role` is the text "admin"; `user_id` is not consulted.
bool _is_admin(const web::Request& request);

// The session's `user_id` as stored (no conversion) when its `role` is "canvasser"; nothing for
// an admin, a missing role, or a canvasser session without a `user_id`.
std::optional<web::Json> _session_canvasser_id(const web::Request& request);

// 403 with {"error": message}. A missing sign-in and a missing right are answered alike.
web::Response _deny(const std::string& message = "Sign in required");

}  // namespace canvass::runtime
