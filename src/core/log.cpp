#include "core/log.h"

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
