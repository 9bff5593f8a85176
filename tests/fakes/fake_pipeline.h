// A loopback stand-in for the hosted libSQL provider's database endpoint: the Hrana pipeline
// over HTTP, version 2, run on a real SQLite file. GET /v2 answers 200; POST /v2/pipeline runs
// streams (execute, batch, sequence, close), each stream on its own connection, kept open
// between POSTs by an unguessable baton. Faults can be switched on once or for good.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/fwd.hpp>
#include <nlohmann/json.hpp>

#include "support/fake_peer.h"

namespace canvass::testing {

struct TestCerts;

// What to do instead of (or on top of) a normal answer.
struct PipelineFault {
    std::chrono::milliseconds delay{0};    // answer late (the requests run first)
    bool drop = false;                     // close the connection with no answer; nothing runs
    std::optional<int> status{};             // answer this status and `body`; nothing runs
    std::string body{};
    bool non_json = false;                 // 200 with a body that is not JSON (the requests run)
    bool cut_body = false;                 // a body shorter than its Content-Length (the requests run)
    bool too_few_results = false;          // the results list is sent empty
    std::optional<std::string> base_url{};   // sent as the reply's base_url
    bool null_baton = false;               // reply with a null baton; the stream stays under its old one
};

class FakePipeline {
public:
    struct Options {
        std::filesystem::path db{};                  // the SQLite file every stream opens
        std::optional<std::string> token{};          // when set, "Bearer <token>" is required (401)
        std::optional<std::string> forbidden_token{};  // a token answered with 403
        const TestCerts* certs = nullptr;            // HTTPS with this server certificate
        int port = 0;
        std::chrono::milliseconds stream_idle{10000};  // an idle stream expires, rolled back
        std::optional<std::filesystem::path> log_file{};  // one line per POST
        bool keep_bodies = true;  // bodies() holds every POST's body; off, the peer's log keeps none either
        // A stream closed outside a transaction leaves its connection (and its prepared
        // statements) for the next new stream, as a server holding its database open does;
        // off, every stream opens the file afresh.
        bool keep_connections = false;
    };

    explicit FakePipeline(Options options);
    ~FakePipeline();
    FakePipeline(const FakePipeline&) = delete;
    FakePipeline& operator=(const FakePipeline&) = delete;

    std::string url() const { return peer_->url(); }  // "http://127.0.0.1:<port>"
    int port() const { return peer_->port(); }
    FakePeer& peer() { return *peer_; }

    void fault_once(PipelineFault fault);    // for the next POST, in order
    void fault_always(PipelineFault fault);  // for every POST without a one-shot fault
    void clear_faults();
    void expire_all();  // every open stream ends, rolled back; their batons are refused

    // One entry per POST: {"baton": text|null, "types": [request types], "auth": header sent}.
    std::vector<nlohmann::json> posts() const;
    // The JSON bodies of the POSTs, in order.
    std::vector<nlohmann::json> bodies() const;
    std::size_t open_streams() const;

    struct Stream;

private:
    PeerAnswer handle(const PeerRequest& req);
    PeerAnswer answer(const PeerRequest& req, const boost::json::value* parsed, const PipelineFault& fault);
    // Runs one stream request and appends its result as JSON text.
    void run(Stream& s, const boost::json::value& request, std::string& out);

    Options opt_;
    std::unique_ptr<FakePeer> peer_;

    mutable std::mutex mu_;
    std::deque<PipelineFault> once_;
    std::optional<PipelineFault> always_;
    std::unordered_map<std::string, std::shared_ptr<Stream>> streams_;  // by current baton
    std::unordered_set<std::string> spent_;                             // batons used, closed or expired
    std::vector<std::shared_ptr<Stream>> idle_;  // connections left by closed streams (keep_connections)
    std::vector<nlohmann::json> posts_;
    std::vector<nlohmann::json> bodies_;
};

}  // namespace canvass::testing
