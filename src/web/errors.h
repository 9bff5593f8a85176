// The one exception a handler throws to answer an error: renders as {"error": message, ...extra}.
#pragma once
#include <stdexcept>
#include <string>
#include "web/http.h"

namespace canvass::web {

// The routing refusal's sentence, for a view that finds its address serves nothing after all.
inline constexpr const char* NOT_FOUND_MESSAGE = "Nothing is at this address. Check the address and try again.";
// The answer to a request body over the application's cap.
inline constexpr const char* BODY_TOO_LARGE_MESSAGE = "The request body is too large. Send a smaller request.";

struct HttpError : std::runtime_error {
    HttpError(int status, std::string message, Json extra = Json::object())
        : std::runtime_error(message), status(status), message(std::move(message)), extra(std::move(extra)) {}
    int status;
    std::string message;
    Json extra;
    Headers headers;  // added to the answer (Allow of a 405, Retry-After, ...)
    Response response() const {
        Response r = Response::error(status, message, extra);
        for (const auto& [name, value] : headers.items()) r.headers.add(name, value);
        return r;
    }
};

}  // namespace canvass::web
