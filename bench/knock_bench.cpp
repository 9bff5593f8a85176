// Door knocks end to end: 100 phones, each a keep-alive client with its own canvasser session
// and install header, post knocks back to back to the whole application on web::Server (eight
// workers, loopback). Every tenth knock corrects an earlier one. Before the clock starts each
// phone opens its connection and fetches its walklist, as a phone does before its first knock
// (so the connection, and the record of the phone's install that a first request makes, are not
// timed); every one of its knocks is then timed, the first included. Two references in the same run,
// each on its own copy of the freshly seeded file (same triggers, journal and synchronous
// settings):
//   - row by row: the same INSERT into canvass_results committed one row at a time on one
//     connection, the fsync-bound ceiling of one writer (goal: knocks/s at least half of it);
//   - group commit in process: the same knocks through the application's knock writer on one
//     connection, in the very groups (each knock in its savepoint, one COMMIT and one sync of the
//     log a group, one group after another) that the run through the server wrote, so that what
//     the server adds (HTTP, sessions, installs, threads and the queue) and what it overlaps (a
//     group's sync with the next group's writes) show apart from the writes.
// Three rounds, each on a fresh database, the sides in turn; prints each figure's spread, the
// knock latency (goal: p99 at most 50 ms) and the load average. Each round also says where its
// slow knocks (over 50 ms) came from: started in the run's first half second or later, and the
// longest COMMIT of the server's knock writer (made under the write lock, which every waiting knock
// waits for).
#include <fcntl.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "field/field.h"
#include "runtime/local_db.h"
#include "sql/log_sync.h"
#include "support/test_app.h"
#include "timing.h"
#include "web/server.h"
#include "web/session.h"

namespace {

using namespace canvass;
using Clock = std::chrono::steady_clock;

constexpr int kPhones = 100;
constexpr int kVoters = 50;          // per walklist, one per door
constexpr int kKnocksPerPhone = 60;  // 50 first knocks and 10 corrections
constexpr int kRounds = 3;
constexpr int kReferenceRows = 1000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Processor seconds (user and system) of the whole process so far, and its context switches.
void seed(const std::filesystem::path& db_path) {
    auto db = runtime::get_worker_db(db_path);
    db.begin_immediate();
    db.execute("INSERT INTO campaigns(id,name) VALUES(1,'Bench')");
    for (int c = 1; c <= kPhones; ++c) {
        db.execute("INSERT INTO canvassers(id,username,pass,full_name,campaign_id,canvasser_tid) VALUES(?,?,?,?,1,?)",
                   {c, "cv" + std::to_string(c), "pw", "Canvasser " + std::to_string(c),
                    "canvasser_bench" + std::to_string(c)});
        db.execute("INSERT INTO walklists(id,name,campaign_id,assigned_to,total_doors,walklist_tid) VALUES(?,?,1,?,?,?)",
                   {c, "List " + std::to_string(c), c, kVoters, "walklist_bench" + std::to_string(c)});
        for (int v = 0; v < kVoters; ++v) {
            const int id = (c - 1) * kVoters + v + 1;
            db.execute("INSERT INTO addresses(id,walklist_id,seq_num,street,city) VALUES(?,?,?,'Moi Ave','Nairobi')",
                       {id, c, v + 1});
            db.execute("INSERT INTO voters(id,address_id,full_name) VALUES(?,?,'Voter')", {id, id});
        }
    }
    db.commit();
}

std::string knock_body(int canvasser, int voter, int minute) {
    char when[32];
    std::snprintf(when, sizeof when, "2026-05-01T%02d:%02d:00Z", 8 + minute / 60, minute % 60);
    return "{\"voter_id\":" + std::to_string(voter) + ",\"walklist_id\":" + std::to_string(canvasser) +
           ",\"canvasser_id\":" + std::to_string(canvasser) + ",\"result\":\"Not Home\",\"recorded_at\":\"" + when +
           "\"}";
}

// The voter of a phone's k-th knock: every tenth corrects the voter knocked five before.
int voter_of(int canvasser, int k) {
    const int slot = (k / 10) * 9 + (k % 10 == 9 ? 4 : k % 10);
    return (canvasser - 1) * kVoters + slot % kVoters + 1;
}

// The install id of a phone: "install_" and 22 Base58 characters.
std::string install_of(int canvasser) {
    char install[64];
    std::snprintf(install, sizeof install, "install_%022d", canvasser);
    for (char* c = install + 8; *c; ++c) {
        if (*c == '0') *c = 'z';  // Base58 has no zero
    }
    return install;
}

// What the knock writer does on its connection, read from the statements it runs: each knock
// has its savepoint and each group one COMMIT, so the groups' sizes; and the seconds SQLite spent
// in COMMIT (the sync to disk) and in the other statements of the groups.
struct WriterTrace {
    std::mutex mu;
    std::vector<int> sizes;
    int open = 0;
    double commit_s = 0, other_s = 0, longest_commit_s = 0;

    void attach(sql::Db& db) {
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &WriterTrace::on_statement, this);
    }

    static int on_statement(unsigned kind, void* self, void* stmt, void* x) {
        auto* w = static_cast<WriterTrace*>(self);
        std::lock_guard lock(w->mu);
        if (kind == SQLITE_TRACE_PROFILE) {
            const double s = static_cast<double>(*static_cast<sqlite3_int64*>(x)) / 1e9;
            if (std::strcmp(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)), "COMMIT") == 0) {
                w->commit_s += s;
                w->longest_commit_s = std::max(w->longest_commit_s, s);
            } else {
                w->other_s += s;
            }
            return 0;
        }
        const char* sql = static_cast<const char*>(x);
        if (std::strcmp(sql, "BEGIN IMMEDIATE") == 0) w->open = 0;
        else if (std::strcmp(sql, "SAVEPOINT knock") == 0) ++w->open;
        else if (std::strcmp(sql, "COMMIT") == 0) w->sizes.push_back(w->open);
        return 0;
    }
};

// The fsync-bound ceiling: one connection, one INSERT and one COMMIT per knock.
double row_by_row_per_second(const std::filesystem::path& copy) {
    auto db = runtime::get_db(copy);
    const auto start = Clock::now();
    for (int i = 0; i < kReferenceRows; ++i) {
        const int voter = i + 1;  // rows <= every voter: each insert is a first knock
        const int canvasser = (voter - 1) / kVoters + 1;
        db.execute(
            "INSERT INTO canvass_results(voter_id,walklist_id,canvasser_id,result,notes,canvassed_at,result_tid) "
            "VALUES(?,?,?,'Not Home','',?,?)",
            {voter, canvasser, canvasser, "2026-05-01 08:00:00", "result_ref" + std::to_string(i)});
        db.commit();
    }
    return kReferenceRows / seconds_since(start);
}

// The same knocks through the application's writer on one connection set up as the server's knock
// connections are, in groups of the recorded sizes (every phone's k-th knock before any (k+1)-th,
// as the phones' back-to-back posts come), each group committed and its log synced before the
// next begins (and the log copied into the database when it is due). Returns knocks/s; `stored`
// gets the rows written, `trace` what the connection did (its seconds in COMMIT include the syncs
// and checkpoints).
double group_commit_per_second(field::FieldState& state, const std::filesystem::path& copy,
                               const std::vector<int>& sizes, long long& stored, WriterTrace& trace) {
    std::vector<std::pair<field::Json, std::string>> knocks;
    for (int k = 0; k < kKnocksPerPhone; ++k)
        for (int c = 1; c <= kPhones; ++c)
            knocks.emplace_back(field::Json::parse(knock_body(c, voter_of(c, k), k)), install_of(c));
    auto db = field::open_knock_connection(copy);
    sql::LogSync log([&copy] { return runtime::get_db(copy); });
    db.one("SELECT 1 FROM canvass_results LIMIT 0");
    trace.attach(db);
    std::size_t next = 0;
    double sync_s = 0;
    const auto start = Clock::now();
    for (int size : sizes) {
        db.begin_immediate();
        for (int i = 0; i < size && next < knocks.size(); ++i, ++next) {
            db.execute("SAVEPOINT knock");
            state.writer.apply_result(db, knocks[next].first, knocks[next].second);
            db.execute("RELEASE knock");
        }
        db.commit();
        const auto synced = Clock::now();
        log.sync_through(log.committed(db));  // each group on disk before the next begins
        log.checkpoint_when_due();            // and the log copied when it is due, as the server does
        sync_s += seconds_since(synced);
    }
    const double rate = static_cast<double>(next) / seconds_since(start);
    trace.commit_s += sync_s;
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    stored = db.scalar("SELECT count(*) FROM canvass_results").as_int();
    return rate;
}

// Writes the file's dirty pages out, so that copies made for the references are not written back
// to the disk while the knocks are timed.
void sync_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

struct Round {
    double rate = 0, row_by_row = 0, group_commit = 0, p50 = 0, p99 = 0, longest_commit = 0;
    int slow_early = 0, slow_later = 0;  // knocks over 50 ms started in the first 0.5 s, and after
    // Seconds in COMMIT and in the groups' other statements: the server's writer, in process.
    double commit_server = 0, other_server = 0, commit_local = 0, other_local = 0;
    // Processor time of the timed run (server and phones together, one process) a knock, the
    // processors it kept busy on average, and context switches a knock.
    double cpu_per_knock = 0, cpus_busy = 0, switches_per_knock = 0;
    std::size_t groups = 0;
    bool ok = true;
};

Round run_round() {
    Round out;
    testing::TestApp t;
    seed(t.db_path());
    const auto rows_copy = t.dir() / "reference-rows.db", group_copy = t.dir() / "reference-groups.db";
    {
        auto db = runtime::get_worker_db(t.db_path());
        db.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::filesystem::copy_file(t.db_path(), rows_copy);
    std::filesystem::copy_file(t.db_path(), group_copy);
    sync_file(rows_copy);
    sync_file(group_copy);

    out.row_by_row = row_by_row_per_second(rows_copy);

    // The knock writer keeps one connection between groups (one group is written at a time):
    // it is opened here and given back with the trace on it.
    auto& state = t.context().state<field::FieldState>();
    WriterTrace server_trace, local_trace;
    {
        auto lease = state.knock_connections.take();
        server_trace.attach(*lease);
    }

    web::ServerOptions options;
    options.threads = 8;
    options.keep_alive_max_count = 100000;
    web::Server server(t.app(), options);
    const int port = server.bind("127.0.0.1", 0);
    server.start();

    std::vector<std::vector<double>> latencies(kPhones), starts(kPhones);  // seconds; starts from the go
    std::atomic<int> failures{0};
    std::vector<std::thread> phones;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point go_at;
    for (int p = 0; p < kPhones; ++p) {
        phones.emplace_back([&, p] {
            const int canvasser = p + 1;
            const std::string cookie =
                "session=" + web::sign_session(std::string("test-secret-key"),
                                               {{"user_id", canvasser}, {"role", "canvasser"}, {"campaign_id", 1}});
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(120, 0);  // a hundred phones queue for one writer
            const httplib::Headers headers{{"Cookie", cookie}, {"X-Install-Id", install_of(canvasser)}};
            if (auto r = client.Get("/api/walklists/" + std::to_string(canvasser), headers); !r || r->status != 200)
                ++failures;
            ++ready;
            while (!go) std::this_thread::yield();
            latencies[p].reserve(kKnocksPerPhone);
            starts[p].reserve(kKnocksPerPhone);
            for (int k = 0; k < kKnocksPerPhone; ++k) {
                const auto body = knock_body(canvasser, voter_of(canvasser, k), k);
                const auto start = Clock::now();
                auto r = client.Post("/api/canvass", headers, body, "application/json");
                latencies[p].push_back(seconds_since(start));
                starts[p].push_back(std::chrono::duration<double>(start - go_at).count());
                if (!r || r->status != 200) ++failures;
            }
        });
    }
    while (ready < kPhones) std::this_thread::yield();
    const bench::Usage before = bench::usage_now();
    const auto start = Clock::now();
    go_at = start;
    go = true;
    for (auto& th : phones) th.join();
    const double elapsed = seconds_since(start);
    const bench::Usage after = bench::usage_now();
    server.stop();

    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    for (int p = 0; p < kPhones; ++p)
        for (std::size_t k = 0; k < latencies[p].size(); ++k)
            if (latencies[p][k] > 0.050) ++(starts[p][k] < 0.5 ? out.slow_early : out.slow_later);
    std::sort(all.begin(), all.end());
    out.rate = static_cast<double>(all.size()) / elapsed;
    out.p50 = all[all.size() / 2];
    out.p99 = all[all.size() * 99 / 100];
    out.cpu_per_knock = (after.cpu_s - before.cpu_s) / static_cast<double>(all.size());
    out.cpus_busy = (after.cpu_s - before.cpu_s) / elapsed;
    out.switches_per_knock = static_cast<double>(after.switches - before.switches) / static_cast<double>(all.size());
    const auto stored = runtime::get_db(t.db_path()).scalar("SELECT count(*) FROM canvass_results").as_int();

    std::vector<int> sizes;
    {
        std::lock_guard lock(server_trace.mu);
        sizes = server_trace.sizes;
        out.commit_server = server_trace.commit_s;
        out.other_server = server_trace.other_s;
        out.longest_commit = server_trace.longest_commit_s;
    }
    state.knock_connections.clear();  // the traced connection closes before its trace goes
    long long recorded = 0;
    for (int s : sizes) recorded += s;
    out.groups = sizes.size();
    long long stored_in_groups = 0;
    out.group_commit = group_commit_per_second(state, group_copy, sizes, stored_in_groups, local_trace);
    out.commit_local = local_trace.commit_s;
    out.other_local = local_trace.other_s;

    const long long expected = static_cast<long long>(kPhones) * kVoters;
    if (failures != 0 || stored != expected || recorded != static_cast<long long>(all.size()) ||
        stored_in_groups != expected) {
        std::fprintf(stderr,
                     "round failed: %d requests failed, %lld rows stored, %lld knocks seen in groups, %lld rows "
                     "stored by the group reference (expected %lld rows, %zu knocks)\n",
                     failures.load(), static_cast<long long>(stored), recorded, stored_in_groups, expected, all.size());
        out.ok = false;
    }
    std::printf("round: %.0f knocks/s in %zu groups (%.1f knocks a group), p50 %.2f ms, p99 %.2f ms; knocks over "
                "50 ms: %d started in the first 0.5 s, %d later; longest COMMIT %.1f ms; %.0f us of processor time a knock "
                "(%.2f processors busy), %.1f context switches a knock\n",
                out.rate, out.groups, out.groups ? static_cast<double>(recorded) / out.groups : 0.0, out.p50 * 1000,
                out.p99 * 1000, out.slow_early, out.slow_later, out.longest_commit * 1000, out.cpu_per_knock * 1e6,
                out.cpus_busy, out.switches_per_knock);
    return out;
}

}  // namespace

int main() {
    std::vector<Round> rounds;
    for (int r = 0; r < kRounds; ++r) rounds.push_back(run_round());
    auto each = [&](double Round::*member, double scale = 1) {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(r.*member * scale);
        return v;
    };
    const auto rate = each(&Round::rate), rows = each(&Round::row_by_row), groups = each(&Round::group_commit);
    std::printf("%d phones x %d knocks back to back, %d rounds (each on a fresh database, the references in turn)\n",
                kPhones, kKnocksPerPhone, kRounds);
    bench::print_spread("knocks/s through the application", rate, "", 1, 0);
    bench::print_spread("reference INSERT+COMMIT/s row by row on one connection", rows, "", 1, 0);
    bench::print_spread("reference knocks/s, the same groups committed in process on one connection", groups, "", 1, 0);
    bench::print_goal("ratio application/row by row", bench::per_run(rate, rows), bench::Goal::at_least, 0.5);
    bench::print_spread("ratio application/group commit in process (what HTTP and sessions leave)",
                        bench::per_run(rate, groups), "", 1, 2);
    // The two sides' writes are the same; their syncs to disk need not take as long. The server's
    // writer syncs the log after letting the write lock go, outside its COMMIT.
    bench::print_spread("  seconds in COMMIT (without the log's sync), the server's knock writer",
                        each(&Round::commit_server));
    bench::print_spread("  seconds in COMMIT, the log's sync and checkpoints, in process", each(&Round::commit_local));
    bench::print_spread("  seconds in the groups' other statements, the server's knock writer", each(&Round::other_server));
    bench::print_spread("  seconds in the groups' other statements, in process", each(&Round::other_local));
    bench::print_spread("  processor time a knock, server and phones in one process", each(&Round::cpu_per_knock),
                        "us", 1e6, 0);
    bench::print_spread("  processors kept busy by the run", each(&Round::cpus_busy), "", 1, 2);
    bench::print_spread("latency p50", each(&Round::p50), "ms", 1000, 2);
    bench::print_goal("latency p99", each(&Round::p99, 1000), bench::Goal::at_most, 50, " ms");
    bench::print_load_average();
    for (const auto& r : rounds)
        if (!r.ok) return 1;
    return 0;
}
