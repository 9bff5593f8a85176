// Outgoing HTTP over libcurl: connect, read and whole-call timeouts, certificate checks always
// on, no redirects unless asked, http and https only. http_call uses a fresh handle per call;
// an HttpSession keeps handles (and their open connections) for reuse.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace canvass::core {

// Why a call got no usable answer.
enum class HttpErrorKind {
    timeout,  // connecting, awaiting or reading the reply took too long
    connect,  // no reply head: refused, reset or closed early, unresolved host, TLS failure
    other,    // a bad address, a body cut short after the head, anything else
};

// Transport failure. The message never holds the address's user information or query.
struct HttpClientError : std::runtime_error {
    explicit HttpClientError(const std::string& message, HttpErrorKind kind = HttpErrorKind::other)
        : std::runtime_error(message), kind(kind) {}
    HttpErrorKind kind;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;          // sent as is
    std::optional<nlohmann::json> json;       // sent as JSON with Content-Type: application/json
    double connect_timeout = 5.0;             // seconds
    double timeout = 30.0;                    // whole call, seconds; 0: no limit
    double read_timeout = 0;                  // longest silence awaiting or reading the reply; 0: none
    bool follow_redirects = false;
    long max_redirects = 10;                  // when following them; one more fails the call
    std::string cookies;                      // "a=b; c=d"
    std::string ca_file;                      // test seam: trust this CA file instead of the system's
    // A POST whose effect must not happen twice: not sent again on a fresh connection when the
    // kept one turns out closed before any reply (the server may have acted on it); that fails
    // as a connection failure instead.
    bool send_once = false;
};

struct HttpResponse {
    long status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;                         // empty for a streamed call
    bool stopped = false;                     // a streamed call's receiver stopped the transfer
    std::optional<std::string> header(const std::string& lower_name) const;
    // Parsed body; nullopt when it is not JSON.
    std::optional<nlohmann::json> json() const;
};

// Throws HttpClientError on transport failure; any HTTP status is an answer.
HttpResponse http_call(const HttpRequest& request);

// The receiver of a streamed answer. `on_head` sees the final status and headers once, before any
// body piece (also when there is no body); `on_body` gets the body piece by piece as it arrives.
// Either returning false stops the transfer at once: the call then returns normally with
// `stopped` set. An exception thrown by either stops the transfer and reaches the caller.
struct HttpStream {
    std::function<bool(const HttpResponse& head)> on_head;
    std::function<bool(std::string_view piece)> on_body;
};
// As http_call, but the body is handed to `stream` instead of being kept (the answer's body stays
// empty), so that a large or endless answer costs no memory.
HttpResponse http_stream(const HttpRequest& request, const HttpStream& stream);

// Reusable handles for many calls to the same servers: concurrent calls each run on a handle
// (and connection) of their own. close() frees the idle handles now and the busy ones as their
// calls return; later calls open new ones.
class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    HttpResponse call(const HttpRequest& request);
    void close();
    std::size_t idle_handles() const;

private:
    struct Pool;
    std::shared_ptr<Pool> pool_;
};

}  // namespace canvass::core
