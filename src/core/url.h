// One URL splitter for the whole program, in the generic syntax: scheme, authority as written,
// user information, host and port. Address checks and log descriptions all read URLs through it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace canvass::core {

struct UrlParts {
    std::string scheme;      // lower case; empty when the text has none
    bool has_authority = false;
    std::string authority;   // between "//" and the next "/", "?" or "#", exactly as written
    std::string userinfo;    // before the last "@" of the authority, as written
    std::string host;        // lower case, without brackets, port or user information
    std::string port;        // after the host's ":", as written; empty when none
    std::string rest;        // path, query and fragment
};

// Tab, carriage return and line feed are removed first, wherever they stand. The scheme is the
// text before the first ":" when it starts with an ASCII letter and holds only letters, digits,
// "+", "-" and "."; the authority exists only when "//" follows it. Refuses (nullopt) an
// authority with an unbalanced "[" or "]" or a bracketed host that is not an IPv6 address.
std::optional<UrlParts> split_url(std::string_view raw);

// True for a host (as split_url gives it) that names this computer: "localhost", an IPv4
// address in 127.0.0.0/8 written as four decimal parts, or "::1".
bool is_loopback_host(const std::string& host);

// Every byte but the unreserved ones (ASCII letters and digits, "-", ".", "_", "~") and those
// in `keep` as %XX, so that the text stands as one query value or path segment whatever it holds.
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace canvass::core
