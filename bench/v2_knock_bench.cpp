// Door knocks into a polling station's own database through the field API v2, end to end: a
// station on a local file with 100 canvassers of 50 voters each, the whole application on
// web::Server (eight workers, loopback), and 100 keep-alive phones, each signed in through
// /api/v2/login before the clock starts, posting /api/v2/canvass back to back (every tenth knock
// corrects an earlier one). Reference in the same run: the same transactions (BEGIN IMMEDIATE,
// the voter read, the stored-knock read, INSERT or UPDATE, COMMIT, each synced as SQLite syncs a
// commit by default) looped on one connection over a copy of the station file, with the same
// triggers, each phone's canvasser and random result ids as the server writes them. Three rounds,
// each on a station of its own, the reference first; prints each figure's spread and the load
// average. Beside it, after the phones, the same loop committing without a
// sync (the log is synced by nobody): what one connection does when the disk costs nothing, so
// its ratio to the reference is as far as sharing the syncs alone could go on this machine.
// `v2_knock_bench <phones>` runs with that many phones and canvassers instead of 100.
//
// Needs the test cluster's PostgreSQL: eval "$(scripts/pg-test-cluster start)".
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/context.h"
#include "sql/db.h"
#include "hq/field/canvasser_accounts.h"
#include "identity/typed_id.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "platform/stations/local_backend.h"
#include "pg_app.h"
#include "timing.h"
#include "web/server.h"

namespace {

using namespace canvass;
using Clock = std::chrono::steady_clock;
using web::Json;

constexpr int kVoters = 50;          // per canvasser, each on his own walklist
constexpr int kKnocksPerPhone = 60;  // 50 first knocks and 10 corrections

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string voter_tid(int phone, int v) { return "voter_p" + std::to_string(phone) + "v" + std::to_string(v); }

// The voter of a phone's k-th knock: every tenth corrects the one knocked five before.
int slot_of(int k) { return ((k / 10) * 9 + (k % 10 == 9 ? 4 : k % 10)) % kVoters; }

std::string when_of(int k) {
    char when[32];
    std::snprintf(when, sizeof when, "2026-05-01T%02d:%02d:00Z", 8 + k / 60, k % 60);
    return when;
}

// The same time as the writer stores it.
std::string stored_when(int k) {
    char when[32];
    std::snprintf(when, sizeof when, "2026-05-01 %02d:%02d:00", 8 + k / 60, k % 60);
    return when;
}

void seed(store::StationDB& db, int phones) {
    db.transaction([&](store::StationTx& tx) {
        for (int p = 0; p < phones; ++p) {
            const auto wl = *tx.execute("INSERT INTO walklists (walklist_tid, name, total_doors) VALUES (?, ?, ?)",
                                        {"walklist_p" + std::to_string(p), "List " + std::to_string(p), kVoters})
                                 .lastrowid;
            for (int v = 0; v < kVoters; ++v) {
                const auto door = *tx.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) "
                                              "VALUES (?, ?, ?, 'Moi Ave', 'Nairobi')",
                                              {"address_p" + std::to_string(p) + "v" + std::to_string(v), wl, v + 1})
                                      .lastrowid;
                tx.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?, ?, 'Voter')",
                           {voter_tid(p, v), door});
            }
        }
    });
}

// The writer's own transactions on one kept connection: the ceiling of one writer on this disk
// (with `synced` false, of one writer whose commits wait for no disk at all).
double reference_per_second(const std::filesystem::path& copy, int phones, bool synced = true) {
    auto db = sql::Db::open(copy, sql::OpenOptions{.busy_ms = 5000, .foreign_keys = true});
    db.execute("PRAGMA journal_mode = WAL");
    if (!synced) db.execute("PRAGMA synchronous = NORMAL");
    // The rows the server writes: each phone's own canvasser, and a result id minted as the
    // server mints one for a knock that brings none (random, so that its place in the indexes
    // is as scattered as theirs). Made before the clock starts.
    std::vector<std::string> canvassers(static_cast<std::size_t>(phones)), results;
    for (int p = 0; p < phones; ++p)
        canvassers[static_cast<std::size_t>(p)] =
            db.scalar("SELECT canvasser_tid FROM canvassers WHERE username = ?", {"cv" + std::to_string(p)}).as_text();
    results.reserve(static_cast<std::size_t>(phones) * kKnocksPerPhone);
    for (int n = 0; n < phones * kKnocksPerPhone; ++n) results.push_back(identity::new_result_id());
    const auto start = Clock::now();
    int n = 0;
    for (int k = 0; k < kKnocksPerPhone; ++k) {
        for (int p = 0; p < phones; ++p, ++n) {
            db.begin_immediate();
            const auto v = db.one(
                "SELECT v.id, a.walklist_id, w.walklist_tid, w.scope_level, w.county_code, w.constituency_code, "
                "w.ward_code FROM voters v JOIN addresses a ON a.id = v.address_id JOIN walklists w ON w.id = "
                "a.walklist_id WHERE v.voter_tid = ? LIMIT 1",
                {voter_tid(p, slot_of(k))});
            const auto stored = db.one("SELECT id, canvassed_at FROM canvass_results WHERE voter_id = ? AND walklist_id = ?",
                                       {(*v)["id"], (*v)["walklist_id"]});
            const std::string when = stored_when(k);
            if (!stored) {
                db.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, notes, "
                           "canvassed_at, install_tid) VALUES (?,?,?,?,?,?,?,?)",
                           {results[static_cast<std::size_t>(n)], (*v)["id"], (*v)["walklist_id"],
                            canvassers[static_cast<std::size_t>(p)], "Not Home", "", when, nullptr});
            } else {
                db.execute("UPDATE canvass_results SET canvasser_tid = ?, result = ?, notes = ?, canvassed_at = ?, "
                           "install_tid = COALESCE(?, install_tid) WHERE id = ?",
                           {canvassers[static_cast<std::size_t>(p)], "Not Home", "", when, nullptr, (*stored)["id"]});
            }
            db.commit();
        }
    }
    const double rate = n / seconds_since(start);
    db.execute("DELETE FROM canvass_results");
    db.execute("DELETE FROM sync_outbox");
    db.commit();
    return rate;
}

struct Round {
    double rate = 0, reference = 0, unsynced = 0, p50 = 0, p99 = 0;
    double cpu_per_knock = 0, cpus_busy = 0;  // server and phones in one process
    bool ok = true;
};

Round run_round(runtime::Context& ctx, int round, const std::string& hash, int phones) {
    Round out;
    auto& platform = *ctx.platform;
    auto& reg = ctx.state<store::Registry>();
    const std::string code = "BENCH" + std::to_string(round), tid = "station_bench" + std::to_string(round);
    const std::string url = "file:" + (reg.data_dir() / (tid + ".db")).string();
    platform.q("INSERT INTO polling_stations (station_tid, code, name, status, storage, db_url, created_at) VALUES "
               "($1, $2, 'Bench', 'active', 'local', $3, now())",
               {tid, code, url});
    const auto row = *reg.get_by_code(code);
    auto station = reg.db_for(row);
    seed(*station, phones);
    for (int p = 0; p < phones; ++p)
        store::field::create(reg, ctx.clock(), row, "cv" + std::to_string(p), "", "Canvasser " + std::to_string(p),
                             {.pass_hash = hash});

    const auto file = store::local_path(url);
    const auto copy = reg.data_dir() / (tid + "-reference.db");
    station->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto unsynced_copy = reg.data_dir() / (tid + "-unsynced.db");
    std::filesystem::copy_file(file, copy);
    std::filesystem::copy_file(file, unsynced_copy);
    out.reference = reference_per_second(copy, phones);

    web::ServerOptions options;
    options.threads = 8;
    options.keep_alive_max_count = 100000;
    web::Server server(ctx.app(), options);
    const int port = server.bind("127.0.0.1", 0);
    server.start();

    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(phones));
    std::atomic<int> failures{0}, ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < phones; ++p) {
        threads.emplace_back([&, p] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(120, 0);
            const Json login{{"username", "cv" + std::to_string(p)}, {"password", "bench-pw"}, {"station", code}};
            auto r = client.Post("/api/v2/login", login.dump(), "application/json");
            std::string cookie;
            if (r && r->status == 200) {
                const std::string set = r->get_header_value("Set-Cookie");
                cookie = set.substr(0, set.find(';'));
            } else {
                ++failures;
            }
            const httplib::Headers headers{{"Cookie", cookie}};
            ++ready;
            while (!go) std::this_thread::yield();
            latencies[p].reserve(kKnocksPerPhone);
            for (int k = 0; k < kKnocksPerPhone; ++k) {
                const Json body{{"voter_tid", voter_tid(p, slot_of(k))}, {"recorded_at", when_of(k)}};
                const auto start = Clock::now();
                auto res = client.Post("/api/v2/canvass", headers, body.dump(), "application/json");
                latencies[p].push_back(seconds_since(start));
                if (!res || res->status != 200) ++failures;
            }
        });
    }
    while (ready < phones) std::this_thread::yield();
    const bench::Usage before = bench::usage_now();
    const auto start = Clock::now();
    go = true;
    for (auto& th : threads) th.join();
    const double elapsed = seconds_since(start);
    const bench::Usage after = bench::usage_now();
    server.stop();
    // After the phones: its writes, which nobody syncs, are not left for the disk beside theirs.
    out.unsynced = reference_per_second(unsynced_copy, phones, false);

    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const auto stored = station->scalar("SELECT COUNT(*) FROM canvass_results")->as_int();
    // Each voter keeps the time of his last knock (the corrections come later than the first ones).
    long long kept_latest = 0;
    for (int p = 0; p < phones; ++p) {
        std::vector<std::string> latest(kVoters);
        for (int k = 0; k < kKnocksPerPhone; ++k) latest[slot_of(k)] = stored_when(k);
        for (int v = 0; v < kVoters; ++v)
            kept_latest += station->scalar("SELECT COUNT(*) FROM canvass_results cr JOIN voters v ON v.id = cr.voter_id "
                                           "WHERE v.voter_tid = ? AND cr.canvassed_at = ?",
                                           {voter_tid(p, v), latest[v]})
                               ->as_int();
    }
    out.rate = static_cast<double>(all.size()) / elapsed;
    out.p50 = all[all.size() / 2];
    out.p99 = all[all.size() * 99 / 100];
    out.cpu_per_knock = (after.cpu_s - before.cpu_s) / static_cast<double>(all.size());
    out.cpus_busy = (after.cpu_s - before.cpu_s) / elapsed;
    std::printf("round %d: %zu knocks in %.2f s, %d failed, %lld rows stored (expected %d), %lld with their last time\n",
                round, all.size(), elapsed, failures.load(), static_cast<long long>(stored), phones * kVoters,
                kept_latest);
    out.ok = failures == 0 && stored == phones * kVoters && kept_latest == phones * kVoters;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int phones = argc > 1 ? std::atoi(argv[1]) : 100;
    if (phones < 1 || phones > 1000) {
        std::fprintf(stderr, "usage: v2_knock_bench [phones, 1 to 1000; 100 when left out]\n");
        return 2;
    }
    if (!bench::have_test_server()) return 2;
    bench::PgApp setup("v2_knock_bench");
    auto& t = setup.app();
    t.context().platform->platform_ready();
    const std::string hash = store::field::hash_password("bench-pw");
    std::vector<Round> rounds;
    for (int r = 0; r < 3; ++r) rounds.push_back(run_round(t.context(), r, hash, phones));

    auto each = [&](double Round::*member, double scale = 1) {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(r.*member * scale);
        return v;
    };
    std::printf("%d phones x %d knocks back to back, 3 rounds (each on a station of its own, the reference first)\n",
                phones, kKnocksPerPhone);
    bench::print_spread("knocks/s through /api/v2/canvass", each(&Round::rate), "", 1, 0);
    bench::print_spread("reference transactions/s on one connection", each(&Round::reference), "", 1, 0);
    bench::print_goal("ratio", bench::per_run(each(&Round::rate), each(&Round::reference)), bench::Goal::at_least, 2);
    bench::print_spread("  the same loop committing without syncs, transactions/s", each(&Round::unsynced), "", 1, 0);
    bench::print_spread("  its ratio to the reference (all that shared syncs can give here)",
                        bench::per_run(each(&Round::unsynced), each(&Round::reference)), "", 1, 2);
    bench::print_spread("latency p50", each(&Round::p50), "ms", 1000, 2);
    bench::print_goal("latency p99", each(&Round::p99, 1000), bench::Goal::at_most, 50, " ms");
    bench::print_spread("  processor time a knock, server and phones in one process", each(&Round::cpu_per_knock), "us",
                        1e6, 0);
    bench::print_spread("  processors kept busy by the run", each(&Round::cpus_busy), "", 1, 2);
    bench::print_load_average();
    for (const auto& r : rounds)
        if (!r.ok) return 1;
    return 0;
}
