/*
 * Checks canonical texts, hashes, signatures and count rules against a vector file, and the
 * signature conversion against the openssl command. Each vector test parses the file anew and
 * feeds its entries to the record functions, so the expected values do not come from the functions
 * under test. Some entries are addressed by position (records 0 and 2, signature 0), so their
 * order in the file matters. The last test needs no vectors and signs with fresh keys.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "anchor_fixture.h"
#include "anchoring/chain.h"
#include "anchoring/records.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {

using anchoring::Json;

// The macro has to be defined when compiling. If the file cannot be opened, parse throws on the
// empty input, so a test fails instead of passing with no cases.
Json vectors() {
    std::ifstream in(CANVASS_ANCHOR_VECTORS);
    return Json::parse(in);
}

// build_core takes a database row, so the vector's election is turned into one, with the
// candidates as JSON text. The names and the values are matched by position and must stay in step.
sql::Row election_row(const Json& election) {
    auto names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id", "candidates"});
    return sql::Row(names, {election["id"].get<std::int64_t>(), election["candidates"].dump()});
}

TEST(AnchorVectors, RecordsGiveTheirCanonicalTextsAndHashes) {
    const Json v = vectors();
    for (const auto& r : v["records"]) {
        EXPECT_EQ(anchoring::canon(r["record"]), r["canonical"].get<std::string>()) << r["name"];
        EXPECT_EQ(anchoring::sha(r["canonical"].get<std::string>()), r["sha256"].get<std::string>()) << r["name"];
    }
    // The core record and its envelope through the record functions.
    const Json& core = v["records"][0]["record"];
    const std::string result_hash = anchoring::result_hash_of(core);
    // The digests are written out here as well, so a vector file regenerated in a changed format
    // would still fail.
    EXPECT_EQ(result_hash, "22c71c24884387b07e72bee6266beb7438e80d3ce968c84313be9d89653759cf");
    // All the arguments are text: swapping two would compile and give a different hash. The empty
    // one is the photo hash.
    EXPECT_EQ(anchoring::submission_hash_of(result_hash, "", "sub-0001-abcdefgh", "2026-11-05T18:02:00+03:00"),
              "1efea971bd32ca0fec5dbcb6da4c80a6d9452b4ec2d77d2582feba96ae28c9c8");
    EXPECT_EQ(anchoring::sha(v["records"][2]["canonical"].get<std::string>()),
              "10428b3559ee95045b5e65977d78e1dc4fb2dfdef0d1f6fad5530978c23ed56b");
}

TEST(AnchorVectors, SignaturesMadeByOpensslVerifyAndEveryOtherFormIsRefused) {
    const Json v = vectors();
    const Json key = v["key"]["spki_b64"];
    // Asserted first, because with a key that does not load the refusals expected below could pass
    // for the wrong reason.
    ASSERT_TRUE(anchoring::load_p256(key));
    for (const auto& s : v["signatures"]) {
        EXPECT_EQ(anchoring::verify_sig(key, s["message"].get<std::string>(), s["signature"]), s["valid"].get<bool>())
            << s["name"];
    }
    EXPECT_FALSE(anchoring::verify_sig(key, v["signatures"][0]["message"].get<std::string>(), Json(5)));
    EXPECT_FALSE(anchoring::verify_sig(Json(nullptr), v["signatures"][0]["message"].get<std::string>(),
                                       v["signatures"][0]["signature"]));
    for (const auto& k : v["refused_keys"]) EXPECT_FALSE(anchoring::load_p256(k["public_key"])) << k["name"];
    // The array holds the good key, so a loader that unwrapped it would be caught.
    for (const Json& odd : {Json(""), Json(5), Json(nullptr), Json::array({key}), Json("not base64!")}) {
        EXPECT_FALSE(anchoring::load_p256(odd)) << odd;
    }
}

// The vector signatures, turned back into DER by the server's conversion, pass OpenSSL's own
// verification: the raw form and the conversion agree with OpenSSL, not only with each other.
TEST(AnchorVectors, ConvertedSignaturesPassOpensslPkeyutl) {
    const Json v = vectors();
    TempDir dir;
    const auto spki = core::base64_decode(v["key"]["spki_b64"].get<std::string>());
    std::ofstream(dir / "pub.der", std::ios::binary) << *spki;
    for (const auto& s : v["signatures"]) {
        // The conversion result is dereferenced below without a test, which holds only for
        // well-formed signatures.
        if (!s["valid"].get<bool>()) continue;
        const std::string message = s["message"].get<std::string>();
        // pkeyutl is given the digest and not the message, so the file has to hold the raw hash
        // bytes rather than hex text.
        std::ofstream(dir / "digest.bin", std::ios::binary) << core::sha256(message);
        const auto raw = core::base64_decode(s["signature"].get<std::string>());
        std::ofstream(dir / "sig.der", std::ios::binary) << *core::ecdsa_raw_to_der(*raw);
        const std::string cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + (dir / "pub.der").string() +
                                " -in " + (dir / "digest.bin").string() + " -sigfile " + (dir / "sig.der").string() +
                                " >/dev/null 2>&1";
        // The output is discarded, so the exit status alone tells: 0 means verified, and a missing
        // openssl command also fails here.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << s["name"];
    }
}

TEST(AnchorVectors, CountChecksGiveTheirMessagesOrTheCoreRecord) {
    const Json v = vectors();
    const auto election = election_row(v["counts"]["election"]);
    const auto station_id = v["counts"]["station_id"].get<std::int64_t>();
    for (const auto& c : v["counts"]["cases"]) {
        const auto built = anchoring::build_core(election, station_id, c["body"]);
        // A refused body must give its exact message and no core; an accepted one must match in
        // text and in hash.
        if (c.contains("error")) {
            EXPECT_FALSE(built.core) << c["body"];
            EXPECT_EQ(built.message, c["error"].get<std::string>()) << c["body"];
        } else {
            ASSERT_TRUE(built.core) << c["body"] << built.message;
            EXPECT_EQ(anchoring::canon(*built.core), c["canonical"].get<std::string>());
            EXPECT_EQ(anchoring::result_hash_of(*built.core), c["result_hash"].get<std::string>());
        }
    }
}

TEST(AnchorRecords, FreshKeysSignAsThePhoneDoes) {
    AgentKey key;
    const std::string message = anchoring::sha("anything");
    EXPECT_TRUE(anchoring::verify_sig(key.spki_b64(), message, key.sign(message)));
    EXPECT_FALSE(anchoring::verify_sig(key.spki_b64(), message + " ", key.sign(message)));
    // The temporary AgentKey is a different key pair, so a genuine signature must fail under it.
    EXPECT_FALSE(anchoring::verify_sig(AgentKey().spki_b64(), message, key.sign(message)));
}

}  // namespace
}  // namespace canvass::testing
