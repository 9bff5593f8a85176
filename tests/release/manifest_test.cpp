// Release manifests: version order, the signed text, the release key file and the manifest check,
// against signatures made by openssl over printf text.
#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto.h"
#include "release/manifest.h"
#include "release_support.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using release::vtuple;

// Runs tables of cases through the release functions and compares the results with values obtained
// outside them: literals, openssl signatures and sha256sum output. A manifest is built from a
// Signed struct, signed with a freshly made key and then possibly altered, and the check reads the
// public key from an app folder, so the key must be installed there before anything can verify.
// Version cases compare only the sign of the ordering, with digit runs as the numbers and
// everything between them as separators.
TEST(ReleaseVersions, CompareByTheirNumbers) {
    struct Case {
        json a, b;
        int order;  // sign of a <=> b
    };
    // Thirty digits are more than a 64-bit integer can hold, so the rows built on this need a
    // comparison that does not rely on one.
    const std::string thirty(30, '9');
    // A version that is a prefix of another is the smaller one: 1.2 gives (1, 2), which sorts
    // below (1, 2, 0). The suffix rc1 adds a fourth number, so 1.2.3rc1 gives (1, 2, 3, 1) and
    // sorts above 1.2.3.
    const Case cases[] = {
        {"1.10", "1.9", 1},
        {"1.02", "1.2", 0},
        {"1.2", "1.2.0", -1},
        {"1.2.0", "1.2.1", -1},
        {"v1.2.3", "1.2.3", 0},
        {"1.2.3rc1", "1.2.3", 1},
        {"1.2.3.4.5", "1.2.3.4.6", 0},   // only four numbers count
        {"release", "0", -1},            // no digits: the empty tuple
        {json(5), "release", 1},          // not text: (0)
        {json(), "0.1", -1},
        {json(1.5), "0", 0},
        {thirty + ".1", thirty + ".0", 1},
        {"1" + thirty, thirty, 1},        // more digits, larger number, no overflow
        {"007", "7", 0},
    };
    for (const auto& c : cases) {
        const auto got = vtuple(c.a) <=> vtuple(c.b);
        // An ordering can only be compared with a literal zero, so it becomes an int that the
        // table can hold and a failure can print.
        const int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
        EXPECT_EQ(sign, c.order) << c.a.dump() << " vs " << c.b.dump();
    }
    EXPECT_EQ(vtuple(json("1.2.3")).parts(), (std::vector<std::string>{"1", "2", "3"}));
    // Letters end a run of digits just as dots do, and the fifth run, 5, is dropped.
    EXPECT_EQ(vtuple(json("a1b22c333d4444e5")).parts(), (std::vector<std::string>{"1", "22", "333", "4444"}));
    EXPECT_TRUE(vtuple(json("none")).parts().empty());
    // A value that is not text counts as a single zero, so it sorts above text without digits,
    // which has no parts.
    EXPECT_EQ(vtuple(json(nullptr)).parts(), (std::vector<std::string>{"0"}));
}

// The five values that get signed. The defaults make a manifest that verifies, so a test
// overwrites just the field it is about.
struct Signed {
    std::string version = "1.4.0";
    std::string file = "tallyvox-station-1.4.0.zip";
    std::string sha = std::string(64, 'a');
    std::string size = "123456";
    // Signed but not stored in the manifest, so another product here breaks the signature while
    // the JSON looks unchanged.
    std::string product = "tallyvox-station";
};

json manifest_of(const Signed& s, const OpensslReleaseKey& key) {
    // The size must be decimal text without leading zeros: it is signed as text but stored as a
    // number, and both have to read the same, as "123456" and 123456 do.
    json m = {{"version", s.version}, {"file", s.file},  {"sha256", s.sha}, {"size", std::stoll(s.size)},
              {"notes", "Faster sync."}};
    // The order of the arguments is the order of the signed lines. The notes are left out, which
    // is why later cases can change them freely.
    m["signature"] = key.sign_lines(s.product, s.version, s.file, s.sha, s.size);
    return m;
}

TEST(ReleaseManifest, SignedTextAndKeyFile) {
    TempDir dir;
    const json m = {{"version", "1.4.0"}, {"file", "x.zip"}, {"sha256", "ab"}, {"size", 12}, {"notes", "n"}};
    // The first line is a constant that the manifest does not supply, and no line feed follows the
    // size.
    EXPECT_EQ(release::sign_text(m), "tallyvox-station\n1.4.0\nx.zip\nab\n12");
    EXPECT_THROW(release::sign_text(json{{"version", "1"}, {"file", "x.zip"}, {"sha256", "ab"}}), std::invalid_argument);

    OpensslReleaseKey key(dir / "k");
    const auto app = dir / "app";
    const auto raw = core::hex_decode(key.public_hex);
    ASSERT_TRUE(raw);
    struct KeyCase {
        std::string text;
        bool ok;
    };
    std::string upper_spaced;
    // Takes two digits per step, so the 64 digits become 32 upper-case pairs with one blank
    // between neighbours, as in "AB CD".
    for (std::size_t i = 0; i < key.public_hex.size(); i += 2) {
        upper_spaced += (i ? " " : "");
        upper_spaced += static_cast<char>(std::toupper(key.public_hex[i]));
        upper_spaced += static_cast<char>(std::toupper(key.public_hex[i + 1]));
    }
    // Blanks around the digits and between pairs are accepted, but not inside a pair. The "g" row
    // first drops a digit to stay at 64 characters, so its length cannot be what fails.
    const KeyCase cases[] = {
        {key.public_hex + "\n", true},
        {"  " + upper_spaced + "\r\n", true},
        {key.public_hex.substr(0, 62), false},        // 31 bytes
        {key.public_hex + "00", false},               // 33 bytes
        {key.public_hex.substr(1) + "g", false},      // not hex
        {key.public_hex.substr(0, 1) + " " + key.public_hex.substr(1), false},  // blank inside a pair
    };
    for (const auto& c : cases) {
        // Overwrites the file of the previous row. An empty text would install the real key, so
        // this table cannot express an empty key file.
        key.install(app, c.text);
        if (c.ok) {
            EXPECT_EQ(release::_pub(app), *raw) << c.text;
        } else {
            EXPECT_THROW(release::_pub(app), std::runtime_error) << c.text;
        }
    }
    fs::remove(app / "premises" / "release_pubkey.txt");
    EXPECT_THROW(release::_pub(app), std::runtime_error);
}

TEST(ReleaseManifest, WhichManifestsVerify) {
    TempDir dir;
    OpensslReleaseKey key(dir / "k");
    // Shares the folder with the first key but has its own PEM name. Both keys write the text to
    // sign to the same msg.txt, so signatures have to be made one after another.
    OpensslReleaseKey other(dir / "k", "other");
    const auto app = dir / "app";
    key.install(app);

    struct Case {
        std::string name;
        Signed s;
        std::function<void(json&)> after;  // changed after signing
        bool valid;
        const OpensslReleaseKey* signer = nullptr;
    };
    // Changes a field before signing, so the signature fits and a failing row shows that the
    // field's own rule refused it. The `after` functions work the other way round and change a
    // manifest that is already signed.
    auto with = [](auto f) {
        Signed s;
        f(s);
        return s;
    };
    const Case cases[] = {
        {"as signed", {}, nullptr, true},
        {"without size", {}, [](json& m) { m.erase("size"); }, false},
        {"notes changed", {}, [](json& m) { m["notes"] = "Something else entirely."; }, true},
        {"notes absent", {}, [](json& m) { m.erase("notes"); }, true},
        {"extra member", {}, [](json& m) { m["channel"] = "beta"; }, true},
        {"sha256 upper case", with([](Signed& s) { s.sha = std::string(64, 'A'); }), nullptr, false},
        {"sha256 of 63", with([](Signed& s) { s.sha = std::string(63, 'a'); }), nullptr, false},
        {"sha256 of 65", with([](Signed& s) { s.sha = std::string(65, 'a'); }), nullptr, false},
        {"file with a folder", with([](Signed& s) { s.file = "rel/x.zip"; }), nullptr, false},
        {"file ending in ZIP", with([](Signed& s) { s.file = "x.ZIP"; }), nullptr, false},
        {"file with a space", with([](Signed& s) { s.file = "a b.zip"; }), nullptr, false},
        {"file only .zip", with([](Signed& s) { s.file = ".zip"; }), nullptr, false},
        {"file of dots, letters, digits", with([](Signed& s) { s.file = "v1.2.3.build_7-x.zip"; }), nullptr, true},
        {"signed for another product", with([](Signed& s) { s.product = "otherproduct"; }), nullptr, false},
        {"version changed", {}, [](json& m) { m["version"] = "1.4.1"; }, false},
        {"file changed", {}, [](json& m) { m["file"] = "y.zip"; }, false},
        {"sha256 changed", {}, [](json& m) { m["sha256"] = std::string(64, 'b'); }, false},
        {"size changed", {}, [](json& m) { m["size"] = 123457; }, false},
        {"signature over lines", {}, [](json& m) {
             // 64 signature bytes make 88 base64 characters, so a break after 40 falls inside the
             // text. It must be ignored when decoding.
             std::string s = m["signature"];
             m["signature"] = s.substr(0, 40) + "\n" + s.substr(40);
         }, true},
        {"signature URL-safe", {}, [](json& m) {
             std::string s = m["signature"];
             for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
             if (s.find_first_of("-_") == std::string::npos) s[0] = '-';  // make sure one is there
             m["signature"] = s;
         }, false},
        {"signature unpadded", {}, [](json& m) {
             std::string s = m["signature"];
             // 64 bytes leave one over after groups of three, so the text ends in two equals
             // signs. Cutting at the first removes both and leaves 86 characters.
             m["signature"] = s.substr(0, s.find('='));
         }, false},
        {"signature of 63 bytes", {}, [](json& m) {
             // 63 bytes encode to 84 characters without padding, so the base64 is well formed and
             // only the length of the signature is wrong.
             const auto raw = core::base64_decode(m["signature"].get<std::string>());
             m["signature"] = core::base64_encode(raw->substr(0, 63));
         }, false},
        {"signed by another key", {}, nullptr, false, &other},
    };
    for (const auto& c : cases) {
        json m = manifest_of(c.s, c.signer ? *c.signer : key);
        if (c.after) c.after(m);
        EXPECT_EQ(release::verify_manifest(m, app), c.valid) << c.name << ": " << m.dump();
    }

    // JSON types: what is signed as the same text must still be of the right kind.
    struct TypeCase {
        std::string name;
        std::function<void(json&)> change;
    };
    // The notes are not signed, yet their type still counts: other text passed above, while a
    // number fails here.
    const TypeCase types[] = {
        {"not an object", [](json& m) { m = json::array({m}); }},
        {"version a number", [](json& m) { m["version"] = 140; }},
        {"file null", [](json& m) { m["file"] = nullptr; }},
        {"sha256 an array", [](json& m) { m["sha256"] = json::array({m["sha256"]}); }},
        {"size true", [](json& m) { m["size"] = true; }},
        {"size 12.0", [](json& m) { m["size"] = 123456.0; }},
        {"size text", [](json& m) { m["size"] = "123456"; }},
        {"size negative", [](json& m) { m["size"] = -1; }},
        {"signature null", [](json& m) { m["signature"] = nullptr; }},
        {"notes a number", [](json& m) { m["notes"] = 5; }},
    };
    const json good = manifest_of({}, key);
    // If the unchanged manifest did not verify, the refusals below would pass for the wrong
    // reason.
    ASSERT_TRUE(release::verify_manifest(good, app));
    for (const auto& t : types) {
        json m = good;
        t.change(m);
        EXPECT_FALSE(release::verify_manifest(m, app)) << t.name;
    }

    // The key file: a line feed after the digits works; without it nothing verifies.
    key.install(app, key.public_hex + "\n\n");
    EXPECT_TRUE(release::verify_manifest(good, app));
    // _pub throws when this file is missing, but verify_manifest must answer false instead of
    // passing the exception on.
    fs::remove(app / "premises" / "release_pubkey.txt");
    EXPECT_FALSE(release::verify_manifest(good, app));
}

TEST(ReleaseManifest, FileDigestReadsInPieces) {
    TempDir dir;
    const auto file = dir / "big.bin";
    {
        // The inner block closes the stream, so the whole file is on disk before it is hashed.
        std::ofstream out(file, std::ios::binary);
        // Seven bytes beyond 3 MiB leave a short last piece when reading in powers of two. The
        // pattern repeats every 251 bytes, so it does not line up with such pieces, and a skipped
        // or repeated one would change the digest.
        for (int i = 0; i < 3 * 1048576 + 7; ++i) out.put(static_cast<char>(i * 31 % 251));
    }
    const auto expected = sh("sha256sum " + quoted(file.string()) + " | cut -c1-64");
    // cut ends its line with a line feed, which the digest itself does not have.
    EXPECT_EQ(release::sha256_file(file) + "\n", expected);
    std::ofstream(dir / "empty.bin").close();
    // An empty file is valid input with a digest of its own, while a missing one must throw.
    EXPECT_EQ(release::sha256_file(dir / "empty.bin"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_THROW(release::sha256_file(dir / "missing.bin"), std::runtime_error);
}

}  // namespace
}  // namespace canvass::testing
