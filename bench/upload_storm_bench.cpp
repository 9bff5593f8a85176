// Storms of large uploads against the shipped hq-server as it really starts: forty clients at once
// each stream a chunked 100 MB body to the unauthenticated sign-in (the default cap of 12 MiB stops
// each one, the default budget of 48 MiB of bodies in flight refuses the rest with 503), three
// storms in a row on one process. The figure: the process's peak resident memory above its idle
// level ÷ (the budget + 48 MiB), goal at most 1 after every storm; beside it the resident memory
// the process keeps once each storm is over.
//   UPLOAD_BENCH_BASELINE: the station folder of another build, whose hq-server takes its turns
//                          in the same rounds (its figures before a change, say)
//   UPLOAD_BENCH_ROUNDS:   rounds, each a fresh process of every build (default 3)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/upload_storm.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using namespace canvass;

constexpr int kStorms = 3, kUploads = 40;
constexpr std::uint64_t kUploadBytes = 100'000'000;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kBudget = 48 * kMiB, kMargin = 48 * kMiB;

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// A loopback port nothing listens on at the moment of asking.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("no free loopback port");
    return ntohs(a.sin_port);
}

struct Figures {
    double fresh = 0;  // resident once it first answers
    double idle = 0;   // and once every path of a body has been read
    std::vector<double> peak_above_idle, kept_above_idle;  // bytes, storm by storm
};

// One fresh hq-server of the station folder `station` through its three storms.
Figures run_one(const fs::path& station) {
    testing::TempDir folder("upload-bench");
    fs::copy(station, folder.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy_file(folder / "premises" / "starter.db", folder / "canvassing.db", fs::copy_options::overwrite_existing);
    const int port = free_port();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (folder / "hq-server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = testing::spawn_program(pid, folder / "hq-server", {},
                                          {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}, {"SECRET_KEY", "bench"},
                                           {"DATABASE_URL", std::nullopt}, {"MAX_CONTENT_LENGTH", std::nullopt},
                                           {"MAX_BODY_BYTES_IN_FLIGHT", std::nullopt}},
                                          actions);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + (folder / "hq-server").string());
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } stop{pid};
    bool serving = false;
    for (int i = 0; i < 1000 && !serving; ++i) {
        serving = testing::stream_upload(port, "/api/login", 1 << 10).starts_with("HTTP/1.1 ");
        if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!serving) throw std::runtime_error("hq-server did not answer; see its log in " + folder.path().string());
    Figures out;
    out.fresh = static_cast<double>(testing::status_bytes(pid, "VmRSS"));
    // Every path of a body read once, within the cap and past it.
    testing::stream_upload(port, "/api/login", 1u << 20);
    testing::stream_upload(port, "/api/login", 24u << 20);
    out.idle = static_cast<double>(testing::status_bytes(pid, "VmRSS"));
    testing::reset_peak(pid);
    for (int storm = 0; storm < kStorms; ++storm) {
        const auto answers = testing::upload_storm(port, "/api/login", kUploads, kUploadBytes);
        if (answers.other > 0) throw std::runtime_error("an upload was answered " + answers.first_other);
        out.peak_above_idle.push_back(static_cast<double>(testing::status_bytes(pid, "VmHWM")) - out.idle);
        out.kept_above_idle.push_back(static_cast<double>(testing::status_bytes(pid, "VmRSS")) - out.idle);
    }
    return out;
}

void report(const std::string& name, const std::vector<Figures>& rounds) {
    std::vector<double> fresh, idle;
    for (const auto& r : rounds) {
        fresh.push_back(r.fresh);
        idle.push_back(r.idle);
    }
    std::printf("%s: resident memory %.1f MiB at the first answer, %.1f MiB idle once a body within the cap and one "
                "past it were read (medians of %zu processes)\n",
                name.c_str(), bench::median(fresh) / kMiB, bench::median(idle) / kMiB, rounds.size());
    for (int storm = 0; storm < kStorms; ++storm) {
        std::vector<double> whole, peak, kept, ratio;
        for (const auto& r : rounds) {
            whole.push_back(r.idle + r.peak_above_idle[storm]);
            peak.push_back(r.peak_above_idle[storm]);
            kept.push_back(r.kept_above_idle[storm]);
            ratio.push_back(r.peak_above_idle[storm] / (kBudget + kMargin));
        }
        std::printf("  storm %d:\n", storm + 1);
        bench::print_spread("    peak resident memory", whole, "MiB", 1 / kMiB, 1);
        bench::print_spread("    peak above idle", peak, "MiB", 1 / kMiB, 1);
        bench::print_spread("    kept after it, above idle", kept, "MiB", 1 / kMiB, 1);
        bench::print_goal("    peak above idle / (budget + 48 MiB)", ratio, bench::Goal::at_most, 1);
    }
}

}  // namespace

int main() {
    try {
        const int rounds = std::stoi(env_or("UPLOAD_BENCH_ROUNDS", "3"));
        const std::string baseline = env_or("UPLOAD_BENCH_BASELINE", "");
        std::printf("%d storms of %d chunked uploads of %.0f MB at once to /api/login, a fresh hq-server a round, "
                    "%d rounds, builds in turn\n",
                    kStorms, kUploads, static_cast<double>(kUploadBytes) / 1e6, rounds);
        std::vector<Figures> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(run_one(CANVASS_STATION_DIR));
            if (!baseline.empty()) theirs.push_back(run_one(baseline));
        }
        report("this build", ours);
        if (!baseline.empty()) report("baseline " + baseline, theirs);
        bench::print_load_average();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "upload_storm_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
