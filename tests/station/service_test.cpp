// Autostart definitions: the commands run per platform, the files written, and the texts that
// systemd and launchd must read back exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "station/service.h"
#include "station_fixture.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;
using Argvs = std::vector<std::vector<std::string>>;

// One row of the table: the machine as it should appear, the action asked for, and what must come
// of it in commands, output and errors.
struct ServiceCase {
    std::string name;
    std::string os;
    std::string action;
    // Whether a start before anyone logs in is asked for. What it leads to depends on the
    // platform: systemd adds lingering, Windows needs admin for it, and the macOS row still starts
    // at login.
    bool at_boot = false;
    bool admin = false;
    // False takes systemctl off the fake search path, which leaves the station with no way to set
    // up a start by itself.
    bool systemctl = true;
    // Keyed by the beginning of a command line, with exit status, standard output and standard
    // error as the value. Commands without an entry succeed, which is why the plain rows leave
    // this empty.
    std::map<std::string, station::ProcessResult> answers;
    // A function and not a fixed list, because the expected paths lie in the fixture's temporary
    // folder and are known only once that case has its fixture.
    std::function<Argvs(const StationFixture&)> argv;
    std::string out;
    std::string died;  // empty: returns normally
};

// Table of platform, action and the exact commands expected. The FreeBSD row expects the systemctl
// commands as well, so that way of working is not tied to the name Linux.
TEST(StationService, CommandsAndLinesPerPlatform) {
    const auto plist = [](const StationFixture& fx) {
        return (fx.platform.home_dir / "Library/LaunchAgents/org.doorstead.station.plist").string();
    };
    // The scheduler takes the command as a single string, so the program and its argument are each
    // put in quotes; a folder name with a space would otherwise split the path.
    const auto task = [](const StationFixture& fx) { return "\"" + fx.s.f.executable.string() + "\" \"run\""; };
    const std::vector<ServiceCase> cases = {
        {"systemd install", "Linux", "install", true, false, true, {},
         [](const StationFixture&) {
             // The order matters: systemd must read the new unit file before it can enable it.
             // Lingering comes last and only for a start at boot, since without it a user's
             // services wait for that user to log in.
             return Argvs{{"systemctl", "--user", "daemon-reload"},
                          {"systemctl", "--user", "enable", "--now", "doorstead.service"},
                          {"loginctl", "enable-linger", "operator"}};
         },
         "  It will start by itself when the computer starts.\n", ""},
        {"systemd refuses", "Linux", "install", false, false, true,
         {{"systemctl --user enable", {1, "out text", " Unit is masked. \n"}}},
         [](const StationFixture&) {
             // Enabling fails here, so nothing may follow it. The message uses standard error and
             // not "out text", with the blanks and the line end trimmed: " Unit is masked. \n"
             // becomes "Unit is masked."
             return Argvs{{"systemctl", "--user", "daemon-reload"},
                          {"systemctl", "--user", "enable", "--now", "doorstead.service"}};
         },
         "", "systemd refused: Unit is masked."},
        // No systemd session for this user (SSH, root, a container): what it means and how to go on.
        {"systemd without a session", "Linux", "install", false, false, true,
         {{"systemctl --user daemon-reload", {1, "", "Failed to connect to bus: No medium found\n"}}},
         [](const StationFixture&) { return Argvs{{"systemctl", "--user", "daemon-reload"}}; }, "",
         "systemd refused: Failed to connect to bus: No medium found\nThe station cannot start by itself here: this "
         "computer has no systemd session for this user (as over SSH, as root or in a container). Start it yourself "
         "with:  "},
        {"systemd status", "Linux", "status", false, false, true,
         {{"systemctl --user status", {3, "  doorstead.service - Tallyvox\n     Active: inactive (dead)\n", ""}}},
         [](const StationFixture&) { return Argvs{{"systemctl", "--user", "status", "doorstead.service", "--no-pager"}}; },
         "  doorstead.service - Tallyvox\n     Active: inactive (dead)\n", ""},
        {"systemd status without a session", "Linux", "status", false, false, true,
         {{"systemctl --user status", {1, "", "Failed to connect to bus: No medium found\n"}}},
         [](const StationFixture&) { return Argvs{{"systemctl", "--user", "status", "doorstead.service", "--no-pager"}}; },
         "", "systemd could not be asked: Failed to connect to bus: No medium found\nThe station cannot start by itself here"},
        {"systemd status, never installed", "Linux", "status", false, false, true,
         {{"systemctl --user status", {4, "", "Unit doorstead.service could not be found.\n"}}},
         [](const StationFixture&) { return Argvs{{"systemctl", "--user", "status", "doorstead.service", "--no-pager"}}; },
         "",
         "The station is not set to start by itself on this computer (systemd: Unit doorstead.service could not be "
         "found.). To set it up:  station service install"},
        {"systemd uninstall", "FreeBSD", "uninstall", false, false, true, {},
         [](const StationFixture&) { return Argvs{{"systemctl", "--user", "disable", "--now", "doorstead.service"}}; }, "",
         ""},
        {"no systemctl", "Linux", "status", false, false, false, {}, [](const StationFixture&) { return Argvs{}; },
         "", ""},
        {"macOS install", "Darwin", "install", true, false, true, {},
         [plist](const StationFixture& fx) {
             // An agent that is already loaded is unloaded first, so the load picks up the newly
             // written file. On a first install there is nothing to unload, and the load has to
             // follow all the same.
             return Argvs{{"launchctl", "unload", plist(fx)}, {"launchctl", "load", "-w", plist(fx)}};
         },
         "  It will start by itself when you log in to this Mac.\n", ""},
        {"macOS load fails", "Darwin", "install", false, false, true, {{"launchctl load", {5, "", ""}}},
         [plist](const StationFixture& fx) {
             // The tool exits with 5 and prints nothing, so the station's own sentence has to be
             // enough to explain the failure.
             return Argvs{{"launchctl", "unload", plist(fx)}, {"launchctl", "load", "-w", plist(fx)}};
         },
         "", "launchctl could not load"},
        {"macOS uninstall", "Darwin", "uninstall", false, false, true, {},
         [plist](const StationFixture& fx) { return Argvs{{"launchctl", "unload", plist(fx)}}; }, "", ""},
        {"Windows at boot without admin", "Windows", "install", true, false, true, {},
         [task](const StationFixture& fx) {
             // A start at boot was asked for without admin rights, so the task falls back to
             // ONLOGON and the output says so. /F replaces a task of the same name, which lets
             // install be repeated, and /Run starts the station now instead of at the next login.
             return Argvs{{"schtasks", "/Create", "/TN", "doorstead", "/TR", task(fx), "/SC", "ONLOGON", "/RL", "LIMITED", "/F"},
                          {"schtasks", "/Run", "/TN", "doorstead"}};
         },
         "  (Starting before anyone logs in needs an Administrator PowerShell; using \"when someone logs in\" "
         "instead.)\n  It will start by itself when someone logs in.\n",
         ""},
        {"Windows at boot as admin", "Windows", "install", true, true, true, {},
         [task](const StationFixture& fx) {
             // With admin rights the same request gives ONSTART, and the note about the fallback
             // is gone.
             return Argvs{{"schtasks", "/Create", "/TN", "doorstead", "/TR", task(fx), "/SC", "ONSTART", "/RL", "LIMITED", "/F"},
                          {"schtasks", "/Run", "/TN", "doorstead"}};
         },
         "  It will start by itself when the computer starts.\n", ""},
        {"Windows refuses", "Windows", "install", false, false, true, {{"schtasks /Create", {1, " Access is denied. \r\n", ""}}},
         [task](const StationFixture& fx) {
             // The task could not be created, so /Run is not tried. The reason stands on standard
             // output this time, with standard error empty, and must still reach the message,
             // trimmed of its spaces and "\r\n".
             return Argvs{{"schtasks", "/Create", "/TN", "doorstead", "/TR", task(fx), "/SC", "ONLOGON", "/RL", "LIMITED", "/F"}};
         },
         "", "Could not set it to start by itself: Access is denied."},
        {"Windows uninstall", "Windows", "uninstall", false, false, true, {},
         [](const StationFixture&) {
             // The running task is ended first, because deleting a task does not stop the program
             // it has started.
             return Argvs{{"schtasks", "/End", "/TN", "doorstead"}, {"schtasks", "/Delete", "/TN", "doorstead", "/F"}};
         },
         "", ""},
    };
    for (const auto& c : cases) {
        // Adds the case's name to each failure message, since all the rows fail on the same few
        // lines.
        SCOPED_TRACE(c.name);
        StationFixture fx;
        fx.platform.os = c.os;
        // Unit files and agents are written below the home folder, so it is moved into the
        // temporary folder to leave the real one of whoever runs the tests untouched.
        fx.platform.home_dir = fx.dir.path() / "home";
        fx.platform.admin = c.admin;
        if (!c.systemctl) fx.platform.on_path.erase("systemctl");
        fx.runner.answers = c.answers;
        if (c.died.empty()) {
            station::service(fx.s, c.action, c.at_boot);
        } else {
            // The reason is printed to err before the exception is thrown. The table gives just a
            // part of it, because some messages go on with a path that differs from run to run.
            EXPECT_THROW(station::service(fx.s, c.action, c.at_boot), station::FatalStop);
            EXPECT_NE(fx.err.str().find(c.died), std::string::npos) << fx.err.str();
        }
        // Compares the complete list in order, also after a failure, so a command too many counts
        // as much as a missing one.
        EXPECT_EQ(fx.runner.argvs(), c.argv(fx));
        // The text for a machine without systemctl contains the path of the executable, which the
        // table cannot know, so it is put together here.
        if (c.systemctl) {
            EXPECT_EQ(fx.out.str(), c.out);
        } else {
            EXPECT_EQ(fx.out.str(), "  Could not set it to start by itself on this system. To start it yourself:  " +
                                        fx.s.f.executable.string() + " run\n");
        }
    }
}

// The table above checks the commands; this test checks the file on disk, for the two platforms
// that keep their definition in one.
TEST(StationService, InstallWritesAndUninstallRemovesTheDefinition) {
    for (const std::string os : {"Linux", "Darwin"}) {
        StationFixture fx;
        fx.platform.os = os;
        fx.platform.home_dir = fx.dir.path() / "home";
        const fs::path file = os == "Linux" ? fx.platform.home_dir / ".config/systemd/user/doorstead.service"
                                            : fx.platform.home_dir / "Library/LaunchAgents/org.doorstead.station.plist";
        station::service(fx.s, "install", false);
        // Compared with the same generator functions that the last two tests hand to systemd and
        // plistlib, so what those accept is what gets installed. A missing file reads as an empty
        // optional and does not compare equal.
        EXPECT_EQ(core::read_file(file), os == "Linux" ? station::unit_text(fx.s.f) : station::plist_text(fx.s.f));
        station::service(fx.s, "uninstall", false);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(fx.out.str().find("uninstall"), std::string::npos);
    }
}

TEST(StationService, AToolThatCannotStartEndsTheCommand) {
    StationFixture fx;
    fx.platform.home_dir = fx.dir.path() / "home";
    // The tool is on the search path but cannot be started, which is different from a tool that
    // runs and reports an error. It has to end the command with a message naming the tool.
    fx.runner.missing = {"systemctl"};
    EXPECT_THROW(station::service(fx.s, "install", false), station::FatalStop);
    EXPECT_NE(fx.err.str().find("Could not run systemctl: "), std::string::npos);
}

TEST(StationService, RestartTellsWhereNothingCanStartTheStation) {
    StationFixture fx;
    // The same command fails in two ways that must be told apart. Without a session bus, nothing
    // on this machine can start the station, so the outcome is no_autostart.
    fx.runner.answers = {{"systemctl --user restart", {1, "", "Failed to connect to bus: No medium found"}}};
    EXPECT_EQ(station::restart_service_outcome(fx.s), station::Restart::no_autostart);
    // Here systemd did answer but has no such unit. A start by itself would be possible on this
    // machine, so the outcome is not_restarted.
    fx.runner.answers = {{"systemctl --user restart", {5, "", "Unit doorstead.service not found."}}};
    EXPECT_EQ(station::restart_service_outcome(fx.s), station::Restart::not_restarted);
    // With no systemctl at all the result is the same as with no session, and the simpler
    // restart_service turns it into false.
    fx.platform.on_path.erase("systemctl");
    EXPECT_EQ(station::restart_service_outcome(fx.s), station::Restart::no_autostart);
    EXPECT_FALSE(station::restart_service(fx.s));
}

TEST(StationService, RestartAnswersFalseWhereNothingWasInstalled) {
    for (const std::string os : {"Linux", "Darwin", "Windows"}) {
        StationFixture fx;
        fx.platform.os = os;
        fx.platform.home_dir = fx.dir.path() / "home";
        // Both answers are set for all three systems, but Linux meets the first and Windows the
        // second. On macOS neither applies: there the absence of the agent's file is what makes
        // the answer false.
        fx.runner.answers = {{"systemctl --user restart", {1, "", "not loaded"}}, {"schtasks /Query", {1, "", "none"}}};
        EXPECT_FALSE(station::restart_service(fx.s)) << os;
        // From here on the commands succeed, as they would after an install.
        fx.runner.answers.clear();
        // macOS also needs the file to exist. Its content does not matter in this test, because
        // the recording runner never hands it to launchctl.
        if (os == "Darwin") {
            fs::create_directories(fx.platform.home_dir / "Library/LaunchAgents");
            std::ofstream(fx.platform.home_dir / "Library/LaunchAgents/org.doorstead.station.plist") << "x";
        }
        EXPECT_TRUE(station::restart_service(fx.s)) << os;
        // A tool that cannot be started gives false here, where the same fault ends an install
        // with FatalStop. A restart is a side step of other commands and must not bring them down.
        fx.runner.missing = {"systemctl", "launchctl", "schtasks"};
        EXPECT_FALSE(station::restart_service(fx.s)) << os;
        // restart_service prints nothing in any of these cases; telling the user is left to its
        // caller.
        EXPECT_TRUE(fx.out.str().empty());
    }
}

// A folder name holding every character the two formats treat specially.
const char* kAwkwardFolder = "we ird %d & <x> $HOME";

TEST(StationService, SystemdAcceptsTheUnitForAnAwkwardFolder) {
    StationFixture fx;
    const fs::path app = fx.dir.path() / kAwkwardFolder;
    fs::create_directories(app);
    // systemd's check looks at whether the program named in the unit exists and can be executed,
    // so a small real one is put there under the station's name.
    fs::copy_file("/bin/true", app / "station");
    const auto folders = station::Folders::for_executable(app / "station", std::nullopt, app);
    // The unit file lies outside the awkward folder, so the strange characters are tested inside
    // the unit's text and not in the shell command below.
    const fs::path unit = fx.dir.path() / "doorstead.service";
    std::ofstream(unit) << station::unit_text(folders);
    // Standard error is joined to the output, because warnings are written there and would
    // otherwise be lost to the test.
    const std::string cmd = "systemd-analyze verify '" + unit.string() + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0) << out << station::unit_text(folders);
    // Exit status 0 is not enough: systemd may warn about a line, skip it and still succeed. Only
    // silence shows that the whole unit was understood.
    EXPECT_EQ(out, "");
}

TEST(StationService, LaunchdReadsBackArgumentsAndFolder) {
    StationFixture fx;
    const fs::path app = fx.dir.path() / kAwkwardFolder;
    // Nothing is created on disk for this folder. The property list is read but not run, so the
    // paths have to be right only as text.
    const auto folders = station::Folders::for_executable(app / "station", std::nullopt, app);
    const fs::path plist = fx.dir.path() / "agent.plist";
    std::ofstream(plist) << station::plist_text(folders);
    const fs::path script = fx.dir.path() / "read.py";
    // Python's plistlib is a reader independent of the code that wrote the file. It undoes the XML
    // escapes, and printing JSON carries the values back without quoting trouble.
    std::ofstream(script) << "import json, plistlib, sys\n"
                             "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                             "print(json.dumps([d['ProgramArguments'], d['WorkingDirectory'], d['Label'],"
                             " d['KeepAlive'], d['StandardOutPath']]))\n";
    const std::string cmd = "python3 '" + script.string() + "' '" + plist.string() + "'";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ASSERT_EQ(::pclose(p), 0);
    const auto got = nlohmann::json::parse(out);
    // The program and "run" must come back as two separate arguments, with the spaces, "&" and
    // "<x>" of the folder name unchanged. One joined string would make launchd look for a program
    // of that whole name.
    EXPECT_EQ(got[0], (nlohmann::json{(app / "station").string(), "run"}));
    EXPECT_EQ(got[1], app.string());
    EXPECT_EQ(got[2], "org.doorstead.station");
    // KeepAlive makes launchd start the station again when it ends, and the log goes to the data
    // folder next to the station's other files.
    EXPECT_EQ(got[3], true);
    EXPECT_EQ(got[4], (folders.data / "app.log").string());
}

}  // namespace
}  // namespace canvass::testing
