// The one way the bridge calls the voting system: one request, 8 seconds to connect and per
// read, no redirects, never an exception.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "runtime/context.h"
#include "voting/voting.h"

namespace canvass::voting {

struct UrnwellAnswer {
    bool ok = false;   // an answer with a status below 400
    Json data;         // the answer's JSON value, or a text (the body that is not JSON, or the failure)
    bool json = false; // data is the answer's JSON value

    bool is_object() const { return json && data.is_object(); }
    bool has(const char* key) const { return is_object() && data.contains(key); }
    // The answer as text: a text as itself, a JSON value as compact JSON.
    std::string text() const;
    // The answer as an answer member: the JSON value, or the text.
    const Json& value() const { return data; }
};

inline constexpr double kUrnwellTimeout = 8.0;

// METHOD <URNWELL_URL without trailing "/">/<path without leading "/">, with the cookies of the
// `cookies` object (a JSON object of names and values; null or empty: none) and a JSON body.
UrnwellAnswer _try_urnwell(runtime::Context& ctx, const std::string& method, const std::string& path,
                           const Json& cookies = nullptr, const std::optional<OrderedJson>& body = std::nullopt);

// Registers the voter at the voting system; when the name is taken there, signs in with the same
// credentials to learn its id. (true, the voting system's id) or (false, the registration's answer).
std::pair<bool, Json> _register_in_urnwell(runtime::Context& ctx, const std::string& username,
                                           const std::string& password);

// "/poll/<id>": a whole number in decimal, anything else percent-encoded as one segment.
std::string poll_path(const Json& id);

}  // namespace canvass::voting
