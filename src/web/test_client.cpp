/*
 * Runs requests through the application in the same process, with no socket between. The verb
 * methods shape their arguments and end in one common path, which builds the request, adds the
 * host and the stored cookies, calls the application and stores the cookies that come back. The
 * jar is therefore the state that carries a login or the like from one call to the next, and the
 * public address and scheme members can be changed between calls.
 */
#include "web/test_client.h"

#include <ctime>
#include <thread>
#include "core/text.h"
#include "core/timefmt.h"

namespace canvass::web {

Json TestResponse::json() const { return Json::parse(body); }

std::string TestResponse::error() const {
    // Parses without exceptions: a body that is not JSON gives a discarded value, which is no
    // object, so the result is "".
    Json value = Json::parse(body, nullptr, false);
    if (value.is_object() && value.contains("error") && value["error"].is_string()) return value["error"];
    return {};
}

TestResponse TestClient::get(const std::string& target, const HeaderList& headers) {
    return request("GET", target, {}, headers);
}
TestResponse TestClient::head(const std::string& target, const HeaderList& headers) {
    return request("HEAD", target, {}, headers);
}
TestResponse TestClient::del(const std::string& target, const HeaderList& headers) {
    return request("DELETE", target, {}, headers);
}

TestResponse TestClient::post(const std::string& target, const Json& body, const HeaderList& headers) {
    return post_body(target, body.dump(), "application/json", headers);
}

TestResponse TestClient::put(const std::string& target, const Json& body, const HeaderList& headers) {
    HeaderList all = headers;
    // Appended to a copy of the caller's headers; a Content-Type the caller gave stays in the list
    // beside this one.
    all.emplace_back("Content-Type", "application/json");
    return request("PUT", target, body.dump(), all);
}

TestResponse TestClient::patch(const std::string& target, const Json& body, const HeaderList& headers) {
    HeaderList all = headers;
    all.emplace_back("Content-Type", "application/json");
    return request("PATCH", target, body.dump(), all);
}

TestResponse TestClient::post_body(const std::string& target, std::string body, const std::string& content_type,
                                   const HeaderList& headers) {
    HeaderList all = headers;
    if (!content_type.empty()) all.emplace_back("Content-Type", content_type);
    return request("POST", target, std::move(body), all);
}

TestResponse TestClient::request(const std::string& method, const std::string& target, std::string body,
                                 const HeaderList& headers) {
    Request req;
    req.method = method;
    set_target(req, target);
    bool has_host = false;
    for (const auto& [name, value] : headers) {
        req.headers.add(name, value);
        if (core::lower_ascii(name) == "host") has_host = true;
    }
    // Clearing the host member, with no Host among the headers, sends a request without one.
    if (!has_host && !host.empty()) req.headers.add("Host", host);
    // A Cookie header from the caller stands in for the whole jar in this request. Otherwise the
    // jar is joined in name order, as in "a=1; b=2".
    if (!jar_.empty() && !req.headers.has("Cookie")) {
        std::string line;
        for (const auto& [name, value] : jar_) {
            if (!line.empty()) line += "; ";
            line += name + "=" + value;
        }
        req.headers.add("Cookie", line);
    }
    // The size must be read before the body is moved away on the next line.
    if (!body.empty()) req.headers.set("Content-Length", std::to_string(body.size()));
    req.set_body(std::move(body));
    req.peer_addr = peer_addr;
    req.scheme = scheme;
    req.local_addr = local_addr;
    req.local_port = local_port;

    TestResponse response(app_.handle(req));
    if (response.hold.count() > 0) std::this_thread::sleep_for(response.hold);  // as the transport does
    take_cookies(response);
    // The body is dropped only here, so a Content-Length the application set is left as it was.
    if (method == "HEAD") response.body.clear();  // as the transport does
    return response;
}

std::optional<std::string> TestClient::cookie(const std::string& name) const {
    auto it = jar_.find(name);
    if (it == jar_.end()) return std::nullopt;
    return it->second;
}

// Applies each Set-Cookie line to the jar in order, so the last one for a name decides. For
// "sid=abc; Path=/; Max-Age=0" the pair is "sid=abc"; the loop then reads "Path=/", which changes
// nothing, and "Max-Age=0", which removes sid.
void TestClient::take_cookies(const Response& response) {
    for (const auto& line : response.headers.get_all("Set-Cookie")) {
        std::string_view rest = line;
        std::size_t semi = rest.find(';');
        // With no semicolon semi is npos, so substr takes the whole line and the attribute loop
        // below does not run.
        std::string_view pair = trim_ows(rest.substr(0, semi));
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(trim_ows(pair.substr(0, eq)));
        std::string value(trim_ows(pair.substr(eq + 1)));
        bool expired = false, past_expires = false, has_max_age = false;
        while (semi != std::string_view::npos) {
            rest.remove_prefix(semi + 1);
            semi = rest.find(';');
            std::string_view attr = trim_ows(rest.substr(0, semi));
            std::size_t aeq = attr.find('=');
            std::string key = core::lower_ascii(trim_ows(attr.substr(0, aeq)));
            std::string val = aeq == std::string_view::npos ? "" : std::string(trim_ows(attr.substr(aeq + 1)));
            if (key == "max-age") {
                has_max_age = true;
                // Empty, negative and all-zero values such as "0" or "00" expire the cookie;
                // "3600" keeps it. The lifetime itself is not stored, so a kept cookie does not
                // age in the jar.
                expired = val.empty() || val[0] == '-' || val.find_first_not_of('0') == std::string::npos;
            } else if (key == "expires") {
                auto when = core::parse_imf_fixdate(val);
                // A date that cannot be read counts as not past, and the cookie is kept.
                past_expires = when && *when <= static_cast<double>(std::time(nullptr));
            }
        }
        // Max-Age wins over Expires when both are given.
        if (!has_max_age) expired = past_expires;
        if (expired) jar_.erase(name);
        else jar_[name] = value;
    }
}

}  // namespace canvass::web
