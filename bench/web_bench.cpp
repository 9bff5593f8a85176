// The web transport under load, driven by wrk (each figure beside a reference in the same run):
//  1. a small JSON route through the whole application stack (router, hooks, a signed-session
//     read) beside a bare Beast handler answering the same bytes on as many threads
//     (ratio_vs_bare, goal >= 0.8);
//  2. /manifest.json and 16 KiB ranges of a 50 MB file beside nginx serving the same folder, at
//     8 and 64 keep-alive connections and at 256 connections opening one connection per request
//     (ratio of requests per second, goal >= 0.8; p99 latency within 3x of nginx's).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <httplib.h>

#include "web/app.h"
#include "web/files.h"
#include "web/server.h"
#include "web/session.h"
#include "web/test_client.h"

namespace {

using namespace canvass;

constexpr int kThreads = 8;
constexpr int kSeconds = 5;  // each wrk run; four runs of each server, taking turns, so that a
                              // passing load elsewhere on the machine weighs on both alike
constexpr std::size_t kKeepAlive = 1000;  // requests per connection, for both servers

void build_app(web::App& app) {
    // A before-hook and two after-hooks of the kinds the application installs (install id
    // lookup, security headers, an expiry stamp).
    app.before_request([](web::Request& req) -> std::optional<web::Response> {
        if (auto id = req.header("X-Install-Id")) req.slots["install"] = *id;
        return std::nullopt;
    });
    app.after_request([](web::Request&, web::Response& r) {
        r.headers.set("X-Content-Type-Options", "nosniff");
        r.headers.set("X-Frame-Options", "DENY");
    });
    app.after_request([](web::Request& req, web::Response& r) {
        if (req.session && req.session->has("uid")) r.headers.set("Cache-Control", "no-store");
    });
    app.route("/api/walklists/<int:wid>", {"GET"}, [](web::Request& req) {
        return web::Response::json({{"id", req.int_arg("wid")}, {"ok", true}});
    });
    app.route("/api/me", {"GET"}, [](web::Request& req) {
        auto uid = req.session ? req.session->get("uid") : std::nullopt;
        // Text outside ASCII, so that the answer writer's escaping is part of the measure.
        return web::Response::json(
            {{"ok", true}, {"uid", uid.value_or(nullptr)}, {"role", "canvasser"}, {"ward", "Kasarani – ward ✓"}});
    });
}

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

struct Load {
    double rps = 0;
    double p99_ms = 0;
    long failures = 0;
};

double to_ms(double value, const std::string& unit) {
    if (unit == "us") return value / 1000;
    if (unit == "s") return value * 1000;
    if (unit == "m") return value * 60000;
    return value;
}

// One wrk run: requests per second, the 99th percentile latency and the failed answers.
Load run_wrk(int port, const std::string& path, int connections, int seconds, const std::vector<std::string>& headers,
             const std::string& script = {}) {
    const int threads = std::min(connections, 4);
    std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                      std::to_string(seconds) + "s";
    for (const auto& h : headers) cmd += " -H '" + h + "'";
    if (!script.empty()) cmd += " -s '" + script + "'";
    cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) throw std::runtime_error("could not run wrk (install it with scripts/install-deps)");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("wrk failed: " + out);
    Load load;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) load.rps = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)")))
        load.p99_ms = to_ms(std::stod(m[1]), m[2]);
    if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) load.failures += std::stol(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))")))
        load.failures += std::stol(m[1]) + std::stol(m[3]) + std::stol(m[4]);
    if (load.rps <= 0) throw std::runtime_error("could not read wrk's figures: " + out);
    return load;
}

// A bare Beast server: every request gets a copy of one answer, so that it sends the same bytes
// as the application. Its threads are laid out as the transport's are: one event loop per
// thread, connections dealt out in turn.
class BareBeast {
public:
    BareBeast(bhttp::response<bhttp::string_body> answer, int threads)
        : answer_(std::move(answer)), loops_(threads), acceptor_(loops_[0]) {
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen(SOMAXCONN);
        port_ = acceptor_.local_endpoint().port();
        accept();
        for (auto& l : loops_) guards_.push_back(net::make_work_guard(l));
        for (auto& l : loops_) threads_.emplace_back([&l] { l.run(); });
    }
    ~BareBeast() {
        for (auto& l : loops_) l.stop();
        for (auto& t : threads_) t.join();
    }
    int port() const { return port_; }

private:
    struct Session : std::enable_shared_from_this<Session> {
        BareBeast& owner;
        tcp::socket socket;
        beast::flat_buffer buffer;
        bhttp::request<bhttp::empty_body> req;
        bhttp::response<bhttp::string_body> res;
        Session(BareBeast& o, tcp::socket s) : owner(o), socket(std::move(s)) {}
        void read() {
            req = {};
            bhttp::async_read(socket, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->res = self->owner.answer_;
                self->res.keep_alive(self->req.keep_alive());
                self->res.prepare_payload();
                bhttp::async_write(self->socket, self->res, [self](beast::error_code ec2, std::size_t) {
                    if (ec2 || !self->res.keep_alive()) return;
                    self->read();
                });
            });
        }
    };
    void accept() {
        acceptor_.async_accept(net::make_strand(loops_[next_++ % loops_.size()]), [this](beast::error_code ec, tcp::socket s) {
            if (ec) return;
            s.set_option(tcp::no_delay(true));
            std::make_shared<Session>(*this, std::move(s))->read();
            accept();
        });
    }
    const bhttp::response<bhttp::string_body> answer_;
    std::deque<net::io_context> loops_;
    std::size_t next_ = 0;
    tcp::acceptor acceptor_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    int port_ = 0;
};

// Sends one request on a fresh connection and returns the whole answer as it came (head and a
// body of Content-Length bytes).
std::string raw_exchange(int port, const std::string& request) {
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    net::write(s, net::buffer(request));
    std::string got;
    const std::size_t head_end = net::read_until(s, net::dynamic_buffer(got), "\r\n\r\n") ;
    std::smatch m;
    const std::string head = got.substr(0, head_end);
    const std::size_t length =
        std::regex_search(head, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n", std::regex::icase)) ? std::stoul(m[1]) : 0;
    if (got.size() < head_end + length) net::read(s, net::dynamic_buffer(got), net::transfer_exactly(head_end + length - got.size()));
    return got;
}

void BM_WebStackVsBareBeast(benchmark::State& state) {
    web::AppSettings settings;
    settings.secret_key = "bench-secret";
    web::App app("bench", settings);
    build_app(app);
    const std::string cookie = "session=" + web::sign_session(settings.secret_key, {{"uid", 42}});

    web::ServerOptions options;
    options.threads = kThreads;
    options.keep_alive_max_count = kKeepAlive;
    web::Server server(app, options);
    const int web_port = server.bind("127.0.0.1", 0);
    server.start();

    // The bare server answers with the very bytes the application sends, headers and all.
    const std::string request = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string("Cookie: ") + cookie +
                                "\r\nX-Install-Id: bench-phone\r\n\r\n";
    const std::string web_bytes = raw_exchange(web_port, request);
    bhttp::response_parser<bhttp::string_body> answer;
    answer.eager(true);
    beast::error_code ec;
    answer.put(net::buffer(web_bytes), ec);
    if (ec || !answer.is_done() || answer.get().result_int() != 200)
        throw std::runtime_error("the application gave a wrong answer: " + web_bytes);
    BareBeast bare(answer.release(), kThreads);
    if (raw_exchange(bare.port(), request) != web_bytes)
        throw std::runtime_error("the bare server's answer differs from the application's");

    const std::vector<std::string> headers{"Cookie: " + cookie, "X-Install-Id: bench-phone"};
    // A short warm-up of each, not counted.
    for (int port : {web_port, bare.port()}) run_wrk(port, "/api/me", kThreads, 1, headers);
    Load web_load, bare_load;
    for (auto _ : state) {
        // Alternate which goes first so that neither always gets the warmer machine.
        bool web_first = state.iterations() % 2 == 0;
        for (int i = 0; i < 2; ++i) {
            if ((i == 0) == web_first) {
                auto l = run_wrk(web_port, "/api/me", kThreads, kSeconds, headers);
                web_load.rps += l.rps;
                web_load.failures += l.failures;
            } else {
                auto l = run_wrk(bare.port(), "/api/me", kThreads, kSeconds, headers);
                bare_load.rps += l.rps;
                bare_load.failures += l.failures;
            }
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rps_web"] = web_load.rps / n;
    state.counters["rps_bare"] = bare_load.rps / n;
    state.counters["ratio_vs_bare"] = web_load.rps / bare_load.rps;
    state.counters["failures"] = static_cast<double>(web_load.failures + bare_load.failures);
    std::printf("/api/me, %d keep-alive connections: web %.0f req/s, bare Beast %.0f req/s, ratio %.2f\n", kThreads,
                web_load.rps / n, bare_load.rps / n, web_load.rps / bare_load.rps);
    server.stop();
}

BENCHMARK(BM_WebStackVsBareBeast)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// A folder served by both the application and nginx: the web app's manifest and a 50 MB file.
struct StaticFolder {
    std::filesystem::path root;
    std::filesystem::path range_script;
    StaticFolder() {
        char name[] = "/tmp/web-bench.XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("could not make a temporary folder");
        root = name;
        ::chmod(name, 0755);  // nginx's workers may run as another user
        std::filesystem::create_directories(root / "tiles");
        std::ofstream(root / "manifest.json")
            << R"({"name":"Canvass","short_name":"Canvass","start_url":"/","display":"standalone",)"
            << R"("background_color":"#ffffff","theme_color":"#1b5e20","icons":[{"src":"/static/icon-192.png",)"
            << R"("sizes":"192x192","type":"image/png"},{"src":"/static/icon-512.png","sizes":"512x512","type":"image/png"}]})";
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);
        std::ofstream big(root / "tiles" / "kenya.pmtiles", std::ios::binary);
        for (int i = 0; i < 50; ++i) {
            for (auto& v : block) v = rng();
            big.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        big.close();
        range_script = root / "ranges.lua";
        // wrk.format with its own header table drops the -H headers: copy them in.
        std::ofstream(range_script) << R"(
request = function()
  local first = math.random(0, 3199) * 16384
  local h = {}
  for k, v in pairs(wrk.headers) do h[k] = v end
  h["Range"] = "bytes=" .. first .. "-" .. (first + 16383)
  return wrk.format(nil, nil, h)
end
)";
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file()) ::chmod(e.path().c_str(), 0644);
            else ::chmod(e.path().c_str(), 0755);
    }
    ~StaticFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

int free_port() {
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// nginx (Debian nginx-light) on a free loopback port with a configuration of its own.
class Nginx {
public:
    Nginx(const std::filesystem::path& root, int workers) : port_(free_port()), dir_(root.string() + "-nginx") {
        std::filesystem::create_directories(dir_);
        const std::string d = dir_.string();
        std::ofstream(dir_ / "nginx.conf")
            << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\npid " << d << "/nginx.pid;\n"
            << "error_log " << d << "/error.log warn;\n"
            << "events { worker_connections 4096; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
            << "  keepalive_requests " << kKeepAlive << ";\n  keepalive_timeout 60;\n"
            << "  types { application/json json; application/octet-stream pmtiles; }\n"
            << "  default_type application/octet-stream;\n"
            << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
            << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root.string() << ";\n  }\n}\n";
        const std::string conf = (dir_ / "nginx.conf").string(), err = (dir_ / "error.log").string();
        const char* argv[] = {"nginx", "-e", err.c_str(), "-p", d.c_str(), "-c", conf.c_str(), nullptr};
        if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            throw std::runtime_error("could not start nginx (install nginx-light with scripts/install-deps)");
        for (int i = 0; i < 200; ++i) {
            httplib::Client c("127.0.0.1", port_);
            if (c.Get("/manifest.json")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        stop();
        throw std::runtime_error("nginx did not start; see " + err);
    }
    ~Nginx() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int port() const { return port_; }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }
    int port_;
    std::filesystem::path dir_;
    pid_t pid_ = 0;
};

// state.range(0): 0 = /manifest.json, 1 = 16 KiB ranges; state.range(1): connections;
// state.range(2): 1 = one connection per request.
void BM_FilesVsNginx(benchmark::State& state) {
    static StaticFolder folder;
    static Nginx nginx(folder.root, kThreads);
    const bool ranges = state.range(0) == 1;
    const int connections = static_cast<int>(state.range(1));
    const bool close_each = state.range(2) == 1;

    web::App app("bench", {});
    build_app(app);
    app.route("/manifest.json", {"GET"}, [](web::Request& req) { return web::send_file(req, folder.root, "manifest.json"); });
    app.route("/tiles/<path:name>", {"GET"},
              [](web::Request& req) { return web::send_file(req, folder.root / "tiles", req.view_args.at("name")); });
    web::ServerOptions options;
    options.threads = kThreads;
    options.keep_alive_max_count = kKeepAlive;
    web::Server server(app, options);
    const int web_port = server.bind("127.0.0.1", 0);
    server.start();

    const std::string path = ranges ? "/tiles/kenya.pmtiles" : "/manifest.json";
    const std::string script = ranges ? folder.range_script.string() : "";
    std::vector<std::string> headers;
    if (close_each) headers.push_back("Connection: close");
    for (int port : {web_port, nginx.port()}) run_wrk(port, path, connections, 1, headers, script);
    Load web_load, nginx_load;
    for (auto _ : state) {
        bool web_first = state.iterations() % 2 == 0;
        for (int i = 0; i < 2; ++i) {
            const bool web_turn = (i == 0) == web_first;
            auto l = run_wrk(web_turn ? web_port : nginx.port(), path, connections, kSeconds, headers, script);
            Load& into = web_turn ? web_load : nginx_load;
            into.rps += l.rps;
            into.p99_ms = std::max(into.p99_ms, l.p99_ms);
            into.failures += l.failures;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rps_web"] = web_load.rps / n;
    state.counters["rps_nginx"] = nginx_load.rps / n;
    state.counters["ratio_vs_nginx"] = web_load.rps / nginx_load.rps;
    state.counters["p99_web_ms"] = web_load.p99_ms;
    state.counters["p99_nginx_ms"] = nginx_load.p99_ms;
    state.counters["p99_ratio"] = web_load.p99_ms / std::max(nginx_load.p99_ms, 1e-3);
    state.counters["failures"] = static_cast<double>(web_load.failures + nginx_load.failures);
    std::printf("%s, %d %s: web %.0f req/s p99 %.2f ms, nginx %.0f req/s p99 %.2f ms, ratio %.2f, p99 ratio %.2f\n",
                ranges ? "16 KiB ranges" : "/manifest.json", connections,
                close_each ? "connections, one per request" : "keep-alive connections", web_load.rps / n,
                web_load.p99_ms, nginx_load.rps / n, nginx_load.p99_ms, web_load.rps / nginx_load.rps,
                web_load.p99_ms / std::max(nginx_load.p99_ms, 1e-3));
    server.stop();
}

BENCHMARK(BM_FilesVsNginx)
    ->ArgNames({"ranges", "conns", "close"})
    ->Args({0, 8, 0})
    ->Args({0, 64, 0})
    ->Args({0, 256, 1})
    ->Args({1, 8, 0})
    ->Args({1, 64, 0})
    ->Args({1, 256, 1})
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
