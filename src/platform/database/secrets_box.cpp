#include "platform/database/secrets_box.h"

#include <vector>

#include "core/crypto.h"
#include "core/settings.h"
#include "core/text.h"

namespace canvass::store {
namespace {

// Never derived from empty text: with no usable setting the call is refused.
std::string secrets_key() {
    auto key = core::setting_text("SECRETS_KEY");
    if (!key.empty()) return core::sha256(key);
    if (is_production()) throw SecretKeyMissing();
    auto dev = core::setting_text("SECRETS_DEV_KEY");
    if (dev.empty()) throw SecretKeyMissing();
    return core::sha256(dev);
}

bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Stray ASCII characters (a line break, say) are skipped; a non-ASCII one is refused; no
// padding is added, so what remains must be whole groups of four.
std::string decode_field(const std::string& field) {
    std::string kept;
    for (char c : field) {
        if (static_cast<unsigned char>(c) >= 0x80) throw SecretDecodeError("A sealed secret field is not base64.");
        if (base64_char(c)) kept.push_back(c);
    }
    if (kept.size() % 4 != 0) throw SecretDecodeError("A sealed secret field is not whole base64 groups.");
    auto bytes = core::base64_decode(kept);
    if (!bytes) throw SecretDecodeError("A sealed secret field is not base64.");
    return *bytes;
}

std::vector<std::string> split_colons(const std::string& s) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == ':') out.emplace_back();
        else out.back().push_back(c);
    }
    return out;
}

}  // namespace

bool is_production() { return core::lower_ascii(core::setting_text("APP_ENV")) == "production"; }

std::string encrypt_secret(const std::string& plain) {
    const auto key = secrets_key();
    auto sealed = core::aes256gcm_encrypt(key, plain);  // draws a fresh 12-byte IV
    return "v1:" + core::base64_encode(sealed.iv) + ":" + core::base64_encode(sealed.tag) + ":" +
           core::base64_encode(sealed.ciphertext);
}

std::string decrypt_secret(const std::string& blob) {
    auto fields = split_colons(blob);
    if (fields.size() != 4 || fields[0] != "v1") throw SecretFormatError();
    core::GcmSealed sealed{decode_field(fields[1]), decode_field(fields[2]), decode_field(fields[3])};
    const auto key = secrets_key();
    // Only 12-byte IVs and 16-byte tags are accepted; anything else fails like a forgery.
    if (sealed.iv.size() != 12 || sealed.tag.size() != 16) throw SecretAuthError();
    auto plain = core::aes256gcm_decrypt(key, sealed);
    if (!plain) throw SecretAuthError();
    if (!core::valid_utf8(*plain)) throw SecretDecodeError("The sealed secret is not UTF-8 text.");
    return *plain;
}

}  // namespace canvass::store
