/*
 * Turns the command line into one struct of options per sub-command, runs the command that was
 * named, and maps its outcome to an exit status. The program's entry blocks the stop signals,
 * finds its own executable and folders, and puts together the Station that the commands work
 * through. Parsing then fills the structs, and one command runs with its own struct. Refused lines
 * are answered here with a usage line and a reason, while a command reports trouble by throwing.
 */
#include <unistd.h>

#include <cctype>
#include <exception>
#include <iostream>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/settings.h"
#include "release/release.h"
#include "station/backups.h"
#include "station/commands.h"
#include "station/https_front.h"
#include "station/system.h"
#include "web/serve.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

// Written by hand, unlike the command list in top_level_problem, so a new sub-command has to be
// added here as well.
constexpr const char* kUsage =
    "usage: station [-h] {install,connect,run,status,copy,update,version,card,backup,service,admin-password} ...";

// Binds a value option whose absence must stay visible as nothing.
CLI::Option* value(CLI::App* app, const std::string& flag, Opt& target, const std::string& help = "") {
    // The callback runs when the option was typed, so otherwise the target stays nothing. It holds
    // the target by reference, so the target must still exist when the line is parsed.
    return app->add_option_function<std::string>(flag, [&target](const std::string& v) { target = v; }, help);
}

// The usage line of one sub-command, in the form of the program's own line: options first (a
// value option with its value's name in capitals), then the bare words, a choice as {a,b,c}.
std::string usage_of(const CLI::App& sub) {
    // Collected apart, because options and bare words can be declared in any order but are printed
    // options first. For card this gives: usage: station card [-h] [--address ADDRESS] [--open]
    std::string options, words;
    for (const CLI::Option* o : sub.get_options()) {
        if (o == sub.get_help_ptr()) continue;
        if (o->get_positional()) {
            std::string word = o->get_name(true);
            const std::string type = o->get_type_name();
            // A choice check adds its set in braces to the type name, and that set replaces the
            // word: connect shows {request,status,code,forget} and then [code], which is optional.
            if (const auto brace = type.find('{'); brace != std::string::npos) word = type.substr(brace);
            words += " " + (o->get_required() ? word : "[" + word + "]");
            continue;
        }
        const std::string flag = o->get_name();
        // A flag takes no value, so it is shown without a value name.
        if (o->get_expected_max() == 0) {
            options += " [" + flag + "]";
            continue;
        }
        // The value name is the flag without its leading dashes, so --station-code becomes
        // STATION_CODE. The cast to unsigned char is needed because toupper is undefined for
        // negative values.
        std::string value = flag.substr(flag.find_first_not_of('-'));
        for (char& c : value) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        options += " [" + flag + " " + value + "]";
    }
    return "usage: station " + sub.get_name() + " [-h]" + options + words;
}

// What is wrong with a line refused before any sub-command: nothing given, an option in front
// of the command, or a word that names no command. Each names the commands there are.
std::string top_level_problem(const CLI::App& app, int argc, const char* const* argv) {
    std::string commands;
    // An empty filter lists the declared commands; calling without an argument would list just
    // those parsed, which is none on a line refused this early.
    for (const CLI::App* sub : app.get_subcommands({})) commands += (commands.empty() ? "" : ", ") + sub->get_name();
    // Must come before argv[1] is read, since without arguments there is no such text.
    if (argc < 2) return "the argument cmd is required: give one of the commands " + commands + ".";
    const std::string first = argv[1];
    if (first.starts_with("-"))
        return "there is no option " + first + " (only -h or --help goes before the command). The commands are " +
               commands + ".";
    return "there is no command \"" + first + "\". The commands are " + commands + ".";
}

}  // namespace

void cmd_version(const Station& s) { s.say(release::read_version(s.f.app)); }

void cmd_backup(const Station& s, const Opt& copy_to) {
    std::error_code ec;
    // With the error code an unreadable path counts as no database instead of throwing.
    if (!fs::exists(s.f.db, ec)) s.die(NO_DATABASE_YET);
    backup(s, copy_to, false);
}


int station_main(const Station& s, int argc, const char* const* argv) {
    CLI::App app{"", "station"};
    // Exactly one command per line, which is what lets the chain after parsing stop at its first
    // match.
    app.require_subcommand(1);

    // The structs live in this function because the options write into them during parsing, and
    // the chosen command reads them afterwards.
    InstallArgs ia;
    auto* install = app.add_subcommand("install");
    value(install, "--name", ia.name);
    value(install, "--campaign", ia.campaign);
    value(install, "--port", ia.port);
    install->add_flag("--lan", ia.lan,
                      "ADVANCED, not needed: let phones on the station Wi-Fi use this computer (phones normally use "
                      "mobile data and the Tallyvox address)");
    value(install, "--urnwell-url", ia.urnwell_url);
    value(install, "--sync-secret", ia.sync_secret);
    value(install, "--device-id", ia.device_id);
    value(install, "--tiles", ia.tiles);
    value(install, "--admin-password", ia.admin_password);
    install->add_flag("--no-service", ia.no_service);
    install->add_flag("--at-boot", ia.at_boot);
    value(install, "--copy-backups-to", ia.copy_backups_to);
    value(install, "--platform", ia.platform);
    value(install, "--officer", ia.officer);
    value(install, "--phone", ia.phone);
    value(install, "--station-code", ia.station_code);
    value(install, "--officer-role", ia.officer_role);
    install->add_flag("--insecure", ia.insecure);

    ConnectArgs ca;
    auto* connect = app.add_subcommand("connect");
    connect->add_option("what", ca.what)->required()->check(CLI::IsMember({"request", "status", "code", "forget"}));
    // No dashes make this a bare word, filled after "what" because it is declared later: in
    // "connect code ABCDE-FGHJK" the first word is the action and the second lands here.
    value(connect, "code", ca.code);
    value(connect, "--platform", ca.platform);
    value(connect, "--officer", ca.officer);
    value(connect, "--phone", ca.phone);
    value(connect, "--station-code", ca.station_code);
    value(connect, "--role", ca.role);
    connect->add_flag("--insecure", ca.insecure);

    RunArgs ra;
    auto* run = app.add_subcommand("run");
    value(run, "--port", ra.port);
    run->add_flag("--lan", ra.lan);

    auto* status = app.add_subcommand("status");
    auto* copy = app.add_subcommand("copy");

    UpdateArgs ua;
    auto* update = app.add_subcommand("update", "Look for a newer version and install it (your data is never touched)");
    update->add_flag("--check", ua.check, "only look, do not install");
    update->add_flag("--yes", ua.yes);
    update->add_flag("--rollback", ua.rollback, "go back to the previous version");

    auto* version = app.add_subcommand("version");

    CardArgs cda;
    auto* card = app.add_subcommand("card");
    value(card, "--address", cda.address);
    card->add_flag("--open", cda.open);

    Opt copy_to;
    auto* backup_cmd = app.add_subcommand("backup");
    value(backup_cmd, "--copy-to", copy_to);

    std::string action;
    bool at_boot = false;
    auto* service = app.add_subcommand("service");
    service->add_option("action", action)->required()->check(CLI::IsMember({"install", "uninstall", "status"}));
    service->add_flag("--at-boot", at_boot);

    Opt user;
    auto* admin_password = app.add_subcommand("admin-password");
    value(admin_password, "user", user);

    try {
        // Both help exceptions derive from ParseError, so they are caught ahead of it; otherwise
        // asking for help would be reported as an error with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::ParseError& e) {
        // A line refused inside a sub-command shows that sub-command's usage.
        for (const CLI::App* sub : app.get_subcommands(nullptr)) {
            // A sub-command counts as parsed once its word was reached, even if its own options
            // were then refused.
            if (!sub->parsed()) continue;
            std::cerr << usage_of(*sub) << "\nstation " << sub->get_name() << ": error: " << e.what() << "\n";
            return 2;
        }
        std::cerr << kUsage << "\nstation: error: " << top_level_problem(app, argc, argv) << "\n";
        return 2;
    }

    try {
        // The structs are complete by now, so a command never starts on a half-read line.
        if (install->parsed()) cmd_install(s, ia);
        else if (connect->parsed()) cmd_connect(s, ca);
        else if (run->parsed()) cmd_run(s, ra);
        else if (status->parsed()) cmd_status(s);
        else if (copy->parsed()) cmd_copy(s);
        else if (update->parsed()) cmd_update(s, ua);
        else if (version->parsed()) cmd_version(s);
        else if (card->parsed()) cmd_card(s, cda);
        else if (backup_cmd->parsed()) cmd_backup(s, copy_to);
        else if (service->parsed()) cmd_service(s, action, at_boot);
        else if (admin_password->parsed()) cmd_admin_password(s, user);
    } catch (const FatalStop& e) {
        // The status travels in the exception and nothing is printed here, unlike for other
        // exceptions, which get an error line and status 1.
        return e.status;
    } catch (const std::exception& e) {
        s.console.error_line("Error: " + std::string(e.what()));
        return 1;
    }
    return 0;
}

int run_station_program(int argc, char** argv) {
    // Before any thread exists, so that `run` stops through its sigwait alone.
    web::block_stop_signals();
    std::error_code ec;
    // The kernel's link gives the real path of the binary however it was started; argv[0] is the
    // fallback when the link cannot be read.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) exe = fs::absolute(argv[0]);
    fs::path cwd = fs::current_path(ec);
    // The runner comes before the platform, which is built on it, and these objects outlast the
    // call to station_main below.
    Console console = Console::standard();
    SystemRunner runner;
    SystemPlatform platform(runner);
    // The HTTPS front and the stop wait are handed over as functions and not called here, so
    // commands that need neither do not start them.
    Station s{Folders::for_executable(exe, core::env_get("PREMISES_DIR"), cwd),
              console,
              platform,
              runner,
              core::system_clock(),
              make_https_front,
              web::wait_for_stop_signal};
    return station_main(s, argc, argv);
}

}  // namespace canvass::station
