#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/clock.h"

namespace canvass::core {

namespace {
// One fwrite per line: stdio locks the stream, so lines from several threads never interleave.
void write_line(std::FILE* stream, const std::string& line) {
    std::string out = line;
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stream);
    std::fflush(stream);
}
}  // namespace

void info(const std::string& line) { write_line(stdout, line); }

void info_unbuffered(const std::string& line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line).push_back('\n');
    // A regular file or a pipe takes a line of this size in one piece, so lines of several
    // threads never interleave; what a short write left is written after it.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a log line that cannot be written is not the request's failure
        done += static_cast<std::size_t>(n);
    }
}
void warning(const std::string& text) { write_line(stdout, "WARNING: " + text); }
void note(const std::string& text) { write_line(stdout, "NOTE: " + text); }
void error_line(const std::string& line) { write_line(stderr, line); }

LogEvery::LogEvery(const Clock& clock, std::chrono::seconds interval) : clock_(clock), interval_(interval) {}

bool LogEvery::should_log(const std::string& key) {
    const double now = clock_.monotonic();
    std::lock_guard lock(mu_);
    auto it = last_.find(key);
    if (it != last_.end() && now - it->second < static_cast<double>(interval_.count())) {
        return false;
    }
    last_[key] = now;
    return true;
}

bool LogEvery::warning(const std::string& key, const std::string& text) {
    if (!should_log(key)) {
        return false;
    }
    core::warning(text);
    return true;
}

}  // namespace canvass::core
