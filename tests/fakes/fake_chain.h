// A stand-in for the anchoring chain: the program's own chain file format in a temporary folder,
// put in place through the anchoring module's chain factory, with switches for the failures a
// real chain has and a log of every record it took.
//
//   TestApp t;
//   auto chain = FakeChain::install(t.context());
//   chain->down = true;            // every get_chain() throws: nothing is anchored
//   chain->fail_anchor_call(2);     // the 2nd anchor() from now throws, later ones work
//   chain->reads_fail = true;       // verify() and get() throw
//   chain->log();                   // what was anchored, in order
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "anchoring/chain.h"
#include "core/clock.h"
#include "runtime/context.h"
#include "support/temp_dir.h"

namespace canvass::testing {

class FakeChain final : public anchoring::Chain {
public:
    struct Anchored {
        std::string kind;
        anchoring::Json payload;
        anchoring::Transaction tx;
    };

    explicit FakeChain(const core::Clock& clock);
    // A fake chain set as the context's chain factory (the context must have loaded anchoring).
    static std::shared_ptr<FakeChain> install(runtime::Context& ctx);

    anchoring::Transaction anchor(const std::string& kind, const anchoring::Json& payload) override;
    anchoring::Json verify() override;
    std::optional<anchoring::Json> get(const std::string& tx_id) override;

    std::atomic<bool> down{false};        // taking the chain fails
    std::atomic<int> taken{0};            // how often the chain was taken (get_chain)
    std::atomic<bool> reads_fail{false};  // verify() and get() throw
    // The n-th anchor() call from now (1 = the next) throws; 0 clears it.
    void fail_anchor_call(int n);
    std::vector<Anchored> log() const;
    int anchor_calls() const;  // every call, failed ones included
    const std::filesystem::path& file() const { return file_chain_.path(); }

private:
    TempDir dir_;
    std::mutex file_mu_;
    anchoring::FileChain file_chain_;
    mutable std::mutex mu_;
    std::vector<Anchored> log_;
    int calls_ = 0;
    int fail_at_ = 0;  // call number that fails
};

}  // namespace canvass::testing
