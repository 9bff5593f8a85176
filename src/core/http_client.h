// Outgoing HTTP over libcurl: a fresh handle per call, connect and read timeouts, certificate
// checks always on, no redirects unless asked, http and https only.
#pragma once
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace canvass::core {

// Transport failure: no answer at all (refused, timed out, TLS failure, bad URL).
struct HttpClientError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;          // sent as is
    std::optional<nlohmann::json> json;       // sent as JSON with Content-Type: application/json
    double connect_timeout = 5.0;             // seconds
    double timeout = 30.0;                    // whole call, seconds
    bool follow_redirects = false;
    std::string cookies;                      // "a=b; c=d"
    std::string ca_file;                      // test seam: trust this CA file instead of the system's
};

struct HttpResponse {
    long status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::optional<std::string> header(const std::string& lower_name) const;
    // Parsed body; nullopt when it is not JSON.
    std::optional<nlohmann::json> json() const;
};

// Throws HttpClientError on transport failure; any HTTP status is an answer.
HttpResponse http_call(const HttpRequest& request);

}  // namespace canvass::core
