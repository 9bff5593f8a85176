// The chain that result records are anchored on, and the canonical text of a record. The
// program's own chain is an append-only file of hash-linked transactions, anchor_chain.jsonl in
// the program folder; tests put another Chain in its place through the module's factory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unistd.h>
#include <string>
#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace canvass::anchoring {

using Json = nlohmann::json;

// The canonical text of a record: what is hashed and signed, the same text the phone makes
// (members sorted by UTF-16 code units, no spaces, characters as themselves, integers as digits).
std::string canon(const Json& record);

// A chain that cannot be reached, opened or written. Nothing of the failed call is anchored.
struct ChainError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Transaction {
    std::string tx_id;  // lowercase hex, one URL path segment
    std::int64_t seq = 0;
};

class Chain {
public:
    virtual ~Chain() = default;
    // Anchors one record of `kind` ("result", "dispute", "resolution", "finalize"); throws on
    // any failure, and then nothing counts as anchored.
    virtual Transaction anchor(const std::string& kind, const Json& payload) = 0;
    // The chain's check of itself.
    virtual Json verify() = 0;
    // The transaction with this id, or nothing.
    virtual std::optional<Json> get(const std::string& tx_id) = 0;
};

using ChainFactory = std::function<std::shared_ptr<Chain>()>;

// The chain file: one line per transaction, the canonical text of
//   {seq: 1, 2, ..., kind, payload, prev: the previous tx_id or "", at: whole Unix seconds, tx_id}
// where tx_id is the SHA-256 (hex) of the canonical text of the first five members. `anchor`
// reads the file at each call and appends under `mu` (this process) and an exclusive flock
// (other processes), fsyncs, then answers. A last line without its line end was never answered
// and is cut off before the next append.
class FileChain final : public Chain {
public:
    // `sync` flushes the file's descriptor (::fsync; tests pass one that fails).
    FileChain(std::filesystem::path path, std::mutex& mu, const core::Clock& clock, int (*sync)(int) = ::fsync)
        : path_(std::move(path)), mu_(mu), clock_(clock), sync_(sync) {}
    Transaction anchor(const std::string& kind, const Json& payload) override;
    // {ok, length, head, broken_at}: every line's hash and link rechecked. `length` counts the
    // complete lines, `head` is the tx_id of the last line that checked out ("" for none) and
    // `broken_at` the line number (= expected seq) of the first that did not, null when ok.
    Json verify() override;
    // The stored transaction (all six members) whose tx_id is this one.
    std::optional<Json> get(const std::string& tx_id) override;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::mutex& mu_;
    const core::Clock& clock_;
    int (*sync_)(int);
};

// The hash that links a chain line: SHA-256 hex of the canonical text of its five members.
std::string chain_tx_id(std::int64_t seq, const std::string& kind, const Json& payload, const std::string& prev,
                        std::int64_t at);

}  // namespace canvass::anchoring
