// Door knocks end to end: 100 phones, each a keep-alive client with its own canvasser session
// and install header, post knocks back to back to the whole application on web::Server (eight
// workers, loopback). Every tenth knock corrects an earlier one. Reference in the same run: the
// same INSERT into canvass_results (same triggers, journal and synchronous settings) committed
// row by row on one connection to a copy of the file, the fsync-bound ceiling of one writer.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/local_db.h"
#include "support/test_app.h"
#include "web/server.h"
#include "web/session.h"

namespace {

using namespace canvass;
using Clock = std::chrono::steady_clock;

constexpr int kPhones = 100;
constexpr int kVoters = 50;       // per walklist, one per door
constexpr int kKnocksPerPhone = 60;  // 50 first knocks and 10 corrections

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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

// The fsync-bound ceiling: one connection, one INSERT and one COMMIT per knock.
double reference_commits_per_second(const std::filesystem::path& copy, int rows) {
    auto db = runtime::get_db(copy);
    const auto start = Clock::now();
    for (int i = 0; i < rows; ++i) {
        const int voter = i + 1;  // rows <= every voter: each insert is a first knock
        const int canvasser = (voter - 1) / kVoters + 1;
        db.execute(
            "INSERT INTO canvass_results(voter_id,walklist_id,canvasser_id,result,notes,canvassed_at,result_tid) "
            "VALUES(?,?,?,'Not Home','',?,?)",
            {voter, canvasser, canvasser, "2026-05-01 08:00:00", "result_ref" + std::to_string(i)});
        db.commit();
    }
    return rows / seconds_since(start);
}

}  // namespace

int main() {
    testing::TestApp t;
    seed(t.db_path());
    const auto copy = t.dir() / "reference.db";
    {
        auto db = runtime::get_worker_db(t.db_path());
        db.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::filesystem::copy_file(t.db_path(), copy);

    const double before = reference_commits_per_second(copy, 1000);
    {
        auto fresh = runtime::get_db(copy);
        fresh.execute("DELETE FROM canvass_results");
        fresh.commit();
    }

    web::ServerOptions options;
    options.threads = 8;
    options.keep_alive_max_count = 100000;
    web::Server server(t.app(), options);
    const int port = server.bind("127.0.0.1", 0);
    server.start();

    std::vector<std::vector<double>> latencies(kPhones);
    std::atomic<int> failures{0};
    std::vector<std::thread> phones;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int p = 0; p < kPhones; ++p) {
        phones.emplace_back([&, p] {
            const int canvasser = p + 1;
            const std::string cookie =
                "session=" + web::sign_session(std::string("test-secret-key"),
                                               {{"user_id", canvasser}, {"role", "canvasser"}, {"campaign_id", 1}});
            char install[64];
            std::snprintf(install, sizeof install, "install_%022d", canvasser);
            for (char* c = install + 8; *c; ++c) {
                if (*c == '0') *c = 'z';  // Base58 has no zero
            }
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(120, 0);  // a hundred phones queue for one writer
            const httplib::Headers headers{{"Cookie", cookie}, {"X-Install-Id", install}};
            ++ready;
            while (!go) std::this_thread::yield();
            latencies[p].reserve(kKnocksPerPhone);
            for (int k = 0; k < kKnocksPerPhone; ++k) {
                // Every tenth knock corrects the voter knocked five before, at a later time.
                const int slot = (k / 10) * 9 + (k % 10 == 9 ? 4 : k % 10);
                const int voter = (canvasser - 1) * kVoters + slot % kVoters + 1;
                const auto body = knock_body(canvasser, voter, k);
                const auto start = Clock::now();
                auto r = client.Post("/api/canvass", headers, body, "application/json");
                latencies[p].push_back(seconds_since(start));
                if (!r || r->status != 200) ++failures;
            }
        });
    }
    while (ready < kPhones) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& th : phones) th.join();
    const double elapsed = seconds_since(start);
    server.stop();

    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double knocks = static_cast<double>(all.size());
    auto db = runtime::get_db(t.db_path());
    const auto stored = db.scalar("SELECT count(*) FROM canvass_results").as_int();
    db.close();

    // The disk is shared with other work: measure the ceiling on both sides of the run.
    const double reference = (before + reference_commits_per_second(copy, 1000)) / 2;
    const double rate = knocks / elapsed;
    std::printf("knocks: %.0f in %.2f s, %d failed, %lld rows stored (expected %d)\n", knocks, elapsed, failures.load(),
                static_cast<long long>(stored), kPhones * kVoters);
    std::printf("knocks/s through the application: %.0f\n", rate);
    std::printf("reference INSERT+COMMIT/s on one connection: %.0f\n", reference);
    std::printf("ratio: %.2f (goal >= 0.5)\n", rate / reference);
    std::printf("latency p50: %.2f ms, p99: %.2f ms\n", all[all.size() / 2] * 1000, all[all.size() * 99 / 100] * 1000);
    return failures == 0 && stored == kPhones * kVoters ? 0 : 1;
}
