#include "web/cors.h"

#include <algorithm>
#include <cctype>

namespace canvass::web {

namespace {

// Adds `token` to a comma-separated header such as Vary unless it is there already.
void add_token(Headers& headers, const std::string& name, const std::string& token) {
    auto current = headers.get(name);
    if (!current || current->empty()) {
        headers.set(name, token);
        return;
    }
    std::string_view rest = *current;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.size() == token.size() &&
            std::equal(item.begin(), item.end(), token.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                   std::tolower(static_cast<unsigned char>(b)); }))
            return;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    headers.set(name, *current + ", " + token);
}

}  // namespace

void add_cors_headers(const Request& request, Response& response, const std::vector<std::string>& origins) {
    auto origin = request.headers.get("Origin");
    if (!origin || std::find(origins.begin(), origins.end(), *origin) == origins.end()) return;
    response.headers.set("Access-Control-Allow-Origin", *origin);
    response.headers.set("Access-Control-Allow-Credentials", "true");
    add_token(response.headers, "Vary", "Origin");
    if (request.method == "OPTIONS" && request.headers.has("Access-Control-Request-Method")) {
        response.headers.set("Access-Control-Allow-Methods", kCorsAllowMethods);
        if (auto asked = request.headers.get("Access-Control-Request-Headers"); asked && !asked->empty())
            response.headers.set("Access-Control-Allow-Headers", *asked);
    }
}

}  // namespace canvass::web
