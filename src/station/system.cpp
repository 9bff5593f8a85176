/*
 * Answers questions about the machine and its user through POSIX calls, with a fallback when a
 * lookup fails, and starts other programs and waits for them. Opening the browser goes through the
 * runner given to the platform, so a fake runner sees that call as well; the platform keeps a
 * reference, and the runner must outlive it. A captured run has a fixed order: make the pipes,
 * start the program, close the parent's write ends, read both streams to their end, then collect
 * the exit status.
 */
#include "station/system.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"

// Handed to posix_spawnp below, so a started program inherits this process's environment.
extern char** environ;

namespace canvass::station {
namespace fs = std::filesystem;

std::string SystemPlatform::os_name() const {
    utsname u{};
    if (uname(&u) != 0) return "Linux";
    return u.sysname;
}

// An empty HOME counts as unset; then the account record is asked, and "/" is the last resort.
fs::path SystemPlatform::home() const {
    if (auto h = core::env_get("HOME"); h && !h->empty()) return *h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// Asks the account record before the environment, the reverse of home().
std::string SystemPlatform::login() const {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
    for (const char* name : {"LOGNAME", "USER"}) {
        if (auto v = core::env_get(name); v && !v->empty()) return *v;
    }
    return "";
}

std::string SystemPlatform::host_name() const {
    // Zero-filled, with one byte held back from gethostname, so the name stays terminated even
    // when it is cut short.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::optional<fs::path> SystemPlatform::find_on_path(const std::string& name) const {
    // A name with a slash is taken as a path and not searched for, as a shell does.
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0 ? std::optional<fs::path>(name) : std::nullopt;
    }
    const std::string path = core::env_get("PATH").value_or("/usr/bin:/bin");
    std::size_t start = 0;
    // The <= lets a trailing empty entry count: for "/bin:" the second round starts at 5, the
    // size, and looks in "."; start then becomes 6 and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const fs::path dir = path.substr(start, end - start).empty() ? fs::path(".") : fs::path(path.substr(start, end - start));
        const fs::path candidate = dir / name;
        std::error_code ec;
        // Directories can pass the X_OK test too, hence the check for a regular file.
        if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

bool SystemPlatform::open_in_browser(const std::string& url) {
    try {
        // Capturing keeps the tool's own messages off the console.
        return runner_.run({"xdg-open", url}, true).status == 0;
    } catch (const ProcessStartError&) {
        return false;
    }
}

namespace {

// Closes its descriptor when it goes out of scope, so the throws in run() leave no pipe open. Do
// not copy one: both copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

}  // namespace

ProcessResult SystemRunner::run(const std::vector<std::string>& argv, bool capture) {
    if (argv.empty()) throw ProcessStartError("no program to run");
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which must stay unchanged until the spawn call
    // has returned.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Fd out_r, out_w, err_r, err_w;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        int p1[2], p2[2];
        // O_CLOEXEC keeps the original pipe ends out of the started program; the copies dup2 makes
        // on stdout and stderr do not carry the flag and stay open there.
        if (pipe2(p1, O_CLOEXEC) != 0) throw ProcessStartError(std::strerror(errno));
        out_r.fd = p1[0];
        out_w.fd = p1[1];
        if (pipe2(p2, O_CLOEXEC) != 0) throw ProcessStartError(std::strerror(errno));
        err_r.fd = p2[0];
        err_w.fd = p2[1];
        posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
    }
    // The service blocks its stop signals (they are waited for) and ignores SIGPIPE; a program
    // it starts gets neither, but the default handling of both and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number, so rc is used here and not errno.
    if (rc != 0) throw ProcessStartError(std::strerror(rc));

    ProcessResult result;
    if (capture) {
        // While the parent holds a write end, read() never reports the end of the stream and the
        // loop below would not finish.
        out_w.reset();
        err_w.reset();
        pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open_count = 2;
        // Both pipes are watched together: reading one to its end first could leave the program
        // stuck writing to the other, full one.
        while (open_count > 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    // poll() skips negative descriptors, which retires this stream; the Fd object
                    // still closes the real one.
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return result;
}

}  // namespace canvass::station
