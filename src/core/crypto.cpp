/*
 * Wraps OpenSSL and the Argon2 library behind functions that take and return byte strings: random
 * data, digests, MACs, text encodings, authenticated encryption, signatures and password hashes.
 * Functions that produce something throw when the library fails, while decoders and verifiers
 * answer nullopt or false for bad input. OpenSSL failures pass through `quietly`, because its
 * error queue is shared by whatever else runs on the thread. The other state kept between calls is
 * the per-thread HMAC copy, which is tied to its key by a number.
 */
#include "core/crypto.h"
#include "core/settings.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <vector>

namespace canvass::core {
namespace {

// One deleter with an overload for each handle type, so the early returns and throws further down
// release their OpenSSL objects without cleanup code.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, CtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, CtxFree>;
using Bio = std::unique_ptr<BIO, CtxFree>;

// The pointer borrows the caller's bytes and is valid only as long as they are.
const unsigned char* bytes(std::string_view s) {
    // OpenSSL refuses a null pointer even with length 0 in some calls.
    static constexpr unsigned char empty[1] = {0};
    return s.empty() ? empty : reinterpret_cast<const unsigned char*>(s.data());
}

// Failed verifications leave entries on OpenSSL's per-thread error queue; clear them so a later,
// unrelated call (a TLS handshake on this thread) does not report a stale error.
template <class T>
T quietly(T result) {
    // The argument was evaluated before this line runs, so the errors it caused are among those
    // cleared.
    ERR_clear_error();
    return result;
}

constexpr std::string_view kB64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps each byte to its position in the alphabet and all others to -1. The casts to unsigned char
// here and at the look-ups keep bytes from 0x80 up from becoming negative indexes.
std::array<int, 256> reverse_table(std::string_view alphabet) {
    std::array<int, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
}

std::string b64_encode(std::string_view data, std::string_view alphabet, bool pad) {
    std::string out;
    // Four symbols for each started group of three bytes: 1 byte reserves 4, 4 bytes reserve 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
    // Three bytes make 24 bits, read out as four groups of six: "Man" is 0x4D616E, the groups are
    // 19, 22, 5 and 46, and the text is "TWFu".
    for (; i + 3 <= data.size(); i += 3) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One left-over byte fills two symbols with four zero bits at the end, two bytes fill three
    // symbols with two zero bits: "M" gives "TQ==" and "Ma" gives "TWE=". The decoder insists on
    // those zero bits.
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        unsigned v = byte(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes unpadded base64 text (the padding has already been checked and removed).
// Refuses foreign characters, a length that cannot come from an encoder, and stray bits in the
// last character, so that every byte string has exactly one accepted text.
std::optional<std::string> b64_decode_bare(std::string_view text, std::string_view alphabet) {
    // A single symbol left over after groups of four carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    const auto table = reverse_table(alphabet);
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Old bits run off the top of the unsigned value harmlessly, because only the lowest
        // `bits` bits, at most 12 here, are still to be used.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // "TQ" leaves four zero bits and decodes to "M"; "TR" would give the same byte but leaves
    // 0001, so it is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Splits off correct '=' padding; nullopt when the padding is wrong for the length.
std::optional<std::string_view> strip_padding(std::string_view text) {
    std::size_t pads = 0;
    while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    if (pads > 2) return std::nullopt;
    std::string_view bare = text.substr(0, text.size() - pads);
    if (pads > 0) {
        // Padding may be missing altogether, but where present it must complete a group of four:
        // "TQ" and "TQ==" pass, "TQ=" does not.
        if (text.size() % 4 != 0) return std::nullopt;
        if ((bare.size() % 4) + pads != 4) return std::nullopt;
    }
    return bare;
}

// The numbers as the encoded text states them. Parsing puts no limit on them beyond 32 bits;
// argon2_verify compares three of them with the maxima before the library sees them.
struct Argon2Params {
    argon2_type type;
    std::uint32_t version, m, t, p;
};

// Ten digits are enough for 4294967295, the largest value; from_chars reports 4294967296 as out of
// range, and the pointer test refuses trailing characters such as in "3x".
bool parse_u32(std::string_view s, std::uint32_t& out) {
    if (s.empty() || s.size() > 10) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// Reads "$<variant>$v=<n>$m=<n>,t=<n>,p=<n>$" from the front of an encoded hash.
std::optional<Argon2Params> parse_argon2_head(std::string_view enc) {
    Argon2Params p{};
    if (enc.starts_with("$argon2id$")) {
        p.type = Argon2_id;
        enc.remove_prefix(10);
    } else if (enc.starts_with("$argon2i$")) {
        p.type = Argon2_i;
        enc.remove_prefix(9);
    } else if (enc.starts_with("$argon2d$")) {
        p.type = Argon2_d;
        enc.remove_prefix(9);
    } else {
        return std::nullopt;
    }
    // Takes one field from the front of `enc`: on "v=19$m=..." it stores 19 and leaves "m=...".
    // The calls must therefore follow the order of the text, and the first failing one ends the
    // chain. A hash without a version field is refused.
    auto take = [&](std::string_view prefix, char end, std::uint32_t& out) {
        if (!enc.starts_with(prefix)) return false;
        enc.remove_prefix(prefix.size());
        auto stop = enc.find(end);
        if (stop == std::string_view::npos || !parse_u32(enc.substr(0, stop), out)) return false;
        enc.remove_prefix(stop + 1);
        return true;
    };
    if (!take("v=", '$', p.version) || !take("m=", ',', p.m) || !take("t=", ',', p.t) || !take("p=", '$', p.p))
        return std::nullopt;
    return p;
}

// argon2_needs_rehash compares stored hashes with these values, so a change here marks older
// hashes for renewal, while argon2_verify still accepts them if they are within the limits below.
constexpr std::uint32_t kArgonT = 3, kArgonM = 65536, kArgonP = 4, kArgonSalt = 16, kArgonHash = 32;
// A stored hash naming more than this is damaged or hostile; refusing it keeps a bad row from
// making one sign-in allocate gigabytes or spin for minutes. 256 MiB is four times the standard
// profile; eight sign-ins at once must still fit in a small station computer's memory.
constexpr std::uint32_t kArgonMaxM = 1u << 18, kArgonMaxT = 64, kArgonMaxP = 64;

// The memory cost new hashes are made with: the standard 64 MiB unless PASSWORD_HASH_MEMORY_KIB
// lowers it (to no less than 32 KiB; a value outside that range or unreadable keeps the standard).
// The test suite lowers it, so that the many tests that only need some account do not each spend
// 64 MiB and a sanitised Argon2 run on it; the tests of hashing itself restore the standard.
std::uint32_t argon_memory_kib() {
    return static_cast<std::uint32_t>(setting_int_or_default("PASSWORD_HASH_MEMORY_KIB", kArgonM, 32, kArgonM));
}

}  // namespace

// A failing generator raises instead of returning the zero-filled buffer. Asking for 0 bytes gives
// an empty text without calling OpenSSL.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error(quietly(std::string("The system's random number source failed.")));
    return out;
}

std::string random_choice(std::string_view alphabet, std::size_t n) {
    if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("random_choice needs 1 to 256 symbols");
    // Accept only bytes below the largest multiple of the alphabet size, so every symbol is
    // equally likely.
    const unsigned size = static_cast<unsigned>(alphabet.size());
    // With 62 symbols, 256 % 62 is 8 and the limit 248: bytes 0 to 247 give each symbol four
    // chances, and 248 to 255 are thrown away. Taking them as well would favour the first eight
    // symbols.
    const unsigned limit = 256 - (256 % size);
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        // The eight spare bytes make up for refused ones, so a second round is seldom needed; the
        // outer loop covers the case where they do not suffice.
        std::string pool = random_bytes(n - out.size() + 8);
        for (char c : pool) {
            unsigned b = static_cast<unsigned char>(c);
            if (b < limit) out += alphabet[b % size];
            if (out.size() == n) break;
        }
    }
    return out;
}

std::string sha256(std::string_view data) {
    std::string out(32, '\0');
    unsigned int len = 0;
    if (EVP_Digest(bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error(quietly(std::string("SHA-256 failed.")));
    return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

// A constructor that throws never gets its destructor run, so the context is released by hand
// before the throw; freeing null is harmless.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error(quietly(std::string("SHA-256 failed.")));
    }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

// Pieces count as one joined text, so where the input is split has no influence on the digest.
void Sha256Stream::update(std::string_view piece) {
    if (EVP_DigestUpdate(ctx_, piece.data(), piece.size()) != 1)
        throw std::runtime_error(quietly(std::string("SHA-256 failed.")));
}

// Finishes the digest, so it is the last call on the object: OpenSSL takes no more data in this
// context without a new initialisation, and none is done here.
std::string Sha256Stream::hex() {
    std::string out(32, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
        throw std::runtime_error(quietly(std::string("SHA-256 failed.")));
    return hex_encode(out);
}

// Looks up the algorithm and sets up the key on each call; for many MACs under one key,
// HmacSha256Key does that work once.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(32, '\0');
    std::size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, bytes(key), key.size(), bytes(data), data.size(),
                   reinterpret_cast<unsigned char*>(out.data()), out.size(), &len) ||
        len != 32)
        throw std::runtime_error(quietly(std::string("HMAC-SHA256 failed.")));
    return out;
}

// Frees the fetched objects at once; what remains is OpenSSL's loaded provider and its cache of
// algorithms, which makes the first real use cheaper.
void warm_up_crypto() {
    EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
}

// Each key object takes a new number, and mac() recognises its thread copy by it. An address would
// not do, since a later key could be built where a destroyed one stood and be mistaken for it.
// Counting starts at 1 because 0 marks an empty copy, and the counter is atomic because threads
// may build keys at the same time.
HmacSha256Key::HmacSha256Key(std::string_view key) {
    static std::atomic<std::uint64_t> next_id{1};
    id_ = next_id.fetch_add(1);
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    if (!mac) throw std::runtime_error(quietly(std::string("HMAC is not available.")));
    // The context holds its own reference to the algorithm, so `mac` may be released when the
    // constructor ends.
    ctx_ = EVP_MAC_CTX_new(mac.get());
    if (!ctx_) throw std::runtime_error(quietly(std::string("HMAC-SHA256 failed.")));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
    static constexpr unsigned char kNoKey = 0;
    const unsigned char* k = key.empty() ? &kNoKey : bytes(key);
    if (!EVP_MAC_init(ctx_, k, key.size(), params)) {
        EVP_MAC_CTX_free(ctx_);
        ctx_ = nullptr;
        throw std::runtime_error(quietly(std::string("HMAC-SHA256 failed.")));
    }
}

HmacSha256Key::~HmacSha256Key() { EVP_MAC_CTX_free(ctx_); }

// The key's own context is only duplicated here, never fed, so the data goes through a context
// that belongs to the calling thread. A thread keeps one copy, so switching between two keys costs
// a new duplicate at each switch.
std::string HmacSha256Key::mac(std::string_view data) const {
    // This thread's copy of the last key it used; a copy is restarted with the key it holds.
    struct ThreadCopy {
        std::uint64_t id = 0;
        EVP_MAC_CTX* ctx = nullptr;
        ~ThreadCopy() { EVP_MAC_CTX_free(ctx); }
        void drop() {
            EVP_MAC_CTX_free(ctx);
            ctx = nullptr;
            id = 0;
        }
    };
    thread_local ThreadCopy copy;
    // Drops the copy before reporting, so that a context stopped halfway is not reused; the next
    // call on this thread duplicates the key again.
    auto fail = [&] {
        copy.drop();
        return std::runtime_error(quietly(std::string("HMAC-SHA256 failed.")));
    };
    // A fresh duplicate is already keyed and has taken no data, so it can be used at once. A copy
    // left from the last call is finished and must be restarted; the null key tells OpenSSL to
    // keep the one it holds.
    if (copy.id != id_) {
        copy.drop();
        copy.ctx = EVP_MAC_CTX_dup(ctx_);
        if (!copy.ctx) throw fail();
        // Set only after the duplicate exists, so a matching number implies a usable context.
        copy.id = id_;
    } else if (!EVP_MAC_init(copy.ctx, nullptr, 0, nullptr)) {
        throw fail();
    }
    std::string out(32, '\0');
    std::size_t len = 0;
    static constexpr unsigned char kNothing = 0;
    if (!EVP_MAC_update(copy.ctx, data.empty() ? &kNothing : bytes(data), data.size()) ||
        !EVP_MAC_final(copy.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) || len != 32)
        throw fail();
    return out;
}

// Differing lengths answer at once, so the time may reveal the length but not where two texts of
// equal length differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(std::string_view data) { return b64_encode(data, kB64Std, true); }

// The length test makes padding compulsory here, which strip_padding alone would not: "TQ==" is
// accepted and "TQ" refused.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto bare = strip_padding(text);
    if (!bare) return std::nullopt;
    return b64_decode_bare(*bare, kB64Std);
}

std::string base64url_encode(std::string_view data, bool pad) { return b64_encode(data, kB64Url, pad); }

// Takes text with or without padding, matching both settings of `pad` in base64url_encode.
std::optional<std::string> base64url_decode(std::string_view text) {
    auto bare = strip_padding(text);
    if (!bare) return std::nullopt;
    return b64_decode_bare(*bare, kB64Url);
}

std::string hex_encode(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (char c : data) {
        auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Accepts both letter cases, though hex_encode writes lower case, so comparing texts is not the
// same as comparing bytes. An empty text gives an empty result.
std::optional<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

std::string base58_encode(std::string_view data) {
    std::string out;
    base58_append(out, data);
    return out;
}

// Adds to `out` without clearing it. Leading zero bytes do not change the number, so each is
// written as a '1' of its own: for the bytes 0, 1, 2 the number is 258 = 4 * 58 + 26, and the text
// is "15T".
void base58_append(std::string& out, std::string_view data) {
    std::size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == '\0') ++zeros;
    if (data.size() <= 16) {
        // Up to 128 bits (every typed identifier): the number, held in 32-bit words, is divided
        // by 58^5 word by word (64-bit divisions by a constant), five digits at a time, where the
        // loop below passes over all digits for each byte; an import mints tens of thousands.
        constexpr std::uint64_t kLimb = 656356768;  // 58^5
        unsigned __int128 n = 0;
        for (std::size_t i = zeros; i < data.size(); ++i) n = (n << 8) | static_cast<unsigned char>(data[i]);
        std::uint32_t words[4] = {static_cast<std::uint32_t>(n >> 96), static_cast<std::uint32_t>(n >> 64),
                                  static_cast<std::uint32_t>(n >> 32), static_cast<std::uint32_t>(n)};
        auto left = [&] { return (words[0] | words[1] | words[2] | words[3]) != 0; };
        // Filled from the back, because the lowest digits come out first; 128 bits need at most 22
        // base-58 digits.
        char buf[32];
        std::size_t at = sizeof buf;
        while (left()) {
            std::uint64_t rest = 0;
            // Long division from the highest word down. The remainder stays below 58^5, which is
            // under 2^30, so `cur` fits 64 bits and each quotient fits its 32-bit word.
            for (auto& w : words) {
                const std::uint64_t cur = (rest << 32) | w;
                w = static_cast<std::uint32_t>(cur / kLimb);
                rest = cur % kLimb;
            }
            // A lower limb keeps its leading zero digits; the top one ends at its last non-zero one.
            const bool top = !left();
            for (int k = 0; k < 5 && (!top || rest > 0); ++k) {
                buf[--at] = kB58[rest % 58];
                rest /= 58;
            }
        }
        out.append(zeros, '1');
        out.append(buf + at, sizeof buf - at);
        return;
    }
    // Base-58 digits, least significant first; each input byte multiplies the number by 256.
    std::vector<unsigned char> digits;
    // A byte takes about 1.37 base-58 digits, so 138 / 100 reserves enough to avoid regrowth.
    digits.reserve((data.size() - zeros) * 138 / 100 + 1);
    for (std::size_t i = zeros; i < data.size(); ++i) {
        unsigned carry = static_cast<unsigned char>(data[i]);
        // Multiplies the number so far by 256 and adds the new byte: digit 1 followed by byte 2
        // gives 258, which leaves digit 26 and carries 4 as a new higher digit.
        for (auto& d : digits) {
            carry += static_cast<unsigned>(d) << 8;
            d = static_cast<unsigned char>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(static_cast<unsigned char>(carry % 58));
            carry /= 58;
        }
    }
    out.append(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kB58[*it];
}

// Reverses the encoder: each leading '1' gives a zero byte and the other symbols build the number
// by multiplying by 58. For "15T" the digits 4 and 26 give 4 * 58 + 26 = 258, the bytes 1 and 2,
// behind one zero byte. Empty text gives empty bytes.
std::optional<std::string> base58_decode(std::string_view text) {
    const auto table = reverse_table(kB58);
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;
    // Bytes, least significant first.
    std::vector<unsigned char> num;
    // A base-58 digit carries about 0.732 of a byte, which 733 / 1000 rounds up.
    num.reserve(text.size() * 733 / 1000 + 1);
    for (std::size_t i = ones; i < text.size(); ++i) {
        int v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        unsigned carry = static_cast<unsigned>(v);
        for (auto& b : num) {
            carry += static_cast<unsigned>(b) * 58;
            b = static_cast<unsigned char>(carry & 0xFF);
            carry >>= 8;
        }
        while (carry > 0) {
            num.push_back(static_cast<unsigned char>(carry & 0xFF));
            carry >>= 8;
        }
    }
    std::string out(ones, '\0');
    for (auto it = num.rbegin(); it != num.rend(); ++it) out += static_cast<char>(*it);
    return out;
}

// Draws a new 12-byte iv for each call, since GCM loses its protection when an iv repeats under
// one key. The caller has to keep all three parts of the result, and must present the same `aad`
// again to decrypt.
GcmSealed aes256gcm_encrypt(std::string_view key, std::string_view plaintext, std::string_view aad) {
    if (key.size() != 32) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
    GcmSealed s;
    s.iv = random_bytes(12);
    s.tag.assign(16, '\0');
    s.ciphertext.assign(plaintext.size(), '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    auto* ct = reinterpret_cast<unsigned char*>(s.ciphertext.data());
    // The order is fixed: cipher, iv length, then key and iv, then the additional data (a null
    // output marks it as such), then the text, and the tag only after the final step. The chain
    // stops at the first failure, and empty inputs skip their update.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(s.iv)) == 1 &&
              (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1) &&
              (plaintext.empty() ||
               EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(plaintext), static_cast<int>(plaintext.size())) == 1) &&
              EVP_EncryptFinal_ex(ctx.get(), ct + (plaintext.empty() ? 0 : len), &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()) == 1;
    if (!ok) throw std::runtime_error(quietly(std::string("AES-256-GCM encryption failed.")));
    return s;
}

// A wrong key size gives nullopt here, where encryption throws, so a caller cannot tell it from a
// failed tag check.
std::optional<std::string> aes256gcm_decrypt(std::string_view key, const GcmSealed& sealed, std::string_view aad) {
    if (key.size() != 32 || sealed.iv.size() != 12 || sealed.tag.size() != 16) return std::nullopt;
    std::string out(sealed.ciphertext.size(), '\0');
    std::string tag = sealed.tag;  // the ctrl call takes a non-const pointer
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    auto* pt = reinterpret_cast<unsigned char*>(out.data());
    // The tag is handed over before the final step, because that step compares it. Until then
    // `out` holds unauthenticated text, which is why it is returned only when the whole chain
    // succeeded.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(sealed.iv)) == 1 &&
              (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1) &&
              (sealed.ciphertext.empty() ||
               EVP_DecryptUpdate(ctx.get(), pt, &len, bytes(sealed.ciphertext), static_cast<int>(sealed.ciphertext.size())) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), pt + (sealed.ciphertext.empty() ? 0 : len), &len) == 1;
    if (!ok) return quietly(std::optional<std::string>());
    return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), 32));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return quietly(false);
    // Ed25519 does its own hashing, so no digest is named and the message goes in whole, in one
    // call.
    bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), bytes(signature), 64, bytes(message), message.size()) == 1;
    return quietly(ok);
}

namespace {

Pkey ed25519_private_from_pem(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // With no callback, OpenSSL takes the last argument as the passphrase, which keeps it from
    // asking for one at the terminal.
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr);
    ERR_clear_error();
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        throw std::invalid_argument("The key file holds no Ed25519 private key in PEM form.");
    return key;
}

}  // namespace

// Parses the key at once, so an unusable PEM text fails here and not at the first signature. The
// public key is kept as the 32 raw bytes that ed25519_verify expects.
Ed25519Signer::Ed25519Signer(std::string_view pem) : private_pem(pem) {
    Pkey key = ed25519_private_from_pem(pem);
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != 32)
        throw std::invalid_argument(quietly(std::string("The Ed25519 key's public half could not be read.")));
    public_key.assign(reinterpret_cast<char*>(raw), len);
}

// Reads the PEM text again for each signature, so the signer holds no OpenSSL object that would
// need freeing or sharing. The result is the 64 raw signature bytes.
std::string Ed25519Signer::sign(std::string_view message) const {
    Pkey key = ed25519_private_from_pem(private_pem);
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    const bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestSign(ctx.get(), sig, &len, bytes(message), message.size()) == 1 && len == 64;
    if (!quietly(ok)) throw std::runtime_error("Ed25519 signing failed.");
    return std::string(reinterpret_cast<char*>(sig), len);
}

namespace {

// Answers false for null, so callers can pass the result of a failed parse directly. "prime256v1"
// is OpenSSL's name for the P-256 curve.
bool on_p256(EVP_PKEY* key) {
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char group[64] = {0};
    std::size_t glen = 0;
    return EVP_PKEY_get_group_name(key, group, sizeof group, &glen) == 1 && std::string_view(group) == "prime256v1";
}

// DER INTEGER of an unsigned big-endian number: leading zero bytes dropped (one kept for zero),
// a zero byte put in front when the high bit is set.
void append_der_integer(std::string& out, std::string_view be) {
    std::size_t at = 0;
    while (at + 1 < be.size() && be[at] == 0) ++at;
    std::string body(be.substr(at));
    if (body.empty()) body.assign(1, '\0');
    // DER integers are signed, so without the extra zero a first byte of 0x80 or more would read
    // as negative: the single byte 0x80 is written as 02 02 00 80.
    if (static_cast<unsigned char>(body[0]) & 0x80) body.insert(body.begin(), '\0');
    out += '\x02';
    // One length byte suffices: ecdsa_raw_to_der passes at most 66 bytes per half, 67 with the
    // added zero, which stays below 128.
    out += static_cast<char>(body.size());
    out += body;
}

}  // namespace

bool is_p256_public_key_der(std::string_view der) {
    if (der.empty()) return false;
    const unsigned char* p = bytes(der);
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    // d2i_PUBKEY moves `p` past what it read, so this refuses a valid key that is followed by
    // further bytes.
    const bool whole = key && p == bytes(der) + der.size();
    return quietly(whole && on_p256(key.get()));
}

// Expects the two signature numbers joined in equal halves, as in the 64-byte form for P-256, and
// wraps them as the DER sequence that ecdsa_p256_verify takes.
std::optional<std::string> ecdsa_raw_to_der(std::string_view raw) {
    if (raw.empty() || raw.size() % 2 != 0 || raw.size() > 132) return std::nullopt;  // P-521 at most
    std::string body;
    append_der_integer(body, raw.substr(0, raw.size() / 2));
    append_der_integer(body, raw.substr(raw.size() / 2));
    std::string out = "\x30";
    // A body of 128 bytes or more needs the long length form, 0x81 before the length byte. Two
    // 32-byte halves give at most 70 bytes and do without it; the largest input gives 138, which
    // still fits one byte.
    if (body.size() >= 0x80) out += '\x81';
    out += static_cast<char>(body.size());
    return out + body;
}

// Takes the key as PEM, recognised by its BEGIN mark, or else as DER. The message is passed
// unhashed, since SHA-256 is applied here, and a key on another curve is refused before any
// verification.
bool ecdsa_p256_verify(std::string_view public_key, std::string_view message, std::string_view der_signature) {
    if (public_key.empty() || der_signature.empty()) return false;
    Pkey key;
    if (public_key.find("-----BEGIN") != std::string_view::npos) {
        Bio bio(BIO_new_mem_buf(public_key.data(), static_cast<int>(public_key.size())));
        if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    } else {
        const unsigned char* p = bytes(public_key);
        key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key.size())));
    }
    if (!on_p256(key.get())) return quietly(false);
    MdCtx ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), bytes(der_signature), der_signature.size(), bytes(message), message.size()) == 1;
    return quietly(ok);
}

// The salt is new each time, so the same password gives a different text on each call; a match can
// only be found with argon2_verify, never by comparing texts.
std::string argon2id_hash(std::string_view password) {
    const std::string salt = random_bytes(kArgonSalt);
    const std::uint32_t m = argon_memory_kib();
    std::string encoded(argon2_encodedlen(kArgonT, m, kArgonP, kArgonSalt, kArgonHash, Argon2_id), '\0');
    int rc = argon2id_hash_encoded(kArgonT, m, kArgonP, password.data(), password.size(), salt.data(), salt.size(),
                                   kArgonHash, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) throw std::runtime_error(std::string("Argon2 hashing failed: ") + argon2_error_message(rc));
    // The length from argon2_encodedlen includes the terminating zero, which must not become part
    // of the stored text.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool argon2_verify(std::string_view encoded, std::string_view password) {
    try {
        auto head = parse_argon2_head(encoded);
        // The limits are applied before the library is called, because it allocates the memory the
        // text asks for.
        if (!head || head->m > kArgonMaxM || head->t > kArgonMaxT || head->p > kArgonMaxP) return false;
        // The library stops reading at a zero byte, so anything behind one would be ignored; such
        // a text is refused instead.
        if (encoded.find('\0') != std::string_view::npos) return false;
        const std::string text(encoded);  // the library wants a terminated string
        return ::argon2_verify(text.c_str(), password.data(), password.size(), head->type) == ARGON2_OK;
    } catch (...) {
        // A failed allocation also ends as false, so false does not always mean a wrong password.
        return false;
    }
}

// Judges the text alone, without the password. Both the standard memory cost and the configured
// one count as current: with a setting of 1024, hashes made with 65536 or 1024 pass this test and
// one made with 2048 does not. Text that cannot be parsed answers true.
bool argon2_needs_rehash(std::string_view encoded) {
    auto head = parse_argon2_head(encoded);
    if (!head || head->type != Argon2_id || head->version != ARGON2_VERSION_13 ||
        (head->m != kArgonM && head->m != argon_memory_kib()) ||
        head->t != kArgonT || head->p != kArgonP)
        return true;
    // Salt and hash lengths are part of the profile too: "...$<salt>$<hash>", standard alphabet
    // without padding.
    auto hash_sep = encoded.rfind('$');
    // If nothing follows the head, this picks the piece "m=...,p=..." as the salt; its '=' is not
    // in the alphabet, so decoding fails and the answer is true.
    auto salt_sep = encoded.rfind('$', hash_sep - 1);
    auto salt = b64_decode_bare(encoded.substr(salt_sep + 1, hash_sep - salt_sep - 1), kB64Std);
    auto hash = b64_decode_bare(encoded.substr(hash_sep + 1), kB64Std);
    return !salt || !hash || salt->size() != kArgonSalt || hash->size() != kArgonHash;
}

}  // namespace canvass::core
