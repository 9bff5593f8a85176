/*
 * Turns a posted count into a checked core record, hashes it and tests an agent's signature.
 * build_core refuses an incomplete or unbalanced count; result_hash_of hashes the record it
 * returns; submission_hash_of then binds that hash to the photo hash, client_id and capture time.
 * For a submission, verify_sig is given the hex text of this second hash as its message, so
 * changing the members or canonical form of either record makes signatures over the former text
 * fail.
 */
#include "anchoring/records.h"

#include <set>

#include "anchoring/chain.h"
#include "core/crypto.h"

namespace canvass::anchoring {

std::string sha(std::string_view bytes) { return core::sha256_hex(bytes); }

bool is_hash_text(std::string_view s) {
    if (s.size() != 64) return false;
    for (char ch : s) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    }
    return true;
}

bool is_whole_count(const Json& v) {
    // Unsigned values meet the limit before any conversion to signed: 10,000,000 passes,
    // 10,000,001 does not.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_COUNT);
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        return n >= 0 && n <= MAX_COUNT;
    }
    return false;  // booleans, fractions and exponent forms (parsed as floats), text, null
}

CoreResult build_core(const sql::Row& election, std::int64_t station_id, const Json& d) {
    static constexpr const char* kCounts = "counts must have exactly one entry per candidate";
    static constexpr const char* kWhole = "counts, spoiled and total_cast must be whole numbers, zero or more";
    static constexpr const char* kSum = "candidate counts plus spoiled must equal total_cast";

    const Json candidates = Json::parse(election["candidates"].as_text());
    // JSON object keys are unique, so the size and membership tests together prove the posted
    // names are exactly the candidates: with A and B standing, {A} fails on size and {A, C} on C.
    std::set<std::string> names;
    for (const auto& c : candidates) names.insert(c.get<std::string>());

    const auto counts_it = d.find("counts");
    if (counts_it == d.end() || !counts_it->is_object() || counts_it->size() != names.size()) return {std::nullopt, kCounts};
    for (const auto& [name, value] : counts_it->items()) {
        if (!names.count(name)) return {std::nullopt, kCounts};
    }
    std::int64_t sum = 0;
    for (const auto& [name, value] : counts_it->items()) {
        if (!is_whole_count(value)) return {std::nullopt, kWhole};
        sum += value.get<std::int64_t>();
    }
    const auto spoiled = d.find("spoiled");
    if (spoiled == d.end() || !is_whole_count(*spoiled)) return {std::nullopt, kWhole};
    const auto total = d.find("total_cast");
    if (total == d.end() || !is_whole_count(*total)) return {std::nullopt, kWhole};
    // Counts of 120 and 75 with 5 spoiled need a total_cast of 200; 199 gets kSum. The cap on
    // total_cast thus bounds the sum too.
    if (sum + spoiled->get<std::int64_t>() != total->get<std::int64_t>()) return {std::nullopt, kSum};

    // Built member by member, so other members of the request never reach the hash or the stored
    // record.
    Json core = {{"election_id", election["id"].as_int()},
                 {"station_id", station_id},
                 {"counts", *counts_it},
                 {"spoiled", *spoiled},
                 {"total_cast", *total}};
    return {std::move(core), ""};
}

std::string result_hash_of(const Json& core) { return sha(canon(core)); }

std::string submission_hash_of(const std::string& result_hash, const std::string& photo_hash,
                               const std::string& client_id, const std::string& captured_at) {
    const Json envelope = {{"result_hash", result_hash},
                           {"photo_hash", photo_hash},
                           {"client_id", client_id},
                           {"captured_at", captured_at}};
    return sha(canon(envelope));
}

std::optional<std::string> load_p256(const Json& pub_b64) {
    if (!pub_b64.is_string()) return std::nullopt;
    auto der = core::base64_decode(pub_b64.get_ref<const std::string&>());
    if (!der || !core::is_p256_public_key_der(*der)) return std::nullopt;
    return der;
}

bool verify_sig(const Json& pub_b64, std::string_view message, const Json& sig_b64) {
    const auto key = load_p256(pub_b64);
    if (!sig_b64.is_string()) return false;
    const auto raw = core::base64_decode(sig_b64.get_ref<const std::string&>());
    if (!key || !raw || raw->size() != 64) return false;
    // The verifier takes DER, while the posted form is two 32-byte halves, r then s; hence the
    // length test first.
    const auto der = core::ecdsa_raw_to_der(*raw);
    return der && core::ecdsa_p256_verify(*key, message, *der);
}

}  // namespace canvass::anchoring
