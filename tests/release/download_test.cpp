// Downloads of release archives against a scripted server: what the call answers and what it
// leaves in the destination folder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include "core/crypto.h"
#include "core/files.h"
#include "release/install.h"
#include "release/manifest.h"
#include "support/error_of.h"
#include "support/fake_peer.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;

// Cases that expect this text must also find no file left under the target name, so a body that
// fails the check is removed.
const std::string kDamaged =
    "The download is damaged or has been changed on the way (checksum does not match). Nothing was changed.";
const std::string kTooLarge = "The download is far larger than expected, so it was stopped.";

// A body of `total` bytes in pieces of `piece` (byte i is i % 251), announced or not.
PeerAnswer pattern_answer(std::uint64_t total, std::size_t piece = 65536, bool announce = true) {
    PeerAnswer a;
    a.content_type = "application/zip";
    if (announce) a.length = total;
    // `sent` is the count of bytes already handed over, and nullopt ends the body. With total
    // 100000 and piece 65536 the calls give 65536 bytes, then 34464, then nullopt.
    a.pieces = [total, piece](std::uint64_t sent) -> std::optional<std::string> {
        if (sent >= total) return std::nullopt;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - sent));
        std::string out(n, '\0');
        // The pattern runs on across pieces instead of starting again: 65536 % 251 is 25, so the
        // second default piece begins with byte 25. A lost or swapped piece therefore changes the
        // hash.
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((sent + i) % 251);
        return out;
    };
    return a;
}

// Hashes the bytes pattern_answer sends without building the body. The block is one full period,
// so each update starts at a multiple of 251; for a total of 300 it feeds 251 bytes, then 49.
std::string pattern_sha(std::uint64_t total) {
    core::Sha256Stream d;
    std::string block(251, '\0');
    for (int i = 0; i < 251; ++i) block[i] = static_cast<char>(i);
    std::uint64_t left = total;
    while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        d.update(std::string_view(block).substr(0, n));
        left -= n;
    }
    return d.hex();
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(app / "premises");
        std::ofstream(app / "premises" / "VERSION") << "1.4.2\n";
    }
    // The hash and the default size come from `body`. A test whose answer is generated passes an
    // empty body and then sets both fields itself.
    nlohmann::json manifest(const std::string& body, nlohmann::json size = nullptr) {
        return {{"file", "tallyvox-station-2.0.zip"},
                {"size", size.is_null() ? nlohmann::json(body.size()) : size},
                {"sha256", core::sha256_hex(body)},
                {"_url", peer.url() + "/rel/tallyvox-station-2.0.zip"}};
    }
    fs::path target() const { return dest / "tallyvox-station-2.0.zip"; }
    // `app` and `dest` are built from `dir`, so it has to be declared before them.
    TempDir dir;
    fs::path app = dir / "app";
    fs::path dest = dir / "tmp" / "tallyvox-update-1";
    FakePeer peer;
};

TEST_F(Download, OutcomesAndWhatStaysInTheFolder) {
    const std::string body(300000, 'z');
    const std::string shorter = body.substr(0, 1234);
    struct Case {
        const char* what;
        PeerAnswer answer;
        nlohmann::json size;    // null: the body's length
        std::string error;      // empty: success
        std::optional<std::string> left;  // the file's bytes afterwards; nullopt: no file
    };
    PeerAnswer refused = PeerAnswer::json(404, R"({"error":"gone"})");
    // Only the content type of this answer is kept. It announces 300000 bytes, sends 50000 at 0
    // and again at 50000, then stops at 100000, so the transfer itself fails and the partial file
    // is expected to stay.
    PeerAnswer cut = pattern_answer(0);
    cut.length = body.size();
    cut.pieces = [&](std::uint64_t sent) -> std::optional<std::string> {
        if (sent >= 100000) return std::nullopt;
        return body.substr(0, 50000);
    };
    PeerAnswer fewer;
    fewer.body = body.substr(0, body.size() - 10);
    // 300005 bytes against a manifest of 300000: a small excess has to fail as damaged, not as too
    // large.
    PeerAnswer more;
    more.body = body + "extra";
    PeerAnswer exact;
    exact.body = body;
    PeerAnswer small;
    small.body = shorter;
    // The fraction case expects both an error and the whole body on disk, so a bad size comes to
    // light only after the bytes are written.
    std::vector<Case> cases = {
        {"exact", exact, nullptr, "", body},
        {"fewer, ending cleanly", fewer, body.size(), kDamaged, std::nullopt},
        {"more, under the ceiling", more, body.size(), kDamaged, std::nullopt},
        {"size as text", small, "1234", "", shorter},
        {"size with a fraction", small, "12.5", "is not a whole number", shorter},
        {"not found", refused, nullptr, "HTTP Error 404", std::nullopt},
        {"cut mid-body", cut, nullptr, "failed", body.substr(0, 100000)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the folder, so what is found afterwards is its own. The folder
        // must exist again even after the 404.
        fs::remove_all(dest);
        peer.then("GET", "/rel/tallyvox-station-2.0.zip", c.answer);
        // Sizes given as text go with the 1234-byte body, the others with the 300000-byte one.
        auto m = manifest(c.size.is_string() ? shorter : body, c.size);
        if (c.size.is_string()) m["sha256"] = core::sha256_hex(shorter);
        const std::string err = error_of([&] {
            EXPECT_EQ(release::download(m, dest, app), target());
        });
        if (c.error.empty()) {
            EXPECT_EQ(err, "(no error)");
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
        EXPECT_TRUE(fs::is_directory(dest));
        const auto left = core::read_file(target());
        EXPECT_EQ(left.has_value(), c.left.has_value());
        // Compared inside EXPECT_TRUE so that a mismatch reports a length and does not print
        // 300000 bytes.
        if (left && c.left) {
            EXPECT_TRUE(*left == *c.left) << left->size() << " bytes left";
        }
    }
    const auto reqs = peer.requests();
    ASSERT_FALSE(reqs.empty());
    // The version comes from premises/VERSION, and the newline that ends that file must not reach
    // the header.
    EXPECT_EQ(reqs[0].header("user-agent").value_or(""), "tallyvox-station/1.4.2");
}

TEST_F(Download, RefusedConnectionCreatesNothingAndAnOldFileIsReplaced) {
    auto m = manifest("abc");
    m["_url"] = "http://127.0.0.1:1/x.zip";
    EXPECT_NE(error_of([&] { release::download(m, dest, app); }), "(no error)");
    EXPECT_FALSE(fs::exists(target()));

    fs::create_directories(dest);
    // The old content is longer than the new three bytes, so a file opened without truncation
    // would show its old tail.
    std::ofstream(target()) << "an older, longer archive of the same name";
    PeerAnswer a;
    a.body = "abc";
    peer.on("GET", "/rel/tallyvox-station-2.0.zip", a);
    release::download(manifest("abc"), dest, app);
    EXPECT_EQ(core::read_file(target()).value_or(""), "abc");
}

TEST_F(Download, PiecesAreOnDiskWhileTheAnswerIsHeld) {
    std::mutex mu;
    std::condition_variable cv;
    bool release_rest = false;
    std::atomic<bool> held{false};
    const std::uint64_t total = 3 * 65536;
    PeerAnswer a = pattern_answer(total);
    // A copy is taken because a.pieces is replaced next; a wrapper calling a.pieces would call
    // itself.
    auto base = a.pieces;
    a.pieces = [&, base](std::uint64_t sent) -> std::optional<std::string> {
        // The call with `sent` at 131072 asks for the third and last piece, so two pieces are
        // already out when the peer blocks here.
        if (sent == 2 * 65536) {
            held = true;
            cv.notify_all();
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release_rest; });
        }
        return base(sent);
    };
    peer.on("GET", "/rel/tallyvox-station-2.0.zip", a);
    auto m = manifest("");
    m["size"] = total;
    m["sha256"] = pattern_sha(total);
    std::thread t([&] { release::download(m, dest, app); });
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return held.load(); });
    }
    // The first pieces were handed on before the hold; wait until they are written.
    std::uintmax_t seen = 0;
    for (int i = 0; i < 12000 && seen < 2 * 65536; ++i) {  // up to a minute on a loaded machine
        // Until the download creates the file its size cannot be read; that counts as 0 and the
        // loop goes on.
        std::error_code ec;
        const auto size = fs::file_size(target(), ec);
        seen = ec ? 0 : size;
        if (seen < 2 * 65536) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A failed EXPECT carries on to the release and the join below. An ASSERT would return with
    // the thread still joinable, which ends the process.
    EXPECT_EQ(seen, 2u * 65536);
    {
        // release_rest is a plain bool that the peer's thread reads under this mutex, so it is set
        // under it too.
        std::lock_guard lock(mu);
        release_rest = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_EQ(fs::file_size(target()), total);
}

TEST_F(Download, TheCeilingHoldsWhateverTheManifestSays) {
    const std::uint64_t ceiling = release::MAX_ZIP;
    peer.then("GET", "/rel/tallyvox-station-2.0.zip", pattern_answer(ceiling, 1 << 20));
    auto m = manifest("");
    m["size"] = ceiling;
    m["sha256"] = pattern_sha(ceiling);
    EXPECT_EQ(release::download(m, dest, app), target());
    EXPECT_EQ(fs::file_size(target()), ceiling);

    peer.then("GET", "/rel/tallyvox-station-2.0.zip", pattern_answer(ceiling + 1, 1 << 20));
    // Size and hash both agree with the longer body, so nothing but the ceiling can refuse it.
    m["size"] = ceiling + 1;
    m["sha256"] = pattern_sha(ceiling + 1);
    EXPECT_EQ(error_of([&] { release::download(m, dest, app); }), kTooLarge);
    // This file_size overload throws when the file is missing, so the test also needs a file to be
    // there after the refusal.
    EXPECT_LE(fs::file_size(target()), ceiling);
}

}  // namespace
}  // namespace canvass::testing
