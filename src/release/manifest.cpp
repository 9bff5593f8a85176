/*
 * Decides whether a release manifest was signed by the release key, orders versions and hashes
 * files. A manifest first passes checked_signature, which tests its form and decodes the
 * signature. The signed text is then rebuilt from the manifest's own members and checked with
 * Ed25519 against the public key. Version text becomes a tuple of digit strings that compares as
 * numbers. Nothing is kept between calls, so a replaced key file counts from the next check on.
 */
#include "release/manifest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/crypto.h"
#include "core/files.h"

namespace canvass::release {
namespace fs = std::filesystem;

namespace {

// Compares with the ASCII digits directly, so the result depends neither on the locale nor on
// whether char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value 0 to 15 of a hex digit in either case, or -1 for any other character, which
// parse_release_key turns into an error.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Upper-case digits are refused, so an accepted value has the same form as the result of
// sha256_file and the two can be compared as plain text.
bool all_of_pattern_sha256(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!(is_digit(c) || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The size test makes "a.zip" the shortest accepted form; ".zip" alone fails. With no slash,
// colon, "?" or "#" in the set, the name stays a single path segment when resolve_beside puts it
// into an address.
bool archive_file_name(const std::string& s) {
    if (s.size() < 5 || s.compare(s.size() - 4, 4, ".zip") != 0) return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

// The JSON library keeps signed and unsigned integers as separate kinds, so a non-negative number
// may arrive as either. A value such as 5.0 is a float and is refused.
bool whole_non_negative(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return true;
    return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

// Text goes out without JSON quotes and whole numbers in decimal, so the number 12 and the text
// "12" look alike here. The verify functions fix each member's type beforehand.
std::string plain_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    return v.dump();
}

}  // namespace

std::string archive_name(std::string_view version) { return std::string(PRODUCT) + "-" + std::string(version) + ".zip"; }

// Parts carry no leading zeros, so the longer digit string is the larger number and equal lengths
// compare as text: "10" beats "9" by length, "12" beats "11" by its digits. When all shared parts
// are equal, the tuple with fewer parts is the smaller, so 1.2 comes before 1.2.0.
std::strong_ordering VTuple::operator<=>(const VTuple& other) const {
    const std::size_t n = std::min(parts_.size(), other.parts_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = parts_[i];
        const auto& b = other.parts_[i];
        if (a.size() != b.size()) return a.size() <=> b.size();
        if (const int c = a.compare(b); c != 0) return c <=> 0;
    }
    return parts_.size() <=> other.parts_.size();
}

// Everything between digit runs only separates them: "v1.02.3-rc4" gives (1, 2, 3, 4), and a fifth
// run is never read.
VTuple vtuple_of_text(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < text.size() && parts.size() < 4) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && is_digit(text[j])) ++j;
        std::string_view run = text.substr(i, j - i);
        // A run of zeros only has no other digit to start from and becomes a single "0"; an empty
        // part would break the comparison by length.
        const auto first = run.find_first_not_of('0');
        parts.emplace_back(first == std::string_view::npos ? std::string("0") : std::string(run.substr(first)));
        i = j;
    }
    return VTuple(std::move(parts));
}

VTuple vtuple(const nlohmann::json& value) {
    if (!value.is_string()) return VTuple({"0"});
    return vtuple_of_text(value.get_ref<const std::string&>());
}

std::string sign_text(const nlohmann::json& m) {
    if (!m.is_object()) throw std::invalid_argument("A release manifest is a JSON object.");
    std::string out = PRODUCT;
    // The order of these keys is part of the signed format: changing it makes existing signatures
    // fail. Other members do not enter the text.
    for (const char* key : {"version", "file", "sha256", "size"}) {
        const auto it = m.find(key);
        if (it == m.end()) throw std::invalid_argument(std::string("The release manifest has no ") + key + ".");
        // The line feed goes before each value, which is why the text ends without one.
        out += '\n';
        out += plain_text(*it);
    }
    return out;
}

// Blanks are skipped only where a pair would start, so "1f 2e" is read but "1 f2e" throws at the
// blank after the 1.
std::string parse_release_key(std::string_view text) {
    std::string raw;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]);
        // A lone last digit has no partner; it gets -1 here and fails as not hexadecimal instead
        // of reading past the end.
        const int lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) throw std::runtime_error("The release key is not hexadecimal.");
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (raw.size() != 32) throw std::runtime_error("The release key is not 32 bytes long.");
    return raw;
}

std::string _pub(const fs::path& app) {
    const fs::path file = HERE(app) / "release_pubkey.txt";
    auto text = core::read_file(file);
    if (!text) throw std::runtime_error("Could not read " + file.string() + ".");
    return parse_release_key(*text);
}

namespace {

// The manifest's own form (steps before the key is needed): its decoded signature, or nothing.
std::optional<std::string> checked_signature(const nlohmann::json& m) {
    if (!m.is_object()) return std::nullopt;
    // All members are looked up first because operator[] on a const JSON object needs a key that
    // exists.
    for (const char* key : {"version", "file", "sha256", "size", "signature"})
        if (!m.contains(key)) return std::nullopt;
    const auto& version = m["version"];
    const auto& file = m["file"];
    const auto& sha = m["sha256"];
    const auto& signature = m["signature"];
    if (!version.is_string() || !file.is_string() || !sha.is_string() || !signature.is_string()) return std::nullopt;
    if (!whole_non_negative(m["size"])) return std::nullopt;
    if (m.contains("notes") && !m["notes"].is_string()) return std::nullopt;
    if (!all_of_pattern_sha256(sha.get<std::string>())) return std::nullopt;
    if (!archive_file_name(file.get<std::string>())) return std::nullopt;
    // A signature broken over lines still decodes: everything outside the standard alphabet
    // (URL-safe "-" and "_" too) is dropped before the strict decoding.
    std::string kept;
    for (char c : signature.get_ref<const std::string&>()) {
        const bool in = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '/' ||
                        c == '=';
        if (in) kept.push_back(c);
    }
    // An Ed25519 signature is 64 bytes long, so any other decoded length is refused before a key
    // is involved.
    auto raw = core::base64_decode(kept);
    if (!raw || raw->size() != 64) return std::nullopt;
    return raw;
}

}  // namespace

bool verify_manifest_with(const nlohmann::json& m, std::string_view public_key) {
    // Any exception, from the JSON access to the signature check, counts as not verified, so
    // callers have just one failure result to handle.
    try {
        const auto signature = checked_signature(m);
        return signature && core::ed25519_verify(public_key, sign_text(m), *signature);
    } catch (...) {
        return false;
    }
}

bool verify_manifest(const nlohmann::json& m, const fs::path& app) {
    try {
        const auto signature = checked_signature(m);
        // The && keeps the key file unread until the manifest's form is accepted. A missing or
        // malformed key file makes _pub throw, which ends as false.
        return signature && core::ed25519_verify(_pub(app), sign_text(m), *signature);
    } catch (...) {
        return false;
    }
}

std::string sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Could not open " + path.string() + ": " + std::strerror(errno));
    // The context is held by a unique_ptr so that the throws below release it too.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 could not start.");
    std::vector<char> chunk(1048576);
    // The last read usually comes up short and sets the stream's end flag, yet its bytes still
    // count, so gcount decides what is hashed. A file of 2.5 MiB takes three reads, the third
    // giving half a chunk.
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = in.gcount();
        if (got > 0) EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(got));
    }
    // Reaching the end sets the fail flag as well, so only bad() tells a read error from a normal
    // end.
    if (in.bad()) throw std::runtime_error("Could not read " + path.string() + ".");
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return core::hex_encode(std::string_view(reinterpret_cast<char*>(digest), len));
}

}  // namespace canvass::release
