#include "core/terminal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace canvass::core {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Nothing to do: the signal only has to end the wait (ppoll answers EINTR) instead of the process.
extern "C" void wake_only(int) {}

// Reads bytes up to the line break. `wait` blocks until `fd` has input and returns false when a
// stop signal came first.
template <class Wait>
TypedLine read_until_line_break(int fd, std::size_t max_bytes, Wait wait) {
    TypedLine out;
    bool any = false;
    bool over = false;
    while (true) {
        if (!wait()) {
            out.end = TypedLine::End::interrupted;
            out.text.clear();
            return out;
        }
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of input (or an error, which ends it the same way)
        any = true;
        if (c == '\n') break;
        if (out.text.size() < max_bytes) out.text.push_back(c);
        else over = true;
    }
    if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
    out.end = over ? TypedLine::End::too_long : any ? TypedLine::End::line : TypedLine::End::nothing;
    if (over) out.text.clear();
    return out;
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

TypedLine read_line(int fd, std::size_t max_bytes) {
    return read_until_line_break(fd, max_bytes, [] { return true; });
}

TypedLine read_hidden_line(int fd, std::string_view prompt, int prompt_fd, std::size_t max_bytes) {
    // The stop signals are blocked but while ppoll waits, so one that comes between two reads is
    // not lost: it stays pending and ends the next wait at once.
    sigset_t stops, before_mask;
    sigemptyset(&stops);
    for (int s : kStopSignals) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, &before_mask);
    struct sigaction wake {}, before_actions[std::size(kStopSignals)] = {};
    wake.sa_handler = wake_only;
    sigemptyset(&wake.sa_mask);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &wake, &before_actions[i]);

    termios before{};
    const bool have_terminal = ::tcgetattr(fd, &before) == 0;
    if (have_terminal) {
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    write_all(prompt_fd, prompt);
    sigset_t waiting = before_mask;
    for (int s : kStopSignals) sigdelset(&waiting, s);
    TypedLine out = read_until_line_break(fd, max_bytes, [&] {
        pollfd p{fd, POLLIN, 0};
        // Any other failure of the wait is left to the read, which reports it as the end of input.
        return ::ppoll(&p, 1, nullptr, &waiting) >= 0 || errno != EINTR;
    });

    // TCSANOW: what was typed after the line stays for the next read.
    if (have_terminal) ::tcsetattr(fd, TCSANOW, &before);
    write_all(prompt_fd, "\n");  // the typed line break was not echoed
    // A stop signal that ended the wait was taken by wake_only; the caller ends the program.
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &before_actions[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
    return out;
}

}  // namespace canvass::core
