// The outbox delivery: 20,000 queued knocks (with their voters, doors, canvassers and walklists)
// drained by drain_all to a loopback receiver that parses each batch and answers ok (its socket
// without Nagle's delay, as a real server's), beside a bare libcurl loop posting the same batch
// bodies to the same receiver as the project's HTTP client posts them: its secret, the content
// type, no "Expect: 100-continue" (the receiver counts any that arrive), and a new connection for
// each batch. The same loop on one kept connection is printed too. Five rounds, the sides taking
// turns; prints each side's records/s and the ratio run by run. Goal: drain/bare at least 0.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fieldsync/deliver.h"
#include "fieldsync/worker.h"
#include "support/test_app.h"
#include "timing.h"

namespace {

using namespace canvass;
using Clock = std::chrono::steady_clock;

constexpr int kKnocks = 20000;
constexpr int kRuns = 5;
constexpr const char* kPath = "/api/canvass/sync";

struct Receiver {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mu;
    std::vector<std::string> bodies;
    long records = 0;
    long with_expect = 0;  // requests that carried an Expect header (neither side should send one)

    Receiver() {
        server.Get(std::string(kPath) + "/health", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;  // keeps the application's own worker from sending
        });
        server.Post(kPath, [this](const httplib::Request& req, httplib::Response& res) {
            auto batch = nlohmann::json::parse(req.body);
            long n = 0;
            for (const char* list : {"canvassers", "walklists", "results", "track_points", "installs"}) n += batch[list].size();
            {
                std::lock_guard lock(mu);
                bodies.push_back(req.body);
                records += n;
                with_expect += req.has_header("Expect");
            }
            res.set_content(nlohmann::json{{"ok", true}, {"accepted", {{"results", n}}}}.dump(), "application/json");
        });
        // Without it a kept connection waits on the client's delayed ACK between the answer's
        // writes, some 30 ms a request, which a new connection a batch never meets.
        server.set_tcp_nodelay(true);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Receiver() {
        server.stop();
        thread.join();
    }
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main() {
    Receiver rx;
    const std::string url = "http://127.0.0.1:" + std::to_string(rx.port);
    testing::TestApp app(testing::TestApp::Env{{"URNWELL_URL", url}, {"URNWELL_SYNC_SECRET", "bench-secret"}});
    auto& fs = app.context().state<fieldsync::FieldSync>();
    fieldsync::stop_worker(fs);

    auto db = app.db();
    db.execute("INSERT INTO campaigns(id, name) VALUES (1, 'Bench')");
    db.execute("INSERT INTO canvassers(id, username, full_name, campaign_id, canvasser_tid) VALUES (1, 'c', 'C', 1, 'canvasser_B')");
    db.execute("INSERT INTO walklists(id, name, campaign_id, assigned_to, total_doors, distance_miles, walklist_tid) "
               "VALUES (1, 'W', 1, 1, 1, 1.0, 'walklist_B')");
    for (int i = 1; i <= kKnocks; ++i) {
        db.execute("INSERT INTO addresses(id, walklist_id, seq_num, street, city, lat, lng) VALUES (?, 1, ?, 'Moi Avenue', 'Nairobi', -1.28, 36.82)",
                   {i, i});
        db.execute("INSERT INTO voters(id, address_id, full_name, voter_tid) VALUES (?, ?, 'V', ?)", {i, i, "voter_" + std::to_string(i)});
        db.execute("INSERT INTO canvass_results(id, voter_id, walklist_id, canvasser_id, result, canvassed_at, result_tid) "
                   "VALUES (?, ?, 1, 1, 'Canvassed', '2024-06-01 10:00:00', ?)",
                   {i, i, "result_" + std::to_string(i)});
    }
    db.commit();
    const auto queued = db.scalar("SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL").as_int();

    curl_global_init(CURL_GLOBAL_DEFAULT);
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "X-Canvass-Sync-Secret: bench-secret");
    headers = curl_slist_append(headers, "Expect:");  // as the project's client: no 100-continue wait
    const std::string post_url = url + kPath;
    CURL* kept = curl_easy_init();
    // Posts every body, on a new handle (and so a new connection) each or on the kept one, and
    // returns the seconds it took; the receiver must count every queued record.
    auto post_all = [&](const std::vector<std::string>& bodies, bool fresh) {
        {
            std::lock_guard lock(rx.mu);
            rx.records = 0;
        }
        const auto t0 = Clock::now();
        for (const auto& body : bodies) {
            CURL* curl = fresh ? curl_easy_init() : kept;
            curl_easy_setopt(curl, CURLOPT_URL, post_url.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
            const bool ok = curl_easy_perform(curl) == CURLE_OK;
            if (fresh) curl_easy_cleanup(curl);
            if (!ok) {
                std::fprintf(stderr, "the bare post failed\n");
                std::exit(1);
            }
        }
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::lock_guard lock(rx.mu);
        if (rx.records != queued) {
            std::fprintf(stderr, "the receiver counted %ld of %lld records\n", rx.records, static_cast<long long>(queued));
            std::exit(1);
        }
        return secs;
    };

    std::vector<double> ours, bare, bare_kept;  // seconds of each round
    std::size_t batches = 0, largest = 0;
    for (int run = 0; run < kRuns; ++run) {
        db.execute("DELETE FROM sync_runs");
        db.execute("UPDATE sync_outbox SET synced_at = NULL, batch_id = NULL");
        db.commit();
        {
            std::lock_guard lock(rx.mu);
            rx.bodies.clear();
        }
        const auto t0 = Clock::now();
        const auto out = fieldsync::drain_all(fs, 1000);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const long sent = out["sent"].get<long>();
        if (sent != queued) {
            std::fprintf(stderr, "drained %ld of %lld records\n", sent, static_cast<long long>(queued));
            return 1;
        }
        ours.push_back(secs);

        std::vector<std::string> bodies;
        {
            std::lock_guard lock(rx.mu);
            bodies = rx.bodies;
        }
        batches = bodies.size();
        for (const auto& b : bodies) largest = std::max(largest, b.size());
        bare.push_back(post_all(bodies, true));
        bare_kept.push_back(post_all(bodies, false));
    }
    curl_easy_cleanup(kept);
    curl_slist_free_all(headers);
    std::printf("%lld queued records (the knocks, their canvasser and walklist) in %zu batches (the "
                "largest %zu bytes), %d interleaved rounds; requests with an Expect header: %ld\n",
                static_cast<long long>(queued), batches, largest, kRuns, rx.with_expect);
    const double records = static_cast<double>(queued), per_batch = 1000.0 / static_cast<double>(batches);
    bench::print_spread("outbox drain_all, records/s", bench::per_run(records, ours), "", 1, 0);
    bench::print_spread("bare libcurl loop, a new connection a batch (as the project's client), records/s",
                        bench::per_run(records, bare), "", 1, 0);
    bench::print_spread("bare libcurl loop, one kept connection, records/s", bench::per_run(records, bare_kept), "", 1, 0);
    bench::print_spread("a batch through drain_all", ours, "ms", per_batch, 2);
    bench::print_spread("a batch through the bare loop, a new connection each", bare, "ms", per_batch, 2);
    bench::print_goal("drain/bare", bench::per_run(bare, ours), bench::Goal::at_least, 0.5);
    bench::print_load_average();
    return 0;
}
