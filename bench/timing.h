// Wall-clock timing shared by the benchmarks.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace canvass::bench {

// Seconds one run of `run` takes.
inline double seconds_of(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shortest of `n` runs, in seconds.
inline double best_of(int n, const std::function<void()>& run) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) best = std::min(best, seconds_of(run));
    return best;
}

// The middle one of the runs (the upper middle of an even number).
inline double median(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// Seconds the sqlite3 shell takes to run `script` on the database `db`, its -json output going to
// /dev/null.
inline double sqlite_shell_seconds(const std::filesystem::path& db, const std::filesystem::path& script) {
    const std::string cmd = "sqlite3 -json '" + db.string() + "' < '" + script.string() + "' > /dev/null";
    double seconds = 0;
    int status = 0;
    seconds = seconds_of([&] { status = std::system(cmd.c_str()); });
    if (status != 0) throw std::runtime_error("the sqlite3 shell failed");
    return seconds;
}

// The psql client: the one on the PATH, else the newest server installation's.
inline std::string psql_binary() {
    if (std::system("command -v psql > /dev/null 2>&1") == 0) return "psql";
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
        if (std::filesystem::exists(d.path() / "bin/psql")) return (d.path() / "bin/psql").string();
    return "psql";
}

}  // namespace canvass::bench
