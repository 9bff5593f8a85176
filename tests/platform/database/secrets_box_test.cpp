// Sealed secrets: format, lengths, fresh IVs, tampering and the key rules.
#include <gtest/gtest.h>

#include <vector>

#include "platform/database/secrets_box.h"
#include "support/scoped_env.h"

using namespace canvass::store;
using canvass::testing::ScopedEnv;

namespace {

// Seals and opens short texts and checks the stored form, four fields joined by colons: version,
// IV, tag and ciphertext. The two helpers take a sealed text apart and put it together again, so
// that a test can damage one field and see which error answers. A bad layout, undecodable base64,
// a failed authentication and a missing key each have their own exception type, and the tests
// depend on the order in which these are noticed.
std::vector<std::string> fields(const std::string& sealed) {
    std::vector<std::string> out(1);
    for (char c : sealed) {
        if (c == ':') out.emplace_back();
        else out.back().push_back(c);
    }
    return out;
}

// Needs at least four fields and ignores further ones.
std::string join(const std::vector<std::string>& f) { return f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3]; }

struct Sealed : ::testing::Test {
    // GoogleTest builds the fixture anew for each test, so each one starts from these values
    // whatever another test has set.
    ScopedEnv env{{"SECRETS_KEY", "a long random test value"}, {"APP_ENV", std::nullopt}, {"SECRETS_DEV_KEY", std::nullopt}};
};

TEST_F(Sealed, FreshIvEachCallAndExactLengths) {
    auto a = encrypt_secret("token");
    auto b = encrypt_secret("token");
    EXPECT_NE(a, b);
    EXPECT_EQ(decrypt_secret(a), "token");
    EXPECT_EQ(decrypt_secret(b), "token");
    auto f = fields(a);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "v1");
    // Base64 turns 3 bytes into 4 characters: 12 bytes give 16 without padding, and 16 bytes give
    // 22 characters and "==".
    EXPECT_EQ(f[1].size(), 16u);  // 12-byte IV
    EXPECT_EQ(f[2].size(), 24u);  // 16-byte tag
    EXPECT_EQ(f[2].substr(22), "==");

    struct Case {
        std::string plain;
        std::size_t length;
    };
    // The fixed part is 45 characters: "v1:" is 3, the IV and its colon 17, the tag and its colon
    // 25. Each started group of 3 plaintext bytes adds 4. The place name has 17 characters but 21
    // bytes in UTF-8, so it adds 7 groups.
    const Case cases[] = {{"", 45}, {"a", 49}, {"abc", 49}, {std::string(32, 'x'), 89}, {"Nyeri – Kĩrĩnyaga", 45 + 4 * 7}};
    for (const auto& c : cases) {
        auto sealed = encrypt_secret(c.plain);
        EXPECT_EQ(sealed.size(), c.length) << c.plain;
        EXPECT_EQ(decrypt_secret(sealed), c.plain);
    }
    // An empty plaintext still has an IV and a tag; only the last field is empty.
    EXPECT_EQ(encrypt_secret("").back(), ':');
}

TEST_F(Sealed, AnyAlteredFieldFailsToOpen) {
    const auto sealed = encrypt_secret("station token");
    // Starts at 1 because a changed version field is a format error, not an authentication error.
    for (std::size_t field = 1; field <= 3; ++field) {
        // Split afresh each round so that one field is damaged at a time. The first character is
        // the one to change, as all its bits belong to the first byte; the last one before padding
        // can hold bits that decoding ignores.
        auto f = fields(sealed);
        // Flip one base64 character to another that still decodes.
        f[field][0] = f[field][0] == 'A' ? 'B' : 'A';
        EXPECT_THROW(decrypt_secret(join(f)), SecretAuthError) << field;
    }
    auto f = fields(sealed);
    f[2] = f[2].substr(0, 22);  // "==" removed: not whole groups of four
    EXPECT_THROW(decrypt_secret(join(f)), SecretDecodeError);
    f = fields(sealed);
    // An empty last field is a valid layout, so only the tag can tell that the ciphertext is gone.
    f[3] = "";  // ciphertext gone
    EXPECT_THROW(decrypt_secret(join(f)), SecretAuthError);
    f = fields(sealed);
    // Twelve characters are whole groups and decode cleanly, so the short IV is refused as an
    // authentication failure, not a decoding one.
    f[1] = f[1].substr(0, 12);  // a 9-byte IV
    EXPECT_THROW(decrypt_secret(join(f)), SecretAuthError);
    f = fields(sealed);
    f[3] += "é";
    EXPECT_THROW(decrypt_secret(join(f)), SecretDecodeError);

    // A stray line break inside a field is skipped.
    f = fields(sealed);
    f[3].insert(4, "\n");
    EXPECT_EQ(decrypt_secret(join(f)), "station token");
}

TEST_F(Sealed, UnrecognisedFormats) {
    const auto sealed = encrypt_secret("x");
    auto f = fields(sealed);
    // The version is matched by case, and both five fields and three are refused.
    for (const std::string& bad : {"V1" + sealed.substr(2), sealed + ":extra", f[0] + ":" + f[1] + ":" + f[2],
                                   std::string("no colons at all"), std::string("")}) {
        try {
            decrypt_secret(bad);
            ADD_FAILURE() << "opened " << bad;
        } catch (const SecretFormatError& e) {
            EXPECT_STREQ(e.what(), "Unrecognised secret format");
        }
    }
}

TEST_F(Sealed, KeyRules) {
    const auto sealed = encrypt_secret("x");
    env.set("SECRETS_KEY", " a long random test value ");  // used with its blanks: another key
    EXPECT_THROW(decrypt_secret(sealed), SecretAuthError);

    // Production without a key: format problems are still reported as such.
    for (const char* prod : {"production", "Production", "PRODUCTION"}) {
        env.set("APP_ENV", prod);
        // An empty key counts as missing, not as a key of no length.
        env.set("SECRETS_KEY", "");
        EXPECT_TRUE(is_production());
        EXPECT_THROW(encrypt_secret("x"), SecretKeyMissing);
        // The layout is judged before the key is looked up; the well-formed text below gets as far
        // as the key and reports that instead.
        EXPECT_THROW(decrypt_secret("garbage"), SecretFormatError);
        try {
            decrypt_secret(sealed);
            ADD_FAILURE();
        } catch (const SecretKeyMissing& e) {
            EXPECT_STREQ(e.what(), "SECRETS_KEY must be set in production.");
        }
    }
    // Letter case is ignored but blanks are not trimmed, so this is not production. SECRETS_KEY is
    // still empty from the loop, which leaves the development key to decide below.
    env.set("APP_ENV", " production");
    EXPECT_FALSE(is_production());

    // Outside production the development key serves; without it nothing is sealed under an
    // empty key.
    env.set("SECRETS_DEV_KEY", std::nullopt);
    EXPECT_THROW(encrypt_secret("x"), SecretKeyMissing);
    env.set("SECRETS_DEV_KEY", "");
    EXPECT_THROW(encrypt_secret("x"), SecretKeyMissing);
    env.set("SECRETS_DEV_KEY", "dev value");
    auto dev_sealed = encrypt_secret("x");
    EXPECT_EQ(decrypt_secret(dev_sealed), "x");
    env.set("SECRETS_KEY", "dev value");  // same value, same derived key
    EXPECT_EQ(decrypt_secret(dev_sealed), "x");
}

}  // namespace
