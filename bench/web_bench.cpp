// The web service under load, as it ships: the real hq-server program (the application its
// loader builds, every route group and hook, on canvassing.db as it starts by default, with its
// eight threads and its keep-alive limit) beside nginx with as many workers, both on the same
// CPUs and wrk on the others. The reference ("nginx") answers from memory as hq-server does: a
// JSON route is a `return` of the very answer hq-server gave (its body and its header lines), and
// files are served through nginx's cache of open files. Beside it, "nginx files" is the plain
// static server (the JSON answers as files on disk, no cache of open files). Each case is run in
// turns (hq-server, both nginx, and for the signed-in routes a bare Beast server answering the
// application's very bytes, which shows the application's own cost); every figure is the
// min/median/max of the runs, with the load average of the machine while they ran.
//
// The signed-in routes: /api/v2/me of an admin (the session alone) and of a canvasser (the
// station's row from the local registry copy and the account read from the station's own file,
// as every canvasser request does at headquarters when the platform database is not configured).
// With --platform, hq-server has a platform database (a database of its own on the test cluster's
// PostgreSQL, TEST_DATABASE_URL) holding the station, and a canvasser's request looks its station
// up there, as at a headquarters in service; the server's CPU is then hq-server's alone, without
// PostgreSQL's side of the lookup.
//
// For each server: requests per second, the server's CPU time per request (user + system time
// of its processes, from /proc, before and after the run), and the 50th and 99th percentile
// latency. Goals against the reference nginx: JSON routes >= 0.8 of its req/s with <= 1.5x its CPU
// per request; files >= 0.9 of its req/s, 4 MiB ranges with <= 1.2x its CPU per request; p99 <= 2x
// its p99.
//
// First, the start-up: each server spawned in turn and asked for /manifest.json every
// millisecond until it answers; the time from the spawn to that first answer against nginx's
// (goal: at most 1.5x), and hq-server's peak memory by then (VmHWM) against its memory once idle
// a second later (VmRSS; goal: at most 1.5x).
//
// usage: web_bench [--runs N] [--seconds S] [--only TEXT] [--platform]
//   WEB_BENCH_SERVER_CPUS (default 0-3) and WEB_BENCH_WRK_CPUS (default 4-7): taskset CPU lists.
//   WEB_BENCH_BASELINE: the station folder of another build, whose hq-server then takes its turns
//   too (for figures before and after a change, measured side by side).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/clock.h"
#include "support/pg_database.h"
#include "hq/field/canvasser_accounts.h"
#include "identity/typed_id.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "platform/stations/station_cache.h"
#include "web/session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr int kServerThreads = 8;        // hq-server's threads, and nginx's workers
constexpr int kKeepAlive = 100;          // requests per connection, as hq-server ships
const std::string kSecret = "web-bench-secret";

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// ---- Small figures ---------------------------------------------------------------------------

struct Stat {
    double min = 0, median = 0, max = 0;
};

Stat stat_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    return {v.front(), v[v.size() / 2], v.back()};
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// User + system CPU seconds of the given processes so far.
double cpu_seconds(const std::vector<pid_t>& pids) {
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (pid_t pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        // Fields from the third (state) on: utime and stime are the 14th and 15th.
        for (int i = 3; i <= 13; ++i) rest >> field;
        double utime = 0, stime = 0;
        rest >> utime >> stime;
        total += (utime + stime) / tick;
    }
    return total;
}

// The processes whose parent is `parent` (nginx's workers).
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// ---- wrk ---------------------------------------------------------------------------------------

struct Run {
    double rps = 0;
    double cpu_us = 0;  // server CPU time per request, microseconds
    double p50_ms = 0;
    double p99_ms = 0;
    double load = 0;
};

double to_ms(double value, const std::string& unit) {
    if (unit == "us") return value / 1000;
    if (unit == "s") return value * 1000;
    if (unit == "m") return value * 60000;
    return value;
}

struct Load {
    std::string path;
    int connections = 8;
    bool close_each = false;
    std::vector<std::string> headers;
    std::string script;
    bool expect_2xx = true;
};

// One wrk run against `port`, the server's CPU read from `pids` before and after.
Run run_wrk(int port, const Load& load, int seconds, const std::function<std::vector<pid_t>()>& pids) {
    const int threads = std::min(load.connections, 4);
    std::string cmd = "taskset -c " + env_or("WEB_BENCH_WRK_CPUS", "4-7") + " wrk --latency -t" +
                      std::to_string(threads) + " -c" + std::to_string(load.connections) + " -d" +
                      std::to_string(seconds) + "s";
    for (const auto& h : load.headers) cmd += " -H '" + h + "'";
    if (load.close_each) cmd += " -H 'Connection: close'";
    if (!load.script.empty()) cmd += " -s '" + load.script + "'";
    cmd += " http://127.0.0.1:" + std::to_string(port) + load.path + " 2>&1";
    const auto who = pids();
    const double cpu_before = cpu_seconds(who);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) throw std::runtime_error("could not run wrk (install it with scripts/install-deps)");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("wrk failed: " + out);
    const double cpu_after = cpu_seconds(who);
    Run run;
    run.load = load_average();
    std::smatch m;
    double requests = 0;
    long failures = 0;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) run.rps = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in )"))) requests = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m)\b)"))) run.p50_ms = to_ms(std::stod(m[1]), m[2]);
    if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)"))) run.p99_ms = to_ms(std::stod(m[1]), m[2]);
    if (load.expect_2xx && std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))")))
        failures += std::stol(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))")))
        failures += std::stol(m[1]) + std::stol(m[3]) + std::stol(m[4]);
    if (run.rps <= 0 || requests <= 0) throw std::runtime_error("could not read wrk's figures: " + out);
    if (failures > requests / 1000) throw std::runtime_error("too many failed requests: " + out);
    run.cpu_us = (cpu_after - cpu_before) / requests * 1e6;
    return run;
}

// ---- Raw exchange ----------------------------------------------------------------------------

// Sends one request on a fresh connection and returns the whole answer as it came (head and a
// body of Content-Length bytes).
std::string raw_exchange(int port, const std::string& request) {
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    net::write(s, net::buffer(request));
    std::string got;
    const std::size_t head_end = net::read_until(s, net::dynamic_buffer(got), "\r\n\r\n");
    std::smatch m;
    const std::string head = got.substr(0, head_end);
    const std::size_t length =
        std::regex_search(head, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n", std::regex::icase)) ? std::stoul(m[1]) : 0;
    if (got.size() < head_end + length)
        net::read(s, net::dynamic_buffer(got), net::transfer_exactly(head_end + length - got.size()));
    return got;
}

bhttp::response<bhttp::string_body> parse_answer(const std::string& bytes) {
    bhttp::response_parser<bhttp::string_body> answer;
    answer.eager(true);
    beast::error_code ec;
    answer.put(net::buffer(bytes), ec);
    if (ec || !answer.is_done()) throw std::runtime_error("could not parse an answer: " + bytes);
    return answer.release();
}

int free_port() {
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Asks every millisecond (for up to ten seconds), so that the time to a first answer can be read.
void wait_until_serving(int port, pid_t pid, const std::string& what, const fs::path& log) {
    for (int i = 0; i < 10000; ++i) {
        try {
            raw_exchange(port, "GET /manifest.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            return;
        } catch (const std::exception&) {
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error(what + " did not start; see " + log.string());
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + args[0]);
    return pid;
}

void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = 0;
}

// ---- The program folder ----------------------------------------------------------------------

// A copy of the station folder with hq-server itself (its program folder is the one holding the
// executable), canvassing.db from the starter database as the installer places it, a 50 MB map
// file, and a folder of static copies of the JSON answers for nginx.
struct ProgramFolder {
    fs::path root;
    fs::path range_script, large_range_script;  // 16 KiB and 4 MiB ranges
    ProgramFolder() {
        char name[] = "/tmp/web-bench.XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("could not make a temporary folder");
        root = name;
        fs::copy(CANVASS_STATION_DIR, root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::copy_file(root / "premises" / "starter.db", root / "canvassing.db");
        fs::create_directories(root / "data" / "tiles");
        fs::create_directories(root / "bench-static");
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);
        std::ofstream big(root / "data" / "tiles" / "kenya.pmtiles", std::ios::binary);
        for (int i = 0; i < 50; ++i) {
            for (auto& v : block) v = rng();
            big.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        big.close();
        range_script = root / "ranges.lua";
        large_range_script = root / "large-ranges.lua";
        // wrk.format with its own header table drops the -H headers: copy them in.
        auto ranges = [](const fs::path& script, int count, int size) {
            std::ofstream(script) << "request = function()\n"
                                     "  local first = math.random(0, " << count - 1 << ") * " << size << "\n"
                                     "  local h = {}\n"
                                     "  for k, v in pairs(wrk.headers) do h[k] = v end\n"
                                     "  h[\"Range\"] = \"bytes=\" .. first .. \"-\" .. (first + " << size - 1 << ")\n"
                                     "  return wrk.format(nil, nil, h)\n"
                                     "end\n";
        };
        ranges(range_script, 3200, 16384);
        ranges(large_range_script, 12, 4 << 20);
        // nginx's workers may run as another user.
        for (const auto& e : fs::recursive_directory_iterator(root))
            fs::permissions(e.path(), fs::perms::others_read | fs::perms::group_read | (e.is_directory() ? fs::perms::others_exec | fs::perms::group_exec : fs::perms::none),
                            fs::perm_options::add);
        fs::permissions(root, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    ~ProgramFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// A canvasser of one polling station whose database is a local file, as registration and
// account creation leave them: the station's row in the local registry copy of the folder's data
// folder (without a platform database hq-server's lookups answer from that copy) and the account
// in the station's file.
struct Canvasser {
    std::string station_code, username, password;
};

// With `platform_url`, the row goes into that platform database as well.
Canvasser add_canvasser(const fs::path& root, const std::string& platform_url) {
    using namespace canvass;
    const Canvasser who{"WEB-BENCH-1", "bench.canvasser", "bench-password-1"};
    const core::Clock& clock = core::system_clock();
    // hq-server is started without DB_DIR: its data folder is the one in its program folder.
    ::unsetenv("DB_DIR");
    if (platform_url.empty()) ::unsetenv("DATABASE_URL");
    else ::setenv("DATABASE_URL", platform_url.c_str(), 1);
    auto platform = std::make_shared<store::Platform>(clock);
    store::StationCache cache(clock, store::StationDbSettings{});
    store::Registry registry(platform, cache, root);
    store::StationRow row;
    row.station_tid = identity::new_station_id();
    row.code = who.station_code;
    row.name = "Web Bench Primary School";
    row.status = "active";
    row.storage = "local";
    row.db_url = "file:" + (registry.data_dir() / (row.station_tid + ".db")).string();
    row.created_at = row.updated_at = "2026-03-01T08:15:30+00:00";
    fs::create_directories(registry.data_dir());
    registry._cache_put({row});
    if (!platform_url.empty()) {
        platform->platform_ready();
        platform->q("INSERT INTO polling_stations (station_tid, code, name, status, storage, db_url, created_at, "
                    "updated_at) VALUES ($1, $2, $3, $4, $5, $6, '2026-03-01 08:15:30+00', '2026-03-01 08:15:30+00')",
                    {row.station_tid, row.code, row.name, row.status, row.storage, row.db_url});
    }
    store::field::create(registry, clock, row, who.username, who.password, "Bench Canvasser");
    cache.close_all();
    return who;
}

// Signs the canvasser in through POST /api/v2/login and gives the session cookie it set.
std::string sign_in(int port, const Canvasser& who) {
    const std::string body = canvass::web::Json{{"station", who.station_code}, {"username", who.username},
                                                {"password", who.password}}.dump();
    const auto answer = parse_answer(raw_exchange(
        port, "POST /api/v2/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
    const std::string cookie(answer[bhttp::field::set_cookie]);
    if (answer.result_int() != 200 || !cookie.starts_with("session="))
        throw std::runtime_error("the canvasser could not sign in: " + answer.body());
    return cookie.substr(0, cookie.find(';'));
}

// The shipped hq-server on the folder, with no setting but its address and signing key.
class HqServer {
public:
    // `program`: the hq-server executable to run, in the folder or beside it.
    // `platform_url`: its platform database (none when empty).
    HqServer(const ProgramFolder& folder, const fs::path& program, const std::string& platform_url = {})
        : port_(free_port()) {
        const fs::path log = folder.root / (program.filename().string() + ".log");
        std::vector<std::string> env{"HOST=127.0.0.1", "PORT=" + std::to_string(port_), "SECRET_KEY=" + kSecret,
                                     "PATH=" + env_or("PATH", "/usr/bin:/bin")};
        if (!platform_url.empty()) env.insert(env.end(), {"DATABASE_URL=" + platform_url, "ADMIN_INGEST_KICK=0"});
        const auto spawned = std::chrono::steady_clock::now();
        pid_ = spawn({program.string()}, env, log);
        wait_until_serving(port_, pid_, "hq-server", log);
        started_in_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
    }
    ~HqServer() { stop(pid_); }
    int port() const { return port_; }
    std::vector<pid_t> pids() const { return {pid_}; }
    // Seconds from the spawn to the first answer.
    double started_in() const { return started_in_; }
    // A figure of /proc/<pid>/status in bytes ("VmHWM", the peak resident memory; "VmRSS").
    double memory(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
        throw std::runtime_error("no " + field + " in hq-server's status");
    }

private:
    int port_;
    pid_t pid_ = 0;
    double started_in_ = 0;
};

// An answer the reference nginx gives from memory: the status, header lines and body hq-server
// sent for the same request (nginx writes its own Date, Content-Length and Connection).
struct MemoryAnswer {
    std::string location;  // nginx's path for it
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Text as one quoted string of nginx's configuration. A "$" would be read as a variable, so such
// text cannot be given as it stands.
std::string nginx_quoted(const std::string& text) {
    if (text.find('$') != std::string::npos)
        throw std::runtime_error("nginx cannot give this text as it stands (it holds a $): " + text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out + '"';
}

// nginx (Debian nginx-light) with a configuration of its own, serving the folder; /tiles/ maps to
// the folder hq-server serves map files from. `from_memory`: the reference, which keeps open
// files in its cache and gives each of `answers` at its location; otherwise a plain static server.
class Nginx {
public:
    Nginx(const fs::path& root, int workers, bool from_memory, const std::vector<MemoryAnswer>& answers = {})
        : port_(free_port()), dir_(root.string() + (from_memory ? "-nginx" : "-nginx-files")) {
        fs::create_directories(dir_);
        const std::string d = dir_.string();
        std::ofstream conf(dir_ / "nginx.conf");
        conf << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\npid " << d << "/nginx.pid;\n"
             << "error_log " << d << "/error.log warn;\n"
             << "events { worker_connections 4096; }\n"
             << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
             << "  keepalive_requests " << kKeepAlive << ";\n  keepalive_timeout 60;\n"
             << "  types { application/json json; application/octet-stream pmtiles; }\n"
             << "  default_type application/octet-stream;\n"
             << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
             << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
             << "  scgi_temp_path " << d << "/scgi;\n";
        if (from_memory) conf << "  open_file_cache max=1000 inactive=60s;\n";
        conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root.string() << ";\n"
             << "    location /tiles/ { alias " << (root / "data" / "tiles").string() << "/; }\n";
        for (const auto& a : answers) {
            conf << "    location = " << a.location << " {\n      types { }\n";
            std::string type = "application/octet-stream";
            for (const auto& [name, value] : a.headers) {
                if (beast::iequals(name, "Content-Type")) type = value;
                else conf << "      add_header " << nginx_quoted(name) << " " << nginx_quoted(value) << " always;\n";
            }
            conf << "      default_type " << nginx_quoted(type) << ";\n"
                 << "      return " << a.status << " " << nginx_quoted(a.body) << ";\n    }\n";
        }
        conf << "  }\n}\n";
        conf.close();
        const fs::path err = dir_ / "error.log";
        std::string nginx = "/usr/sbin/nginx";
        if (!fs::exists(nginx)) nginx = "nginx";
        const auto spawned = std::chrono::steady_clock::now();
        pid_ = spawn({nginx, "-e", err.string(), "-p", d, "-c", (dir_ / "nginx.conf").string()}, {"PATH=/usr/sbin:/usr/bin:/bin"},
                     dir_ / "stdout.log");
        wait_until_serving(port_, pid_, "nginx", err);
        started_in_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
    }
    double started_in() const { return started_in_; }
    ~Nginx() {
        stop(pid_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    int port() const { return port_; }
    std::vector<pid_t> pids() const {
        auto out = children_of(pid_);
        out.push_back(pid_);
        return out;
    }

private:
    int port_;
    fs::path dir_;
    pid_t pid_ = 0;
    double started_in_ = 0;
};

// A bare Beast server in this process: every request gets a copy of one answer, so that it sends
// the same bytes as the application. Its threads are laid out as the transport's are: one event
// loop per thread, connections dealt out in turn, and it closes a connection after the same
// number of requests.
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
        int served = 0;
        Session(BareBeast& o, tcp::socket s) : owner(o), socket(std::move(s)) {}
        void read() {
            req = {};
            bhttp::async_read(socket, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->res = self->owner.answer_;
                self->res.keep_alive(self->req.keep_alive() && ++self->served < kKeepAlive);
                self->res.prepare_payload();
                bhttp::async_write(self->socket, self->res, [self](beast::error_code ec2, std::size_t) {
                    if (ec2 || !self->res.keep_alive()) {
                        beast::error_code ignored;
                        self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        return;
                    }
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

// ---- The cases -------------------------------------------------------------------------------

struct Contender {
    enum Kind { hq, nginx, nginx_files, bare } kind;
    std::string name;
    int port;
    std::string path;  // what this server is asked for
    std::function<std::vector<pid_t>()> pids;
};

struct Case {
    std::string title;
    bool json = true;  // JSON goals, else file goals
    Load load;
    std::vector<Contender> contenders;  // the first is hq-server
    double cpu_goal = 0;                // CPU a request at most this times nginx's (0: JSON's 1.5, none for files)
};

struct Options {
    int runs = 3;
    int seconds = 4;
    std::string only;
    bool platform = false;  // hq-server with a platform database
};

void print_stat(const char* format, const Stat& s) {
    std::printf(format, s.min, s.median, s.max);
}

void run_case(const Case& c, const Options& opt) {
    std::vector<std::vector<Run>> runs(c.contenders.size());
    // A short warm-up of each, not counted.
    for (const auto& who : c.contenders) {
        Load l = c.load;
        l.path = who.path;
        run_wrk(who.port, l, 1, who.pids);
    }
    for (int r = 0; r < opt.runs; ++r) {
        // Turns rotate so that no server always runs first.
        for (std::size_t k = 0; k < c.contenders.size(); ++k) {
            const std::size_t i = (k + r) % c.contenders.size();
            const auto& who = c.contenders[i];
            Load l = c.load;
            l.path = who.path;
            runs[i].push_back(run_wrk(who.port, l, opt.seconds, who.pids));
        }
    }
    std::vector<double> loads;
    for (const auto& rs : runs)
        for (const auto& x : rs) loads.push_back(x.load);
    const Stat load = stat_of(loads);
    std::printf("\n%s, %d %s (load average %.1f-%.1f over %d runs of %d s each)\n", c.title.c_str(), c.load.connections,
                c.load.close_each ? "connections, one request each" : "keep-alive connections", load.min, load.max, opt.runs,
                opt.seconds);
    std::printf("  %-12s %28s %22s %22s %22s\n", "", "req/s min/med/max", "CPU us/req", "p50 ms", "p99 ms");
    auto col = [&](std::size_t i, double Run::*field) {
        std::vector<double> v;
        for (const auto& x : runs[i]) v.push_back(x.*field);
        return stat_of(v);
    };
    for (std::size_t i = 0; i < c.contenders.size(); ++i) {
        std::printf("  %-12s", c.contenders[i].name.c_str());
        print_stat(" %8.0f/%8.0f/%8.0f", col(i, &Run::rps));
        print_stat(" %6.1f/%6.1f/%6.1f", col(i, &Run::cpu_us));
        print_stat(" %6.2f/%6.2f/%6.2f", col(i, &Run::p50_ms));
        print_stat(" %6.2f/%6.2f/%6.2f", col(i, &Run::p99_ms));
        std::printf("\n");
    }
    // Ratios of each round's runs, which ran next to each other.
    auto ratio = [&](std::size_t a, std::size_t b, double Run::*field) {
        std::vector<double> v;
        for (int r = 0; r < opt.runs; ++r) v.push_back(runs[a][r].*field / std::max(runs[b][r].*field, 1e-9));
        return stat_of(v);
    };
    auto index_of = [&](Contender::Kind kind) {
        for (std::size_t i = 0; i < c.contenders.size(); ++i)
            if (c.contenders[i].kind == kind) return i;
        return c.contenders.size();
    };
    const std::size_t nginx = index_of(Contender::nginx), files = index_of(Contender::nginx_files),
                      bare = index_of(Contender::bare);
    const double rps_goal = c.json ? 0.8 : 0.9;
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    for (std::size_t i = 0; i < c.contenders.size(); ++i) {
        if (c.contenders[i].kind != Contender::hq) continue;
        const Stat rps = ratio(i, nginx, &Run::rps), cpu = ratio(i, nginx, &Run::cpu_us), p99 = ratio(i, nginx, &Run::p99_ms);
        std::printf("  %s vs nginx: req/s", c.contenders[i].name.c_str());
        print_stat(" %.2f/%.2f/%.2f", rps);
        std::printf(" (goal >= %.1f, median %s), CPU/req", rps_goal, verdict(rps.median >= rps_goal));
        print_stat(" %.2f/%.2f/%.2f", cpu);
        const double cpu_goal = c.cpu_goal > 0 ? c.cpu_goal : c.json ? 1.5 : 0;
        if (cpu_goal > 0) std::printf(" (goal <= %.1f, median %s)", cpu_goal, verdict(cpu.median <= cpu_goal));
        std::printf(", p99");
        print_stat(" %.2f/%.2f/%.2f", p99);
        std::printf(" (goal <= 2, median %s)\n", verdict(p99.median <= 2.0));
        if (files < c.contenders.size()) {
            std::printf("  %s vs nginx files: req/s", c.contenders[i].name.c_str());
            print_stat(" %.2f/%.2f/%.2f", ratio(i, files, &Run::rps));
            std::printf(", CPU/req");
            print_stat(" %.2f/%.2f/%.2f\n", ratio(i, files, &Run::cpu_us));
        }
        if (bare < c.contenders.size()) {
            std::printf("  %s vs bare Beast (the application's own cost): req/s", c.contenders[i].name.c_str());
            print_stat(" %.2f/%.2f/%.2f", ratio(i, bare, &Run::rps));
            std::printf(", CPU/req");
            print_stat(" %.2f/%.2f/%.2f\n", ratio(i, bare, &Run::cpu_us));
        }
    }
    std::fflush(stdout);
}

// Spawn to first answer of each server in turns, and hq-server's peak memory by its first answer
// against its memory once idle.
void run_startup(const ProgramFolder& folder, const Options& opt) {
    std::vector<double> hq_s, nginx_s, ratio, peak, idle, memory_ratio;
    // A first start of each, not counted, migrates canvassing.db and brings both programs' files
    // into the page cache.
    HqServer(folder, folder.root / "hq-server");
    Nginx(folder.root, kServerThreads, false);
    for (int r = 0; r < std::max(opt.runs, 3); ++r) {
        auto start_hq = [&] {
            HqServer hq(folder, folder.root / "hq-server");
            const double hwm = hq.memory("VmHWM");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const double rss = hq.memory("VmRSS");
            hq_s.push_back(hq.started_in());
            peak.push_back(hwm);
            idle.push_back(rss);
            memory_ratio.push_back(hwm / rss);
        };
        auto start_nginx = [&] { nginx_s.push_back(Nginx(folder.root, kServerThreads, false).started_in()); };
        // Turns alternate so that neither always starts first.
        if (r % 2 == 0) start_hq(), start_nginx();
        else start_nginx(), start_hq();
        ratio.push_back(hq_s.back() / nginx_s.back());
    }
    const Stat h = stat_of(hq_s), n = stat_of(nginx_s), r = stat_of(ratio);
    std::printf("\n== start-up (load %.1f)\n", load_average());
    std::printf("  spawn to first answer: hq-server %.1f/%.1f/%.1f ms, nginx %.1f/%.1f/%.1f ms; ratio %.2f/%.2f/%.2f "
                "(goal <= 1.5, median %s)\n",
                h.min * 1e3, h.median * 1e3, h.max * 1e3, n.min * 1e3, n.median * 1e3, n.max * 1e3, r.min, r.median,
                r.max, r.median <= 1.5 ? "met" : "NOT met");
    const Stat p = stat_of(peak), i = stat_of(idle), m = stat_of(memory_ratio);
    std::printf("  hq-server memory: peak by the first answer %.1f/%.1f/%.1f MB, idle %.1f/%.1f/%.1f MB; ratio "
                "%.2f/%.2f/%.2f (goal <= 1.5, median %s)\n",
                p.min / 1e6, p.median / 1e6, p.max / 1e6, i.min / 1e6, i.median / 1e6, i.max / 1e6, m.min, m.median, m.max,
                m.median <= 1.5 ? "met" : "NOT met");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) opt.runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc) opt.seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) opt.only = argv[++i];
        else if (a == "--platform") opt.platform = true;
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--seconds S] [--only TEXT] [--platform]\n", argv[0]);
            return 2;
        }
    }
    try {
        // The servers (and this process, which holds the bare server) run on one set of CPUs,
        // wrk on the other.
        const std::string server_cpus = env_or("WEB_BENCH_SERVER_CPUS", "0-3");
        if (std::system(("taskset -pc " + server_cpus + " " + std::to_string(::getpid()) + " > /dev/null").c_str()) != 0)
            throw std::runtime_error("could not pin this process to CPUs " + server_cpus);
        std::printf("hq-server (8 threads, keep-alive %d requests) and nginx (%d workers) on CPUs %s, wrk on CPUs %s\n",
                    kKeepAlive, kServerThreads, server_cpus.c_str(), env_or("WEB_BENCH_WRK_CPUS", "4-7").c_str());
        // A database of its own on the test cluster, dropped at the end.
        std::optional<canvass::testing::PgDatabase> pg;
        if (opt.platform) pg.emplace(false);
        const std::string platform_url = pg ? pg->url() : std::string();
        if (pg)
            std::printf("hq-server on canvassing.db with a platform database on the test cluster's PostgreSQL "
                        "(hq-server's CPU only); figures are min/median/max of %d runs\n",
                        opt.runs);
        else
            std::printf("hq-server on canvassing.db (its default: no DATABASE_URL); figures are min/median/max of %d runs\n",
                        opt.runs);

        ProgramFolder folder;
        const Canvasser canvasser = add_canvasser(folder.root, platform_url);
        if (opt.only.empty() || std::string("start-up").find(opt.only) != std::string::npos) run_startup(folder, opt);
        HqServer hq(folder, folder.root / "hq-server", platform_url);
        // Another build of hq-server to run beside this one (its figures before a change, say):
        // the station folder of that build, whose program runs on a copy of the same folder.
        std::optional<HqServer> baseline;
        if (const std::string dir = env_or("WEB_BENCH_BASELINE", ""); !dir.empty()) {
            fs::copy_file(fs::path(dir) / "hq-server", folder.root / "hq-server-baseline");
            baseline.emplace(folder, folder.root / "hq-server-baseline", platform_url);
            std::printf("baseline: the hq-server of %s beside this build's\n", dir.c_str());
        }

        // A signed-in admin of the field API v2: /api/v2/me reads the session only.
        const std::string admin_cookie =
            "session=" + canvass::web::sign_session(kSecret, {{"role", "admin"}, {"admin_tid", "ADM-BENCH"}});
        // The canvasser signs in as the phone does; /api/v2/me then reads the account again.
        const std::string canvasser_cookie = sign_in(hq.port(), canvasser);
        auto me_request = [](const std::string& cookie) {
            return "GET /api/v2/me HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";
        };
        auto answer_of = [&](const std::string& request, unsigned status, const char* what) {
            const std::string bytes = raw_exchange(hq.port(), request);
            auto answer = parse_answer(bytes);
            if (answer.result_int() != status ||
                answer[bhttp::field::content_type].find("application/json") == std::string::npos)
                throw std::runtime_error(std::string("hq-server's answer to ") + what + " is not the JSON expected: " + bytes);
            if (baseline) {
                auto other = parse_answer(raw_exchange(baseline->port(), request));
                if (other.result_int() != status || other.body() != answer.body())
                    throw std::runtime_error(std::string("the baseline answers ") + what + " otherwise: " + other.body());
            }
            return answer;
        };
        const auto admin_me = answer_of(me_request(admin_cookie), 200, "an admin's /api/v2/me");
        const auto canvasser_me = answer_of(me_request(canvasser_cookie), 200, "a canvasser's /api/v2/me");
        if (canvasser_me.body().find(canvasser.username) == std::string::npos)
            throw std::runtime_error("a canvasser's /api/v2/me does not name the account: " + canvasser_me.body());
        const auto missing = answer_of("GET /api/no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "a route that does not exist");

        // The reference gives the same answers from memory; the plain static server the same
        // bodies as files.
        auto memory_answer = [](const std::string& location, const bhttp::response<bhttp::string_body>& answer) {
            MemoryAnswer out{location, static_cast<int>(answer.result_int()), {}, answer.body()};
            for (const auto& field : answer) {
                const std::string name(field.name_string());
                if (beast::iequals(name, "Date") || beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection"))
                    continue;
                out.headers.emplace_back(name, std::string(field.value()));
            }
            return out;
        };
        Nginx nginx(folder.root, kServerThreads, true,
                    {memory_answer("/bench-memory/me-admin", admin_me), memory_answer("/bench-memory/me-canvasser", canvasser_me),
                     memory_answer("/bench-memory/missing", missing)});
        Nginx nginx_files(folder.root, kServerThreads, false);
        for (const auto& [name, answer] : {std::pair{"me-admin.json", &admin_me}, {"me-canvasser.json", &canvasser_me},
                                           {"missing.json", &missing}}) {
            std::ofstream(folder.root / "bench-static" / name) << answer->body();
            fs::permissions(folder.root / "bench-static" / name, fs::perms::others_read, fs::perm_options::add);
        }
        for (const auto& [path, answer] : {std::pair{"/bench-memory/me-admin", &admin_me}, {"/bench-memory/me-canvasser", &canvasser_me},
                                           {"/bench-memory/missing", &missing}}) {
            const auto got = parse_answer(raw_exchange(nginx.port(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            if (got.result_int() != answer->result_int() || got.body() != answer->body() ||
                got[bhttp::field::content_type] != (*answer)[bhttp::field::content_type])
                throw std::runtime_error("nginx's answer at " + std::string(path) + " differs from hq-server's");
        }

        BareBeast bare_admin(admin_me, kServerThreads), bare_canvasser(canvasser_me, kServerThreads);
        for (auto [bare, cookie] : {std::pair{&bare_admin, &admin_cookie}, {&bare_canvasser, &canvasser_cookie}}) {
            if (parse_answer(raw_exchange(bare->port(), me_request(*cookie))).body() != parse_answer(raw_exchange(hq.port(), me_request(*cookie))).body())
                throw std::runtime_error("the bare server's answer differs from the application's");
        }

        auto hq_pids = [&] { return hq.pids(); };
        auto baseline_pids = [&] { return baseline->pids(); };
        auto nginx_pids = [&] { return nginx.pids(); };
        auto files_pids = [&] { return nginx_files.pids(); };
        auto bare_pids = [] { return std::vector<pid_t>{::getpid()}; };  // this process does nothing else meanwhile
        std::vector<Case> cases;
        // hq-server (and the baseline build) asked for `path`, the reference nginx for
        // `memory_path`, the static one for `static_path`.
        auto contenders = [&](const std::string& path, const std::string& memory_path, const std::string& static_path) {
            std::vector<Contender> out{{Contender::hq, "hq-server", hq.port(), path, hq_pids},
                                       {Contender::nginx, "nginx", nginx.port(), memory_path, nginx_pids},
                                       {Contender::nginx_files, "nginx files", nginx_files.port(), static_path, files_pids}};
            if (baseline) out.push_back({Contender::hq, "baseline", baseline->port(), path, baseline_pids});
            return out;
        };
        for (auto [conns, close_each] : {std::pair{8, false}, {64, false}, {256, false}, {256, true}}) {
            Load l;
            l.connections = conns;
            l.close_each = close_each;
            for (auto [who, cookie, bare] : {std::tuple{"admin", &admin_cookie, &bare_admin}, {"canvasser", &canvasser_cookie, &bare_canvasser}}) {
                Load me = l;
                me.headers = {"Cookie: " + *cookie};
                auto me_contenders = contenders("/api/v2/me", std::string("/bench-memory/me-") + who,
                                                std::string("/bench-static/me-") + who + ".json");
                me_contenders.push_back({Contender::bare, "bare Beast", bare->port(), "/api/v2/me", bare_pids});
                cases.push_back({std::string("signed-in JSON GET /api/v2/me (") + who + ")", true, me, me_contenders});
            }
            Load not_found = l;
            not_found.expect_2xx = false;
            cases.push_back({"JSON 404 GET /api/no-such-route", true, not_found,
                             contenders("/api/no-such-route", "/bench-memory/missing", "/bench-static/missing.json")});
            cases.push_back({"GET /manifest.json", false, l, contenders("/manifest.json", "/manifest.json", "/manifest.json")});
            Load ranges = l;
            ranges.script = folder.range_script.string();
            cases.push_back({"16 KiB ranges of a 50 MB file", false, ranges,
                             contenders("/tiles/kenya.pmtiles", "/tiles/kenya.pmtiles", "/tiles/kenya.pmtiles")});
            Load large_ranges = l;
            large_ranges.script = folder.large_range_script.string();
            cases.push_back({"4 MiB ranges of a 50 MB file", false, large_ranges,
                             contenders("/tiles/kenya.pmtiles", "/tiles/kenya.pmtiles", "/tiles/kenya.pmtiles"), 1.2});
        }
        for (const auto& c : cases) {
            const std::string label = c.title + " " + std::to_string(c.load.connections) + (c.load.close_each ? " close" : "");
            if (!opt.only.empty() && label.find(opt.only) == std::string::npos) continue;
            run_case(c, opt);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "web_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
