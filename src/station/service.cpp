/*
 * Builds the launchd, systemd or Windows task definition that starts the station by itself, and
 * drives the system's own tool to install, remove, report on or restart it. The kind is chosen
 * anew from the operating system's name on each call, and one command list feeds every definition
 * as well as the text shown to the operator. An install writes its definition first, where it has
 * a file, and only then calls the tool, because the tool reads that file. Refusals during install
 * end the command with advice on starting by hand, while a restart reports its outcome as a value.
 */
#include "station/service.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/text.h"
#include "station/commands.h"
#include "station/system.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

// Used as the plist's file name, as its Label and as the name the status query asks launchctl for,
// so the three cannot drift apart. An agent installed under another label would not be found by
// uninstall, status or restart.
constexpr const char* kLabel = "org.doorstead.station";
constexpr const char* kUnit = "doorstead.service";

enum class Kind { launchd, windows, systemd };

// Any name other than Darwin or Windows counts as systemd; whether systemctl is really there is
// checked later, by the callers.
Kind kind_of(const Station& s) {
    const std::string os = s.platform.os_name();
    if (os == "Darwin") return Kind::launchd;
    if (os == "Windows") return Kind::windows;
    return Kind::systemd;
}

fs::path plist_path(const Station& s) { return s.platform.home() / "Library" / "LaunchAgents" / (std::string(kLabel) + ".plist"); }
fs::path unit_path(const Station& s) { return s.platform.home() / ".config" / "systemd" / "user" / kUnit; }

// Each character is looked at once, so the & of an entity just added is not escaped again: a&b<c
// becomes a&amp;b&lt;c. Quotes stay as they are, which is enough because the results are used only
// as element text, not inside attributes.
std::string xml_escape(const std::string& v) {
    std::string out;
    for (char c : v) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// A literal word of an ExecStart line: systemd unquotes it and expands % specifiers in every
// word, but $ variables only in the arguments: the executable's own path is taken literally,
// so doubling a $ there would name a file that does not exist.
std::string unit_word(const std::string& v, bool argument) {
    std::string out = "\"";
    for (char c : v) {
        // A backslash or quote gets a backslash, a % is doubled, and a $ is doubled only in an
        // argument. For example /opt/a$b 5% as the executable becomes "/opt/a$b 5%%", and as an
        // argument "/opt/a$$b 5%%".
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%' || (argument && c == '$')) out += c;
        out += c;
    }
    return out + "\"";
}

// For WorkingDirectory, which takes the rest of the line as the path: % specifiers are expanded
// there, but quotes would not be needed for spaces.
std::string doubled_percent(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// The error stream wins unless it is blank; then the tool's ordinary output has to serve as the
// reason.
std::string tool_text(const ProcessResult& r) { return core::trim(core::trim(r.err).empty() ? r.out : r.err); }

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, since buffered text may reach the disk only now and a full disk
    // would otherwise go unnoticed.
    out.close();
    if (!out) throw std::runtime_error("Could not write " + path.string());
}

// systemctl --user answers so when the user has no systemd session on this computer: a login
// over SSH without lingering, root's shell, a container.
bool no_user_session(const std::string& tool_output) {
    return tool_output.find("Failed to connect to bus") != std::string::npos ||
           tool_output.find("DBUS_SESSION_BUS_ADDRESS") != std::string::npos;
}

// What follows a refusal by the service manager: what it means for this station, and how to
// start it all the same. The install has written everything else by then.
std::string cannot_start_by_itself(const Station& s, const std::string& refusal, bool no_session, bool installing) {
    std::string m = refusal + "\n" + (installing ? "The station is installed, but it cannot start by itself here"
                                                   : "The station cannot start by itself here");
    m += no_session ? ": this computer has no systemd session for this user (as over SSH, as root or in a container)."
                    : ", since the service manager refused it.";
    m += " Start it yourself with:  " + run_cmd_text(s.f);
    if (installing) m += "   (or install with --no-service to skip this step)";
    return m;
}

// Runs a service tool; a tool that cannot start at all ends the command.
ProcessResult tool(const Station& s, const std::vector<std::string>& argv, bool capture) {
    try {
        // A tool that runs and fails is no exception: its exit status comes back, and each caller
        // decides whether that matters.
        return s.runner.run(argv, capture);
    } catch (const ProcessStartError& e) {
        s.die("Could not run " + argv.front() + ": " + e.what());
    }
}

}  // namespace

// The single source of the command, program first and arguments after. Change it here and the
// plist, the unit, the Windows task and the operator's hint all follow.
std::vector<std::string> run_cmd_list(const Folders& f) { return {f.executable.string(), "run"}; }

std::string plist_text(const Folders& f) {
    // Both output streams of the agent go to this one log in the data folder.
    const std::string log = xml_escape((f.data / "app.log").string());
    std::string args;
    for (const auto& e : run_cmd_list(f)) args += "<string>" + xml_escape(e) + "</string>";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n" +
           "<plist version=\"1.0\"><dict>\n" +
           "  <key>Label</key><string>" + kLabel + "</string>\n" +
           "  <key>ProgramArguments</key><array>" + args + "</array>\n" +
           "  <key>WorkingDirectory</key><string>" + xml_escape(f.app.string()) + "</string>\n" +
           "  <key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n" +
           "  <key>StandardOutPath</key><string>" + log + "</string><key>StandardErrorPath</key><string>" + log +
           "</string>\n" + "</dict></plist>\n";
}

std::string unit_text(const Folders& f) {
    std::string exec;
    for (const auto& e : run_cmd_list(f)) {
        if (!exec.empty()) exec += ' ';
        // The second parameter tells arguments from the executable: exec is still empty at the
        // first word, giving false, and holds at least that word and a space at later ones, giving
        // true.
        exec += unit_word(e, !exec.empty());
    }
    return "[Unit]\nDescription=Tallyvox (this polling station)\nAfter=network-online.target\n[Service]\n"
           "WorkingDirectory=" + doubled_percent(f.app.string()) + "\nExecStart=" + exec +
           "\nRestart=always\nRestartSec=5\n[Install]\nWantedBy=default.target\n";
}

std::string run_cmd_text(const Folders& f) {
    std::string out;
    for (const auto& e : run_cmd_list(f)) {
        if (!out.empty()) out += ' ';
        out += e;
    }
    return out;
}

std::string task_command(const Folders& f) {
    std::string out;
    for (const auto& e : run_cmd_list(f)) {
        if (!out.empty()) out += ' ';
        // The quotes keep a path with spaces in one piece. No escaping is needed, because a
        // Windows file name cannot contain a double quote.
        out += '"' + e + '"';
    }
    return out;
}

// Any action but install and uninstall falls through to the status report. Calls whose result is
// dropped are steps that may fail harmlessly, such as stopping something that is not running.
void service(const Station& s, const std::string& action, bool at_boot, bool installing) {
    switch (kind_of(s)) {
        case Kind::launchd: {
            const fs::path plist = plist_path(s);
            if (action == "install") {
                write_text(plist, plist_text(s.f));
                // An agent loaded by an earlier install has to go first, or launchd would keep
                // running the old definition. On a first install there is nothing to unload, so
                // the result is ignored.
                tool(s, {"launchctl", "unload", plist.string()}, true);
                if (tool(s, {"launchctl", "load", "-w", plist.string()}, false).status != 0)
                    s.die(cannot_start_by_itself(s, "launchctl could not load " + plist.string() + ".", false, installing));
                s.say("  It will start by itself when you log in to this Mac.");
            } else if (action == "uninstall") {
                // Unloading names the plist file, so it has to come before the removal.
                tool(s, {"launchctl", "unload", plist.string()}, true);
                std::error_code ec;
                fs::remove(plist, ec);
            } else {
                tool(s, {"launchctl", "list", kLabel}, false);
            }
            return;
        }
        case Kind::windows: {
            if (action == "install") {
                // A start at boot needs administrator rights; without them the install goes on
                // with a start at logon rather than failing.
                const bool boot = at_boot && s.platform.is_admin_windows();
                if (at_boot && !boot) {
                    s.say("  (Starting before anyone logs in needs an Administrator PowerShell; using \"when someone "
                          "logs in\" instead.)");
                }
                // /F replaces a task of the same name without asking, so installing again works
                // and picks up a moved executable.
                auto r = tool(s, {"schtasks", "/Create", "/TN", SERVICE, "/TR", task_command(s.f), "/SC",
                                  boot ? "ONSTART" : "ONLOGON", "/RL", "LIMITED", "/F"},
                              true);
                if (r.status != 0)
                    s.die(cannot_start_by_itself(s, "Could not set it to start by itself: " + tool_text(r), false,
                                                 installing));
                // The trigger fires only at the next start or logon, so the task is also started
                // now.
                tool(s, {"schtasks", "/Run", "/TN", SERVICE}, true);
                s.say(std::string("  It will start by itself ") + (boot ? "when the computer starts." : "when someone logs in."));
            } else if (action == "uninstall") {
                // Deleting a task does not stop its running instance, so that is ended first.
                tool(s, {"schtasks", "/End", "/TN", SERVICE}, true);
                tool(s, {"schtasks", "/Delete", "/TN", SERVICE, "/F"}, true);
            } else {
                tool(s, {"schtasks", "/Query", "/TN", SERVICE}, false);
            }
            return;
        }
        case Kind::systemd: {
            // Guards all three actions. It returns normally instead of dying, so a caller in the
            // middle of an install can carry on.
            if (!s.platform.find_on_path("systemctl")) {
                s.say("  Could not set it to start by itself on this system. To start it yourself:  " +
                      run_cmd_text(s.f));
                return;
            }
            const fs::path unit = unit_path(s);
            if (action == "install") {
                write_text(unit, unit_text(s.f));
                // The order matters: systemd must reread its unit files before it can enable the
                // one just written. The first refusal ends the command, so enable is not tried
                // after a failed reload.
                for (const std::vector<std::string>& argv :
                     {std::vector<std::string>{"systemctl", "--user", "daemon-reload"},
                      std::vector<std::string>{"systemctl", "--user", "enable", "--now", kUnit}}) {
                    auto r = tool(s, argv, true);
                    if (r.status != 0) {
                        const std::string why = tool_text(r);
                        s.die(cannot_start_by_itself(s, "systemd refused: " + why, no_user_session(why), installing));
                    }
                }
                // A user's systemd instance normally lives only while that user is logged in;
                // lingering lets it start with the computer.
                tool(s, {"loginctl", "enable-linger", s.platform.login()}, true);
                s.say("  It will start by itself when the computer starts.");
            } else if (action == "uninstall") {
                // Disabling comes before the file is removed, as systemctl reads the unit's
                // install section to find which links to drop.
                tool(s, {"systemctl", "--user", "disable", "--now", kUnit}, true);
                std::error_code ec;
                fs::remove(unit, ec);
            } else {
                // Captured, so that a report systemd could not give is not passed off as one.
                const auto r = tool(s, {"systemctl", "--user", "status", kUnit, "--no-pager"}, true);
                std::string shown = r.out;
                while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) shown.pop_back();
                if (!shown.empty()) s.say(shown);
                // systemctl status exits with 3 for a stopped unit yet still prints a useful
                // report, so any printed text counts as an answer. Only a failure with nothing on
                // the output goes on to the errors below.
                if (r.status == 0 || !shown.empty()) return;
                const std::string why = tool_text(r);
                if (no_user_session(why)) s.die(cannot_start_by_itself(s, "systemd could not be asked: " + why, true, false));
                s.die("The station is not set to start by itself on this computer (systemd: " + why +
                      "). To set it up:  station service install");
            }
            return;
        }
    }
}

// Calls the runner directly and not through tool(), whose FatalStop is no std::exception and would
// escape the catch below. A caller thus gets a value even when a tool cannot be started.
Restart restart_service_outcome(const Station& s) {
    const auto done = [](bool ok) { return ok ? Restart::restarted : Restart::not_restarted; };
    try {
        switch (kind_of(s)) {
            case Kind::launchd: {
                const fs::path plist = plist_path(s);
                if (!fs::exists(plist)) return Restart::not_restarted;
                s.runner.run({"launchctl", "unload", plist.string()}, true);
                return done(s.runner.run({"launchctl", "load", "-w", plist.string()}, false).status == 0);
            }
            case Kind::windows:
                // The query changes nothing; it tells whether a task is installed before anything
                // is stopped.
                if (s.runner.run({"schtasks", "/Query", "/TN", SERVICE}, true).status != 0) return Restart::not_restarted;
                s.runner.run({"schtasks", "/End", "/TN", SERVICE}, true);
                return done(s.runner.run({"schtasks", "/Run", "/TN", SERVICE}, true).status == 0);
            case Kind::systemd: {
                if (!s.platform.find_on_path("systemctl")) return Restart::no_autostart;
                const auto r = s.runner.run({"systemctl", "--user", "restart", kUnit}, true);
                if (r.status == 0) return Restart::restarted;
                // A missing user session is told apart from other refusals, such as a unit that
                // was never installed.
                return no_user_session(tool_text(r)) ? Restart::no_autostart : Restart::not_restarted;
            }
        }
    } catch (const std::exception&) {
        return Restart::not_restarted;
    }
    return Restart::not_restarted;
}

bool restart_service(const Station& s) { return restart_service_outcome(s) == Restart::restarted; }

// Leaves `installing` at false, so a refusal does not claim that the station has just been
// installed.
void cmd_service(const Station& s, const std::string& action, bool at_boot) { service(s, action, at_boot); }

}  // namespace canvass::station
