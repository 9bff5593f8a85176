#include "identity/typed_id.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include "core/crypto.h"

namespace canvass::identity {
namespace {

constexpr std::string_view kTypedAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::size_t kFullSuffix = 22;  // 58^22 > 2^128, so no value needs more
// Beyond this many characters no suffix can decode to 16 bytes; refusing early keeps a hostile
// text from costing quadratic decoding work.
constexpr std::size_t kLongestUseful = 16 + kFullSuffix;

constexpr std::string_view kAccepted[] = {"campaign", "canvasser", "walklist", "address", "voter",
                                          "result",   "admin",     "session",  "assignment", "station"};

// A text in single quotes with quote, backslash, control and non-ASCII bytes escaped, so a
// message never carries raw bytes of the request back to the client.
std::string repr_quoted(std::string_view s) {
    std::string out = "'";
    for (unsigned char c : s) {
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

bool is_trailing_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Version-4 bits set on 16 random bytes.
IdBytes uuid4_of(const char* raw) {
    IdBytes b{};
    std::copy(raw, raw + 16, b.begin());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return b;
}

IdBytes random_uuid4() { return uuid4_of(core::random_bytes(16).data()); }

// The length of the base-58 suffix of `b` without writing it: a '1' per leading zero byte,
// then as many digits as the rest's value needs.
std::size_t suffix_size(const IdBytes& b) {
    std::size_t zeros = 0;
    while (zeros < b.size() && b[zeros] == 0) ++zeros;
    unsigned __int128 value = 0;
    for (std::size_t i = zeros; i < b.size(); ++i) value = (value << 8) | b[i];
    // The digits are counted against the powers of 58 (a division by 58 for each digit was the
    // larger part of minting an identifier).
    static constexpr auto kPowers = [] {
        std::array<unsigned __int128, kFullSuffix> p{};
        p[0] = 1;
        for (std::size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 58;
        return p;
    }();
    std::size_t digits = 0;
    while (digits < kPowers.size() && value >= kPowers[digits]) ++digits;
    return zeros + digits;
}

// `n` fresh identifier texts of one kind, the random bytes drawn in one request; with
// `ascending`, handed out in ascending order of their texts. Every suffix has its full length
// and the alphabet runs in ASCII order, so the texts sort as the 16 bytes do (big-endian), and
// the bytes are sorted before they are written out.
std::vector<std::string> mint_ids(std::string_view prefix, std::size_t n, bool ascending) {
    const std::string raw = core::random_bytes(16 * n);
    std::vector<IdBytes> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        IdBytes& b = values.emplace_back(uuid4_of(raw.data() + 16 * i));
        while (suffix_size(b) != kFullSuffix) b = random_uuid4();
    }
    if (ascending) {
        // As two big-endian words: the arrays' own comparison goes byte by byte.
        auto words = [](const IdBytes& b) {
            std::uint64_t hi = 0, lo = 0;
            std::memcpy(&hi, b.data(), 8);
            std::memcpy(&lo, b.data() + 8, 8);
            return std::pair{__builtin_bswap64(hi), __builtin_bswap64(lo)};
        };
        std::sort(values.begin(), values.end(), [&](const IdBytes& a, const IdBytes& b) { return words(a) < words(b); });
    }
    std::vector<std::string> out;
    out.reserve(n);
    for (const IdBytes& b : values) {
        std::string& id = out.emplace_back();
        id.reserve(prefix.size() + 1 + kFullSuffix);  // one allocation an identifier
        id.append(prefix);
        id += '_';
        core::base58_append(id, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    return out;
}

}  // namespace

bool is_suffix_char(char c) { return c != '\0' && kTypedAlphabet.find(c) != std::string_view::npos; }

bool is_full_id(std::string_view text, std::string_view prefix) {
    if (text.size() != prefix.size() + 1 + kFullSuffix || text.substr(0, prefix.size()) != prefix ||
        text[prefix.size()] != '_')
        return false;
    const auto suffix = text.substr(prefix.size() + 1);
    return std::all_of(suffix.begin(), suffix.end(), is_suffix_char);
}

std::string encode_suffix(const IdBytes& bytes) {
    return core::base58_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

IdBytes decode_suffix(std::string_view suffix) {
    for (unsigned char c : suffix) {
        if (c >= 0x80) throw InvalidTypedId("Non-ASCII character in typed ID: " + repr_quoted(std::string(1, char(c))));
    }
    while (!suffix.empty() && is_trailing_space(suffix.back())) suffix.remove_suffix(1);
    for (char c : suffix) {
        if (kTypedAlphabet.find(c) == std::string_view::npos) throw InvalidTypedId("Invalid character " + repr_quoted(std::string(1, c)));
    }
    const auto bad_length = InvalidTypedId("bytes is not a 16-char string");
    if (suffix.size() > kLongestUseful) throw bad_length;
    const auto raw = core::base58_decode(suffix);
    if (!raw || raw->size() != 16) throw bad_length;
    IdBytes b{};
    std::copy(raw->begin(), raw->end(), b.begin());
    return b;
}

TypedId::TypedId(std::string_view prefix) : prefix_(prefix) {
    // Several checks (phone result ids, registration lookups) accept exactly 22 characters, so
    // the about one value in 35 whose suffix comes out shorter is drawn again.
    do {
        bytes_ = random_uuid4();
    } while (suffix_size(bytes_) != kFullSuffix);
}

TypedId::TypedId(std::string_view prefix, std::string_view text) : prefix_(prefix) {
    if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix || text[prefix.size()] != '_') {
        throw InvalidTypedId("Not a typed ID of kind " + repr_quoted(prefix) + ": " + repr_quoted(text));
    }
    bytes_ = decode_suffix(text.substr(prefix.size() + 1));
}

std::string TypedId::text() const { return prefix_ + "_" + encode_suffix(bytes_); }

std::string TypedId::hex() const {
    return core::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

std::string new_campaign_id() { return CampaignId().text(); }
std::string new_canvasser_id() { return CanvasserId().text(); }
std::string new_walklist_id() { return WalklistId().text(); }
std::string new_address_id() { return AddressId().text(); }
std::string new_voter_id() { return VoterId().text(); }
std::string new_result_id() { return ResultId().text(); }
std::string new_station_id() { return StationId().text(); }
std::string new_admin_id() { return AdminId().text(); }
std::string new_session_id() { return SessionId().text(); }
std::string new_assignment_id() { return AssignmentId().text(); }
std::vector<std::string> new_address_ids(std::size_t n) { return mint_ids(kinds::Address::prefix, n, false); }
std::vector<std::string> new_voter_ids(std::size_t n) { return mint_ids(kinds::Voter::prefix, n, false); }
std::vector<std::string> new_address_ids_ascending(std::size_t n) { return mint_ids(kinds::Address::prefix, n, true); }
std::vector<std::string> new_voter_ids_ascending(std::size_t n) { return mint_ids(kinds::Voter::prefix, n, true); }

bool accepted_prefix(std::string_view prefix) {
    return std::find(std::begin(kAccepted), std::end(kAccepted), prefix) != std::end(kAccepted);
}

ParsedId parse(std::string_view text) {
    const auto cut = text.find('_');
    if (cut == std::string_view::npos) throw InvalidTypedId("Not a typed ID (no prefix): " + repr_quoted(text));
    const auto prefix = text.substr(0, cut);
    if (!accepted_prefix(prefix)) throw InvalidTypedId("Unknown typed ID prefix: " + repr_quoted(prefix));
    const IdBytes b = decode_suffix(text.substr(cut + 1));
    return {std::string(prefix),
            core::hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))};
}

}  // namespace canvass::identity
