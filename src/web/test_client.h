// In-process client for tests: builds requests, calls App::handle, keeps a cookie jar.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>
#include "web/app.h"

namespace canvass::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TestResponse : Response {
    TestResponse() = default;
    explicit TestResponse(Response r) : Response(std::move(r)) {}
    Json json() const;  // the body parsed; throws when it is not JSON
    std::optional<std::string> header(const std::string& name) const { return headers.get(name); }
    std::string error() const;  // the "error" member, "" when absent
};

class TestClient {
public:
    explicit TestClient(App& app) : app_(app) {}
    App& app() const { return app_; }

    TestResponse get(const std::string& target, const HeaderList& headers = {});
    TestResponse head(const std::string& target, const HeaderList& headers = {});
    TestResponse del(const std::string& target, const HeaderList& headers = {});
    // JSON bodies, sent with Content-Type: application/json.
    TestResponse post(const std::string& target, const Json& body, const HeaderList& headers = {});
    TestResponse put(const std::string& target, const Json& body, const HeaderList& headers = {});
    TestResponse patch(const std::string& target, const Json& body, const HeaderList& headers = {});
    // Any body with the content type given ("" sends none).
    TestResponse post_body(const std::string& target, std::string body, const std::string& content_type,
                           const HeaderList& headers = {});
    TestResponse request(const std::string& method, const std::string& target, std::string body = {},
                         const HeaderList& headers = {});

    // Cookie jar (names are unique: path and domain are not modelled).
    std::optional<std::string> cookie(const std::string& name) const;
    void set_cookie(const std::string& name, const std::string& value) { jar_[name] = value; }
    void clear_cookies() { jar_.clear(); }
    const std::map<std::string, std::string>& cookies() const { return jar_; }

    std::string peer_addr = "127.0.0.1";
    std::string host = "localhost";  // Host header unless the call gives one
    std::string scheme = "http";     // what the transport would set (https on the TLS port)
    std::string local_addr = "127.0.0.1";  // the server's own address and port, as the transport sets them
    int local_port = 80;

private:
    void take_cookies(const Response& response);
    App& app_;
    std::map<std::string, std::string> jar_;
};

}  // namespace canvass::web
