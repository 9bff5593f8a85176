// The outbox contract's receiver on 127.0.0.1 (HTTP, or HTTPS with the test certificates), on
// an ephemeral port: the health probe, the push (secret checked, batch committed into an
// in-memory store keyed by typed identifier), the pull, the command acknowledgement and the
// device revocation. Every call is logged with its headers; each call can be scripted once or
// for good (status and body, slow or late answers, dropped connections before or after the
// commit), the listener can stop and listen again on the same port, and a hook can run while a
// push is handled.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_peer.h"

namespace canvass::testing {

struct TestCerts;

class FakeReceiver {
public:
    FakeReceiver(std::string sync_path, std::string secret);
    FakeReceiver(const TestCerts& certs, std::string sync_path, std::string secret);
    ~FakeReceiver();

    std::string url() const;  // base address; the calls go to url() + sync path + ...
    int port() const { return port_; }

    // What a push does instead of the normal commit-and-answer.
    enum class Push {
        normal,
        drop_before_commit,  // close the connection, store nothing
        drop_after_commit,   // commit the batch, then close the connection without an answer
    };
    struct PushScript {
        Push mode = Push::normal;
        std::optional<PeerAnswer> answer{};  // answered instead of the normal answer (nothing stored
                                             // unless `commit` is set)
        bool commit = false;                 // with `answer`: commit the batch first
        std::chrono::milliseconds delay{0};  // wait before answering (the commit comes first)
    };
    void push_once(PushScript script);
    void push_always(PushScript script);
    void push_normal();  // clears the standing and the queued scripts

    // Answer lists of the normal push answer.
    void set_rejected_installs(std::vector<std::string> tids);
    void set_rejected_canvassers(std::vector<std::string> tids);
    // A batch that carries a record of one of these keys (the store's keys) is refused with
    // `answer` and nothing of it is stored, as a receiver that checks every record refuses a
    // batch for one it cannot take. A scripted answer comes first.
    void refuse_batches_with(std::set<std::string> keys, PeerAnswer answer);
    // Runs on the receiver's thread while a push is handled, before it commits.
    void on_push(std::function<void()> hook);

    // Health: status of GET <path>/health (200 unless set).
    void set_health(PeerAnswer answer);
    // Pull: the scripted answer of GET <path>/pull (200 {} unless set); one-shot answers first.
    void set_pull(PeerAnswer answer);
    void pull_once(PeerAnswer answer);
    void set_ack(PeerAnswer answer);
    void set_revoke(PeerAnswer answer);

    // Stop listening (connections are refused), and listen again on the same port.
    void stop_listening();
    void listen_again();

    // The store: records by list name, then typed identifier (track points by
    // "canvasser_tid@recorded_at").
    std::map<std::string, std::map<std::string, nlohmann::json>> store() const;
    std::set<std::string> committed_batches() const;
    std::vector<std::string> pull_sinces() const;
    std::vector<PeerRequest> requests() const;
    std::vector<PeerRequest> requests_to(const std::string& method, const std::string& suffix) const;
    std::size_t push_count() const;

private:
    void start();
    PeerAnswer handle_push(const PeerRequest& req);
    bool commit(const nlohmann::json& batch, nlohmann::json& accepted);

    const TestCerts* certs_ = nullptr;
    std::string path_;
    std::string secret_;
    int port_ = 0;

    mutable std::mutex mu_;
    std::map<std::string, std::map<std::string, nlohmann::json>> store_;
    std::set<std::string> batches_;
    std::vector<std::string> sinces_;
    std::vector<PeerRequest> old_log_;  // calls seen by earlier listeners
    std::vector<PushScript> once_;
    std::optional<PushScript> always_;
    std::vector<std::string> rejected_installs_, rejected_canvassers_;
    std::function<void()> hook_;
    std::set<std::string> refused_keys_;
    PeerAnswer refusal_;
    PeerAnswer health_ = PeerAnswer::json(200, R"({"ok": true})");
    std::vector<PeerAnswer> pull_once_;
    PeerAnswer pull_ = PeerAnswer::json(200, "{}");
    PeerAnswer ack_ = PeerAnswer::json(200, R"({"ok": true})");
    PeerAnswer revoke_ = PeerAnswer::json(200, R"({"ok": true})");
    std::unique_ptr<FakePeer> peer_;  // last: its thread stops first
};

}  // namespace canvass::testing
