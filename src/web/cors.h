// Cross-origin headers with credentials for an exact list of allowed origins.
#pragma once
#include <string>
#include <vector>
#include "web/http.h"

namespace canvass::web {

// Methods offered to a preflight.
inline constexpr const char* kCorsAllowMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

// When the request's Origin is exactly one of `origins`: Access-Control-Allow-Origin (that
// origin), Access-Control-Allow-Credentials, Vary: Origin; and for a preflight (OPTIONS with
// Access-Control-Request-Method) the allowed methods and the requested headers echoed back.
// Any other origin, or none, leaves the response as it is.
void add_cors_headers(const Request& request, Response& response, const std::vector<std::string>& origins);

}  // namespace canvass::web
