// Large uploads sent at once, and the memory figures of the process that reads them:
// shared by the transport's tests of the body budget and the benchmark of a storm's memory.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace canvass::testing {

// One client streaming a chunked body of `total` bytes to `path` until the server answers; the
// answer's head, or "" when none came within three minutes (a loaded machine with the sanitizers
// can take well over a minute for the few bodies the budget lets grow to the cap). Every client
// sends the same ready-made chunk, so that the clients' own memory stays flat.
std::string stream_upload(int port, const std::string& path, std::uint64_t total);

// `uploads` clients streaming `each` bytes at once, chunked or (`declared`) with a Content-Length,
// and how they were answered: 200, 413 (past the cap), 503 with Retry-After (past the budget) or
// anything else.
struct StormAnswers {
    int ok = 0, too_large = 0, busy = 0, other = 0;
    std::string first_other;  // the head of the first other answer
};
StormAnswers upload_storm(int port, const std::string& path, int uploads, std::uint64_t each, bool declared = false);

// A field of /proc/<pid>/status in bytes (VmHWM, the peak resident memory; VmRSS, the present
// one); 0 is this process. -1 when it cannot be read.
long status_bytes(pid_t pid, const std::string& field);
// Starts the process's peak resident memory again from its present level.
void reset_peak(pid_t pid);

}  // namespace canvass::testing
