// A station folder as the build assembles it, updated the way an operator would: a release made
// by canvass-admin from a copy of it, fetched from a loopback server, the running release saved,
// the new one installed and the saved one installed again, all through release-tool.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/crypto.h"
#include "core/files.h"
#include "release/release_support.h"
#include "support/fake_peer.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Drives the built programs through the shell and judges them by their JSON answers and by the
// files they leave behind. One test walks through a complete update, and its steps hand on paths:
// download gives the archive to extract, and snapshot gives the archive that brings the old
// release back. The snapshot therefore has to come before the first extract.
const std::string kStation = CANVASS_STATION_DIR;
const std::string kTool = std::string(CANVASS_STATION_DIR) + "/../tests/tools/release-tool";

// Maps each regular file's relative path to its content digest followed by its permission bits, so
// two folders compare equal only if names, contents and modes agree. Directories are not recorded,
// so an extra empty one goes unnoticed.
std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).generic_string()] =
                core::sha256_hex(core::read_file(e.path()).value_or("")) +
                std::to_string(static_cast<unsigned>(fs::status(e.path()).permissions()));
    return out;
}

// Empty output becomes JSON null. Without `status`, a non-zero exit already fails the test inside
// sh.
json tool(const std::string& args, int* status = nullptr) {
    const auto out = sh(kTool + " " + args, status);
    return out.empty() ? json() : json::parse(out);
}

TEST(ReleaseTool, UpdatingACopyOfTheBuiltStationAndGoingBack) {
    TempDir dir;
    const fs::path station = dir / "station", next = dir / "next", out = dir / "out";
    // The programs are left out of the copy: their size only slows the test down.
    sh("cp -a " + quoted(kStation) + " " + quoted(station.string()) + " && cd " + quoted(station.string()) +
       " && rm -rf canvassing.db premises-data hq-server canvass-admin station");
    // A missing list becomes an empty one, so the searches below fail instead of parse throwing.
    const auto list = json::parse(core::read_file(station / "RELEASE-FILES.json").value_or("{}"));
    const auto listed = list.value("files", json::array());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "premises/VERSION"), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "index.html"), listed.end());
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    // The list must leave out itself and the database, which belongs to the operator and not to a
    // release.
    for (const auto& name : {"RELEASE-FILES.json", "canvassing.db"})
        EXPECT_EQ(std::find(listed.begin(), listed.end(), name), listed.end()) << name;

    OpensslReleaseKey key(dir / "key");
    // Installed before the folder is copied, so the old and the new release carry the same public
    // key, the one matching the private key that signs below.
    key.install(station);
    sh("cp -a " + quoted(station.string()) + " " + quoted(next.string()));
    // The new release changes one file, adds one and drops one, so the install has to overwrite,
    // create and delete.
    std::ofstream(next / "premises" / "VERSION") << "999.1.0\n";
    std::ofstream(next / "new-feature.js") << "// new\n";
    fs::remove(next / "index.html");
    // Runs canvass-admin from the built folder, because the programs were removed from the copies.
    sh(kStation + "/canvass-admin make-release --folder " + quoted(next.string()) + " --key " +
       quoted(key.private_pem.string()) + " --out " + quoted(out.string()) + " >/dev/null");

    // The operator's data is written after `next` was copied, so the release cannot contain it and
    // any change to it would come from the install.
    std::ofstream(station / "canvassing.db") << "DB";
    fs::create_directories(station / "premises-data");
    std::ofstream(station / "premises-data" / "settings") << "DATA";
    const auto before = files_under(station);

    auto manifest = json::parse(core::read_file(out / "latest.json").value_or("{}"));
    const std::string file = manifest["file"];
    FakePeer peer;
    PeerAnswer archive;
    archive.body = core::read_file(out / file).value_or("");
    archive.content_type = "application/zip";
    peer.on("GET", "/dl/" + file, archive);
    // Added after signing, which is allowed because members outside the signed text do not affect
    // the check.
    manifest["_url"] = peer.url() + "/dl/" + file;
    std::ofstream(dir / "manifest.json") << manifest.dump();

    const auto got = tool("download " + quoted(station.string()) + " " + quoted((dir / "manifest.json").string()) + " " +
                          quoted((dir / "tallyvox-update-1").string()));
    ASSERT_TRUE(got.contains("path"));
    // Saves the running release while its files are still in place; after the extract below there
    // would be nothing old left to save.
    const auto snap = tool("snapshot " + quoted(station.string()) + " " + quoted((station / "premises-data").string()));
    ASSERT_TRUE(snap["path"].is_string());
    const auto installed = tool("extract " + quoted(got["path"].get<std::string>()) + " " + quoted(station.string()));
    EXPECT_NE(std::find(installed["files"].begin(), installed["files"].end(), "new-feature.js"), installed["files"].end());
    // The old release had this file and the new one does not, so installing has to delete it.
    EXPECT_FALSE(fs::exists(station / "index.html"));
    EXPECT_EQ(core::read_file(station / "premises" / "VERSION"), "999.1.0\n");
    EXPECT_EQ(core::read_file(station / "canvassing.db"), "DB");

    // Going back uses the same command as going forward, with the saved archive as its input.
    tool("extract " + quoted(snap["path"].get<std::string>()) + " " + quoted(station.string()));
    auto after = files_under(station);
    // The snapshot put its archive into the data folder after `before` was taken, so it is left
    // out of the comparison.
    std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("premises-data/releases/"); });
    EXPECT_EQ(after, before);
    EXPECT_EQ(tool("releases " + quoted((station / "premises-data").string()))["releases"].size(), 1u);

    int status = 0;
    // A JSON file is not a zip archive. Passing `status` keeps sh from failing the test, and the
    // exact code 1 tells a refusal by the tool from a shell that could not start it, which gives
    // 127.
    sh(kTool + " extract " + quoted((dir / "manifest.json").string()) + " " + quoted(station.string()) + " 2>/dev/null",
       &status);
    EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace canvass::testing
