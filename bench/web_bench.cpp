// Requests per second of a small JSON route through the whole application stack (router,
// hooks, a signed-session read) over real sockets, beside a bare cpp-httplib handler that
// answers the same bytes. The figure to watch is the counter ratio_vs_bare (goal: >= 0.7).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "web/app.h"
#include "web/server.h"
#include "web/session.h"
#include "web/test_client.h"

namespace {

using namespace canvass;

constexpr int kThreads = 8;
constexpr int kRequestsPerClient = 3000;
constexpr std::size_t kKeepAlive = 100;

void build_app(web::App& app) {
    // A before-hook and two after-hooks of the kinds the application installs (install id
    // lookup, security headers, an expiry stamp).
    app.before_request([](web::Request& req) -> std::optional<web::Response> {
        if (auto id = req.header("X-Install-Id")) req.slots["install"] = *id;
        return std::nullopt;
    });
    app.after_request([](web::Request&, web::Response r) {
        r.headers.set("X-Content-Type-Options", "nosniff");
        r.headers.set("X-Frame-Options", "DENY");
        return r;
    });
    app.after_request([](web::Request& req, web::Response r) {
        if (req.session && req.session->has("uid")) r.headers.set("Cache-Control", "no-store");
        return r;
    });
    app.route("/api/walklists/<int:wid>", {"GET"}, [](web::Request& req) {
        return web::Response::json({{"id", req.int_arg("wid")}, {"ok", true}});
    });
    app.route("/api/me", {"GET"}, [](web::Request& req) {
        auto uid = req.session ? req.session->get("uid") : std::nullopt;
        return web::Response::json({{"ok", true}, {"uid", uid.value_or(nullptr)}, {"role", "canvasser"}});
    });
}

// Sends kRequestsPerClient requests on each of kThreads keep-alive connections; requests per
// second over the whole run.
double drive(int port, const httplib::Headers& headers, const std::string& expect) {
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            c.set_tcp_nodelay(true);
            for (int i = 0; i < kRequestsPerClient; ++i) {
                auto r = c.Get("/api/me", headers);
                if (!r || r->status != 200 || r->body != expect) ++failures;
            }
        });
    }
    for (auto& c : clients) c.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failures) throw std::runtime_error(std::to_string(failures.load()) + " requests failed");
    return kThreads * kRequestsPerClient / secs;
}

void BM_WebStackVsBareHttplib(benchmark::State& state) {
    web::AppSettings settings;
    settings.secret_key = "bench-secret";
    web::App app("bench", settings);
    build_app(app);
    const std::string cookie = "session=" + web::sign_session(settings.secret_key, {{"uid", 42}});
    httplib::Headers headers{{"Cookie", cookie}, {"X-Install-Id", "bench-phone"}};

    // The exact bytes the application answers, for the bare server to send.
    web::TestClient probe(app);
    probe.set_cookie("session", cookie.substr(8));
    const std::string body = probe.get("/api/me").body;

    web::ServerOptions options;
    options.threads = kThreads;
    options.keep_alive_max_count = kKeepAlive;
    web::Server server(app, options);
    const int web_port = server.bind("127.0.0.1", 0);
    server.start();

    httplib::Server bare;
    bare.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    bare.set_keep_alive_max_count(kKeepAlive);
    bare.set_tcp_nodelay(true);
    bare.Get("/api/me", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    const int bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread bare_thread([&] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    drive(web_port, headers, body);  // warm both up
    drive(bare_port, headers, body);

    double web_total = 0, bare_total = 0;
    for (auto _ : state) {
        // Alternate which goes first so that neither always gets the warmer machine.
        if (state.iterations() % 2 == 0) {
            web_total += drive(web_port, headers, body);
            bare_total += drive(bare_port, headers, body);
        } else {
            bare_total += drive(bare_port, headers, body);
            web_total += drive(web_port, headers, body);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rps_web"] = web_total / n;
    state.counters["rps_bare"] = bare_total / n;
    state.counters["ratio_vs_bare"] = web_total / bare_total;

    bare.stop();
    bare_thread.join();
    server.stop();
}

BENCHMARK(BM_WebStackVsBareHttplib)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
