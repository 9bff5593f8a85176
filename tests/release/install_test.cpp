// Snapshots of the running release and the installation of release archives into a station
// folder, on real files in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "core/files.h"
#include "release/install.h"
#include "release/manifest.h"
#include "support/error_of.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;

// The whole message expected when an archive has no tallyvox-station/premises/VERSION, be it
// another product or a snapshot made from a list that leaves the file out.
const std::string kNotRelease = "This is not a Tallyvox station release.";

// The stream is a temporary and closes at the end of its statement, so the bytes are written
// before the permissions are set. Setting them explicitly keeps the umask out of the tests that
// compare modes.
void put(const fs::path& path, const std::string& bytes, unsigned perms = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, static_cast<fs::perms>(perms));
}

// Writes the list that both sides of the code read: snapshot takes from it what to pack, and
// extract what the previous release had installed and may be removed. `files` can be any JSON.
void put_list(const fs::path& app, const nlohmann::json& files) {
    put(app / "RELEASE-FILES.json", nlohmann::json{{"files", files}}.dump());
}

unsigned perms_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }

// Every regular file under `root`: relative path -> bytes and permission bits.
std::map<std::string, std::pair<std::string, unsigned>> state_of(const fs::path& root) {
    // An ordered map makes two states comparable with == whatever order the folder is walked in.
    // Only files are recorded, so an empty folder that appears or goes makes no difference.
    std::map<std::string, std::pair<std::string, unsigned>> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).generic_string()] = {core::read_file(e.path()).value_or("?"), perms_of(e.path())};
    return out;
}

// One archive entry as read back. `mode` holds the file type as well as the permission bits, so a
// plain 0640 file reads as 0100640.
struct ReadMember {
    std::string name;
    std::string bytes;
    unsigned mode = 0;
    time_t mtime = 0;
};

// Returns the entries in archive order, which the snapshot test relies on when it picks them by
// index. It also requires each entry to be deflated.
std::vector<ReadMember> members_of(const fs::path& path) {
    std::vector<ReadMember> out;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!za) {
        // The ASSERT macros work only in functions returning void, so a failed open is recorded
        // here and an empty list returned.
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        ReadMember m;
        m.name = zip_get_name(za, i, 0);
        zip_uint8_t os = 0;
        zip_uint32_t attr = 0;
        zip_file_get_external_attributes(za, i, 0, &os, &attr);
        // The Unix mode is the upper half of the external attributes: 0x81A00000 >> 16 is 0x81A0,
        // which is 0100640.
        m.mode = attr >> 16;
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        m.mtime = st.mtime;
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << m.name;
        zip_file_t* f = zip_fopen_index(za, i, 0);
        char buf[4096];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) m.bytes.append(buf, static_cast<std::size_t>(n));
        zip_fclose(f);
        out.push_back(m);
    }
    // Closes the archive without writing anything back.
    zip_discard(za);
    return out;
}

// Sorted as text because a folder is listed in no fixed order. Expected lists must follow that
// order too, so 1.10 stands before 1.9 in them. A missing folder gives an empty list.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A member is first written beside its file under the name with .new added, so a name such as
// b.txt.new after an installation means a leftover.
bool any_new_file(const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().extension() == ".new") return true;
    return false;
}

using M = ZipFixtureMember;
const std::string T = "tallyvox-station/";

// The data folder lies inside the program folder, as on a station, so an installation has to spare
// it while replacing what is around it. Only the temporary folder exists at the start; `put`
// creates the rest.
class Install : public ::testing::Test {
protected:
    TempDir dir;
    fs::path app = dir / "app";
    fs::path data = dir / "app" / "premises-data";
    fs::path zip = dir / "release.zip";
};

// Pins the path form the rest relies on: backslashes count as slashes, empty and "." parts drop
// out, ".." anywhere gives no path, and so does a name with no parts left.
TEST_F(Install, PathRuleAndProtection) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
        bool prot;
    };
    // For example ".//canvassing.db" splits into ".", "" and "canvassing.db", and only the last
    // stays. A leading slash goes the same way, so "/etc/hostname" becomes a path below the
    // program folder. Protection is by whole name and exact case.
    const std::vector<Case> cases = {
        {"a/b", "a/b", false},        {"a\\b", "a/b", false},         {"./a//b/", "a/b", false},
        {"/etc/hostname", "etc/hostname", false}, {"..", std::nullopt, false}, {"a/../b", std::nullopt, false},
        {"..\\x", std::nullopt, false}, {"", std::nullopt, false},     {"./.", std::nullopt, false},
        {"canvassing.db", "canvassing.db", true}, {".//canvassing.db", "canvassing.db", true},
        {"premises-data\\k", "premises-data/k", true}, {"canvassing.db-wal", "canvassing.db-wal", false},
        {"Premises-Data/k", "Premises-Data/k", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto got = release::normalised_path(c.in);
        EXPECT_EQ(got, c.out);
        if (got) {
            // is_protected is given the normalised form. The raw ".//canvassing.db" is not what it
            // is asked about.
            EXPECT_EQ(release::is_protected(*got), c.prot);
        }
    }
    EXPECT_TRUE(release::_safe("tallyvox-station/a"));
    EXPECT_TRUE(release::_safe("tallyvox-station\\a"));
    // There must be something below the top folder. A false answer is not yet a reason to refuse
    // an archive: extract passes over the bare top folder and foreign names, and stops only at
    // names that climb, are absolute or are links.
    EXPECT_FALSE(release::_safe("tallyvox-station/"));
    EXPECT_FALSE(release::_safe("tallyvox-station"));
    EXPECT_FALSE(release::_safe("tallyvox-station/a/../b"));
    EXPECT_FALSE(release::_safe("other/a"));
}

// A list that is missing, broken or of the wrong shape counts as empty and raises no error. From a
// usable one only the strings are taken, with order, repeats and spelling kept, so "./b" is not
// normalised here.
TEST_F(Install, InstalledFileList) {
    EXPECT_TRUE(release::_installed_files(app).empty());  // missing
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"not json", {}},
        {"[\"a\"]", {}},
        {R"({"other": 1})", {}},
        {R"({"files": "a"})", {}},
        {R"({"files": ["a", 3, null, "./b", "a"]})", {"a", "./b", "a"}},
    };
    for (const auto& [text, want] : cases) {
        put(app / "RELEASE-FILES.json", text);
        EXPECT_EQ(release::_installed_files(app), want) << text;
    }
}

TEST_F(Install, SnapshotOfTheListedFiles) {
    // No list: nothing made, old snapshots untouched.
    EXPECT_EQ(release::snapshot(app, data), std::nullopt);
    EXPECT_FALSE(fs::exists(data / "releases"));
    put(data / "releases" / "tallyvox-station-0.1.zip", "old");
    put(data / "releases" / "tallyvox-station-0.2.zip", "old");
    put(data / "releases" / "tallyvox-station-0.3.zip", "old");
    // With four archives there is one more than pruning keeps, so finding all four afterwards
    // shows that a snapshot with nothing to pack stops before it prunes.
    put(data / "releases" / "tallyvox-station-0.4.zip", "old");
    EXPECT_EQ(release::snapshot(app, data), std::nullopt);
    put_list(app, {"missing.txt", "gone/too"});
    EXPECT_EQ(release::snapshot(app, data), std::nullopt);
    EXPECT_EQ(names_in(data / "releases").size(), 4u);
    fs::remove_all(data / "releases");

    put(app / "premises" / "VERSION", "1.2\n");
    put(app / "index.html", "<html>", 0640);
    put(app / "bin" / "run", "#!/bin/sh", 0755);
    put(app / "canvassing.db", "DB");
    // This file really exists, so a "../outside" that was followed would put it in the archive and
    // not merely count as missing.
    put(dir / "outside", "OUTSIDE");
    // "/etc/hostname" in the list has to mean this file and not the system's; the bytes of the
    // fourth member tell the two apart.
    put(app / "etc" / "hostname", "app's own");
    // Moved two days back so that a member stamped with the time of packing cannot pass the check
    // below.
    fs::last_write_time(app / "index.html", fs::file_time_type::clock::now() - std::chrono::hours(48));
    // Four of the nine entries are packed. Two climb out, two belong to the station's data and one
    // does not exist; these are left out without an error.
    put_list(app, {"index.html", "premises/VERSION", "bin/run", "../outside", "a/../../b", "./canvassing.db",
                   "premises-data/releases/x.zip", "/etc/hostname", "missing.txt"});
    const auto path = release::snapshot(app, data);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, data / "releases" / "tallyvox-station-1.2.zip");
    const auto members = members_of(*path);
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m.name);
    // Members follow the order of the list, and the list itself comes last though it does not name
    // itself. Without it a return to this snapshot would lose the record of what is installed.
    EXPECT_EQ(names, (std::vector<std::string>{T + "index.html", T + "premises/VERSION", T + "bin/run",
                                               T + "etc/hostname", T + "RELEASE-FILES.json"}));
    EXPECT_EQ(members[0].mode, 0100640u);
    EXPECT_EQ(members[2].mode, 0100755u);
    EXPECT_EQ(members[3].bytes, "app's own");
    const auto mtime = fs::last_write_time(app / "index.html");
    // The file clock may count from another epoch than the Unix time in the archive, so the value
    // goes through the system clock first.
    const auto want = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(mtime).time_since_epoch()).count();
    // Zip times in the DOS format move in steps of two seconds, hence the tolerance.
    EXPECT_NEAR(static_cast<double>(members[0].mtime), static_cast<double>(want), 2.0);

    // The same version again replaces the first.
    put(app / "index.html", "<html> changed");
    release::snapshot(app, data);
    EXPECT_EQ(members_of(*path)[0].bytes, "<html> changed");
}

// The three highest versions stay, counting the new snapshot. It gets no special treatment, so it
// can be the one that goes.
TEST_F(Install, SnapshotPruning) {
    put(app / "index.html", "x");
    put_list(app, {"index.html"});
    auto rel = [&](const std::string& n) { return data / "releases" / n; };
    struct Case {
        const char* what;
        std::vector<std::string> before;
        std::optional<std::string> version;
        std::vector<std::string> after;
        // snapshot returns the path of what it wrote even when pruning has removed that archive
        // again, so a returned path does not prove that the file exists.
        bool returned_exists;
    };
    // Versions compare number by number: 1.2, 1.9, 1.10, 2.0, so 1.2 goes in the first case. In
    // the fourth, five archives are present after the snapshot; beta and mine.zip have no number,
    // rank lowest and go, while notes.txt is no archive and is not counted.
    const std::vector<Case> cases = {
        {"by number, not text", {"tallyvox-station-1.2.zip", "tallyvox-station-1.10.zip", "tallyvox-station-1.9.zip"},
         "2.0", {"tallyvox-station-1.10.zip", "tallyvox-station-1.9.zip", "tallyvox-station-2.0.zip"}, true},
        {"no version file: (0) goes at once",
         {"tallyvox-station-1.0.zip", "tallyvox-station-1.1.zip", "tallyvox-station-1.2.zip"}, std::nullopt,
         {"tallyvox-station-1.0.zip", "tallyvox-station-1.1.zip", "tallyvox-station-1.2.zip"}, false},
        {"three higher versions", {"tallyvox-station-3.zip", "tallyvox-station-4.zip", "tallyvox-station-5.zip"}, "2.0",
         {"tallyvox-station-3.zip", "tallyvox-station-4.zip", "tallyvox-station-5.zip"}, false},
        {"names without digits go first",
         {"tallyvox-station-beta.zip", "mine.zip", "tallyvox-station-1.zip", "tallyvox-station-1.5.zip", "notes.txt"}, "2.0",
         {"notes.txt", "tallyvox-station-1.5.zip", "tallyvox-station-1.zip", "tallyvox-station-2.0.zip"}, true},
        {"a foreign name read at the same places",
         {"my-backup-of-the-station-9.9.zip", "tallyvox-station-0.5.zip", "tallyvox-station-1.zip"}, "2.0",
         {"my-backup-of-the-station-9.9.zip", "tallyvox-station-1.zip", "tallyvox-station-2.0.zip"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data / "releases");
        for (const auto& n : c.before) put(rel(n), "old");
        // The version file of the last turn has to go, or the case without a version would take
        // over its number.
        fs::remove(app / "premises" / "VERSION");
        if (c.version) put(app / "premises" / "VERSION", *c.version);
        const auto path = release::snapshot(app, data);
        ASSERT_TRUE(path);
        // A folder without a version file gives the name with "0".
        EXPECT_EQ(path->filename().string(), "tallyvox-station-" + c.version.value_or("0") + ".zip");
        EXPECT_EQ(fs::exists(*path), c.returned_exists);
        EXPECT_EQ(names_in(data / "releases"), c.after);
    }
    // The one ordering that rollback uses too.
    fs::remove_all(data / "releases");
    for (auto n : {"tallyvox-station-1.10.zip", "tallyvox-station-1.9.zip", "x.txt", "tallyvox-station-1.2.zip"}) put(rel(n), "");
    // Lowest version first, so the last entry is the highest. Files that are not archives are left
    // out, and a missing folder gives an empty list.
    EXPECT_EQ(release::release_archives(data), (std::vector<std::string>{"tallyvox-station-1.2.zip", "tallyvox-station-1.9.zip",
                                                                        "tallyvox-station-1.10.zip"}));
    EXPECT_TRUE(release::release_archives(dir / "nowhere").empty());
}

// One archive holds every kind of name that is accepted but treated differently: the top folder
// alone, protected files in several spellings, foreign folders, missing modes and a file type
// other than a regular file.
TEST_F(Install, InstallsMembersAndSparesTheStationsData) {
    put(app / "canvassing.db", "DB");
    put(data / "secret", "DATA");
    put(dir / "outside", "OUTSIDE");
    put(app / "kept.txt", "old kept");
    put(app / "stale.txt", "stale");
    put(app / "x", "old x");
    put(app / "unlisted.txt", "mine");
    put(app / "kept.txt.new", "left by an interrupted installation");
    // stale.txt is the only entry the installation may delete: it is listed, lies in the folder,
    // is not protected and is absent from the new release. unlisted.txt is not in the list and so
    // counts as the station's own.
    put_list(app, {"kept.txt", "stale.txt", "x", "canvassing.db", "premises-data/secret", "../outside",
                   "/canvassing.db", "premises-data"});
    // The EVIL members reach the database and the data folder by a doubled slash, a backslash or a
    // "./" part. They are caught only if protection is decided after the path is normalised.
    write_zip_fixture(zip, {
        M::file(T, ""),  // the top folder alone
        M::file(T + "premises/VERSION", "2.0\n"),
        M::file(T + "bin/run", "#!/bin/sh\n", 0755),
        {T + "dos.txt", "from a system without modes", std::nullopt},
        M::file(T + "canvassing.db", "EVIL"),
        M::file(T + "/canvassing.db", "EVIL"),
        M::file("tallyvox-station\\canvassing.db", "EVIL"),
        M::file(T + "./premises-data/secret", "EVIL"),
        M::file(T + "premises-data\\secret", "EVIL", 0644),
        M::file("other-product/file.txt", "foreign"),
        M::file("tallyvox-station", "no folder"),
        M::file(T + "new/nested/deep.txt", "deep"),
        M::file(T + "kept.txt", "new kept"),
        M::file(T + "./x", "new x"),
        {T + "pipe", "was a pipe", 0010600},
        M::file(T + "RELEASE-FILES.json", R"({"files": ["premises/VERSION", "bin/run", "kept.txt", "x"]})"),
    });
    const auto got = release::extract(zip, app);
    // The result is sorted and normalised, with each path once, so three spellings of
    // canvassing.db give one entry. It names protected paths too, although they are not written;
    // it is not a list of changed files.
    EXPECT_EQ(got, (std::vector<std::string>{"RELEASE-FILES.json", "bin/run", "canvassing.db", "dos.txt", "kept.txt",
                                             "new/nested/deep.txt", "pipe", "premises-data/secret", "premises/VERSION",
                                             "x"}));
    EXPECT_EQ(core::read_file(app / "canvassing.db"), "DB");
    EXPECT_EQ(core::read_file(data / "secret"), "DATA");
    EXPECT_EQ(core::read_file(dir / "outside"), "OUTSIDE");
    EXPECT_EQ(core::read_file(app / "kept.txt"), "new kept");
    EXPECT_EQ(core::read_file(app / "x"), "new x");
    EXPECT_EQ(core::read_file(app / "new/nested/deep.txt"), "deep");
    EXPECT_EQ(core::read_file(app / "unlisted.txt"), "mine");
    EXPECT_FALSE(fs::exists(app / "stale.txt"));
    // Members under another top folder are passed over; their first part is not stripped to
    // install them here.
    EXPECT_FALSE(fs::exists(app / "file.txt"));
    EXPECT_EQ(perms_of(app / "bin/run"), 0755u);
    // A member without a Unix mode gets 0644.
    EXPECT_EQ(perms_of(app / "dos.txt"), 0644u);
    // Mode 0010600 marks a pipe. Only its permission bits are used, and the member becomes a
    // regular file with 0600.
    EXPECT_TRUE(fs::is_regular_file(app / "pipe"));
    EXPECT_EQ(perms_of(app / "pipe"), 0600u);
    // This covers kept.txt.new, which was there before the start.
    EXPECT_FALSE(any_new_file(app));
    EXPECT_EQ(release::read_version(app), "2.0");
}

// Without a list nothing tells an old release's file from the station's own, so stale.txt stays
// although the new release lacks it.
TEST_F(Install, WithoutAPreviousListNothingIsDeleted) {
    put(app / "stale.txt", "stale");
    write_zip_fixture(zip, {M::file(T + "premises/VERSION", "2.0")});
    EXPECT_EQ(release::extract(zip, app), std::vector<std::string>{"premises/VERSION"});
    EXPECT_EQ(core::read_file(app / "stale.txt"), "stale");
}

// In most of the unsafe cases valid members come before the bad one. Code that wrote while still
// checking would already have changed index.html, and the comparison of states would show it.
TEST_F(Install, UnsafeOrForeignArchivesChangeNothing) {
    put(app / "canvassing.db", "DB");
    put(app / "premises" / "VERSION", "1.0");
    put(app / "index.html", "old");
    put_list(app, {"index.html", "premises/VERSION"});
    const auto before = state_of(app);
    const auto version = M::file(T + "premises/VERSION", "2.0");
    const auto index = M::file(T + "index.html", "new");
    struct Case {
        const char* what;
        std::vector<M> members;
        std::string error;
    };
    // Messages show the name with backslashes turned into slashes, and at most 80 characters of
    // it: the slash and 79 of the 200 letters. VERSION.txt is a near miss, showing that the
    // version file must match by its full name.
    const std::vector<Case> cases = {
        {"climbing after the top", {version, index, M::file(T + "../x", "x")},
         "This release holds an unsafe file (tallyvox-station/../x), so nothing was changed."},
        {"climbing first", {index, M::file("../x", "x"), version}, "This release holds an unsafe file (../x), so nothing was changed."},
        {"absolute", {version, index, M::file("/x", "x")}, "This release holds an unsafe file (/x), so nothing was changed."},
        {"drive", {version, index, M::file("C:/x", "x")}, "This release holds an unsafe file (C:/x), so nothing was changed."},
        {"backslash climb", {version, index, M::file(T + "..\\x", "x")},
         "This release holds an unsafe file (tallyvox-station/../x), so nothing was changed."},
        {"link", {version, index, M::link(T + "premises/link", "/etc/passwd")},
         "This release holds an unsafe file (tallyvox-station/premises/link), so nothing was changed."},
        {"long name cut", {version, M::file("/" + std::string(200, 'a'), "x")},
         "This release holds an unsafe file (/" + std::string(79, 'a') + "), so nothing was changed."},
        {"no version", {index, M::file(T + "premises/VERSION.txt", "2")}, kNotRelease},
        {"another product", {M::file("otherapp/premises/VERSION", "2"), M::file("otherapp/index.html", "x")}, kNotRelease},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_zip_fixture(zip, c.members);
        EXPECT_EQ(error_of([&] { release::extract(zip, app); }), c.error);
        // Checked after each case, so one that changed the folder cannot spoil the next unnoticed.
        EXPECT_EQ(state_of(app), before);
    }
    put(zip, "this is not a zip archive");
    EXPECT_NE(error_of([&] { release::extract(zip, app); }).find("Not a zip archive"), std::string::npos);
    EXPECT_EQ(state_of(app), before);
}

// Links already in the program folder: a link inside it is replaced or passed through, one that
// leads out of it (or into the station's data) stops the installation before anything is written.
TEST_F(Install, LinksInTheFolderNeverCarryWritesOutOfIt) {
    const fs::path outside = dir / "outside";
    // This variable does not hide the namespace of the same name: lookup before :: passes over
    // variables, so release::extract below still finds the function.
    const auto release = std::vector<M>{M::file(T + "premises/VERSION", "2.0"), M::file(T + "index.html", "new index"),
                                        M::file(T + "static/app.css", "new css")};
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string refused;  // empty: installs
    };
    // Only the last link decides where a write would land. A new file replaces a link at its own
    // name, while a linked folder is followed, so app.css ends up in assets.
    const std::vector<Case> cases = {
        {"the file a link to a file inside", [&] {
             put(app / "page.html", "page");
             fs::create_symlink("page.html", app / "index.html");
         }, ""},
        {"the folder a link to a folder inside", [&] {
             fs::create_directories(app / "assets");
             fs::create_directory_symlink("assets", app / "static");
         }, ""},
        {"a link left under the temporary name", [&] {
             // Opening index.html.new for writing without removing this link first would put the
             // new bytes into the outside file.
             put(outside / "target", "outside");
             fs::create_symlink(outside / "target", app / "index.html.new");
         }, ""},
        {"the file a link out of the folder", [&] {
             put(outside / "target", "outside");
             // Replacing this link would not touch the outside file either, yet it is refused,
             // while a link to a file inside is simply replaced.
             fs::create_symlink(outside / "target", app / "index.html");
         }, "index.html is a link to " + (outside / "target").string()},
        {"the folder a link out of the folder", [&] {
             fs::create_directories(outside);
             fs::create_directory_symlink(outside, app / "static");
         }, "static is a link to " + outside.string()},
        {"a link out of the folder that leads nowhere yet", [&] {
             // The target does not exist, so a check that resolves only existing paths would miss
             // this link.
             fs::create_symlink(outside / "later" / "index.html", app / "index.html");
         }, "index.html is a link to " + (outside / "later" / "index.html").string()},
        {"the folder a link into the data folder", [&] {
             fs::create_directories(data);
             // The link is relative and stays inside the program folder, but it leads into the
             // data. The message gives the resolved path, not the text of the link.
             fs::create_directory_symlink("premises-data", app / "static");
         }, "static is a link to " + data.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app);
        fs::remove_all(outside);
        put(app / "premises" / "VERSION", "1.0");
        c.plant();
        write_zip_fixture(zip, release);
        // The folder exists only in some cases, and walking a missing one throws, so a missing
        // folder counts as an empty state.
        const auto outside_before = fs::exists(outside) ? state_of(outside) : decltype(state_of(outside)){};
        if (c.refused.empty()) {
            release::extract(zip, app);
            EXPECT_EQ(core::read_file(app / "index.html"), "new index");
            EXPECT_EQ(core::read_file(app / "static" / "app.css"), "new css");
            // is_symlink looks at the name itself. Reading the right bytes above would also
            // succeed through a link.
            EXPECT_FALSE(fs::is_symlink(app / "index.html")) << "the link itself was replaced";
            if (fs::exists(app / "page.html")) {
                EXPECT_EQ(core::read_file(app / "page.html"), "page");
            }
            EXPECT_FALSE(any_new_file(app));
        } else {
            const auto before = state_of(app);
            const std::string error = error_of([&] { release::extract(zip, app); });
            EXPECT_NE(error.find(c.refused + ", outside the program folder or inside its data, so nothing was changed."),
                      std::string::npos)
                << error;
            EXPECT_EQ(state_of(app), before);
            EXPECT_EQ(release::read_version(app), "1.0");
        }
        EXPECT_EQ(fs::exists(outside) ? state_of(outside) : decltype(state_of(outside)){}, outside_before);
        // app.css would land here if the link into the data folder were followed.
        EXPECT_FALSE(fs::exists(data / "app.css"));
    }

    // A stale file behind a link out of the folder is not the installation's to remove.
    fs::remove_all(app);
    put(outside / "old.js", "someone else's");
    put(app / "premises" / "VERSION", "1.0");
    fs::create_directory_symlink(outside, app / "vendor");
    // The old list names a file that the new release lacks, which normally means deletion. Its
    // path runs through the link, so it has to stay; no new member uses that folder, so the
    // installation itself goes ahead.
    put_list(app, {"premises/VERSION", "vendor/old.js"});
    write_zip_fixture(zip, {M::file(T + "premises/VERSION", "2.0")});
    release::extract(zip, app);
    EXPECT_EQ(core::read_file(outside / "old.js"), "someone else's");
}

// Checks on names and links come before any writing, but a bad checksum shows only while a member
// is unpacked. By then a.txt is in place, so a damaged archive can leave a mix of old and new
// files.
TEST_F(Install, ADamagedMemberStopsPartWayKeepingEarlierFiles) {
    put(app / "b.txt", "old b");
    put(app / "premises" / "VERSION", "1.0");
    write_zip_fixture(zip, {M::file(T + "premises/VERSION", "2.0"), M::file(T + "a.txt", "new a"),
                            {T + "b.txt", "bytes of b that will not match", 0100644, false, true}});
    EXPECT_NE(error_of([&] { release::extract(zip, app); }).find("CRC"), std::string::npos);
    EXPECT_EQ(core::read_file(app / "a.txt"), "new a");
    // The old bytes survive because the member was being written to b.txt.new, which takes the
    // place of b.txt only once it is complete.
    EXPECT_EQ(core::read_file(app / "b.txt"), "old b");
    // The version file, first in the archive, is written last: a folder left part-way still names
    // the release it had, so the next update installs the new one again.
    EXPECT_EQ(release::read_version(app), "1.0");
    EXPECT_FALSE(fs::exists(app / "b.txt.new")) << "the part-written file is left behind";
    write_zip_fixture(zip, {M::file(T + "premises/VERSION", "2.0"), M::file(T + "a.txt", "new a"),
                            M::file(T + "b.txt", "new b")});
    // Running a good archive over the half-changed folder is enough to repair it; no clean-up is
    // needed in between.
    release::extract(zip, app);
    EXPECT_EQ(release::read_version(app), "2.0");
    EXPECT_EQ(core::read_file(app / "b.txt"), "new b");
}

// A file that already holds its member, bytes and permission bits, is left as it is (the same
// inode); any difference, however small, installs the member.
TEST_F(Install, FilesThatAlreadyHoldTheirMemberAreLeftAsTheyAre) {
    const std::string big(200000, 'x');
    put(app / "premises" / "VERSION", "1.0");
    put(app / "same.txt", "same");
    put(app / "big.js", big);
    // The file begins with exactly the member's bytes, so a comparison that ends with the member
    // would wrongly call them equal.
    put(app / "longer.txt", "same and more");
    put(app / "changed.txt", "old");
    // The bytes agree with the member, but the mode is 0644 against 0755, and that alone must
    // cause an installation.
    put(app / "run.sh", "echo");
    write_zip_fixture(zip, {M::file(T + "premises/VERSION", "2.0"), M::file(T + "same.txt", "same"),
                            M::file(T + "big.js", big), M::file(T + "longer.txt", "same"),
                            M::file(T + "changed.txt", "new"), M::file(T + "run.sh", "echo", 0755)});
    for (const char* name : {"same.txt", "big.js", "longer.txt", "changed.txt", "run.sh"})
        fs::permissions(app / name, fs::perms(0644));
    // The replacement exists beside the old file before it takes over the name, so it cannot have
    // the same inode number. An unchanged number means the file was not replaced; 0 stands for a
    // file that cannot be read.
    auto inode = [&](const char* name) {
        struct stat st {};
        return ::stat((app / name).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const auto same = inode("same.txt"), large = inode("big.js"), longer = inode("longer.txt"),
               changed = inode("changed.txt"), script = inode("run.sh");
    release::extract(zip, app);
    EXPECT_EQ(inode("same.txt"), same);
    EXPECT_EQ(inode("big.js"), large);
    EXPECT_NE(inode("longer.txt"), longer);
    EXPECT_EQ(core::read_file(app / "longer.txt"), "same");
    EXPECT_NE(inode("changed.txt"), changed);
    EXPECT_EQ(core::read_file(app / "changed.txt"), "new");
    EXPECT_NE(inode("run.sh"), script);
    EXPECT_EQ(fs::status(app / "run.sh").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(release::read_version(app), "2.0");
}

// Swaps two releases under a reader that opens the same file over and over. It passes only if the
// name changes from one complete file to the other in a single step.
TEST_F(Install, AReaderSeesOnlyWholeFiles) {
    const std::string olds(200000, 'A'), news(200000, 'B');
    const fs::path a = dir / "a.zip", b = dir / "b.zip";
    write_zip_fixture(a, {M::file(T + "premises/VERSION", "1"), M::file(T + "big.js", olds)});
    write_zip_fixture(b, {M::file(T + "premises/VERSION", "2"), M::file(T + "big.js", news)});
    // The file has to exist before the reader starts, because a failed read counts as torn.
    release::extract(a, app);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            const auto text = core::read_file(app / "big.js");
            // Each release fills the file with a single letter, so a short file or a mix of the
            // two equals neither text.
            if (!text || (*text != olds && *text != news)) ++torn;
            ++reads;
        }
    });
    // The folder starts with a, and turn 0 installs b, turn 1 a, and so on. The alternation
    // matters: installing the same release twice would leave big.js untouched and test nothing.
    for (int i = 0; i < 30; ++i) release::extract(i % 2 ? a : b, app);
    while (reads < 5) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

// The first argument is the text the requirements file had before the installation, compared with
// what is in the folder now. If there is no file now, the answer is no change.
TEST_F(Install, RequirementsChanged) {
    EXPECT_FALSE(release::requirements_changed("", app));  // missing
    put(app / "premises" / "requirements-premises.txt", "flask==3\n");
    EXPECT_TRUE(release::requirements_changed("", app));
    EXPECT_FALSE(release::requirements_changed("flask==3\n", app));
    EXPECT_TRUE(release::requirements_changed("flask==2\n", app));
    // The byte E9 opens a three-byte sequence in UTF-8, but a newline follows, so the text is
    // invalid. This is an error, not an answer of changed or unchanged.
    put(app / "premises" / "requirements-premises.txt", "caf\xe9\n");
    EXPECT_NE(error_of([&] { release::requirements_changed("", app); }).find("UTF-8"), std::string::npos);
}

// The full way of an update and its rollback: the snapshot is an ordinary release archive, so the
// same extract brings the old release back.
TEST_F(Install, SnapshotThenNewReleaseThenBack) {
    put(app / "canvassing.db", "DB");
    put(data / "tls" / "key.pem", "KEY", 0600);
    put(app / "premises" / "VERSION", "1.0\n");
    put(app / "index.html", "one");
    put(app / "bin" / "run", "#!/bin/sh\n", 0755);
    put_list(app, {"premises/VERSION", "index.html", "bin/run"});
    // Taken before the snapshot, so it holds no archive. Later states do, and without_releases
    // takes that out before the comparison.
    const auto before = state_of(app);
    const auto snap = release::snapshot(app, data);
    ASSERT_TRUE(snap);
    auto without_releases = [&](auto s) {
        std::erase_if(s, [](const auto& kv) { return kv.first.starts_with("premises-data/releases/"); });
        return s;
    };

    // The new release drops bin/run and adds extra.js, so both directions have a file to delete
    // and a file to create.
    write_zip_fixture(zip, {M::file(T + "premises/VERSION", "2.0\n"), M::file(T + "index.html", "two"),
                            M::file(T + "extra.js", "more"),
                            M::file(T + "RELEASE-FILES.json",
                                    R"({"files": ["premises/VERSION", "index.html", "extra.js"]})")});
    release::extract(zip, app);
    EXPECT_EQ(core::read_file(app / "extra.js"), "more");
    EXPECT_FALSE(fs::exists(app / "bin" / "run"));
    EXPECT_EQ(core::read_file(app / "canvassing.db"), "DB");

    release::extract(*snap, app);
    // On the way back the list of 2.0 names extra.js, which the snapshot lacks, so it is removed;
    // bin/run returns with its 0755. The comparison covers bytes, modes and the list file itself.
    EXPECT_EQ(without_releases(state_of(app)), before);

    // A list without the version file gives a snapshot that cannot be installed.
    put_list(app, {"index.html"});
    // snapshot packs what the list names and does not check that the result can be installed. The
    // folder is still at 1.0, so this archive also replaces the good snapshot under the same name.
    const auto bad = release::snapshot(app, data);
    ASSERT_TRUE(bad);
    EXPECT_EQ(error_of([&] { release::extract(*bad, app); }), kNotRelease);
}

}  // namespace
}  // namespace canvass::testing
