/*
 * Wraps the file-backed chain with switches that make it fail on demand. install() registers a
 * factory that hands out one shared FakeChain, so a test and the program work on the same object.
 * Records that pass the failure checks go to the file chain and then to the log, both under one
 * mutex.
 */
#include "fakes/fake_chain.h"

#include "anchoring/anchoring.h"

namespace canvass::testing {

FakeChain::FakeChain(const core::Clock& clock) : dir_("fake-chain"), file_chain_(dir_ / "anchor_chain.jsonl", file_mu_, clock) {}

std::shared_ptr<FakeChain> FakeChain::install(runtime::Context& ctx) {
    auto chain = std::make_shared<FakeChain>(ctx.clock());
    // The lambda holds a shared pointer, so the chain lives as long as the factory does, even if
    // the test drops its own.
    ctx.state<anchoring::Anchoring>().set_chain_factory([chain]() -> std::shared_ptr<anchoring::Chain> {
        ++chain->taken;
        if (chain->down) throw anchoring::ChainError("the fake chain is down");
        return chain;
    });
    return chain;
}

anchoring::Transaction FakeChain::anchor(const std::string& kind, const anchoring::Json& payload) {
    std::lock_guard lock(mu_);  // held throughout, so that the log keeps the chain's order
    // Counted before the failure check, so refused calls use up numbers too.
    ++calls_;
    if (down || calls_ == fail_at_) throw anchoring::ChainError("the fake chain refused this record");
    auto tx = file_chain_.anchor(kind, payload);
    log_.push_back({kind, payload, tx});
    return tx;
}

anchoring::Json FakeChain::verify() {
    if (reads_fail || down) throw anchoring::ChainError("the fake chain cannot be read");
    return file_chain_.verify();
}

std::optional<anchoring::Json> FakeChain::get(const std::string& tx_id) {
    if (reads_fail || down) throw anchoring::ChainError("the fake chain cannot be read");
    return file_chain_.get(tx_id);
}

void FakeChain::fail_anchor_call(int n) {
    std::lock_guard lock(mu_);
    // Turns a relative count into a call number: after 3 calls, n = 2 makes call 5 fail.
    fail_at_ = n == 0 ? 0 : calls_ + n;
}

std::vector<FakeChain::Anchored> FakeChain::log() const {
    std::lock_guard lock(mu_);
    return log_;
}

int FakeChain::anchor_calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace canvass::testing
