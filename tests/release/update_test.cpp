// The update check against a fake update server over HTTPS under a test authority: the address,
// the manifest fetch and its limits, the record in update.json and its reading back.
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.h"
#include "core/http_client.h"
#include "release/manifest.h"
#include "release/update.h"
#include "release_support.h"
#include "support/fake_clock.h"
#include "support/fake_peer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Sets up an installed app folder at version 1.2.0 with its release key, and a fake HTTPS server
// whose authority the request options trust. Tests put manifests on the server with serve(), then
// call the check and look at three things: the record returned, the copy in update.json and the
// requests the server saw. The signature is made before extra members are merged in, so a test can
// choose between a valid manifest and a broken one. The clock is fixed, which makes the stored
// record comparable as exact text.
class UpdateCheck : public ::testing::Test {
protected:
    // Members are set up in the order they are declared, not in the order written here: the
    // certificates and the key need `dir`, and the server needs the certificates.
    UpdateCheck() : certs(make_test_certs(dir / "certs")), key(dir / "key"), peer(certs) {
        key.install(app);
        std::ofstream(app / "premises" / "VERSION") << "1.2.0\n";
        options.ca_file = certs.ca_cert.string();
    }

    // A signed manifest's JSON text (`extra` members added after signing).
    std::string manifest(const std::string& version, const json& extra = json::object(), bool notes = true) {
        // The size is a number here and the text "4096" in the signature call below; the two must
        // be changed together.
        json m = {{"version", version},
                  {"file", release::archive_name(version)},
                  {"sha256", std::string(64, 'c')},
                  {"size", 4096}};
        if (notes) m["notes"] = "Faster sync.";
        m["signature"] = key.sign_lines("tallyvox-station", version, m["file"], m["sha256"], "4096");
        // Overwrites members of the same name. An extra "version" therefore no longer matches the
        // signature, while "notes" or "padding" leave it valid.
        m.update(extra);
        return m.dump();
    }
    void serve(const std::string& path, const std::string& body) { peer.on("GET", path, PeerAnswer::json(200, body)); }
    // Looks only in the app's own data folder, not in one that a test passes to the check itself.
    std::optional<std::string> update_json() { return core::read_file(app / "premises-data" / "update.json"); }

    // Has to stay the first member, because the paths, certificates and key below are created
    // inside it.
    TempDir dir;
    fs::path app = dir / "app";
    TestCerts certs;
    OpensslReleaseKey key;
    FakePeer peer;
    release::GetOptions options;
    FakeClock clock{1767225600.0};
    // Keeps both variables unset for the whole test, so values from the shell that runs it cannot
    // choose the address.
    ScopedEnv env{{"UPDATE_URL", std::nullopt}, {"PREMISES_DIR", std::nullopt}};
};

TEST_F(UpdateCheck, OutcomesAsRecorded) {
    serve("/rel/latest.json", manifest("1.3.0"));
    serve("/same/latest.json", manifest("1.2.0"));
    serve("/bare/latest.json", manifest("1.3.0", json::object(), false));
    // The version is swapped after signing, so the JSON is well formed and only the signature
    // fails.
    serve("/unsigned/latest.json", manifest("1.3.0", {{"version", "9.9"}}));
    // The padding alone is 100000 characters, which puts the text over the limit. The signature
    // stays valid, so only the size can make this row fail.
    serve("/big/latest.json", manifest("1.3.0", {{"padding", std::string(100000, 'x')}}));
    // The byte E9 followed by a quote is not a valid UTF-8 sequence.
    serve("/latin1/latest.json", "{\"version\": \"caf\xe9\"}");
    serve("/notjson/latest.json", "<html>Moved</html>");
    peer.on("GET", "/gone/latest.json", PeerAnswer::json(404, R"({"error": "no"})"));
    const std::string base = peer.url();
    // Makes the address, and with it the error text, longer than the 200 characters a record may
    // keep.
    const std::string long_path = "/" + std::string(300, 'p');

    struct Case {
        std::string name;
        std::optional<std::string> update_url_env;  // UPDATE_URL
        std::optional<std::string> file;            // update.url in the data folder
        bool premises_dir = false;                  // PREMISES_DIR names another folder holding update.url
        json expected;                              // members beside checked and current
        std::string archive;                        // _url of the fetched manifest ("" when it fails)
    };
    // Has no "error" member, which tells the loop below to accept any error text. It serves the
    // rows whose wording comes from a failed transfer or a parser.
    const json none = {{"available", false}};
    const std::string no_address =
        "This computer has no update address (it was not installed with a personal install line).";
    const std::string not_signed = "The update information is not signed by Tallyvox, so it was ignored.";
    // In the row without notes, the address is surrounded by blanks and carries a query and a
    // fragment. The blanks must be trimmed, and the archive address must keep neither of the other
    // two. Where two addresses are given, the one that should lose answers 404, so picking it
    // would show.
    const Case cases[] = {
        {"newer", std::nullopt, base + "/rel/latest.json", false,
         {{"available", true}, {"latest", "1.3.0"}, {"notes", "Faster sync."}, {"size", 4096}},
         base + "/rel/tallyvox-station-1.3.0.zip"},
        {"same version", std::nullopt, base + "/same/latest.json", false,
         {{"available", false}, {"latest", "1.2.0"}, {"notes", "Faster sync."}, {"size", 4096}},
         base + "/same/tallyvox-station-1.2.0.zip"},
        {"without notes", std::nullopt, "  " + base + "/bare/latest.json?code=abc#x \n", false,
         {{"available", true}, {"latest", "1.3.0"}, {"notes", ""}, {"size", 4096}},
         base + "/bare/tallyvox-station-1.3.0.zip"},
        {"UPDATE_URL wins", base + "/rel/latest.json", base + "/gone/latest.json", false,
         {{"available", true}, {"latest", "1.3.0"}, {"notes", "Faster sync."}, {"size", 4096}},
         base + "/rel/tallyvox-station-1.3.0.zip"},
        {"empty UPDATE_URL", "", base + "/rel/latest.json", false,
         {{"available", true}, {"latest", "1.3.0"}, {"notes", "Faster sync."}, {"size", 4096}},
         base + "/rel/tallyvox-station-1.3.0.zip"},
        {"PREMISES_DIR", std::nullopt, base + "/rel/latest.json", true,
         {{"available", true}, {"latest", "1.3.0"}, {"notes", "Faster sync."}, {"size", 4096}},
         base + "/rel/tallyvox-station-1.3.0.zip"},
        {"no file", std::nullopt, std::nullopt, false, {{"available", false}, {"error", no_address}}, ""},
        {"blank file", std::nullopt, " \n\t", false, {{"available", false}, {"error", no_address}}, ""},
        {"404", std::nullopt, base + "/gone/latest.json", false, none, ""},
        {"not signed", std::nullopt, base + "/unsigned/latest.json", false,
         {{"available", false}, {"error", not_signed}}, ""},
        {"over 100000 bytes", std::nullopt, base + "/big/latest.json", false, none, ""},
        {"not UTF-8", std::nullopt, base + "/latin1/latest.json", false,
         {{"available", false}, {"error", "The update information is not UTF-8 text."}}, ""},
        {"not JSON", std::nullopt, base + "/notjson/latest.json", false, none, ""},
        {"untrusted certificate", std::nullopt, base + "/rel/latest.json", false, none, ""},
        {"long error", std::nullopt, "http://127.0.0.1:1" + long_path, false, none, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the address and record of the previous row, so no row can pass on what an
        // earlier one left behind.
        fs::remove_all(app / "premises-data");
        ScopedEnv local{{"UPDATE_URL", c.update_url_env}};
        fs::path data = app / "premises-data";
        if (c.premises_dir) {
            data = dir / "elsewhere";
            local.set("PREMISES_DIR", data.string());
            fs::create_directories(app / "premises-data");
            // Puts an address that answers 404 into the app's own folder, so the row passes only
            // if the other folder's update.url is read.
            std::ofstream(app / "premises-data" / "update.url") << base << "/gone/latest.json";
        }
        // The folder is created only when there is a file to put in it. In the row without a file
        // the check starts with no data folder and must still store its record there.
        if (c.file) {
            fs::create_directories(data);
            std::ofstream(data / "update.url") << *c.file;
        }
        // A copy, so dropping the authority affects this row alone.
        release::GetOptions opts = options;
        if (c.name == "untrusted certificate") opts.ca_file.clear();  // the system's store knows no test authority
        peer.clear_log();
        // The empty address makes the check look it up itself, in UPDATE_URL first and then in
        // update.url.
        const auto record = release::check(app, data, "", clock, opts);
        EXPECT_EQ(record["checked"], 1767225600);
        EXPECT_EQ(record["current"], "1.2.0");
        // The two members common to all rows were compared above. Without them, the rest can be
        // compared with the table as a whole, which also catches unexpected members.
        json rest = json(record);
        rest.erase("checked");
        rest.erase("current");
        // Rows that expect an error and rows that expect merely some failure both come here; a
        // successful row has "latest" and no "error".
        if (c.expected.contains("error") || !c.expected.contains("latest")) {
            ASSERT_TRUE(rest.contains("error")) << rest.dump();
            EXPECT_FALSE(rest.contains("latest"));
            if (c.expected.contains("error")) {
                EXPECT_EQ(rest["error"], c.expected["error"]);
            }
            EXPECT_EQ(rest["available"], false);
        } else {
            EXPECT_EQ(rest, c.expected);
        }
        if (c.name == "no file" || c.name == "blank file") {
            // Without an address the check must give up before it contacts any server.
            EXPECT_EQ(peer.request_count(), 0u);
        }
        if (c.name == "long error") {
            // The path alone has 301 characters, so exactly 200 shows that the text was cut.
            EXPECT_EQ(rest["error"].get<std::string>().size(), 200u) << rest["error"];
        }
        if (c.name == "over 100000 bytes") {
            // The body is cut at the limit and no longer parses, so the error speaks of JSON and
            // not of the signature.
            EXPECT_NE(rest["error"].get<std::string>().find("JSON"), std::string::npos);
        }
        // The same address fetched directly gives the archive's address beside it.
        if (!c.archive.empty()) {
            EXPECT_EQ(release::fetch_manifest("", app, opts)["_url"], c.archive);
        }
        // Every check replaces the record whole.
        const auto stored = core::read_file(data / "update.json");
        // Failed checks are stored too, so this holds for every row.
        ASSERT_TRUE(stored);
        EXPECT_EQ(json::parse(*stored), json(record));
        EXPECT_EQ(release::cached(data), json(record));
    }
    // The user agent names the installed version.
    peer.clear_log();
    (void)release::check(app, {}, base + "/rel/latest.json", clock, options);
    // Stops here if the count is wrong, since the next line reads the first request.
    ASSERT_EQ(peer.request_count(), 1u);
    EXPECT_EQ(peer.requests()[0].header("user-agent"), "tallyvox-station/1.2.0");
}

TEST_F(UpdateCheck, RecordFileAndReadingItBack) {
    // The notes are replaced after signing, which keeps the signature valid because they are not
    // part of it.
    serve("/rel/latest.json", manifest("2.0", {{"notes", "Café ✓ 😀"}}));
    fs::create_directories(app / "premises-data");
    const auto data = app / "premises-data";
    (void)release::check(app, data, peer.url() + "/rel/latest.json", clock, options);
    EXPECT_EQ(*update_json(),
              R"({"checked": 1767225600, "current": "1.2.0", "available": true, "latest": "2.0", )"
              R"("notes": "Caf\u00e9 \u2713 \ud83d\ude00", "size": 4096})");

    // Without a data folder nothing is written.
    fs::remove(data / "update.json");
    // An empty path means that there is no data folder.
    const auto record = release::check(app, {}, peer.url() + "/rel/latest.json", clock, options);
    EXPECT_EQ(record["latest"], "2.0");
    EXPECT_FALSE(update_json());

    // A folder that cannot hold the file: the record is still answered.
    std::ofstream(dir / "plain-file") << "x";
    // The parent is a regular file, so no folder can be created below it. The failed write must
    // not reach the caller.
    EXPECT_EQ(release::check(app, dir / "plain-file" / "sub", peer.url() + "/rel/latest.json", clock, options)["latest"],
              "2.0");

    // Reading back: no file, half an object, not an object are all no record.
    EXPECT_EQ(release::cached(dir / "nowhere"), json::object());
    // A record cut off in the middle must read as no record instead of throwing.
    std::ofstream(data / "update.json") << R"({"checked": 17672)";
    EXPECT_EQ(release::cached(data), json::object());
}

TEST_F(UpdateCheck, RedirectsAndSchemes) {
    serve("/rel/latest.json", manifest("1.3.0"));
    // /hop1 leads to the manifest and each later hop to the one before it, so /hop5 takes five
    // redirects and /hop6 takes six, one more than allowed.
    for (int i = 1; i <= 6; ++i) {
        PeerAnswer hop = PeerAnswer::json(302, "{}");
        hop.headers = {{"Location", i == 1 ? "/rel/latest.json" : "/hop" + std::to_string(i - 1)}};
        peer.on("GET", "/hop" + std::to_string(i), hop);
    }
    PeerAnswer to_file = PeerAnswer::json(302, "{}");
    // A redirect must not leave the web schemes, or a server could make the client read a local
    // file.
    to_file.headers = {{"Location", "file:///etc/passwd"}};
    peer.on("GET", "/to-file", to_file);

    // Five hops are followed; the archive lies beside the address asked for.
    const auto m = release::fetch_manifest(peer.url() + "/hop5", app, options);
    EXPECT_EQ(m["version"], "1.3.0");
    // The address asked for was /hop5 at the root, so the archive is expected there and not under
    // /rel/, where the redirects ended.
    EXPECT_EQ(m["_url"], peer.url() + "/tallyvox-station-1.3.0.zip");
    EXPECT_THROW(release::fetch_manifest(peer.url() + "/hop6", app, options), core::HttpClientError);
    peer.clear_log();
    EXPECT_THROW(release::fetch_manifest(peer.url() + "/to-file", app, options), core::HttpClientError);
    // The scheme rule also holds for an address given directly, not just for redirect targets.
    EXPECT_THROW(release::fetch_manifest("file:///etc/hostname", app, options), core::HttpClientError);
    EXPECT_THROW(release::fetch_manifest("ftp://127.0.0.1/latest.json", app, options), core::HttpClientError);
}

TEST_F(UpdateCheck, ReadingStopsAtTheLimit) {
    // Blanks are legal before a JSON value, so nothing in the content ends the reading early; only
    // the limit can.
    PeerAnswer huge = PeerAnswer::json(200, std::string(10 * 1024 * 1024, ' '));
    peer.on("GET", "/huge.json", huge);
    std::size_t handed = 0;
    const auto head = release::_get(peer.url() + "/huge.json", app,
                                    [&handed](std::string_view piece) {
                                        // Counts the whole piece before deciding, so the total may
                                        // pass the limit by part of the last piece. Returning
                                        // false ends the transfer.
                                        handed += piece.size();
                                        return handed < release::MAX_MANIFEST_BYTES;
                                    },
                                    options);
    // Tells a transfer ended by the callback from one that reached the end of the body.
    EXPECT_TRUE(head.stopped);
    EXPECT_GE(handed, release::MAX_MANIFEST_BYTES);
    // Leaves room for the last piece, yet fails if the transfer ran on well after the callback had
    // refused.
    EXPECT_LT(handed, 2 * release::MAX_MANIFEST_BYTES);
    // Caught by hand because the message matters: the cut answer has to be reported as not JSON.
    try {
        release::fetch_manifest(peer.url() + "/huge.json", app, options);
        ADD_FAILURE() << "a cut answer parsed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not JSON"), std::string::npos) << e.what();
    }
    // A refused status hands no body piece on.
    peer.on("GET", "/denied", PeerAnswer::json(403, R"({"error": "no"})"));
    bool any = false;
    // The callback notes that it was called and also returns true, so it would not stop the
    // transfer itself.
    EXPECT_THROW(release::_get(peer.url() + "/denied", app, [&any](std::string_view) { return any = true; }, options),
                 std::runtime_error);
    EXPECT_FALSE(any);
}

TEST(ReleaseAddress, ResolvedBesideTheManifest) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://hq.example/dl/CODE/latest.json", "https://hq.example/dl/CODE/x.zip"},
        {"https://hq.example/dl/latest.json?k=1#top", "https://hq.example/dl/x.zip"},
        {"https://hq.example/dl/", "https://hq.example/dl/x.zip"},
        {"https://hq.example", "https://hq.example/x.zip"},
        {"https://hq.example?x=/y", "https://hq.example/x.zip"},
        {"http://[::1]:8080/a/../b/./latest.json", "http://[::1]:8080/b/x.zip"},
    };
    for (const auto& [base, expected] : cases) EXPECT_EQ(release::resolve_beside(base, "x.zip"), expected) << base;
}

}  // namespace
}  // namespace canvass::testing
