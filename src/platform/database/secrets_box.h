// Sealed secrets: short secret texts (station database tokens, the hosted provider's set-up)
// sealed with AES-256-GCM before they are stored, as "v1:<iv>:<tag>:<ciphertext>" with
// standard base64 parts. The key is SHA-256 of SECRETS_KEY (or, outside production only,
// SECRETS_DEV_KEY), read at every call; the program itself holds no key value.
#pragma once
#include <stdexcept>
#include <string>

namespace canvass::store {

// No key is configured (also outside production when SECRETS_DEV_KEY is empty too).
struct SecretKeyMissing : std::runtime_error {
    SecretKeyMissing() : std::runtime_error("SECRETS_KEY must be set in production.") {}
};
// Not a sealed text of a known version.
struct SecretFormatError : std::invalid_argument {
    SecretFormatError() : std::invalid_argument("Unrecognised secret format") {}
};
// A field that is not whole base64 groups, or sealed bytes that are not UTF-8.
struct SecretDecodeError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// Wrong key or an altered sealed text.
struct SecretAuthError : std::runtime_error {
    SecretAuthError() : std::runtime_error("The sealed secret could not be authenticated.") {}
};

std::string encrypt_secret(const std::string& plain);
std::string decrypt_secret(const std::string& blob);
// APP_ENV, lower-cased, equals "production" (surrounding blanks count against it).
bool is_production();

}  // namespace canvass::store
