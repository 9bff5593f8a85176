#include "station/station.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace canvass::station {
namespace fs = std::filesystem;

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

void Console::die(const std::string& m) {
    {
        std::lock_guard lock(mu_);
        out_ << std::flush;
        err_ << '\n' << m << "\n\n" << std::flush;
    }
    throw FatalStop{m};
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
    termios before{};
    const bool have = tcgetattr(STDIN_FILENO, &before) == 0;
    if (have) {
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line = ask(prompt);
    if (have) tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    say();
    return line;
}

}  // namespace canvass::station
