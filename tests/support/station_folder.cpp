/*
 * Copies the built station folder into one temporary directory and drives its executable there,
 * either to completion or as a single background child. The child's output goes to files in a
 * second directory, which can be read while it runs. A successful spawn in start sets pid_, and
 * whichever of start or stop reaps the child resets it to -1, so a positive pid_ means a child
 * still to be waited for.
 */
#include "support/station_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace canvass::testing {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

StationFolder::StationFolder() : dir_("canvass-station"), logs_("canvass-station-logs") {
    const fs::path from = CANVASS_STATION_DIR;
    if (!fs::exists(from / "station")) throw std::runtime_error("build the station target first: " + from.string());
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), from);
        if (it->is_directory()) {
            fs::create_directories(dir() / rel);
            continue;
        }
        const bool exec = (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none;
        if (exec && rel != "station") continue;  // the other programs are not part of a station
        std::error_code ec;
        // A hard link shares the built executable's contents, so writing to it in place would
        // change the build's own file. Linking fails across file systems, for example; ec then
        // selects the copy below.
        if (exec) fs::create_hard_link(it->path(), dir() / rel, ec);
        if (!exec || ec) fs::copy_file(it->path(), dir() / rel, fs::copy_options::overwrite_existing);
    }
}

StationFolder::~StationFolder() {
    // The child must be gone before the members' destructors run, since it works in dir_ and
    // writes into logs_.
    if (pid_ > 0) stop(SIGKILL);
}

StationResult StationFolder::run(const std::vector<std::string>& args, const Env& env, const std::string& input,
                                 std::chrono::seconds timeout) {
    return run_program(exe(), args, env, input, dir(), timeout);
}

bool StationFolder::start(const std::vector<std::string>& args, const Env& env, const std::string& ready,
                          std::chrono::seconds timeout) {
    if (pid_ > 0) throw std::logic_error("a station run is already going");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (logs_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (logs_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir().c_str());
    std::vector<std::string> run_args{"run"};
    run_args.insert(run_args.end(), args.begin(), args.end());
    pid_t pid = 0;
    const int rc = spawn_program(pid, exe(), run_args, env, actions);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("could not start station run: ") + std::strerror(rc));
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The address line comes once the port listens: a connection made now is taken.
        if (run_out().find(ready) != std::string::npos) return true;
        int status = 0;
        // A child that ended early is reaped here, so pid_ must be cleared: the system may reuse
        // that number, and a later stop would signal another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On time-out the child is still running and pid_ stays set, so another start throws until
    // stop is called.
    return false;
}

std::string StationFolder::run_out() const { return slurp(logs_.path() / "out"); }
std::string StationFolder::run_err() const { return slurp(logs_.path() / "err"); }

int StationFolder::stop(int signal, std::chrono::seconds timeout) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG, 0 means still running. Past the deadline SIGKILL is sent and the wait blocks;
    // a child killed that way gives 128 + 9 = 137.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return exit_status_of(status);
}

}  // namespace canvass::testing
