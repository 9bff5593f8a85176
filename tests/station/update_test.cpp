// station update against a scripted update server with releases made by the release builder
// and signed with a test key: version order, looking only, the question at a terminal, a full
// install, damaged and unsafe releases, and going back to a kept version.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "core/files.h"
#include "release/make_release.h"
#include "release/manifest.h"
#include "release/release.h"
#include "release/release_support.h"
#include "station/commands.h"
#include "station_fixture.h"
#include "support/fake_peer.h"
#include "support/scoped_env.h"
#include "support/station_folder.h"
#include "support/zip_fixture.h"

// Runs station update against a fake HTTP peer and checks what it prints, downloads, installs,
// restarts and leaves behind. Updating is the common base: it lays out version 1.0 as the running
// release, points UPDATE_URL at the peer, and either builds a real release or signs a manifest by
// hand. Most tests call cmd_update in-process, where stops turns a FatalStop into a bool. The last
// one runs the station program itself, through run_in_pty for a terminal and StationFolder::run
// for none. environ is the process environment that run_in_pty copies for its child.
extern char** environ;

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Files = std::map<std::string, std::string>;

void put_file(const fs::path& path, const std::string& bytes) {
    // An ofstream does not create folders, and by default it fails without throwing, so the
    // parents must be there first.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every regular file under `root` with its bytes, leaving out the folders named in `skip`.
Files files_under(const fs::path& root, const std::vector<std::string>& skip = {}) {
    Files out;
    std::error_code ec;
    // A missing folder gives an empty map; the directory iterator would throw.
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Names are relative to root and use forward slashes. A skip entry therefore matches that
        // exact path only: premises-data leaves out the top-level folder, not one of the same name
        // deeper down.
        const std::string rel = fs::relative(it->path(), root).generic_string();
        if (it->is_directory() && std::find(skip.begin(), skip.end(), rel) != skip.end()) {
            // Keeps the iterator from entering this folder, while the walk goes on with its
            // neighbours.
            it.disable_recursion_pending();
            continue;
        }
        // An unreadable file is recorded as "?" and so still shows up in a comparison. Folders are
        // not recorded, so an empty one makes no difference.
        if (it->is_regular_file()) out[rel] = core::read_file(it->path()).value_or("?");
    }
    return out;
}

// Member order matters: key and env are built from work.path(), so work comes first. The
// StationFixture base is complete before the constructor body puts files into its folders.
struct Updating : StationFixture {
    TempDir work{"station-update"};
    OpensslReleaseKey key{work.path() / "key"};
    FakePeer peer;
    // Temporary files go to a folder of this test's own, so tests can demand that it is empty
    // after an update. PREMISES_DIR is removed to shut out a value from the test machine.
    ScopedEnv env{{"PREMISES_DIR", std::nullopt}, {"TMPDIR", (work.path() / "tmp").string()}};

    explicit Updating(const std::string& input = "") : StationFixture(input) {
        // The address exists only once the peer does, so it is added here and not in the
        // initializer above.
        env.set("UPDATE_URL", peer.url() + "/latest.json");
        // TMPDIR already names this folder, so it must exist before an update runs.
        fs::create_directories(work.path() / "tmp");
        // old.txt belongs to 1.0 alone, which lets a later install show that it removes files the
        // new release no longer has.
        lay_out(s.f.app, "1.0", {{"a.txt", "old a"}, {"old.txt", "only in 1.0"}});
        with_starter_db();
        // This file and the tiles stand for the station's own data, which an update must leave
        // byte for byte as it was.
        put_file(s.f.data / "premises.env", "SECRET_KEY=k\n");
        put_file(s.f.data / "tiles" / "kenya.pmtiles", "map");
    }
    // The program files of a release in `folder`, with their list.
    void lay_out(const fs::path& folder, const std::string& version, const Files& files) {
        put_file(folder / "premises" / "VERSION", version + "\n");
        key.install(folder);
        // These two files are in each laid-out release, so callers pass only the others.
        json list = {"premises/VERSION", "premises/release_pubkey.txt"};
        for (const auto& [name, bytes] : files) {
            put_file(folder / name, bytes);
            list.push_back(name);
        }
        put_file(folder / "RELEASE-FILES.json", json{{"files", list}}.dump());
    }
    // Builds release `version` of `files` and serves it with its signed latest.json.
    json publish(const std::string& version, const Files& files, const std::string& notes = "") {
        const fs::path src = work.path() / ("src-" + version);
        lay_out(src, version, files);
        // The builder gets the program files alone, without the list that lay_out wrote for an
        // installed folder.
        fs::remove(src / "RELEASE-FILES.json");
        const auto made = release::make_release({src, key.private_pem, work.path() / "out", notes, std::nullopt});
        serve_manifest(made.latest.dump());
        serve_file(made.archive);
        // Passing through text yields the plain json type, with the same values that the peer
        // serves.
        return json::parse(made.latest.dump());
    }
    // A later call replaces the earlier answer. The checksum case relies on this when it swaps the
    // manifest of a release already published.
    void serve_manifest(const std::string& text) { peer.on("GET", "/latest.json", PeerAnswer::json(200, text)); }
    void serve_file(const fs::path& archive) {
        PeerAnswer zip;
        zip.body = *core::read_file(archive);
        zip.content_type = "application/zip";
        // The path is the bare file name, matching the file entry in the manifest and lying next
        // to latest.json.
        peer.on("GET", "/" + archive.filename().string(), zip);
    }
    // A manifest signed for the given facts (the archive itself need not exist).
    std::string signed_manifest(const std::string& version, const std::string& file, const std::string& sha,
                                std::uint64_t size, const std::optional<std::string>& notes = std::nullopt) const {
        // The signature covers product, version, file name, digest and size, the size as decimal
        // text. A change to one of these values after signing no longer matches it.
        json m = {{"version", version}, {"file", file}, {"sha256", sha}, {"size", size},
                  {"signature", key.sign_lines(release::PRODUCT, version, file, sha, std::to_string(size))}};
        // Added after signing and outside the signature. No notes at all and empty notes are
        // separate cases.
        if (notes) m["notes"] = *notes;
        return m.dump();
    }
    // Counts each request that was not for latest.json, so a fetch from an unexpected path would
    // show up too.
    std::size_t downloads() const { return peer.request_count() - peer.requests_to("GET", "/latest.json").size(); }
    // Only FatalStop counts as a stop. Another exception passes through and fails the test.
    bool stops(const std::function<void()>& f) {
        try {
            f();
        } catch (const station::FatalStop&) {
            return true;
        }
        return false;
    }
    // Call sites pass bare flags in the order check, yes, rollback.
    station::UpdateArgs args(bool check = false, bool yes = false, bool rollback = false) const {
        station::UpdateArgs a;
        a.check = check;
        a.yes = yes;
        a.rollback = rollback;
        return a;
    }
};

// Has the length of a SHA-256 in hex, so it is well formed, but it is not the digest of the
// archives served here.
const std::string kSha(64, 'a');

TEST(StationUpdate, VersionOrderAndLookingOnly) {
    struct Case {
        std::string running, published;
        bool offered;
        std::optional<std::string> notes;
        std::uint64_t size;
        std::string line;
    };
    // Parts compare as numbers, so 1.10 is newer than 1.9. A longer version beats its own prefix,
    // so 2.0.0 is offered to 2.0. A fifth part is not compared: 1.2.3.4.9 is no newer than
    // 1.2.3.4.1. beta has no number and is never offered. Sizes round down: 204800 bytes are 200
    // KB and 1023 bytes are 0 KB.
    const std::vector<Case> cases = {
        {"1.0", "1.0", false, std::nullopt, 10, "You already have the newest version (1.0).\n"},
        {"1.9", "1.10", true, std::nullopt, 204800, "Version 1.10 is available (200 KB).\n"},
        {"2.0", "2.0.0", true, "", 1023, "Version 2.0.0 is available (0 KB).\n"},
        {"1.2.3.4.1", "1.2.3.4.9", false, std::nullopt, 10, "You already have the newest version (1.2.3.4.1).\n"},
        {"1.3", "1.2", false, std::nullopt, 10, "You already have the newest version (1.3).\n"},
        {"1.3", "beta", false, std::nullopt, 10, "You already have the newest version (1.3).\n"},
        {"1.3", "1.4-rc1", true, "Faster sync.", 2048, "Version 1.4-rc1 is available (2 KB).  What's new: Faster sync.\n"},
        // The notes are not signed: a line break or a terminal's escape sequence in them is shown
        // as a blank, never obeyed (here: wipe the line above, put a forged one in its place).
        {"1.3", "1.5", true, "Faster\nsync.\x1b[1A\x1b[2K\rYou already have the newest version (1.3).\x07", 2048,
         "Version 1.5 is available (2 KB).  What's new: Faster sync. [1A [2K You already have the newest version (1.3).\n"},
    };
    for (const auto& c : cases) {
        for (const bool yes : {false, true}) {
            Updating fx;
            // Written without the line break that lay_out adds; both forms read as the same
            // version.
            put_file(fx.s.f.here / "VERSION", c.running);
            // No archive is served for this manifest, so looking has to manage with latest.json
            // alone.
            fx.serve_manifest(fx.signed_manifest(c.published, "tallyvox-station-x.zip", kSha, c.size, c.notes));
            // Moves the fake clock off its starting value, so the time in the record must come
            // from a reading made during the check.
            fx.clock.advance(5);
            // --yes with --check only looks.
            station::cmd_update(fx.s, fx.args(true, yes));
            std::string expected = "This computer runs version " + c.running + ". Asking for updates ...\n" + c.line;
            if (c.offered) expected += "To install it:  station update\n";
            EXPECT_EQ(fx.out.str(), expected) << c.published;
            EXPECT_EQ(fx.downloads(), 0u);
            // The record is written whether or not there is something to offer.
            const auto record = release::cached(fx.s.f.data);
            EXPECT_EQ(record["checked"], static_cast<std::int64_t>(fx.clock.now())) << c.published;
            EXPECT_EQ(record["available"], c.offered) << c.published;
            // A copy of the running release is kept only when one is installed, so merely looking
            // must not create this folder.
            EXPECT_FALSE(fs::exists(fx.s.f.data / "releases"));
        }
    }
    Updating none;
    // The peer has no answer set for this path, which makes the manifest request fail.
    none.env.set("UPDATE_URL", none.peer.url() + "/missing.json");
    EXPECT_TRUE(none.stops([&] { station::cmd_update(none.s, none.args()); }));
    EXPECT_NE(none.err.str().find("\nCould not get the update information: "), std::string::npos) << none.err.str();
    EXPECT_NE(none.err.str().find("\nNothing was changed. (If this keeps happening, check the internet connection.)\n"),
              std::string::npos);
    // No address at all: nothing was asked of the internet, and the answer says where the address lives.
    Updating nowhere;
    nowhere.env.set("UPDATE_URL", std::nullopt);
    EXPECT_TRUE(nowhere.stops([&] { station::cmd_update(nowhere.s, nowhere.args()); }));
    // The whole message is compared, including the path of the file where the address is kept,
    // because that is what the operator has to act on.
    EXPECT_EQ(nowhere.err.str(),
              "\nCould not get the update information: This computer has no update address (it was not installed with a "
              "personal install line).\nNothing was changed. The update address is kept in " +
                  (nowhere.s.f.data / "update.url").string() +
                  " (the personal install line writes it there); the setting UPDATE_URL, when set, is used instead.\n\n");
    EXPECT_EQ(nowhere.peer.request_count(), 0u);
}

TEST(StationUpdate, AFullInstall) {
    Updating fx;
    // Both records are taken before the update, to compare with afterwards.
    const auto db_before = core::read_file(fx.s.f.db);
    const auto data_before = files_under(fx.s.f.data);
    const auto m = fx.publish("1.1", {{"a.txt", "new a"}, {"sub/b.txt", "new b"}}, "Faster sync.");
    station::cmd_update(fx.s, fx.args());  // no terminal: no question
    EXPECT_EQ(fx.out.str(), "This computer runs version 1.0. Asking for updates ...\nVersion 1.1 is available (" +
                                std::to_string(m["size"].get<std::uint64_t>() / 1024) +
                                " KB).  What's new: Faster sync.\nNow on version 1.1. The app was restarted.\n");
    // The data folder lies inside the program folder, so it is left out here and compared
    // separately below.
    const auto app = files_under(fx.s.f.app, {"premises-data"});
    EXPECT_EQ(app.at("a.txt"), "new a");
    EXPECT_EQ(app.at("sub/b.txt"), "new b");
    EXPECT_EQ(app.at("premises/VERSION"), "1.1\n");
    // 1.0 lists this file and 1.1 does not carry it, so installing has to delete it.
    EXPECT_FALSE(app.count("old.txt"));
    EXPECT_EQ(core::read_file(fx.s.f.db), db_before);
    // The update itself adds backups, releases and update.json. Everything else in the data folder
    // must be unchanged.
    auto data_after = files_under(fx.s.f.data, {"backups", "releases"});
    data_after.erase("update.json");
    EXPECT_EQ(data_after, data_before);
    // One copy of the database is made before the new release runs.
    EXPECT_EQ(files_under(fx.s.f.backups()).size(), 1u);
    // The replaced release is kept as an archive under its own version; the rollback below depends
    // on it.
    EXPECT_TRUE(fs::exists(fx.s.f.data / "releases" / "tallyvox-station-1.0.zip"));
    EXPECT_TRUE(fs::is_empty(fx.work.path() / "tmp"));
    EXPECT_EQ(release::cached(fx.s.f.data)["current"], "1.1");
    EXPECT_EQ(release::cached(fx.s.f.data)["available"], false);
    // Fatal on purpose, because the next line indexes the first call. A single command is
    // expected, the restart of the service.
    ASSERT_EQ(fx.runner.argvs().size(), 1u);
    EXPECT_EQ(fx.runner.argvs()[0][3], "doorstead.service");

    // Back again: the snapshot of 1.0 is the newest other version.
    fx.out.str("");
    // All three flags are set: rollback takes precedence over looking only, so files do change.
    station::cmd_update(fx.s, fx.args(true, true, true));
    EXPECT_EQ(fx.out.str(), "Went back to version 1.0. Restarted.\n");
    EXPECT_EQ(*core::read_file(fx.s.f.app / "a.txt"), "old a");
    // This file came with 1.1, so going back has to remove it as well as restore the old ones.
    EXPECT_FALSE(fs::exists(fx.s.f.app / "sub" / "b.txt"));
    // Still the one backup made by the install: going back does not copy the database again.
    EXPECT_EQ(files_under(fx.s.f.backups()).size(), 1u);
    EXPECT_EQ(release::cached(fx.s.f.data)["current"], "1.1") << "a rollback leaves update.json alone";
}

TEST(StationUpdate, TheQuestionAtATerminal) {
    struct Case {
        std::string answer;
        bool installs;
    };
    // Blanks around the answer and its case are ignored, but only y or yes agrees. An empty line
    // means no, as the capital N in the prompt says, and yep is not taken for yes.
    for (const auto& c : std::vector<Case>{{"y", true}, {" YES ", true}, {"", false}, {"n", false}, {"yep", false}}) {
        Updating fx;
        fx.publish("1.1", {{"a.txt", "new a"}});
        std::istringstream in(c.answer + "\n");
        // The last argument marks this console as a terminal; the fixture's own console passes
        // false and is never asked. It shares the fixture's output streams, so fx.out still sees
        // everything.
        station::Console terminal(fx.out, fx.err, in, true);
        // A second station over the same folders and fakes, differing only in its console.
        station::Station s{fx.s.f, terminal, fx.platform, fx.runner, fx.clock, {}, {}};
        station::cmd_update(s, fx.args());
        EXPECT_NE(fx.out.str().find("KB).\nInstall it now? Your data is not touched. [y/N] "), std::string::npos);
        // Checked in both directions: the sentence must end a refusal and must not end an install.
        EXPECT_EQ(fx.out.str().ends_with("Nothing changed.\n"), !c.installs) << c.answer;
        EXPECT_EQ(*core::read_file(fx.s.f.app / "a.txt"), c.installs ? "new a" : "old a") << c.answer;
        // The archive is fetched only after a yes, so a refusal costs no download.
        EXPECT_EQ(fx.downloads(), c.installs ? 1u : 0u);
        // --yes asks nothing.
        if (!c.installs) {
            fx.out.str("");
            // Runs on the same station after the refusal. The input is used up by then, so an
            // install here cannot have come from an answer.
            station::cmd_update(s, fx.args(false, true));
            EXPECT_EQ(fx.out.str().find("[y/N]"), std::string::npos);
            EXPECT_EQ(*core::read_file(fx.s.f.app / "a.txt"), "new a");
        }
    }
}

TEST(StationUpdate, DamagedAndUnsafeReleasesChangeNothing) {
    const std::string top = "tallyvox-station/";
    struct Case {
        std::string label;
        std::vector<ZipFixtureMember> members;  // empty: a made release with a wrong digest
        std::string message;
    };
    // The three hand-made archives try to write outside the release folder: by climbing to its
    // parent, through a link and by an absolute path. Their messages are compared only up to the
    // bracket, where the details of the file follow.
    const std::vector<Case> cases = {
        {"checksum", {}, "\nThe download is damaged or has been changed on the way (checksum does not match). Nothing was changed.\n"},
        {"parent folder",
         {ZipFixtureMember::file(top + "premises/VERSION", "2.0"), ZipFixtureMember::file(top + "../evil.txt", "x")},
         "\nThis release holds an unsafe file ("},
        {"link",
         {ZipFixtureMember::file(top + "premises/VERSION", "2.0"), ZipFixtureMember::link(top + "a.txt", "/etc/passwd")},
         "\nThis release holds an unsafe file ("},
        {"absolute name",
         {ZipFixtureMember::file(top + "premises/VERSION", "2.0"), ZipFixtureMember::file("/tmp/evil.txt", "x")},
         "\nThis release holds an unsafe file ("},
    };
    for (const auto& c : cases) {
        Updating fx;
        // Taken before anything is served, as the state each failed update must leave in place.
        const auto before = files_under(fx.s.f.app, {"premises-data"});
        if (c.members.empty()) {
            const auto m = fx.publish("2.0", {{"a.txt", "new a"}});
            // The archive stays intact while a freshly signed manifest gives another digest. The
            // signature is therefore valid, and the checksum is the one thing that can stop the
            // update.
            fx.serve_manifest(fx.signed_manifest("2.0", m["file"], kSha, m["size"]));
        } else {
            const fs::path zip = fx.work.path() / "tallyvox-station-2.0.zip";
            write_zip_fixture(zip, c.members);
            // Digest, size and signature all match the archive, so the refusal has to come from
            // the names and kinds of its members.
            fx.serve_manifest(fx.signed_manifest("2.0", zip.filename().string(), release::sha256_file(zip), fs::file_size(zip)));
            fx.serve_file(zip);
        }
        EXPECT_TRUE(fx.stops([&] { station::cmd_update(fx.s, fx.args(false, true)); })) << c.label;
        EXPECT_NE(fx.err.str().find(c.message), std::string::npos) << c.label << ": " << fx.err.str();
        EXPECT_EQ(files_under(fx.s.f.app, {"premises-data"}), before) << c.label;
        // A refused download must not stay behind in the temporary folder.
        EXPECT_TRUE(fs::is_empty(fx.work.path() / "tmp")) << c.label;
        EXPECT_FALSE(fs::exists(fx.work.path() / "evil.txt"));
        // With nothing installed, the service must not be restarted.
        EXPECT_TRUE(fx.runner.calls.empty());
    }
}

// A release whose installation stops part-way (here a member that fails its CRC check; on a
// station, a full disk) is reported as failed and offered again, not taken as installed.
TEST(StationUpdate, AnInstallThatStopsPartWayIsOfferedAgain) {
    Updating fx;
    const std::string top = "tallyvox-station/";
    const fs::path zip = fx.work.path() / "tallyvox-station-2.0.zip";
    // The order of members matters: a.txt comes before the damaged old.txt, so the install already
    // has a new file to undo when it fails.
    write_zip_fixture(zip, {ZipFixtureMember::file(top + "premises/VERSION", "2.0"),
                            ZipFixtureMember::file(top + "a.txt", "new a"),
                            {top + "old.txt", "bytes that will not match", 0100644, false, true}});
    // The digest is taken from the damaged archive itself. The download check therefore passes,
    // and the failure appears only while unpacking.
    fx.serve_manifest(fx.signed_manifest("2.0", zip.filename().string(), release::sha256_file(zip), fs::file_size(zip)));
    fx.serve_file(zip);
    EXPECT_TRUE(fx.stops([&] { station::cmd_update(fx.s, fx.args(false, true)); }));
    EXPECT_NE(fx.err.str().find("CRC"), std::string::npos) << fx.err.str();
    EXPECT_NE(fx.err.str().find("version 1.0 is in place as before"), std::string::npos) << fx.err.str();
    // The release it had is back whole: the member written before the damaged one is the old one.
    EXPECT_EQ(release::read_version(fx.s.f.app), "1.0");
    EXPECT_EQ(*core::read_file(fx.s.f.app / "a.txt"), "old a");
    EXPECT_EQ(*core::read_file(fx.s.f.app / "old.txt"), "only in 1.0");
    fx.out.str("");
    // The restored VERSION says 1.0 again, so the same release still counts as newer.
    station::cmd_update(fx.s, fx.args(true));
    EXPECT_NE(fx.out.str().find("Version 2.0 is available"), std::string::npos) << fx.out.str();
}

TEST(StationUpdate, GoingBack) {
    // Makes a small archive under the same name an install gives to the release it replaces, so
    // the rollback finds it as it would find a real one.
    auto snapshot_zip = [](const fs::path& releases, const std::string& version) {
        fs::create_directories(releases);
        write_zip_fixture(releases / ("tallyvox-station-" + version + ".zip"),
                          {ZipFixtureMember::file("tallyvox-station/premises/VERSION", version + "\n"),
                           ZipFixtureMember::file("tallyvox-station/a.txt", "a of " + version)});
    };
    struct Case {
        std::string running;
        std::vector<std::string> kept;  // nullopt-like: no folder at all when empty and `folder` false
        bool folder;
        std::string result;
    };
    const std::string none = "\nThere is no earlier version kept on this computer to go back to.\n\n";
    // The highest kept version other than the running one is chosen: 1.5 goes to 1.3. From 1.3 the
    // same rule leads up to 1.5, so going back can also undo an earlier going back.
    const std::vector<Case> cases = {
        {"1.5", {"1.2", "1.3", "1.5"}, true, "Went back to version 1.3. Restarted.\n"},
        {"1.3", {"1.2", "1.3", "1.5"}, true, "Went back to version 1.5. Restarted.\n"},
        // Only an equal tuple is the running version: 1.10.0 is another one.
        {"1.10", {"1.9", "1.10.0"}, true, "Went back to version 1.10.0. Restarted.\n"},
        {"1.5", {}, false, none},
        {"1.5", {}, true, none},
        {"1.5", {"1.5"}, true, none},
    };
    for (const auto& c : cases) {
        Updating fx;
        put_file(fx.s.f.here / "VERSION", c.running);
        const fs::path releases = fx.s.f.data / "releases";
        // Tells a missing folder from an empty one; both must give the same answer.
        if (c.folder) fs::create_directories(releases);
        for (const auto& v : c.kept) snapshot_zip(releases, v);
        // A fixed text whose bytes are compared afterwards, to show that a rollback does not
        // rewrite the record.
        std::ofstream(fx.s.f.data / "update.json") << R"({"checked": 5})";
        const bool stopped = fx.stops([&] { station::cmd_update(fx.s, fx.args(true, true, true)); });
        EXPECT_EQ(stopped, c.result == none) << c.running;
        // A stop explains itself on the error stream, a success on the normal one.
        EXPECT_EQ(stopped ? fx.err.str() : fx.out.str(), c.result) << c.running;
        EXPECT_EQ(*core::read_file(fx.s.f.data / "update.json"), R"({"checked": 5})");
        EXPECT_FALSE(fs::exists(fx.s.f.backups()));
        // Going back uses only what is on the computer, so it also works without the internet.
        EXPECT_EQ(fx.peer.request_count(), 0u);
    }
}

// The station executable under a pseudo-terminal: its output until it ends, with `answer` typed
// once the question shows.
struct PtyResult {
    std::string out;
    // Stays -1 when the child was ended by a signal and so has no exit code.
    int status = -1;
};
PtyResult run_in_pty(const StationFolder& folder, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& answer) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        // A name given in env is not copied from the parent, so the child never sees it twice.
        if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) {
        // An empty value means absent: the name was held back above and is not added here, so the
        // child does not see it at all.
        if (!v.empty()) envs.push_back(k + "=" + v);
    }
    std::vector<std::string> argv_text = {folder.exe().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These hold pointers into the strings of argv_text and envs, so both must be complete before
    // the pointers are taken; a later push could move the text. execve needs a null pointer at the
    // end of each.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int master = -1;
    // The child gets the new terminal as its input, output and error stream, which is what makes
    // the program ask its question.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // _exit ends the child at once, without running exit handlers or writing out buffers
        // copied from the test process. 126 and 127 tell a failed folder change from a failed
        // start.
        if (::chdir(folder.dir().c_str()) != 0) _exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    PtyResult r;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        // Waits at most a second at a time, so the deadline is checked even when the child is
        // silent.
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        // On Linux, reading the master side fails once the child has closed its end, so a negative
        // result is the usual way for the output to finish.
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
        // Searches everything gathered so far, because the question may arrive split over two
        // reads. The flag keeps the answer from being typed again at the next read.
        if (!answered && r.out.find("[y/N] ") != std::string::npos) {
            const std::string line = answer + "\n";
            (void)!::write(master, line.data(), line.size());
            answered = true;
        }
    }
    ::close(master);
    // The master is closed before waiting. That hangs up the terminal, which by default ends a
    // child still running after the deadline.
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(StationUpdate, TheStationProgramAsksOnlyAtATerminalAndRunsTheNewRelease) {
    StationFolder folder;
    Updating fx;  // the key, the update server and the release builder
    // The program checks releases against the public key in its own folder, so the test key has to
    // be there before it is offered a release signed with it.
    fx.key.install(folder.dir());
    // The release carries every program file of the folder but the executable, which this build
    // makes far larger than a release may be; the list it replaces leaves the executable out too.
    Files program = files_under(folder.dir(), {"premises-data", "premises"});
    program.erase("station");
    program.erase("RELEASE-FILES.json");
    json list = {"premises/VERSION", "premises/release_pubkey.txt"};
    for (const auto& [name, bytes] : program) list.push_back(name);
    // The folder's list is rewritten while program still holds the files as they are, before
    // index.html gets its new text.
    put_file(folder.dir() / "RELEASE-FILES.json", json{{"files", list}}.dump());
    program["index.html"] = "<html>1.1</html>";
    fx.publish("1.1", program);
    const fs::path tmp = fx.work.path() / "child-tmp";
    fs::create_directories(tmp);
    // An empty folder as PATH leaves the child no system tools to find, so it cannot restart a
    // service and has to ask for the restart instead.
    const fs::path no_tools = fx.work.path() / "no-tools";
    fs::create_directories(no_tools);
    // The empty values take these names out of the child's environment, so settings of the test
    // machine cannot lead it to another data folder or database.
    const std::map<std::string, std::string> env = {{"UPDATE_URL", fx.peer.url() + "/latest.json"},
                                                    {"PREMISES_DIR", ""},
                                                    {"DATABASE_URL", ""},
                                                    {"TMPDIR", tmp.string()},
                                                    {"PATH", no_tools.string()}};
    auto r = run_in_pty(folder, {"update"}, env, "n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Install it now? Your data is not touched. [y/N] "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Nothing changed."), std::string::npos) << r.out;
    EXPECT_EQ(fx.downloads(), 0u);

    StationFolder::Env plain;
    // run_in_pty reads an empty value as absent, while StationFolder expects nullopt for that, so
    // the map is translated.
    for (const auto& [k, v] : env) plain[k] = v.empty() ? std::nullopt : std::optional<std::string>(v);
    // Without a terminal the same command installs straight away and asks nothing.
    const auto installed = folder.run({"update"}, plain);
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out.find("[y/N]"), std::string::npos);
    EXPECT_NE(installed.out.find("Now on version 1.1. Restart the app (or this computer) to start using it.\n"),
              std::string::npos)
        << installed.out;
    EXPECT_EQ(*core::read_file(folder.dir() / "index.html"), "<html>1.1</html>");
    EXPECT_TRUE(fs::is_empty(tmp));
    // The executable was not part of the release, so the new number can only come from the
    // installed files.
    const auto version = folder.run({"version"}, plain);
    EXPECT_EQ(version.out, "1.1\n");
}

}  // namespace
}  // namespace canvass::testing
