/*
 * Fills in a request's client address, host and scheme. Values from the socket and the Host header
 * come first, as fallbacks; forwarded headers then replace them one by one, so a header that is
 * absent, too short or empty at the chosen position changes nothing.
 */
#include "web/proxy.h"

#include <string_view>

namespace canvass::web {

namespace {

// The hops-th value from the right of all lines of the header taken together.
std::optional<std::string> forwarded_value(const Request& request, const char* name, int hops) {
    std::vector<std::string> lines = request.headers.get_all(name);
    if (lines.empty()) return std::nullopt;
    // These views point into the strings of lines, so the chosen one is copied before returning.
    std::vector<std::string_view> values;
    for (const auto& line : lines) {
        std::string_view rest = line;
        while (true) {
            std::size_t comma = rest.find(',');
            values.push_back(trim_ows(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (values.size() < static_cast<std::size_t>(hops)) return std::nullopt;
    // With "a, b, c" and hops 2, index 3 - 2 = 1 picks "b"; the size check above keeps the
    // subtraction from wrapping.
    std::string_view chosen = values[values.size() - static_cast<std::size_t>(hops)];
    if (chosen.empty()) return std::nullopt;  // an empty value leaves the socket's value
    return std::string(chosen);
}

}  // namespace

void apply_proxy_fix(Request& request, int hops) {
    if (request.remote_addr.empty()) request.remote_addr = request.peer_addr;
    if (request.host.empty()) {
        if (auto header = request.headers.get("Host")) {
            request.host = *header;
        } else if (!request.local_addr.empty()) {
            // A colon marks an IPv6 address, which needs brackets to keep its colons apart from
            // the port's: "::1" with port 8080 becomes "[::1]:8080".
            const bool v6 = request.local_addr.find(':') != std::string::npos;
            request.host = v6 ? "[" + request.local_addr + "]" : request.local_addr;
            if (request.local_port > 0) request.host += ":" + std::to_string(request.local_port);
        }
    }
    if (hops <= 0) return;
    if (auto v = forwarded_value(request, "X-Forwarded-For", hops)) request.remote_addr = *v;
    if (auto v = forwarded_value(request, "X-Forwarded-Proto", hops)) request.scheme = *v;
    if (auto v = forwarded_value(request, "X-Forwarded-Host", hops)) request.host = *v;
}

}  // namespace canvass::web
