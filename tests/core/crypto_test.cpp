/*
 * Checks the hashing, encoding, encryption, signature and password functions of core/crypto.
 * Published vectors pin the exact output where they exist, and round trips and comparisons with
 * OpenSSL or the argon2 library cover the rest. Malformed input is tried as well, and the decoding
 * and verifying functions must answer it with an empty optional or false. The helpers at the top
 * create signatures and export public keys through OpenSSL directly, so verification is tested
 * against signatures that the code under test did not make.
 */
#include "core/crypto.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include <set>

using namespace canvass::core;

namespace {

// Turns the hex of a test vector into bytes. A mistyped vector is reported here by its text, and
// the test goes on with an empty string.
std::string unhex(std::string_view h) {
    auto b = hex_decode(h);
    EXPECT_TRUE(b.has_value()) << h;
    return b.value_or("");
}

// Lets unique_ptr release OpenSSL keys, so a test that stops early at a failed ASSERT does not
// leak them.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Signs msg in one call and returns the raw signature bytes. Ed25519 does its own hashing and
// needs a null md, while the ECDSA callers pass SHA-256.
std::string sign_with(EVP_PKEY* key, const EVP_MD* md, std::string_view msg) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key), 1);
    auto* m = reinterpret_cast<const unsigned char*>(msg.data());
    // With no output buffer this call only reports the largest size a signature can have. The next
    // call writes the signature and sets len to the length really used.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, m, msg.size()), 1);
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, m, msg.size()), 1);
    // A DER-encoded ECDSA signature varies in length and is often shorter than the maximum.
    // Without the cut, the unused zero bytes would stay at the end and be taken as part of it.
    sig.resize(len);
    return sig;
}

std::string public_der(EVP_PKEY* key) {
    unsigned char* buf = nullptr;
    // Because buf is null, OpenSSL allocates the output itself. It belongs to the caller, so it is
    // copied into the string and then freed with OPENSSL_free.
    int len = i2d_PUBKEY(key, &buf);
    std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
    OPENSSL_free(buf);
    return out;
}

std::string public_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key);
    char* data = nullptr;
    // The pointer leads into memory owned by the BIO, so the text is copied into the returned
    // string before the BIO is released.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

// sha256_hex returns text and sha256 the 32 raw bytes. hmac_sha256 is also raw, which is why its
// results are encoded before the comparison.
TEST(Digests, MatchPublishedVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256("abc").size(), 32u);
    // RFC 4231 cases 1 and 2, and the empty key that OpenSSL calls are prone to refuse.
    EXPECT_EQ(hex_encode(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex_encode(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Compares the reusable keyed object with the one-shot hmac_sha256, whose output the vectors above
// pin. One object serves three messages in a row, so anything left over from the previous message
// would show.
TEST(Digests, KeyedOnceHmacAgreesAndServesSeveralThreads) {
    for (const std::string& key : {std::string(20, '\x0b'), std::string("Jefe"), std::string()}) {
        HmacSha256Key keyed(key);
        for (const std::string data : {"Hi There", "", "what do ya want for nothing?"})
            EXPECT_EQ(keyed.mac(data), hmac_sha256(key, data)) << key << " / " << data;
    }
    // Two keys used by turns on one thread each keep their own key.
    {
        HmacSha256Key first("first"), second("second");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(first.mac("x"), hmac_sha256("first", "x"));
            EXPECT_EQ(second.mac("x"), hmac_sha256("second", "x"));
        }
    }
    // A key made where an old one was freed is still its own.
    for (const std::string key : {"old", "new"}) {
        // The object is freed at the end of each pass, so the second may get the same address.
        // Anything remembered by address alone would then answer with the key "old".
        auto keyed = std::make_unique<HmacSha256Key>(key);
        EXPECT_EQ(keyed->mac("x"), hmac_sha256(key, "x"));
    }
    // Each thread works on its own copy of the keyed state, so concurrent calls never mix.
    HmacSha256Key keyed("session key");
    std::vector<std::thread> threads;
    // The threads only count mismatches, and the single expectation runs on the main thread after
    // they have finished.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Thread number and round make each message unique, such as "3:17", so a result
                // that belongs to another thread cannot match by accident.
                const std::string data = std::to_string(t) + ":" + std::to_string(i);
                if (keyed.mac(data) != hmac_sha256("session key", data)) ++wrong;
            }
        });
    // All threads have to end before the count is read, and before keyed, which they use by
    // reference, is destroyed.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Covers the result only, not the time taken: a difference in the last byte, in length, or after a
// zero byte has to count.
TEST(ConstantTimeEqual, ComparesWholeContents) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(constant_time_equal("secret", "secret "));
    EXPECT_FALSE(constant_time_equal("", "x"));
    // The length 3 is given because a plain literal would end at the zero byte. The pair below
    // differs only after that byte, so a comparison that stopped there would call the two equal.
    EXPECT_TRUE(constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Base64, StandardRoundTripsRfc4648Vectors) {
    // The lengths cover the three ways input can end: a full group of three bytes, one byte left
    // over with two padding signs, and two bytes left over with one.
    const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
    for (auto [plain, text] : cases) {
        EXPECT_EQ(base64_encode(plain), text);
        EXPECT_EQ(base64_decode(text), std::optional<std::string>(plain)) << text;
    }
    // Holds each byte value once. Its 256 bytes are 85 groups of three and one byte more, so the
    // round trips pass through the padded ending too.
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
        return s;
    }();
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
    EXPECT_EQ(base64url_decode(base64url_encode(all, true)), all);
}

TEST(Base64, UrlAlphabetAndOptionalPadding) {
    // The 16 bits split into 62, 63 and 60, the last filled up with two zero bits. Values 62 and
    // 63 are the two where the alphabets differ, giving "+/8=" in one and "-_8" in the other.
    const std::string bytes = "\xfb\xff";
    EXPECT_EQ(base64_encode(bytes), "+/8=");
    EXPECT_EQ(base64url_encode(bytes), "-_8");
    EXPECT_EQ(base64url_encode(bytes, true), "-_8=");
    EXPECT_EQ(base64url_decode("-_8"), bytes);
    EXPECT_EQ(base64url_decode("-_8="), bytes);
}

TEST(Base64, StrictDecodingRefusesMalformedText) {
    // "Zg==" is the valid form of "f". In "Zh==" the second character differs only in the lowest
    // of its four unused bits, so accepting it would give one byte string two spellings.
    const char* standard_refusals[] = {
        "Zg",       // padding missing
        "Zg=",      // padding short
        "Zg===",    // padding long
        "Z===",     // one character cannot carry a byte
        "=Zm9",     // padding first
        "Zm=v",     // padding inside
        "Zm9v\n",   // line break
        "Zm 9v",    // blank
        "Zh==",     // stray bits after the last byte
        "Zm9=",     // stray bits after the last two bytes
        "-_8=",     // URL alphabet
        "Zm9v====",
    };
    for (const char* t : standard_refusals) EXPECT_EQ(base64_decode(t), std::nullopt) << t;
    // Padding may be left out here, but if present it has to be right. A single character carries
    // 6 bits, too few for a byte, and the standard alphabet's "+" and "/" are refused.
    const char* url_refusals[] = {"+/8", "-_8==", "Z", "Zh", "-_8=x", "ab$c"};
    for (const char* t : url_refusals) EXPECT_EQ(base64url_decode(t), std::nullopt) << t;
}

TEST(Hex, LowerCaseOutAndEitherCaseIn) {
    EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
    EXPECT_EQ(hex_decode(""), std::string());
    EXPECT_EQ(hex_decode("abc"), std::nullopt);
    EXPECT_EQ(hex_decode("0g"), std::nullopt);
    // This text has an even length, so it has to be refused for the "x" itself and not for half a
    // byte left over.
    EXPECT_EQ(hex_decode("0x12"), std::nullopt);
}

TEST(Base58, MatchesBitcoinVectors) {
    // Each pair is bytes in hex and their base58 text. 0x61 is 97, or 1 * 58 + 39, and digits 1
    // and 39 are written "2" and "g". A leading zero byte adds nothing to the number, so each is
    // written as one "1" to survive decoding.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"61", "2g"},
        {"626262", "a3gV"},
        {"636363", "aPEr"},
        {"00", "1"},
        {"0000287fb4cd", "11233QC4"},
        {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
        {"516b6fcd0f", "ABnLTmg"},
        {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
        {"572e4794", "3EFU7m"},
        {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
        {"10c8511e", "Rt5zm"},
        {"00000000000000000000000000000000", "1111111111111111"},  // 16 zero bytes
    };
    for (auto [h, text] : cases) {
        const std::string bytes = unhex(h);
        EXPECT_EQ(base58_encode(bytes), text) << h;
        EXPECT_EQ(base58_decode(text), bytes) << text;
        std::string joined = "address_";  // appending keeps what the text held
        base58_append(joined, bytes);
        EXPECT_EQ(joined, "address_" + std::string(text)) << h;
    }
    EXPECT_EQ(base58_encode("simply a long string"), "2cFupjhnEsSn59qHXstmK2ffpLv2");
    // At 32 bytes this is past the 16-byte limit of the limb encoding, so longer input with
    // leading zero bytes is covered as well.
    const std::string mixed = std::string(3, '\0') + random_bytes(29);
    EXPECT_EQ(base58_decode(base58_encode(mixed)), mixed);
    // Up to 16 bytes the number is encoded by limbs: every length, leading zero bytes and
    // limbs that end in zero digits (all-0xff bytes, single high bytes) read back as they were.
    for (std::size_t size = 1; size <= 17; ++size) {
        // The second condition keeps size - zeros from wrapping around, since both are unsigned:
        // size 1 with 2 zeros would ask for a huge number of random bytes.
        for (std::size_t zeros = 0; zeros <= 2 && zeros <= size; ++zeros) {
            for (int round = 0; round < 20; ++round) {
                std::string bytes = std::string(zeros, '\0') + random_bytes(size - zeros);
                if (round == 1) bytes.replace(zeros, std::string::npos, std::string(size - zeros, '\xff'));
                // Needs at least one byte after the zeros, because size - zeros - 1 would wrap
                // when the two are equal. The result is a 1 followed only by zero bytes.
                if (round == 2 && size > zeros) bytes.replace(zeros, std::string::npos, "\x01" + std::string(size - zeros - 1, '\0'));
                EXPECT_EQ(base58_decode(base58_encode(bytes)), bytes) << hex_encode(bytes);
            }
        }
    }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
    // The first four look too much like other characters and are not in the alphabet. "2g" alone
    // is valid, so the later texts fail on their last character, which shows that blanks and line
    // breaks are not trimmed.
    for (const char* t : {"0", "O", "I", "l", "2g+", "2g ", "abc\n"}) EXPECT_EQ(base58_decode(t), std::nullopt) << t;
}

TEST(Random, BytesAndChoicesHaveTheAskedShape) {
    EXPECT_EQ(random_bytes(0), "");
    EXPECT_EQ(random_bytes(48).size(), 48u);
    // Two equal draws of 16 random bytes have a chance of 1 in 2^128, so a failure means the
    // source repeats itself.
    EXPECT_NE(random_bytes(16), random_bytes(16));
    const std::string alphabet = "ABCDEFGHJKMNPQRSTVWXYZ23456789";
    const std::string s = random_choice(alphabet, 500);
    ASSERT_EQ(s.size(), 500u);
    std::set<char> seen(s.begin(), s.end());
    for (char c : seen) EXPECT_NE(alphabet.find(c), std::string::npos);
    // The alphabet has 30 characters, so at least 16 different ones must turn up in 500 draws.
    // This catches a choice stuck on a few letters but does not measure how even the choice is.
    EXPECT_GT(seen.size(), alphabet.size() / 2);
    EXPECT_EQ(random_choice("x", 3), "xxx");
    EXPECT_THROW(random_choice("", 3), std::invalid_argument);
}

TEST(AesGcm, DecryptsPublishedVectorAndRoundTrips) {
    // McGrew & Viega GCM test case 14: zero key, zero IV, one zero block.
    GcmSealed known{std::string(12, '\0'), unhex("d0d1c8a799996bf0265b98b5d48ab919"), unhex("cea7403d4d606b6e074ec5d3baf39d18")};
    EXPECT_EQ(aes256gcm_decrypt(std::string(32, '\0'), known), std::string(16, '\0'));

    const std::string key = random_bytes(32);
    for (std::string plain : {std::string(), std::string("x"), std::string(1000, 'q')}) {
        GcmSealed s = aes256gcm_encrypt(key, plain, "aad");
        EXPECT_EQ(s.iv.size(), 12u);
        EXPECT_EQ(s.tag.size(), 16u);
        EXPECT_EQ(s.ciphertext.size(), plain.size());
        EXPECT_EQ(aes256gcm_decrypt(key, s, "aad"), plain);
        // The extra data is not part of the ciphertext but is covered by the tag, so decryption
        // has to be given the same text again.
        EXPECT_EQ(aes256gcm_decrypt(key, s, "other"), std::nullopt);
    }
    // GCM must not use an IV twice with one key, so encrypting the same text again has to produce
    // a new one.
    EXPECT_NE(aes256gcm_encrypt(key, "same").iv, aes256gcm_encrypt(key, "same").iv);
    // 16 bytes would be a valid AES-128 key, but only 32 are accepted here. Encryption throws on a
    // wrong key length, whereas decryption returns an empty result.
    EXPECT_THROW(aes256gcm_encrypt(std::string(16, 'k'), "x"), std::invalid_argument);
}

TEST(AesGcm, AnyTamperingOrWrongLengthFailsQuietly) {
    const std::string key = random_bytes(32);
    const GcmSealed good = aes256gcm_encrypt(key, "the platform secret");
    // Changes the lowest bit of one byte. The string is taken by value, so the good parts stay as
    // they were.
    auto flip = [](std::string s, std::size_t i) {
        s[i] = static_cast<char>(s[i] ^ 1);
        return s;
    };
    GcmSealed bad_iv = good, bad_tag = good, bad_ct = good, short_tag = good, long_iv = good;
    bad_iv.iv = flip(good.iv, 0);
    bad_tag.tag = flip(good.tag, 15);
    bad_ct.ciphertext = flip(good.ciphertext, 3);
    // The 12 bytes left are the true start of the tag, and GCM as such allows tags of that length,
    // so this has to be refused for its size.
    short_tag.tag.resize(12);
    long_iv.iv += "x";
    for (const GcmSealed* s : {&bad_iv, &bad_tag, &bad_ct, &short_tag, &long_iv}) EXPECT_EQ(aes256gcm_decrypt(key, *s), std::nullopt);
    EXPECT_EQ(aes256gcm_decrypt(flip(key, 0), good), std::nullopt);
    EXPECT_EQ(aes256gcm_decrypt(key.substr(0, 31), good), std::nullopt);
}

TEST(Ed25519, VerifiesRfcVectorAndFreshKeys) {
    const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string sig = unhex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    // The vector signs the empty message, so an empty text has to be verified like any other and
    // not rejected early.
    EXPECT_TRUE(ed25519_verify(pub, "", sig));
    EXPECT_FALSE(ed25519_verify(pub, "x", sig));

    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(key);
    std::string raw(32, '\0');
    // Goes in as the size of the buffer and comes back as the number of bytes written.
    size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len), 1);
    const std::string msg = "{\"version\": \"1.4.0\"}";
    const std::string s = sign_with(key.get(), nullptr, msg);
    EXPECT_TRUE(ed25519_verify(raw, msg, s));
    std::string bad = s;
    bad[10] ^= 4;
    EXPECT_FALSE(ed25519_verify(raw, msg, bad));
    EXPECT_FALSE(ed25519_verify(raw, msg + " ", s));
    // One byte is removed from the key here and from the signature below. Both must give false, as
    // the sizes have to be exactly 32 and 64 bytes.
    EXPECT_FALSE(ed25519_verify(raw.substr(1), msg, s));
    EXPECT_FALSE(ed25519_verify(raw, msg, s.substr(1)));
    EXPECT_FALSE(ed25519_verify(pub, msg, s));  // someone else's key
}

TEST(EcdsaP256, VerifiesWithPemOrDerKeysOnly) {
    Pkey key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    const std::string msg = "station 042: 1234 votes";
    const std::string sig = sign_with(key.get(), EVP_sha256(), msg);
    const std::string pem = public_pem(key.get()), der = public_der(key.get());
    EXPECT_TRUE(ecdsa_p256_verify(pem, msg, sig));
    EXPECT_TRUE(ecdsa_p256_verify(der, msg, sig));
    EXPECT_FALSE(ecdsa_p256_verify(pem, msg + "5", sig));
    std::string bad = sig;
    // The last byte belongs to the value of s, so the signature is still well-formed DER and has
    // to fail in the mathematics, not in parsing. "not der" below covers the parsing side.
    bad[bad.size() - 1] ^= 1;
    EXPECT_FALSE(ecdsa_p256_verify(pem, msg, bad));
    EXPECT_FALSE(ecdsa_p256_verify(pem, msg, "not der"));
    EXPECT_FALSE(ecdsa_p256_verify("-----BEGIN PUBLIC KEY-----\ngarbage\n-----END PUBLIC KEY-----\n", msg, sig));
    EXPECT_FALSE(ecdsa_p256_verify(der.substr(0, der.size() - 1), msg, sig));

    // A signature by a key on another curve is refused even though it is valid for that key.
    Pkey p384(EVP_EC_gen("P-384"));
    const std::string sig384 = sign_with(p384.get(), EVP_sha256(), msg);
    EXPECT_FALSE(ecdsa_p256_verify(public_pem(p384.get()), msg, sig384));
}

TEST(EcdsaP256, KeyCheckTakesOnlyAWholeP256SubjectPublicKeyInfo) {
    Pkey key(EVP_EC_gen("P-256")), p384(EVP_EC_gen("P-384")), rsa(EVP_RSA_gen(2048));
    const std::string der = public_der(key.get());
    EXPECT_TRUE(is_p256_public_key_der(der));
    // A DER reader stops where the structure ends, so extra bytes are noticed only if the whole
    // input has to be used up.
    EXPECT_FALSE(is_p256_public_key_der(der + '\0'));  // bytes after the key
    EXPECT_FALSE(is_p256_public_key_der(der.substr(0, der.size() - 1)));
    // The PEM form of the same key is refused, although ecdsa_p256_verify takes both forms.
    EXPECT_FALSE(is_p256_public_key_der(public_pem(key.get())));
    EXPECT_FALSE(is_p256_public_key_der(public_der(p384.get())));
    EXPECT_FALSE(is_p256_public_key_der(public_der(rsa.get())));
    EXPECT_FALSE(is_p256_public_key_der(""));
}

TEST(EcdsaP256, RawSignatureBecomesTheDerThatVerifies) {
    Pkey key(EVP_EC_gen("P-256"));
    const std::string msg = "22c71c24884387b07e72bee6266beb7438e80d3ce968c84313be9d89653759cf";
    const std::string der_sig = sign_with(key.get(), EVP_sha256(), msg);
    // DER -> raw r||s through OpenSSL, then back through the helper.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der_sig.data());
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_sig.size()));
    ASSERT_TRUE(parsed);
    std::string raw(64, '\0');
    // Pads r, and s below, with zeros on the left to 32 bytes. Without padding a shorter number
    // would shift the halves, and the split in the middle would give wrong values.
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    // r and s still belong to parsed, so it is freed only after both have been copied.
    ECDSA_SIG_free(parsed);
    EXPECT_EQ(ecdsa_raw_to_der(raw), der_sig);
    EXPECT_TRUE(ecdsa_p256_verify(public_der(key.get()), msg, *ecdsa_raw_to_der(raw)));
    // Zero halves keep one byte; a high bit gets a zero byte in front.
    EXPECT_EQ(ecdsa_raw_to_der(std::string(2, '\0')), std::string("\x30\x06\x02\x01\x00\x02\x01\x00", 8));
    // DER integers are signed, so 0x80 alone would read as negative and becomes 00 80. The
    // contents are then 4 bytes for the first half and 3 for the second, the 7 in the header.
    EXPECT_EQ(ecdsa_raw_to_der(std::string("\x80\x01", 2)), std::string("\x30\x07\x02\x02\x00\x80\x02\x01\x01", 9));
    EXPECT_EQ(ecdsa_raw_to_der(""), std::nullopt);
    // The input is split in the middle, so an odd length has no valid halves.
    EXPECT_EQ(ecdsa_raw_to_der("abc"), std::nullopt);
}

TEST(Argon2, HashesInTheStandardTextFormAndVerifies) {
    // Takes the memory setting out of the environment, since a lowered value there would change
    // the m=65536 expected below.
    canvass::testing::ScopedEnv standard{{"PASSWORD_HASH_MEMORY_KIB", std::nullopt}};
    const std::string h = argon2id_hash("correct horse");
    ASSERT_TRUE(h.starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << h;
    // 16-byte salt and 32-byte hash, base64 without padding.
    const auto hash_sep = h.rfind('$'), salt_sep = h.rfind('$', hash_sep - 1);
    EXPECT_EQ(hash_sep - salt_sep - 1, 22u);
    EXPECT_EQ(h.size() - hash_sep - 1, 43u);
    EXPECT_TRUE(argon2_verify(h, "correct horse"));
    EXPECT_FALSE(argon2_verify(h, "correct horse "));
    EXPECT_FALSE(argon2_verify(h, "Correct horse"));
    EXPECT_FALSE(argon2_needs_rehash(h));
    EXPECT_NE(argon2id_hash("correct horse"), h);  // fresh salt each time
}

// The setting is changed between calls and has to take effect at once, so hashing and the rehash
// check must both read it each time.
TEST(Argon2, TheMemoryCostSettingOnlyLowersTheStandard) {
    canvass::testing::ScopedEnv env;
    const std::string standard_hash = [&] {
        env.unset("PASSWORD_HASH_MEMORY_KIB");
        return argon2id_hash("pw");
    }();
    struct Case {
        std::optional<std::string> value;
        const char* head;
    };
    // 32 is the smallest value used because Argon2 needs 8 KiB for each of its 4 lanes. A value
    // below that, above the standard, or not a number leaves the standard in force.
    for (const Case& c : std::vector<Case>{{std::nullopt, "$argon2id$v=19$m=65536,t=3,p=4$"},
                                           {"64", "$argon2id$v=19$m=64,t=3,p=4$"},
                                           {"32", "$argon2id$v=19$m=32,t=3,p=4$"},
                                           {"31", "$argon2id$v=19$m=65536,t=3,p=4$"},
                                           {"131072", "$argon2id$v=19$m=65536,t=3,p=4$"},
                                           {"lots", "$argon2id$v=19$m=65536,t=3,p=4$"}}) {
        env.set("PASSWORD_HASH_MEMORY_KIB", c.value);
        const std::string h = argon2id_hash("pw");
        EXPECT_TRUE(h.starts_with(c.head)) << c.value.value_or("(unset)") << ": " << h;
        EXPECT_TRUE(argon2_verify(h, "pw"));
        // Checked under the setting that made the hash. Otherwise a hash would be due for
        // replacement as soon as it was created.
        EXPECT_FALSE(argon2_needs_rehash(h)) << c.value.value_or("(unset)");
        // A hash at the standard cost is never made weaker by a lowered setting.
        EXPECT_FALSE(argon2_needs_rehash(standard_hash)) << c.value.value_or("(unset)");
    }
    // With the standard in force, a hash at a lowered cost is brought up to it.
    env.set("PASSWORD_HASH_MEMORY_KIB", "64");
    const std::string cheap = argon2id_hash("pw");
    env.unset("PASSWORD_HASH_MEMORY_KIB");
    EXPECT_TRUE(argon2_needs_rehash(cheap));
}

TEST(Argon2, VerifiesTheVariantNamedInTheText) {
    // Cheap hashes made directly with the library, in other variants and parameters.
    char buf[128];
    const std::string salt = "saltsaltsaltsalt";
    ASSERT_EQ(argon2i_hash_encoded(2, 1024, 1, "pw", 2, salt.data(), salt.size(), 32, buf, sizeof buf), ARGON2_OK);
    const std::string i_hash = buf;
    ASSERT_EQ(argon2d_hash_encoded(2, 1024, 1, "pw", 2, salt.data(), salt.size(), 32, buf, sizeof buf), ARGON2_OK);
    const std::string d_hash = buf;
    ASSERT_EQ(argon2id_hash_encoded(2, 1024, 1, "pw", 2, salt.data(), salt.size(), 32, buf, sizeof buf), ARGON2_OK);
    const std::string id_hash = buf;
    for (const auto& h : {i_hash, d_hash, id_hash}) {
        EXPECT_TRUE(argon2_verify(h, "pw")) << h;
        EXPECT_FALSE(argon2_verify(h, "pW")) << h;
        // The argon2id hash is due as well, because its memory, passes and lanes are all below the
        // standard.
        EXPECT_TRUE(argon2_needs_rehash(h)) << h;
    }
    // The same bytes under another variant's name do not verify.
    EXPECT_FALSE(argon2_verify("$argon2d$" + i_hash.substr(9), "pw"));
}

TEST(Argon2, DamagedTextIsFalseNeverAnException) {
    const std::string h = argon2id_hash("pw");
    std::string changed = h;
    // The choice between A and B makes sure the character really changes. The last character is
    // avoided because two of its bits are unused, and changing those would damage the form and not
    // the hash.
    changed[changed.size() - 5] = changed[changed.size() - 5] == 'A' ? 'B' : 'A';
    // The entries ending in h.substr(h.rfind(...)) keep the genuine salt and hash, so only their
    // parameters are wrong. m=4294967295 would ask for about 4 TiB, and t=0 is below the one pass
    // Argon2 requires. The last entry has a zero byte inside, so its length of 17 is given.
    const std::string damaged[] = {
        "",
        "$argon2",
        "$argon2id$",
        "$argon2id$v=19$m=65536,t=3,p=4$",
        h.substr(0, h.size() - 10),
        h.substr(0, h.rfind('$')),
        h + "$",
        h + "==",
        "$argon2x" + h.substr(9),
        "$argon2id$v=19$m=4294967295,t=3,p=4" + h.substr(h.rfind('$', h.rfind('$') - 1)),
        "$argon2id$v=19$m=65536,t=4294967295,p=4" + h.substr(h.rfind('$', h.rfind('$') - 1)),
        "$argon2id$v=19$m=-1,t=3,p=4" + h.substr(h.rfind('$', h.rfind('$') - 1)),
        "$argon2id$v=19$m=65536,t=0,p=4" + h.substr(h.rfind('$', h.rfind('$') - 1)),
        std::string("$argon2id$v=19\0$m", 17),
    };
    for (const auto& d : damaged) {
        EXPECT_NO_THROW(EXPECT_FALSE(argon2_verify(d, "pw")) << d);
        // A text that cannot be read counts as due for a new hash, not as up to date.
        EXPECT_TRUE(argon2_needs_rehash(d)) << d;
    }
    EXPECT_FALSE(argon2_verify(changed, "pw"));  // well formed, wrong bytes
    EXPECT_TRUE(argon2_needs_rehash("pw"));
    // Version 16 is the older Argon2 1.0 and 19 is 1.3. Cost, salt and hash are as in the current
    // form, so the version alone has to trigger the rehash.
    EXPECT_TRUE(argon2_needs_rehash("$argon2id$v=16$m=65536,t=3,p=4" + h.substr(h.rfind('$', h.rfind('$') - 1))));
}
