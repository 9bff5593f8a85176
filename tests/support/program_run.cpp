/*
 * Runs a program as a child process and collects what it prints, either through pipes
 * (run_program) or on a pseudo-terminal where scripted answers are typed (run_on_terminal). Both
 * build the child's arguments and environment with the same helpers, and both work against one
 * deadline, after which the child is killed and the result marked as timed out. Output read up to
 * that point stays in the result, and the child is reaped before the function returns.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace canvass::testing {
namespace fs = std::filesystem;

// Starts from this process's environment and lays the overlay over it: an entry with a value sets
// or replaces the variable, one without a value removes it. Names are split at the first '=', so
// values may contain more of them.
std::vector<std::string> child_environment(const EnvOverlay& overlay) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : overlay) {
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into the strings of texts, which must stay alive and unchanged while they are
// used. The closing null marks the end of the list for exec.
std::vector<char*> c_pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// A child ended by a signal gives 128 plus the signal number, as in a shell: SIGKILL gives 137.
int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Returns 0 or an error number directly, as posix_spawn does, without using errno. The path is
// used as given, with no search through PATH.
int spawn_program(pid_t& pid, const fs::path& exe, const std::vector<std::string>& args, const EnvOverlay& env,
                  const posix_spawn_file_actions_t& actions) {
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    auto envs = child_environment(env);
    auto argv = c_pointers(argv_text);
    auto envp = c_pointers(envs);
    return posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
}

namespace {

// Never negative, because poll takes a negative timeout as "wait forever".
int millis_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ProgramResult run_program(const fs::path& exe, const std::vector<std::string>& args, const EnvOverlay& env,
                          const std::string& input, const std::optional<fs::path>& cwd, std::chrono::seconds timeout) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec leaves the child only the copies made as 0, 1 and 2. If it inherited the write
    // end of its own input, it would never see that input end.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The directory changes in the child before the exec, so a relative exe is resolved from cwd.
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    pid_t pid = 0;
    const int rc = spawn_program(pid, exe, args, env, actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends, or reading the output would never reach
    // end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("could not start " + exe.string() + ": " + std::strerror(rc));
    }
    // Small inputs fit the pipe; the child reads them when it asks.
    if (!input.empty()) (void)!write(in_pipe[1], input.data(), input.size());
    // Closing the pipe is what tells the child its input has ended, also when the input is empty.
    close(in_pipe[1]);

    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // Both streams are read in one loop, so the child cannot get stuck on a full error pipe while
    // only its output is being read, or the other way round.
    while (open_count > 0) {
        const int left = millis_left(deadline);
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, left) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; the read must still happen, since
            // its 0 is what closes the stream here.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = exit_status_of(status);
    return result;
}

TerminalResult run_on_terminal(const fs::path& exe, const std::vector<std::string>& args, const EnvOverlay& env,
                               const std::vector<TerminalStep>& steps, std::chrono::seconds timeout) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    // The program gets the terminal only as 0, 1 and 2: dup2 does not pass on the close-on-exec
    // flag, and these two originals close at the exec.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    auto envs = child_environment(env);
    auto argv = c_pointers(argv_text);
    auto envp = c_pointers(envs);
    // Everything the child needs is made before the fork: after it, only calls that are safe
    // in a copy of a threaded process, up to the exec.
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only a session leader can take a controlling terminal, so setsid must come before
        // TIOCSCTTY. With it, a program that opens /dev/tty reaches this terminal.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        execve(argv_text[0].c_str(), argv.data(), envp.data());
        // Reached only if execve fails. _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }

    TerminalResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads what the terminal shows, waiting at most `wait_ms` for it; false once it is closed.
    auto read_screen = [&](int wait_ms) {
        pollfd p{master, POLLIN, 0};
        // Silence counts as still open, so callers simply try again until their deadline.
        if (poll(&p, 1, wait_ms) <= 0) return true;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) result.screen.append(buf, static_cast<std::size_t>(n));
        return n > 0 || (n < 0 && errno == EINTR);
    };
    // The search for each step starts after the previous match: two steps waiting for the same
    // prompt need it to appear twice.
    std::size_t seen = 0;
    bool open = true;
    for (const auto& step : steps) {
        std::size_t at = std::string::npos;
        while (open && (at = result.screen.find(step.wait_for, seen)) == std::string::npos && millis_left(deadline) > 0)
            open = read_screen(std::min(100, millis_left(deadline)));
        if (at == std::string::npos) {
            result.timed_out = true;
            break;
        }
        seen = at + step.wait_for.size();
        (void)!write(master, step.type.data(), step.type.size());
    }
    int status = 0;
    bool ended = false;
    // The screen is read while waiting, or a program with much to print could block on a full
    // terminal and never exit. The exit is found through waitpid, since the parent's own slave
    // descriptor keeps the terminal open after the child has gone.
    while (!ended) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            continue;
        }
        if (millis_left(deadline) <= 0) break;
        if (open) open = read_screen(std::min(100, millis_left(deadline)));
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        result.timed_out = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // What the program wrote last is still in the terminal.
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 0) > 0;) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        result.screen.append(buf, static_cast<std::size_t>(n));
    }
    result.status = exit_status_of(status);
    termios after{};
    // The slave is still open here, so the settings the program left behind can be read after its
    // exit, such as echo not switched back on after a password.
    result.echo_after = tcgetattr(slave, &after) == 0 && (after.c_lflag & ECHO) != 0;
    close(master);
    close(slave);
    return result;
}

}  // namespace canvass::testing
