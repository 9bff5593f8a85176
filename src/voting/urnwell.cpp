/*
 * Turns a method, a path, cookies and an optional JSON body into one HTTP request to the voting
 * system, and its outcome into an UrnwellAnswer. Failures are folded into the same type as a text
 * with ok false, so callers test the answer and need no handler for the call itself.
 */
#include "voting/urnwell.h"

#include "core/http_client.h"
#include "core/url.h"
#include "voting/answers.h"

namespace canvass::voting {
namespace {

// A cookie name or value that would break the Cookie header (separators, controls) is not sent.
bool fits_cookie(const std::string& s) {
    // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and fail the control character test.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F || c == ';' || c == ',') return false;
    }
    return true;
}

// Drops null values and writes non-text values as JSON, so {"a": 1, "b": null, "c": "x"} gives
// "a=1; c=x".
std::string cookie_header(const Json& cookies) {
    std::string out;
    if (!cookies.is_object()) return out;
    for (const auto& [name, value] : cookies.items()) {
        if (value.is_null()) continue;
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        // An equals sign is refused in the name alone, since the first one ends the name.
        if (name.empty() || !fits_cookie(name) || name.find('=') != std::string::npos || !fits_cookie(text)) continue;
        if (!out.empty()) out += "; ";
        out += name + "=" + text;
    }
    return out;
}

// Leaves exactly one slash at the joint: "base/" and "//poll/7" give "base/poll/7".
std::string joined_url(const std::string& base, const std::string& path) {
    std::string head = base;
    while (!head.empty() && head.back() == '/') head.pop_back();
    std::size_t skip = 0;
    while (skip < path.size() && path[skip] == '/') ++skip;
    return head + "/" + path.substr(skip);
}

}  // namespace

std::string UrnwellAnswer::text() const { return json ? shown(data) : data.get<std::string>(); }

UrnwellAnswer _try_urnwell(runtime::Context& ctx, const std::string& method, const std::string& path,
                           const Json& cookies, const std::optional<OrderedJson>& body) {
    UrnwellAnswer out;
    try {
        core::HttpRequest req;
        req.method = method;
        req.url = joined_url(voting_state(ctx).urnwell_url, path);
        req.connect_timeout = kUrnwellTimeout;
        req.read_timeout = kUrnwellTimeout;
        req.timeout = 0;
        req.follow_redirects = false;
        req.cookies = cookie_header(cookies);
        if (body) {
            // With the replace handler, invalid UTF-8 in a text becomes the replacement character;
            // the default handler would throw.
            req.body = body->dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
            req.headers.emplace_back("Content-Type", "application/json");
        }
        const auto res = core::http_call(req);
        out = answer_of(res.status, res.body);
    } catch (const std::exception& e) {
        out.ok = false;
        out.json = false;
        out.data = std::string(e.what());
    } catch (...) {
        out.ok = false;
        out.json = false;
        out.data = std::string("The call to the voting system failed.");
    }
    return out;
}

// Encoding keeps an id such as "a/b" from adding a path segment.
std::string poll_path(const Json& id) {
    if (id.is_number_integer()) return "/poll/" + id.dump();
    return "/poll/" + core::percent_encode(shown(id));
}

}  // namespace canvass::voting
