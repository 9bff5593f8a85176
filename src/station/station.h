// The station program's shared value: the folders of one station, the console through which
// the commands talk to the operator, the operating system and the clock. main builds one and
// hands it to every command; tests build their own with fakes.
#pragma once
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"

namespace canvass::station {

class Platform;
class ProcessRunner;
class PhoneFront;

inline constexpr const char* SERVICE = "doorstead";
inline constexpr int KEEP_BACKUPS = 14;
inline constexpr const char* SYNC_PATH = "/api/v2/premises/sync";
// What a command that needs the station database says in a folder that was never installed.
inline constexpr const char* NO_DATABASE_YET = "There is no database yet. Run the installer first.";

// The station program's fatal stop. Deliberately not a std::exception: the guards that catch
// ordinary errors let it pass, and only main (exit 1) and the daily loop (ends one job) stop it.
struct FatalStop {
    std::string message;
    int status = 1;  // the program's exit status
};

// Where one station keeps its files, fixed once at start and never changed.
struct Folders {
    bool frozen = true;             // always the released executable
    std::filesystem::path app;      // the station folder (holds the executable)
    std::filesystem::path here;     // app/premises: starter database, version, release key
    std::filesystem::path data;     // PREMISES_DIR, else app/premises-data
    std::filesystem::path db;       // app/canvassing.db
    std::filesystem::path env_file;   // data/premises.env
    std::filesystem::path info_file;  // data/station.json
    std::filesystem::path hqcopy;     // data/hq-copy
    std::filesystem::path pending;    // data/pending-link.json
    std::filesystem::path link;       // data/link.json
    std::filesystem::path card;       // data/station-card.html
    std::filesystem::path executable; // the station program itself

    // `premises_dir` is PREMISES_DIR as the environment has it; an empty value counts as unset
    // and a relative one is taken against `cwd` (the folder the command was started in), so
    // that settings and backups never end up in two places once a command changes folder.
    static Folders for_executable(const std::filesystem::path& executable,
                                  const std::optional<std::string>& premises_dir,
                                  const std::filesystem::path& cwd);
    std::filesystem::path backups() const { return data / "backups"; }
};

// The operator's console. say and die are safe from any thread.
class Console {
public:
    Console(std::ostream& out, std::ostream& err, std::istream& in, bool terminal);
    // The process's own standard streams.
    static Console standard();

    void say(const std::string& m = "");
    // "\n" + m + "\n\n" on the error stream, then the fatal stop.
    [[noreturn]] void die(const std::string& m, int status = 1);
    // One line with the prompt shown; an empty text at the end of input.
    std::string ask(const std::string& prompt);
    // The same without echo when the input is a terminal; a Ctrl+C there is a fatal stop with
    // status 130, the terminal echoing again.
    std::string ask_hidden(const std::string& prompt);
    // A line of an error that is not a fatal stop (a job's problem, an escaped error).
    void error_line(const std::string& m);
    bool is_terminal() const { return terminal_; }

private:
    std::ostream& out_;
    std::ostream& err_;
    std::istream& in_;
    bool terminal_;
    std::mutex mu_;
};

struct Station {
    Folders f;
    Console& console;
    Platform& platform;
    ProcessRunner& runner;
    const core::Clock& clock;
    // The HTTPS front for phones (empty: this build has none, so --lan serves plain HTTP).
    std::function<std::unique_ptr<PhoneFront>()> phone_front;
    // How long `run` serves: until this returns (main waits for SIGINT or SIGTERM).
    std::function<int()> wait_for_stop;

    void say(const std::string& m = "") const { console.say(m); }
    [[noreturn]] void die(const std::string& m) const { console.die(m); }
};

}  // namespace canvass::station
