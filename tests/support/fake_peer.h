// A scripted HTTP or HTTPS server on 127.0.0.1 for tests of outgoing calls: answers per method
// and path, delays, dropped connections, and a log of every request it received.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
}

namespace canvass::testing {

struct TestCerts;

struct PeerAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // wait this long before answering (or dropping)
    bool drop = false;                   // close the connection without any answer
    std::optional<std::string> raw;      // these bytes are the whole answer; then the connection closes
    // A streamed answer: the head (status, headers, Content-Length when `length` is set), then
    // each piece `pieces` gives, called with the count of body bytes sent so far, until it gives
    // nullopt (a cut when fewer than `length` bytes went out); then the connection closes. The
    // generator may block to hold the answer mid-body.
    std::function<std::optional<std::string>(std::uint64_t sent)> pieces;
    std::optional<std::uint64_t> length;

    static PeerAnswer json(int status, const std::string& json_text) {
        PeerAnswer a;
        a.status = status;
        a.body = json_text;
        return a;
    }
    static PeerAnswer dropped() {
        PeerAnswer a;
        a.drop = true;
        return a;
    }
};

struct PeerRequest {
    std::string method;
    std::string path;    // decoded path, without the query
    std::string target;  // the request target exactly as sent (path and query, still encoded)
    std::string query;   // raw text after '?', empty when none
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    int remote_port = 0;  // the client's side of the connection
    std::optional<std::string> header(const std::string& lower_name) const;
    std::optional<std::string> param(const std::string& name) const;  // first query value
    std::multimap<std::string, std::string> params;
};

using PeerHandler = std::function<PeerAnswer(const PeerRequest&)>;

class FakePeer {
public:
    explicit FakePeer(int port = 0);  // plain HTTP; port 0: any free port
    // HTTPS with the server certificate of `certs`
    explicit FakePeer(const TestCerts& certs, int port = 0);
    ~FakePeer();                               // stops the server and joins its thread
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    // The standing answer for a method and exact path (replaces an earlier one).
    void on(const std::string& method, const std::string& path, PeerAnswer answer);
    void on(const std::string& method, const std::string& path, PeerHandler handler);
    // One-shot answers, used in order before the standing answer of that method and path.
    void then(const std::string& method, const std::string& path, PeerAnswer answer);
    // Answer for anything not scripted; 404 {"error": "not scripted"} unless set.
    void otherwise(PeerAnswer answer);
    void otherwise(PeerHandler handler);

    std::string url() const;  // "http://127.0.0.1:<port>" or "https://..."
    int port() const { return port_; }

    std::vector<PeerRequest> requests() const;
    std::vector<PeerRequest> requests_to(const std::string& method, const std::string& path) const;
    std::size_t request_count() const;
    void clear_log();
    // Off: the log keeps each request without its body (for peers sent large bodies).
    void log_bodies(bool keep);

private:
    void start(int port);
    PeerAnswer answer_for(const PeerRequest& req);
    int connection_fd(const httplib::Request& req) const;
    bool write_raw(const httplib::Request& req, std::string_view bytes) const;
    void stream_answer(const httplib::Request& req, const PeerAnswer& a) const;
    void drop_connection(const httplib::Request& req) const;
    bool wait_or_stop(std::chrono::milliseconds delay);

    std::unique_ptr<httplib::Server> server_;
    bool https_ = false;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, PeerHandler> standing_;
    std::map<std::pair<std::string, std::string>, std::deque<PeerAnswer>> queued_;
    PeerHandler fallback_ = [](const PeerRequest&) { return PeerAnswer::json(404, R"({"error": "not scripted"})"); };
    std::vector<PeerRequest> log_;
    bool log_bodies_ = true;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

}  // namespace canvass::testing
