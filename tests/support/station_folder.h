// An assembled station folder (the build's station folder with its `station` executable) in a
// temporary directory, and the executable run in it as a child process: given environment,
// standard input and time-out, with its output and exit status captured. `run` can be started
// in the background and stopped with SIGTERM.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/temp_dir.h"

namespace canvass::testing {

using StationResult = ProgramResult;

class StationFolder {
public:
    // Overlays on the test process's environment (nullopt unsets a variable).
    using Env = EnvOverlay;

    StationFolder();
    ~StationFolder();  // stops a background run
    StationFolder(const StationFolder&) = delete;
    StationFolder& operator=(const StationFolder&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path data() const { return dir() / "premises-data"; }
    std::filesystem::path db() const { return dir() / "canvassing.db"; }
    std::filesystem::path exe() const { return dir() / "station"; }

    // Runs `station args...` in the folder and waits for it to end (killed after `timeout`).
    StationResult run(const std::vector<std::string>& args, const Env& env = {}, const std::string& input = "",
                      std::chrono::seconds timeout = std::chrono::seconds(120));

    // Starts `station run args...` in the background and waits until it prints `ready` (by
    // default its address line); false when it ended or the time ran out first.
    bool start(const std::vector<std::string>& args = {}, const Env& env = {},
               const std::string& ready = "Tallyvox is running at",
               std::chrono::seconds timeout = std::chrono::seconds(60));
    // Output of the background run so far.
    std::string run_out() const;
    std::string run_err() const;
    // SIGTERM (or `signal`) to the background run, then its exit status (-1 when none runs).
    int stop(int signal = 15, std::chrono::seconds timeout = std::chrono::seconds(30));
    bool running() const { return pid_ > 0; }

private:
    TempDir dir_;
    TempDir logs_;
    int pid_ = -1;
};

}  // namespace canvass::testing
