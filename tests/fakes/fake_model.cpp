/*
 * Builds scripted replies in the shape of a messages service and reads back what was sent to it.
 * The constructor sets a standing answer, so a test that scripts nothing still gets a well-formed
 * reply; text() wraps its string as one block and leaves the envelope to blocks().
 */
#include "fakes/fake_model.h"

#include <stdexcept>

#include "support/test_certs.h"

namespace canvass::testing {

FakeModel::FakeModel(const TestCerts& certs) : peer_(certs) { answer_text("Noted."); }

PeerAnswer FakeModel::blocks(const nlohmann::json& content) {
    const nlohmann::json message = {{"id", "msg_test"},
                                    {"type", "message"},
                                    {"role", "assistant"},
                                    {"model", "test-model"},
                                    {"content", content},
                                    {"stop_reason", "end_turn"},
                                    {"usage", {{"input_tokens", 10}, {"output_tokens", 10}}}};
    return PeerAnswer::json(200, message.dump());
}

PeerAnswer FakeModel::text(const std::string& t) {
    return blocks(nlohmann::json::array({{{"type", "text"}, {"text", t}}}));
}

nlohmann::json FakeModel::last_body() const {
    const auto all = calls();
    // Fails with a clear message, as back() on an empty list would be undefined behaviour.
    if (all.empty()) throw std::logic_error("the model was not called");
    return nlohmann::json::parse(all.back().body);
}

std::string FakeModel::last_facts_text() const {
    // at() and get() throw if the body lacks this shape or the content is not plain text.
    return last_body().at("messages").at(0).at("content").get<std::string>();
}

}  // namespace canvass::testing
