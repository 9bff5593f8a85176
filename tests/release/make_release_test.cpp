// Building a signed release from a station folder: the archive as unzip and openssl see it, the
// files left out, refusals that write nothing, and the operator's command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/crypto.h"
#include "core/files.h"
#include "release/make_release.h"
#include "release/manifest.h"
#include "release_support.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The temporary stream is destroyed at the end of its statement, so the bytes are on disk before
// the mode is set and before any later reader opens the file. Setting the mode explicitly keeps it
// independent of the umask. An existing file is replaced, which the refusal cases use to change
// VERSION.
void write(const fs::path& p, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms(mode));
}

unsigned file_mode(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }

// Declaration order matters: dir is built first because folder, out and key are paths or files
// under it, and it is destroyed last. The constructor never creates out, so whatever appears there
// comes from the code under test.
struct ReleaseFolder {
    TempDir dir;
    fs::path folder = dir / "station";
    fs::path out = dir / "out";
    OpensslReleaseKey key{dir / "keys"};
    ReleaseFolder() {
        write(folder / "premises" / "VERSION", "1.4.0\n");
        key.install(folder);
        write(folder / "index.html", "<!doctype html>\n");
        // The explicit length 6 keeps the bytes after the embedded NUL, where a plain C string
        // would end after four. The literal is split because the hex escape would otherwise
        // swallow the E as another digit. Mode 0755 gives the later mode comparison one executable
        // file.
        write(folder / "station", std::string("\x7f" "ELF\0\x01", 6), 0755);
        write(folder / "static" / "app.css", "body{}\n");
        write(folder / "vendor" / "maps" / "style.json", "{\"layers\": []}");
        // A stale list from an earlier release. It must not be packed as an ordinary file, since
        // the build adds its own under the same name.
        write(folder / "RELEASE-FILES.json", "{\"files\": [\"old\"]}");
        write(folder / "canvassing.db", "db");
        write(folder / "canvassing.db-wal", "wal");
        write(folder / "premises-data" / "link.json", "secret");
        write(folder / "static" / "canvassing.db", "kept: only the top-level database is left out");
        // The data folder of a station or headquarters once run here: throttle, audit spool,
        // station databases.
        write(folder / "data" / "auth_throttle.sqlite3", "sign-ins");
        write(folder / "data" / "stations" / "KE-001.db", "field data");
    }
    // The last field is the optional station key. With nullopt the signing key is checked against
    // the public key inside the folder, so removing that file makes the build fail.
    release::ReleaseRequest request() const { return {folder, key.private_pem, out, "Faster sync.", std::nullopt}; }
};

TEST(MakeRelease, ArchiveAndSignedManifest) {
    ReleaseFolder f;
    const auto made = release::make_release(f.request());
    // Sorted by whole path, so static/canvassing.db comes before station: they first differ at c
    // against o. RELEASE-FILES.json, the top-level database with its -wal file, premises-data and
    // data are absent.
    const std::vector<std::string> expected = {"index.html",         "premises/VERSION", "premises/release_pubkey.txt",
                                               "static/app.css",     "static/canvassing.db", "station",
                                               "vendor/maps/style.json"};
    EXPECT_EQ(made.files, expected);
    EXPECT_EQ(made.archive, f.out / "tallyvox-station-1.4.0.zip");

    const auto zip = quoted(made.archive.string());
    EXPECT_NE(sh("unzip -t " + zip).find("No errors detected"), std::string::npos);
    std::string names;
    for (const auto& rel : expected) names += "tallyvox-station/" + rel + "\n";
    names += "tallyvox-station/RELEASE-FILES.json\n";
    // Comparing the whole listing also fixes the entry order and rules out extra entries,
    // including ones for bare folders.
    EXPECT_EQ(sh("unzip -Z1 " + zip), names);  // the list once, and last
    EXPECT_NE(sh("unzip -Zv " + zip).find("compression method:                             deflated"), std::string::npos);

    const auto unpacked = f.dir / "unpacked";
    sh("unzip -q " + zip + " -d " + quoted(unpacked.string()));
    for (const auto& rel : expected) {
        EXPECT_EQ(core::read_file(unpacked / "tallyvox-station" / rel), core::read_file(f.folder / rel)) << rel;
        EXPECT_EQ(file_mode(unpacked / "tallyvox-station" / rel), file_mode(f.folder / rel)) << rel;
    }
    // The archive keeps times to the two seconds its format holds.
    const auto kept = fs::last_write_time(unpacked / "tallyvox-station" / "index.html");
    const auto original = fs::last_write_time(f.folder / "index.html");
    EXPECT_LE(std::chrono::abs(kept - original), std::chrono::seconds(2));
    const json list = json::parse(*core::read_file(unpacked / "tallyvox-station" / "RELEASE-FILES.json"));
    // The list names the packed files but not itself, although it is in the archive too.
    EXPECT_EQ(list, json({{"files", expected}}));

    const json latest = json::parse(*core::read_file(made.manifest));
    EXPECT_EQ(latest["version"], "1.4.0");
    EXPECT_EQ(latest["file"], "tallyvox-station-1.4.0.zip");
    EXPECT_EQ(latest["size"], fs::file_size(made.archive));
    // Taking 64 characters drops the newline that cut leaves after the hex digest.
    EXPECT_EQ(latest["sha256"], sh("sha256sum " + zip + " | cut -c1-64").substr(0, 64));
    EXPECT_EQ(latest["notes"], "Faster sync.");
    EXPECT_TRUE(release::verify_manifest(latest, f.folder));

    // openssl accepts the signature over the five lines as printf makes them.
    const auto msg = f.dir / "msg";
    const auto sig = f.dir / "sig";
    const auto pub = f.dir / "pub.pem";
    // The format has no newline after the last %s, so the signed message ends with the last digit
    // of the size. One extra byte there would make the signature fail.
    sh("printf '%s\\n%s\\n%s\\n%s\\n%s' tallyvox-station 1.4.0 tallyvox-station-1.4.0.zip " +
       latest["sha256"].get<std::string>() + " " + std::to_string(latest["size"].get<std::uint64_t>()) + " > " +
       quoted(msg.string()));
    // The manifest carries the signature as base64, while openssl reads the raw bytes from a file.
    std::ofstream(sig, std::ios::binary) << *core::base64_decode(latest["signature"].get<std::string>());
    sh("openssl pkey -in " + quoted(f.key.private_pem.string()) + " -pubout -out " + quoted(pub.string()));
    // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. The public
    // key was derived from the private PEM by openssl, so this check does not lean on
    // verify_manifest.
    EXPECT_NE(sh("openssl pkeyutl -verify -pubin -rawin -inkey " + quoted(pub.string()) + " -in " + quoted(msg.string()) +
                 " -sigfile " + quoted(sig.string()))
                  .find("Signature Verified Successfully"),
              std::string::npos);

    // A second build of the same version replaces both; no temporary file stays beside them.
    release::make_release(f.request());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(f.out)) left.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"latest.json", "tallyvox-station-1.4.0.zip"}));
}

// Each case spoils one thing, either on disk through the folder or in the request, and names a
// part of the message it expects.
TEST(MakeRelease, RefusalsWriteNothing) {
    struct Case {
        std::string name;
        std::function<void(ReleaseFolder&, release::ReleaseRequest&)> change;
        std::string says;
    };
    const Case cases[] = {
        {"another key", [](ReleaseFolder& f, release::ReleaseRequest& r) {
             const OpensslReleaseKey other(f.dir / "other");  // its files outlive the object
             r.key = other.private_pem;
         }, "does not match the stations' release key"},
        {"not an Ed25519 key", [](ReleaseFolder& f, release::ReleaseRequest& r) {
             // A well-formed private key of another algorithm, so the refusal has to come from the
             // key type and not from unreadable PEM.
             sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + quoted((f.dir / "ec.pem").string()));
             r.key = f.dir / "ec.pem";
         }, "no Ed25519 private key"},
        {"no key file", [](ReleaseFolder& f, release::ReleaseRequest& r) { r.key = f.dir / "missing.pem"; },
         "Could not read the signing key"},
        {"no stations' key", [](ReleaseFolder& f, release::ReleaseRequest&) {
             fs::remove(f.folder / "premises" / "release_pubkey.txt");
         }, "Could not read the stations' release key"},
        {"a link", [](ReleaseFolder& f, release::ReleaseRequest&) {
             fs::create_symlink("/etc/passwd", f.folder / "static" / "passwd");
         }, "static/passwd is a link"},
        {"a folder link", [](ReleaseFolder& f, release::ReleaseRequest&) {
             // The message names the link itself, not a file reached through it such as
             // more/app.css.
             fs::create_directory_symlink(f.folder / "static", f.folder / "more");
         }, "more is a link"},
        {"a version with a space", [](ReleaseFolder& f, release::ReleaseRequest&) {
             write(f.folder / "premises" / "VERSION", "1.4 beta");
         }, "cannot name a release archive"},
        {"no version", [](ReleaseFolder& f, release::ReleaseRequest&) { fs::remove(f.folder / "premises" / "VERSION"); },
         "cannot name a release archive"},
        {"a version with a slash", [](ReleaseFolder& f, release::ReleaseRequest&) {
             write(f.folder / "premises" / "VERSION", "../1.4");
         }, "cannot name a release archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseFolder f;
        // The request is a copy made before the change, so a case that alters paths or the key
        // must edit r; edits to files under f are seen when the release is built.
        auto r = f.request();
        c.change(f, r);
        try {
            release::make_release(r);
            // This records a failure without leaving the test, so the output check below and the
            // remaining cases still run.
            ADD_FAILURE() << "made a release";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // An empty output folder is accepted as well as a missing one. The exists test comes first
        // because is_empty throws on a missing path.
        EXPECT_FALSE(fs::exists(f.out) && !fs::is_empty(f.out));
    }
}

TEST(MakeRelease, AnOutputFolderInsideTheStationFolderIsRefusedFirst) {
    ReleaseFolder f;
    // The link lies outside the station folder but leads into static, so comparing the path text
    // alone would let it through.
    fs::create_directory_symlink(f.folder / "static", f.dir / "looks-outside");
    // These cover a new subfolder, the folder itself, a place the archive leaves out anyway, a
    // path where static/../new comes back to station/new, and the link from outside.
    const std::vector<fs::path> inside = {f.folder / "releases", f.folder, f.folder / "premises-data" / "out",
                                          f.folder / "static" / ".." / "new", f.dir / "looks-outside" / "out"};
    for (const auto& out : inside) {
        SCOPED_TRACE(out.string());
        auto r = f.request();
        r.out = out;
        // Stays empty if nothing is thrown, so the search below then fails.
        std::string error;
        try {
            release::make_release(r);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("is inside the station folder " + f.folder.string() +
                             ", so the next release would hold this one. Choose a folder outside it; nothing was written."),
                  std::string::npos)
            << error;
        // The station folder already exists, so it is exempt here; for that case the latest.json
        // check shows nothing was written.
        EXPECT_FALSE(fs::exists(out) && out != f.folder);
        EXPECT_FALSE(fs::exists(f.folder / "latest.json"));
    }
    // Beside the folder, under a name that starts like it, is outside.
    auto r = f.request();
    r.out = f.dir / "station-releases";
    EXPECT_NO_THROW(release::make_release(r));
}

TEST(MakeRelease, ANewKeyIsSignedWithTheOldOne) {
    ReleaseFolder f;
    OpensslReleaseKey next(f.dir / "next");
    const auto old_key = f.dir / "old_pubkey.txt";
    std::ofstream(old_key) << f.key.public_hex << "\n";
    next.install(f.folder);  // the release brings the next key
    auto r = f.request();
    r.station_key = old_key;
    // The folder now holds the next public key, yet signing with the old one passes because
    // station_key takes the place of the folder's key in the check.
    const auto made = release::make_release(r);
    TempDir station;
    f.key.install(station.path());
    EXPECT_TRUE(release::verify_manifest(json(made.latest), station.path()));  // a station on the old key takes it
    // The next key matches the one in the folder but not station_key, so it is refused: stations
    // still holding the old key could not verify such a release.
    r.key = next.private_pem;
    EXPECT_THROW(release::make_release(r), std::runtime_error);
}

// Exit status 0 means a release was made, 1 that it was refused, and 2 that the command line was
// incomplete. Standard error is merged into the output so the refusal text can be searched.
TEST(MakeRelease, TheOperatorsCommand) {
    ReleaseFolder f;
    const std::string admin = std::string(CANVASS_STATION_DIR) + "/canvass-admin";
    int status = 0;
    const auto out = sh(admin + " make-release --folder " + quoted(f.folder.string()) + " --key " +
                            quoted(f.key.private_pem.string()) + " --out " + quoted(f.out.string()) +
                            " --notes 'Faster sync.' 2>&1",
                        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Release 1.4.0: "), std::string::npos) << out;
    EXPECT_TRUE(release::verify_manifest(json::parse(*core::read_file(f.out / "latest.json")), f.folder));
    OpensslReleaseKey other(f.dir / "other");
    const auto refused = sh(admin + " make-release --folder " + quoted(f.folder.string()) + " --key " +
                                quoted(other.private_pem.string()) + " --out " + quoted((f.dir / "out2").string()) + " 2>&1",
                            &status);
    EXPECT_EQ(status, 1) << refused;
    EXPECT_NE(refused.find("does not match the stations' release key"), std::string::npos) << refused;
    // Stricter than the check in RefusalsWriteNothing: a key mismatch must not even create the
    // output folder.
    EXPECT_FALSE(fs::exists(f.dir / "out2"));
    // Both --key and --out are missing, so the command stops with 2 and the nonexistent folder x
    // does not turn it into a refusal with 1.
    sh(admin + " make-release --folder x 2>/dev/null", &status);
    EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace canvass::testing
