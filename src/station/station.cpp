#include "station/station.h"

#include <unistd.h>

#include <iostream>

#include "core/terminal.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

// Longer typed lines are refused as a whole (no password is near this long).
constexpr std::size_t kHiddenLineMax = 64 * 1024;

}  // namespace

Folders Folders::for_executable(const fs::path& executable, const std::optional<std::string>& premises_dir,
                                const fs::path& cwd) {
    Folders f;
    f.executable = executable;
    f.frozen = true;
    f.app = executable.parent_path();
    f.here = f.app / "premises";
    if (premises_dir && !premises_dir->empty()) {
        fs::path d(*premises_dir);
        f.data = d.is_absolute() ? d : cwd / d;
    } else {
        f.data = f.app / "premises-data";
    }
    f.db = f.app / "canvassing.db";
    f.env_file = f.data / "premises.env";
    f.info_file = f.data / "station.json";
    f.hqcopy = f.data / "hq-copy";
    f.pending = f.data / "pending-link.json";
    f.link = f.data / "link.json";
    f.card = f.data / "station-card.html";
    return f;
}

Console::Console(std::ostream& out, std::ostream& err, std::istream& in, bool terminal)
    : out_(out), err_(err), in_(in), terminal_(terminal) {}

Console Console::standard() { return Console(std::cout, std::cerr, std::cin, isatty(STDIN_FILENO) == 1); }

void Console::say(const std::string& m) {
    std::lock_guard lock(mu_);
    out_ << m << '\n' << std::flush;
}

void Console::die(const std::string& m, int status) {
    {
        std::lock_guard lock(mu_);
        out_ << std::flush;
        err_ << '\n' << m << "\n\n" << std::flush;
    }
    throw FatalStop{m, status};
}

void Console::error_line(const std::string& m) {
    std::lock_guard lock(mu_);
    err_ << m << '\n' << std::flush;
}

std::string Console::ask(const std::string& prompt) {
    std::lock_guard lock(mu_);
    out_ << prompt << std::flush;
    std::string line;
    if (!std::getline(in_, line)) line.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string Console::ask_hidden(const std::string& prompt) {
    if (!terminal_) return ask(prompt);
    core::TypedLine line;
    {
        std::lock_guard lock(mu_);
        out_ << std::flush;
        // Read from the terminal itself: the stop signals are blocked in this program (for `run`),
        // so a Ctrl+C at a plain read did nothing while echo was off; this read ends at one and
        // puts echo back.
        line = core::read_hidden_line(STDIN_FILENO, prompt, STDOUT_FILENO, kHiddenLineMax);
    }
    // The program ends with the status a shell gives a program that Ctrl+C ended.
    if (line.end == core::TypedLine::End::interrupted) die("Stopped - nothing changed.", 130);
    return line.text;
}

}  // namespace canvass::station
