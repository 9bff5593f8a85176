// Wall-clock timing shared by the benchmarks.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/resource.h>

namespace canvass::bench {

// The processor time this process has used so far (user and system) and its context switches.
struct Usage {
    double cpu_s = 0;
    long switches = 0;
};
inline Usage usage_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {s(u.ru_utime) + s(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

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

// Runs each side once in turn, `rounds` times over, so that a passing load weighs on every side
// alike. Returns each side's seconds, run by run.
inline std::vector<std::vector<double>> interleaved(int rounds, const std::vector<std::function<void()>>& sides) {
    std::vector<std::vector<double>> out(sides.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < sides.size(); ++i) out[i].push_back(seconds_of(sides[i]));
    return out;
}

// a[i] / b[i], run by run (a rate from counts and seconds, or a ratio of paired runs).
inline std::vector<double> per_run(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] / b[i]);
    return out;
}
inline std::vector<double> per_run(double a, const std::vector<double>& b) {
    return per_run(std::vector<double>(b.size(), a), b);
}

// "<what>: min <x> <unit>, median <y> <unit>, max <z> <unit> (<n> runs)", each value times
// `scale`; an empty unit prints bare numbers.
inline void print_spread(const std::string& what, std::vector<double> runs, const std::string& unit = "s",
                         double scale = 1, int decimals = 3) {
    if (runs.empty()) return;
    std::sort(runs.begin(), runs.end());
    const std::string u = unit.empty() ? "" : " " + unit;
    std::printf("%s: min %.*f%s, median %.*f%s, max %.*f%s (%zu runs)\n", what.c_str(), decimals, runs.front() * scale,
                u.c_str(), decimals, median(runs) * scale, u.c_str(), decimals, runs.back() * scale, u.c_str(),
                runs.size());
}

// Which way a goal points: the figure at most the goal, or at least.
enum class Goal { at_most, at_least };

// "<what>: <median> (runs <min> to <max>; goal <= <goal>: met)" for a figure taken run by run
// (a ratio of paired runs, a latency); true when the median meets the goal.
inline bool print_goal(const std::string& what, std::vector<double> runs, Goal way, double goal,
                       const char* unit = "") {
    if (runs.empty()) return false;
    std::sort(runs.begin(), runs.end());
    const double m = median(runs);
    const bool met = way == Goal::at_most ? m <= goal : m >= goal;
    std::printf("%s: %.2f%s median (runs %.2f to %.2f; goal %s %g%s: %s)\n", what.c_str(), m, unit, runs.front(),
                runs.back(), way == Goal::at_most ? "<=" : ">=", goal, unit, met ? "met" : "NOT met");
    return met;
}

// The machine's load average (1, 5 and 15 minutes), printed beside the figures it weighs on.
inline void print_load_average() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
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
