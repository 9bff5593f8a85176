// The language-model messages service on 127.0.0.1 over HTTPS (the test certificates), on an
// ephemeral port: POST /v1/messages answered with a message whose content holds the scripted
// text, or with any scripted answer (another status, other blocks, no content, a body that is
// not JSON, a delay, a dropped connection). Every call is logged with its headers and body.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_peer.h"

namespace canvass::testing {

struct TestCerts;

class FakeModel {
public:
    explicit FakeModel(const TestCerts& certs);

    // The base address for ANTHROPIC_BASE_URL ("https://127.0.0.1:<port>").
    std::string url() const { return peer_.url(); }

    // A 200 message whose content is one text block; a 200 message with these content blocks.
    static PeerAnswer text(const std::string& text);
    static PeerAnswer blocks(const nlohmann::json& content);

    // The standing answer (a text "Noted." until set), and one-shot answers used first, in order.
    void answer(PeerAnswer a) { peer_.on("POST", "/v1/messages", std::move(a)); }
    void answer_text(const std::string& t) { answer(text(t)); }
    void then(PeerAnswer a) { peer_.then("POST", "/v1/messages", std::move(a)); }

    std::vector<PeerRequest> calls() const { return peer_.requests_to("POST", "/v1/messages"); }
    std::size_t call_count() const { return calls().size(); }
    // The body of the last call, and the facts text it carried as its one user message.
    nlohmann::json last_body() const;
    std::string last_facts_text() const;
    // Every request received, whatever its path.
    std::vector<PeerRequest> requests() const { return peer_.requests(); }

private:
    FakePeer peer_;
};

}  // namespace canvass::testing
