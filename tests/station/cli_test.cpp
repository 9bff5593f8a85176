// The command line of the real executable: refusals, help and version, and a disk left alone.
#include <gtest/gtest.h>

#include <fstream>

#include "support/station_folder.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;

TEST(StationCommandLine, RefusedLinesExitTwoAndTouchNothing) {
    // The messages list the commands in this order, so a command added, removed or moved in the
    // program must be changed here as well.
    const std::string kCommands =
        "install, connect, run, status, copy, update, version, card, backup, service, admin-password";
    StationFolder folder;
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each text is looked for anywhere in standard error, so the empty line can appear twice: once
    // for its usage and once for its error. The leading line break in the later texts pins the
    // error to the start of its own line, after the usage.
    const Case cases[] = {
        {{}, "usage: station"},
        {{"connect", "a", "b", "c"}, "usage: station"},
        {{"connect", "request", "x", "y"}, "usage: station"},
        {{"service", "restart"}, "restart"},
        // A sub-command's own usage for a line refused inside it.
        {{"service"}, "usage: station service [-h] [--at-boot] {install,uninstall,status}\nstation service: error: "},
        {{"connect"}, "usage: station connect [-h] [--platform PLATFORM] [--officer OFFICER] [--phone PHONE] "
                      "[--station-code STATION_CODE] [--role ROLE] [--insecure] {request,status,code,forget} [code]\n"},
        {{"install", "--port"}, "usage: station"},
        {{"status", "now"}, "usage: station"},
        // Before any command: what is wrong, named, and the commands there are.
        {{}, "\nstation: error: the argument cmd is required: give one of the commands " + kCommands + ".\n"},
        {{"nonsense"}, "\nstation: error: there is no command \"nonsense\". The commands are " + kCommands + ".\n"},
        {{"restore"}, "\nstation: error: there is no command \"restore\". The commands are " + kCommands + ".\n"},
        {{"--bogus"},
         "\nstation: error: there is no option --bogus (only -h or --help goes before the command). The commands are " +
             kCommands + ".\n"},
    };
    for (const auto& c : cases) {
        const auto r = folder.run(c.args);
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // All cases share one folder, so a single look at the end catches a data folder or database
    // made by any of them.
    EXPECT_FALSE(fs::exists(folder.data()));
    EXPECT_FALSE(fs::exists(folder.db()));
}

// Help that was asked for is a success, with status 0 and its text on standard output, whereas a
// refused line gets its usage on standard error with status 2.
TEST(StationCommandLine, HelpGoesToStandardOutput) {
    StationFolder folder;
    auto r = folder.run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("admin-password"), std::string::npos);
    EXPECT_NE(r.out.find("Look for a newer version and install it (your data is never touched)"), std::string::npos);
    r = folder.run({"install", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("ADVANCED, not needed"), std::string::npos);
    EXPECT_TRUE(r.err.empty());
}

TEST(StationCommandLine, VersionPrintsTheTrimmedFileOrZero) {
    StationFolder folder;
    const auto file = folder.dir() / "premises" / "VERSION";
    // Each pair is the file's content, or nullopt for no file, and the expected line. A file of
    // blanks trims to nothing and so prints 0, just like a missing one.
    const std::optional<std::string> cases[][2] = {
        {std::string(" 2.4.1 \n"), std::string("2.4.1")},
        {std::string(" \n\t"), std::string("0")},
        {std::nullopt, std::string("0")},
    };
    for (const auto& c : cases) {
        // The file of the case before must go first, or the nullopt case would read it. Removing a
        // file that is not there is no error.
        fs::remove(file);
        if (c[0]) std::ofstream(file) << *c[0];
        // PREMISES_DIR names another folder, yet the version still comes from premises/VERSION
        // and, as checked below, that folder is not created.
        const auto r = folder.run({"version"}, {{"PREMISES_DIR", "elsewhere"}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, *c[1] + "\n");
    }
    EXPECT_FALSE(fs::exists(folder.dir() / "elsewhere"));
    EXPECT_FALSE(fs::exists(folder.data()));
}

}  // namespace
}  // namespace canvass::testing
