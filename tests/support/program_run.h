// A program run as a child of the test: with pipes (given standard input, output and exit status
// captured) or on a pseudo-terminal of its own (the test types what a person would type once the
// program shows a prompt), with the test's environment changed by an overlay.
#pragma once
#include <spawn.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace canvass::testing {

// Overlays on the test process's environment (nullopt unsets a variable).
using EnvOverlay = std::map<std::string, std::optional<std::string>>;

struct ProgramResult {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
    bool timed_out = false;
};

// The test's environment with the overlay applied, as NAME=value texts.
std::vector<std::string> child_environment(const EnvOverlay& overlay);
// Pointers to the texts, ending with a null pointer (argv, envp).
std::vector<char*> c_pointers(std::vector<std::string>& texts);
// waitpid's status as an exit status: 128 + the signal when the program was killed.
int exit_status_of(int status);

// posix_spawn of `exe args...` with the test's environment changed by `env` and the given file
// actions; its error number (0 once started, with `pid` set).
int spawn_program(pid_t& pid, const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const EnvOverlay& env, const posix_spawn_file_actions_t& actions);

// Runs `exe args...` (in `cwd` when given) and waits for it to end (killed after `timeout`).
ProgramResult run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const EnvOverlay& env = {}, const std::string& input = "",
                          const std::optional<std::filesystem::path>& cwd = std::nullopt,
                          std::chrono::seconds timeout = std::chrono::seconds(120));

// One thing typed at the terminal, once `wait_for` has appeared on the screen since the last step.
struct TerminalStep {
    std::string wait_for;
    std::string type;  // "\x03" is Ctrl+C
};

struct TerminalResult {
    int status = -1;
    std::string screen;      // everything the program and the terminal's echo wrote
    bool timed_out = false;  // a prompt never came, or the program did not end
    bool echo_after = false; // the terminal echoes again once the program has ended
};

// Runs `exe args...` as the leader of a new session whose controlling terminal is a
// pseudo-terminal (standard input, output and error all on it), types the steps in turn, then
// waits for the program to end.
TerminalResult run_on_terminal(const std::filesystem::path& exe, const std::vector<std::string>& args,
                               const EnvOverlay& env, const std::vector<TerminalStep>& steps,
                               std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace canvass::testing
