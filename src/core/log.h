// Plain log lines on stdout/stderr. warning()/note() prefix "WARNING: " / "NOTE: ".
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace canvass::core {

void info(const std::string& line);     // stdout, as it stands
// stdout, as it stands, in one write of its own that holds no lock while it is written: for a
// line that many threads may say at once (one a request), which would otherwise queue for
// stdio's lock of the stream. Lines stdio still holds unwritten come out after it.
void info_unbuffered(const std::string& line);
void warning(const std::string& text);  // stdout, "WARNING: " + text (the start-up prints only to stdout)
void note(const std::string& text);     // stdout, "NOTE: " + text
void error_line(const std::string& line);  // stderr, as it stands

class Clock;

// Logs a repeating background problem at most once per key per interval. One instance hangs
// off the application context (no globals).
class LogEvery {
public:
    explicit LogEvery(const Clock& clock, std::chrono::seconds interval = std::chrono::seconds(30));
    // Returns true (and writes "WARNING: " + text) when the key has not logged within the interval.
    bool warning(const std::string& key, const std::string& text);
    bool should_log(const std::string& key);
private:
    const Clock& clock_;
    std::chrono::seconds interval_;
    std::mutex mu_;
    std::unordered_map<std::string, double> last_;
};

}  // namespace canvass::core
