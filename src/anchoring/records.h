// Result records and their checks: the core record (the count) and the envelope (what an agent
// signs), their hashes, the agents' P-256 keys and raw signatures. No database, no session.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <nlohmann/json.hpp>

#include "sql/db.h"

namespace canvass::anchoring {

using Json = nlohmann::json;

inline constexpr std::int64_t MAX_COUNT = 10000000;

// Lowercase hex SHA-256 of the bytes (a text's UTF-8 bytes).
std::string sha(std::string_view bytes);

// True for hash text: exactly 64 characters of 0-9 and a-f (capital letters are not hash text).
bool is_hash_text(std::string_view s);

// A JSON integer from 0 to 10,000,000: not true/false, not 5.0 or 5e0, not text.
bool is_whole_count(const Json& v);

// The core record {election_id, station_id, counts, spoiled, total_cast} of a posted count, or
// the message that refuses it. `election` is an anchor_elections row (`id`, `candidates`).
struct CoreResult {
    std::optional<Json> core;
    std::string message;  // set when core is not
};
CoreResult build_core(const sql::Row& election, std::int64_t station_id, const Json& d);

std::string result_hash_of(const Json& core);
std::string submission_hash_of(const std::string& result_hash, const std::string& photo_hash,
                               const std::string& client_id, const std::string& captured_at);

// The DER SubjectPublicKeyInfo of a P-256 key given as strict standard base64, or nothing (bad
// base64, line breaks, URL-safe alphabet, PEM, another key type or curve, bytes after the key).
std::optional<std::string> load_p256(const Json& pub_b64);
// True when `sig_b64` (strict standard base64 of raw r||s, 64 bytes) is a valid ECDSA P-256
// SHA-256 signature by the key over the UTF-8 bytes of `message`.
bool verify_sig(const Json& pub_b64, std::string_view message, const Json& sig_b64);

}  // namespace canvass::anchoring
