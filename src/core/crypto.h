// Crypto helpers over OpenSSL 3 and libargon2. Decoders are strict and return nullopt on bad input.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX
struct evp_md_ctx_st;   // OpenSSL's EVP_MD_CTX

namespace canvass::core {

std::string random_bytes(std::size_t n);                       // CSPRNG
// n characters drawn uniformly from `alphabet` by rejection sampling.
std::string random_choice(std::string_view alphabet, std::size_t n);

std::string sha256(std::string_view data);                     // 32 raw bytes
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes

// SHA-256 of bytes that arrive in pieces (a download digested while it is written).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view piece);
    std::string hex();  // lower case; ends the digest
private:
    ::evp_md_ctx_st* ctx_ = nullptr;
};

// Makes OpenSSL read its configuration and load the algorithms the service uses (about a
// millisecond, paid otherwise by the first request that signs or hashes). Safe from any thread.
void warm_up_crypto();

// HMAC-SHA256 under one fixed key, keyed once: each thread copies the keyed state the first time
// and then restarts its copy for each message, instead of fetching the algorithm and keying it
// again (the per-request session check uses it). `mac` may be called from several threads at once.
class HmacSha256Key {
public:
    explicit HmacSha256Key(std::string_view key);
    ~HmacSha256Key();
    HmacSha256Key(const HmacSha256Key&) = delete;
    HmacSha256Key& operator=(const HmacSha256Key&) = delete;
    std::string mac(std::string_view data) const;  // 32 raw bytes, equal to hmac_sha256(key, data)

private:
    ::evp_mac_ctx_st* ctx_ = nullptr;
    std::uint64_t id_ = 0;  // tells this key's copies in the threads from another key's
};
bool constant_time_equal(std::string_view a, std::string_view b);

std::string base64_encode(std::string_view data);              // standard, padded
std::optional<std::string> base64_decode(std::string_view text);   // strict: alphabet and padding
std::string base64url_encode(std::string_view data, bool pad = false);
std::optional<std::string> base64url_decode(std::string_view text); // padding optional
std::string hex_encode(std::string_view data);                 // lower case
std::optional<std::string> hex_decode(std::string_view text);
// Bitcoin alphabet; the bytes read as one big-endian number, leading zero bytes become '1'.
std::string base58_encode(std::string_view data);
// The same text appended to `out`.
void base58_append(std::string& out, std::string_view data);
std::optional<std::string> base58_decode(std::string_view text);

struct GcmSealed {
    std::string iv;          // 12 bytes
    std::string tag;         // 16 bytes
    std::string ciphertext;
};
// key is 32 bytes; throws std::invalid_argument on a wrong key length.
GcmSealed aes256gcm_encrypt(std::string_view key, std::string_view plaintext, std::string_view aad = {});
// nullopt when the tag does not verify or any length is wrong.
std::optional<std::string> aes256gcm_decrypt(std::string_view key, const GcmSealed& sealed, std::string_view aad = {});

// Raw 32-byte public key, 64-byte signature.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);
// An Ed25519 private key from PEM text (PKCS #8, unencrypted): signs and tells its public half.
// Throws std::invalid_argument when the text holds no Ed25519 private key.
struct Ed25519Signer {
    std::string public_key;   // raw 32 bytes
    std::string private_pem;
    explicit Ed25519Signer(std::string_view pem);
    std::string sign(std::string_view message) const;  // 64 bytes
};
// Public key as PEM or DER (SubjectPublicKeyInfo), signature DER; SHA-256 digest.
bool ecdsa_p256_verify(std::string_view public_key, std::string_view message, std::string_view der_signature);
// True when `der` is exactly one DER SubjectPublicKeyInfo (nothing after it) of an elliptic-curve
// key on P-256 (prime256v1); any other key type or curve is false.
bool is_p256_public_key_der(std::string_view der);
// A raw ECDSA signature r||s (two equal big-endian halves, as Web Crypto signs) as the DER
// SEQUENCE{INTEGER r, INTEGER s} that verification takes; nullopt for an empty or odd length.
std::optional<std::string> ecdsa_raw_to_der(std::string_view raw);

// Argon2id, v=19, m=65536, t=3, p=4, 16-byte salt, 32-byte hash, "$argon2id$..." text form.
// PASSWORD_HASH_MEMORY_KIB can only lower m (the test suite does; leave it unset in service).
std::string argon2id_hash(std::string_view password);
// True on a match; false for a mismatch or any malformed hash (never throws).
bool argon2_verify(std::string_view encoded, std::string_view password);
// True when the encoded hash is not Argon2id with the parameters above (m: the standard or the
// lowered setting).
bool argon2_needs_rehash(std::string_view encoded);

}  // namespace canvass::core
