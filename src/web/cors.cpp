#include "web/cors.h"

#include <algorithm>
#include "core/text.h"

namespace canvass::web {

namespace {

// Adds `token` to a comma-separated header such as Vary unless it is there already. Every line of
// the header counts, and the lines are folded into one so that none of them is lost (the
// compression hook adds its Vary as a line of its own).
void add_token(Headers& headers, const std::string& name, const std::string& token) {
    std::string joined;
    for (const auto& line : headers.get_all(name)) {
        std::string_view rest = line;
        while (true) {
            std::size_t comma = rest.find(',');
            std::string_view item = trim_ows(rest.substr(0, comma));
            if (core::iequals_ascii(item, token)) return;
            if (!item.empty()) {
                if (!joined.empty()) joined += ", ";
                joined += item;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    headers.set(name, joined.empty() ? token : joined + ", " + token);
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
