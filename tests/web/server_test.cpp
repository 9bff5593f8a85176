// The socket transport on 127.0.0.1: what goes in reaches the application as sent, what comes
// out is framed by us (ranges, encodings), files stream with flat memory, binding fails early,
// and TLS certificates can be swapped under a running server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/upload_storm.h"
#include "web/app.h"
#include "web/files.h"
#include "web/serve.h"
#include "web/server.h"

namespace canvass::web {
namespace {

std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

long rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits, up to a minute, until the server holds `n` connections; false when it never does.
bool open_connections_reach(const Server& server, std::size_t n) {
    const auto deadline = Clock::now() + 60s;
    while (server.open_connections() != n && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return server.open_connections() == n;
}

// A client socket on 127.0.0.1 that sends bytes exactly as written.
class Raw {
public:
    // `receive_buffer` (bytes, 0 for the system's) is set before connecting, so that a large
    // answer fills it at once.
    explicit Raw(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~Raw() { ::close(fd_); }
    // How long a read waits for bytes before it gives up (ten seconds unless set).
    void set_receive_timeout(std::chrono::seconds limit) {
        timeval tv{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return connected_; }
    // False when the server closed before everything went out.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void half_close() { ::shutdown(fd_, SHUT_WR); }
    int fd() const { return fd_; }
    // The close at the end resets the connection instead of ending it in order.
    void reset_on_close() {
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // Up to `n` bytes as they come; the count read (0 or less when closed or timed out).
    ssize_t read_some(std::size_t n) {
        std::string buf(n, '\0');
        return ::recv(fd_, buf.data(), n, 0);
    }
    // Everything until the server closes (or ten seconds pass).
    std::string read_all() {
        std::string out;
        char buf[16384];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // One answer: its head and a body of its Content-Length.
    std::string read_answer() {
        std::string out;
        char c;
        while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
        auto at = out.find("\r\nContent-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 18));
        std::string body(length, '\0');
        std::size_t got = 0;
        ssize_t n;
        while (got < length && (n = ::recv(fd_, body.data() + got, length - got, 0)) > 0) got += static_cast<std::size_t>(n);
        return out + body.substr(0, got);
    }
    // True when the server has closed the connection by `deadline` (bytes it sent are skipped).
    bool closed_by(Clock::time_point deadline) {
        char buf[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) return false;
            ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) return true;
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// Sends `request` as written on a fresh connection and reads until the server closes it.
std::string raw_exchange(int port, const std::string& request, bool half_close = false) {
    Raw raw(port);
    if (!raw.connected()) return {};
    raw.send(request);
    if (half_close) raw.half_close();
    return raw.read_all();
}

// Status lines of the answers in `bytes`, in order.
std::vector<int> statuses(const std::string& bytes) {
    std::vector<int> out;
    for (std::size_t at = 0; (at = bytes.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
        if (at == 0 || bytes[at - 1] == '\n')  // a head ends in CRLF, a JSON body in a line feed
            out.push_back(std::stoi(bytes.substr(at + 9, 3)));
    return out;
}

// How many answers in `bytes` carry exactly one Date header that is an IMF-fixdate within a
// minute of now.
std::size_t dated_answers(const std::string& bytes) {
    std::size_t dated = 0;
    const double now = core::system_clock().now();
    for (std::size_t at = 0; (at = bytes.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
        if (at != 0 && bytes[at - 1] != '\n') continue;
        const std::string head = bytes.substr(at, bytes.find("\r\n\r\n", at) - at + 2);
        std::vector<std::string> dates;
        for (std::size_t d = 0; (d = head.find("\r\nDate: ", d)) != std::string::npos; d += 8)
            dates.push_back(head.substr(d + 8, head.find("\r\n", d + 8) - d - 8));
        if (dates.size() != 1) continue;
        const auto when = core::parse_imf_fixdate(dates[0]);
        if (when && std::abs(*when - now) < 60 && core::format_imf_fixdate(*when) == dates[0]) ++dated;
    }
    return dated;
}

// A test route that waits until the test lets it through.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    int permits = 0;
    void pass() {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return permits > 0; });
        --permits;
        --inside;
    }
    void release(int n) {
        {
            std::lock_guard lock(mu);
            permits += n;
        }
        cv.notify_all();
    }
    bool wait_inside(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 60s, [&] { return inside >= n; });
    }
};

void add_routes(App& app, const std::filesystem::path& root) {
    app.route("/files/<path:name>", {"GET"},
              [root](Request& req) { return send_file(req, root, req.view_args.at("name")); });
    app.route("/echo", {"GET", "POST", "PUT", "DELETE"}, [](Request& req) {
        Json query = Json::array();
        for (const auto& [k, v] : req.query) query.push_back({k, v});
        return Response::json({{"method", req.method},
                               {"path", req.path},
                               {"query", query},
                               {"body", req.body()},
                               {"cookies", req.cookies},
                               {"peer", req.peer_addr},
                               {"scheme", req.scheme},
                               {"host", req.host}});
    });
    app.route("/cookies", {"GET"}, [](Request&) {
        Response r = Response::json({{"ok", true}});
        r.headers.add("Set-Cookie", "a=1; Path=/");
        r.headers.add("Set-Cookie", "b=2; Path=/");
        r.headers.add("Vary", "Origin");
        r.headers.add("Vary", "Cookie");
        return r;
    });
    app.route("/big", {"GET"}, [](Request&) { return Response::json({{"data", std::string(4000, 'z')}}); });
}

// The security headers come from an after-hook: an answer the transport makes must carry them.
void add_security_hook(App& app) {
    app.after_request([](Request&, Response& r) { r.headers.set("X-Content-Type-Options", "nosniff"); });
}

class SocketServer : public ::testing::Test {
protected:
    SocketServer() {
        content = pattern_bytes(5000);
        std::ofstream(dir.path() / "data.bin", std::ios::binary) << content;
        add_routes(app, dir.path());
        options.server_name = "doorstead";
        app.settings().max_body_bytes = 64 * 1024;
    }
    ~SocketServer() override { gate.release(1000); }  // a failed test must not leave a handler waiting
    void start() {
        server = std::make_unique<Server>(app, options);
        port = server->bind("127.0.0.1", 0);
        server->start();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        return c;
    }

    testing::TempDir dir{"server-test"};
    std::string content;
    Gate gate;
    App app;
    ServerOptions options;
    std::unique_ptr<Server> server;
    int port = 0;
};

TEST_F(SocketServer, RangeRequestReturnsExactlyTheBytes) {
    start();
    auto c = client();
    auto r = c.Get("/files/data.bin", {{"Range", "bytes=1000-1999"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->reason, "Partial Content");
    EXPECT_EQ(r->body, content.substr(1000, 1000));
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 1000-1999/5000");
    EXPECT_EQ(r->get_header_value("Content-Length"), "1000");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r->get_header_value("Server"), "doorstead");

    auto tail = c.Get("/files/data.bin", {{"Range", "bytes=-10"}});
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_EQ(tail->body, content.substr(4990));

    auto outside = c.Get("/files/data.bin", {{"Range", "bytes=9000-"}});
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->status, 416);
    EXPECT_EQ(outside->get_header_value("Content-Range"), "bytes */5000");
    EXPECT_TRUE(Json::parse(outside->body).contains("error"));

    // A Range the transport library cannot parse must not become its own 416.
    for (const char* bad : {"bytes=5-2", "items=0-1", "bytes=x"}) {
        auto whole = c.Get("/files/data.bin", {{"Range", bad}});
        ASSERT_TRUE(whole) << bad;
        EXPECT_EQ(whole->status, 200) << bad;
        EXPECT_EQ(whole->body, content) << bad;
    }
}

TEST_F(SocketServer, HeadKeepsHeadersAndSendsNoBody) {
    start();
    auto c = client();
    auto r = c.Head("/files/data.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Length"), "5000");
    EXPECT_FALSE(r->get_header_value("ETag").empty());
    EXPECT_TRUE(r->body.empty());
    // The connection is still in step for the next request.
    auto next = c.Get("/files/data.bin", {{"Range", "bytes=0-3"}});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "abcd");
}

// Bytes with no short period, so that an answer shifted by a few bytes cannot look right.
std::string scrambled_bytes(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// The answers in `bytes`, one after another, each framed by its Content-Length: status and body
// (a body cut short by the end of the bytes is returned as far as it came).
std::vector<std::pair<int, std::string>> framed_answers(const std::string& bytes) {
    std::vector<std::pair<int, std::string>> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos || bytes.compare(at, 9, "HTTP/1.1 ") != 0) break;
        const std::string head = bytes.substr(at, end - at + 2);
        const std::size_t length_at = head.find("\r\nContent-Length: ");
        const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 18));
        out.emplace_back(std::stoi(head.substr(9, 3)), bytes.substr(end + 4, length));
        at = end + 4 + length;
    }
    return out;
}

// Small files go out with their heads in one write and larger ones by sendfile: both sides of
// the edge, and ranges on either side of it, come back whole and in order on one connection.
TEST_F(SocketServer, FilesOfEverySizeArriveWholeAndInOrderOnOneConnection) {
    // Past the bytes a connection sends at one turn of its loop too, whole files and ranges.
    constexpr std::size_t kLarge = 5u << 20;
    const std::size_t sizes[] = {1, 4095, 4096, 4097, 70000, kLarge};
    for (const std::size_t n : sizes)
        std::ofstream(dir.path() / ("f" + std::to_string(n)), std::ios::binary) << scrambled_bytes(n);
    start();
    const std::string big = scrambled_bytes(70000), large = scrambled_bytes(kLarge);
    std::string requests;
    std::vector<std::pair<int, std::string>> expected;
    for (const std::size_t n : sizes) {
        requests += "GET /files/f" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        expected.emplace_back(200, scrambled_bytes(n));
    }
    struct Range {
        std::size_t file, first, count;
    };
    for (const auto& [file, first, count] : {Range{70000, 12345, 4096}, {70000, 777, 4097}, {70000, 69999, 1},
                                             {kLarge, 12345, 4u << 20}, {kLarge, 0, kLarge - 1}}) {
        requests += "GET /files/f" + std::to_string(file) + " HTTP/1.1\r\nHost: x\r\nRange: bytes=" +
                    std::to_string(first) + "-" + std::to_string(first + count - 1) + "\r\n\r\n";
        expected.emplace_back(206, (file == kLarge ? large : big).substr(first, count));
    }
    requests += "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const auto answers = framed_answers(raw_exchange(port, requests));
    ASSERT_EQ(answers.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(answers[i].first, expected[i].first) << "answer " << i;
        EXPECT_TRUE(answers[i].second == expected[i].second) << "answer " << i << ": " << answers[i].second.size()
                                                             << " bytes, wanted " << expected[i].second.size();
    }
    EXPECT_EQ(answers.back().first, 200);
}

// A large file cut short after its answer was made (its length already in the head) ends the
// connection: the client never gets an answer that looks whole. A small one was read whole when
// the answer was made, and goes out as it was then.
TEST_F(SocketServer, FileCutShortBeforeItIsSentEndsTheConnection) {
    app.route("/shrinking/<n>", {"GET"}, [this](Request& req) {
        const auto path = dir.path() / ("shrinking" + req.view_args.at("n"));
        Response r = send_file(req, dir.path(), path.filename().string());
        std::filesystem::resize_file(path, 10);
        return r;
    });
    start();
    for (const std::size_t n : {std::size_t{1000}, std::size_t{100000}}) {
        SCOPED_TRACE(n);
        std::ofstream(dir.path() / ("shrinking" + std::to_string(n)), std::ios::binary) << scrambled_bytes(n);
        const std::string got =
            raw_exchange(port, "GET /shrinking/" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto answers = framed_answers(got);
        if (n <= 16 * 1024) {
            ASSERT_EQ(answers.size(), 2u) << got.substr(0, 300);
            EXPECT_EQ(answers[0].first, 200);
            EXPECT_TRUE(answers[0].second == scrambled_bytes(n));
            continue;
        }
        ASSERT_LE(answers.size(), 1u) << got.substr(0, 300);  // the request behind it is never answered
        if (!answers.empty()) {
            EXPECT_EQ(answers[0].first, 200);
            EXPECT_LT(answers[0].second.size(), n);
        }
    }
}

// A small file is answered from memory, and a larger one through the descriptor it was last
// opened by, while it stays as it was: a write in place, a change of size, a replacement by
// rename and a removal are each seen by the next request (whole or a range).
TEST_F(SocketServer, KeptFilesFollowEveryChange) {
    const auto path = dir.path() / "kept.txt";
    auto fetch = [&](const char* range) {
        const auto answers = framed_answers(raw_exchange(
            port, std::string("GET /files/kept.txt HTTP/1.1\r\nHost: x\r\n") + range + "Connection: close\r\n\r\n"));
        return answers.size() == 1 ? std::to_string(answers[0].first) + " " + answers[0].second : std::string("no answer");
    };
    start();
    // `n` bytes of `c` ending in the text `tail`, so that every change shows at the file's end.
    auto text = [](std::size_t n, char c, const std::string& tail) { return std::string(n - tail.size(), c) + tail; };
    for (const std::size_t size : {std::size_t{10}, std::size_t{40000}}) {
        SCOPED_TRACE(size);
        const char* last = "Range: bytes=-5\r\n";
        std::ofstream(path, std::ios::binary) << text(size, 'a', "first");
        EXPECT_EQ(fetch(""), "200 " + text(size, 'a', "first"));
        EXPECT_EQ(fetch(last), "206 first");
        struct Change {
            const char* what;
            std::function<void()> make;
            std::string wanted;  // the last five bytes; empty for a 404
        };
        const std::vector<Change> changes{
            {"same size, written in place",
             [&] {
                 // File times come from a clock that ticks every few milliseconds: one tick on, the
                 // write gives the file a new time, as any later write would.
                 std::this_thread::sleep_for(std::chrono::milliseconds(30));
                 std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                 f.seekp(static_cast<std::streamoff>(size - 5));
                 f << "FIRST";
             },
             "FIRST"},
            {"longer", [&] { std::ofstream(path, std::ios::binary) << text(size + 7, 'b', "secnd"); }, "secnd"},
            {"replaced by a rename",
             [&] {
                 std::ofstream(dir.path() / "kept.new", std::ios::binary) << text(size + 7, 'c', "third");
                 std::filesystem::rename(dir.path() / "kept.new", path);
             },
             "third"},
            {"grown past what is kept in memory",
             [&] { std::ofstream(path, std::ios::binary) << text(size + 20000, 'd', "forth"); }, "forth"},
            {"removed", [&] { std::filesystem::remove(path); }, ""},
        };
        for (const auto& c : changes) {
            SCOPED_TRACE(c.what);
            c.make();
            if (c.wanted.empty()) {
                EXPECT_EQ(fetch(last).substr(0, 4), "404 ");
                continue;
            }
            EXPECT_EQ(fetch(last), "206 " + c.wanted);
            const std::string whole = fetch("");
            EXPECT_TRUE(whole.starts_with("200 ") && whole.ends_with(c.wanted)) << whole.substr(0, 40);
            EXPECT_EQ(whole.size(), 4 + std::filesystem::file_size(path));
        }
    }
}

TEST_F(SocketServer, SeveralHeaderLinesOfOneNameAllArrive) {
    start();
    auto c = client();
    auto r = c.Get("/cookies");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->get_header_value_count("Set-Cookie"), 2u);
    EXPECT_EQ(r->get_header_value("Set-Cookie", 0), "a=1; Path=/");
    EXPECT_EQ(r->get_header_value("Set-Cookie", 1), "b=2; Path=/");
    EXPECT_EQ(r->get_header_value_count("Vary"), 2u);
}

// A line break inside a header's name or value would start a line of its own (a header or a
// whole answer the application never made): such a header is dropped, wherever it stands among
// the others, and the rest go out in order, as do the transport's own lines.
TEST_F(SocketServer, HeadersHoldingALineBreakAreDroppedAndTheRestSent) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> lines;
        std::vector<std::string> sent;  // the header lines expected, in order
    };
    const std::vector<Case> cases = {
        {"clean", {{"X-A", "1"}, {"Content-Type", "text/plain"}}, {"X-A: 1", "Content-Type: text/plain"}},
        {"value with CRLF", {{"X-A", "1\r\nSet-Cookie: evil=1"}, {"X-B", "2"}}, {"X-B: 2"}},
        {"lone LF and lone CR", {{"X-A", "1\nX-Evil: 1"}, {"X-B", "2\r"}, {"X-C", "3"}}, {"X-C: 3"}},
        {"name with LF", {{"X-A\nX-Evil", "1"}, {"X-B", "2"}}, {"X-B: 2"}},
        // The first Content-Type is dropped, so the second is the one sent.
        {"broken first Content-Type", {{"Content-Type", "text/html\r\n"}, {"Content-Type", "text/plain"}},
         {"Content-Type: text/plain"}},
        {"broken Date gives the transport's own", {{"Date", "Sun, 06 Nov 1994\r\n08:49:37 GMT"}}, {}},
        {"broken framing line", {{"Content-Length", "1\r\n\r\nHTTP/1.1 200 OK"}, {"X-B", "2"}}, {"X-B: 2"}},
        {"break in the last long value", {{"X-A", std::string(100, 'a')}, {"X-B", std::string(40, 'b') + "\n"}},
         {"X-A: " + std::string(100, 'a')}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        app.route("/lines/" + std::to_string(i), {"GET"}, [lines = c.lines](Request&) {
            Response r = Response::text(200, "ok");
            r.headers = Headers();
            for (const auto& [name, value] : lines) r.headers.add(name, value);
            return r;
        });
    }
    start();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string answer = raw_exchange(port, "GET /lines/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::size_t head_end = answer.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << answer;
        EXPECT_EQ(answer.substr(head_end + 4), "ok");
        std::vector<std::string> lines;
        for (std::size_t at = answer.find("\r\n") + 2; at < head_end + 2;) {
            const std::size_t end = answer.find("\r\n", at);
            lines.push_back(answer.substr(at, end - at));
            at = end + 2;
        }
        // No bare CR or LF anywhere in the head: every break is a line's end.
        const std::string head = answer.substr(0, head_end);
        EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), static_cast<std::ptrdiff_t>(lines.size()));
        EXPECT_EQ(std::count(head.begin(), head.end(), '\r'), static_cast<std::ptrdiff_t>(lines.size()));
        // The application's lines come first, then the transport's own.
        std::vector<std::string> own(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(c.sent.size(), lines.size())));
        EXPECT_EQ(own, c.sent) << head;
        std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(own.size()), lines.end());
        ASSERT_EQ(rest.size(), 4u) << head;
        EXPECT_EQ(rest[0], "Server: doorstead");
        EXPECT_EQ(rest[1].rfind("Date: ", 0), 0u);
        EXPECT_EQ(rest[2], "Content-Length: 2");
        EXPECT_EQ(rest[3], "Connection: close");
    }
}

// A request's header line holding a bare CR, ending in a bare LF or folded onto a second line:
// the application never sees a value with a line break in it, a folded line is read as one and
// any other stray break is refused.
TEST_F(SocketServer, RequestHeaderLinesWithStrayLineBreaks) {
    app.route("/seen", {"GET"}, [](Request& req) {
        Json lines = Json::array();
        for (const auto& [name, value] : req.headers.items())
            if (core::iequals_ascii(name, "X-A") || core::iequals_ascii(name, "X-B"))
                lines.push_back({std::string(name), std::string(value)});
        return Response::json({{"lines", lines}});
    });
    start();
    struct Case {
        const char* name;
        std::string lines;  // right after the request line
        int status;
        Json seen;  // the X-A and X-B lines the application read, for a 200
    };
    const std::vector<Case> cases = {
        {"plain", "X-A: 1\r\nX-B: 2\r\n", 200, Json::parse(R"([["X-A","1"],["X-B","2"]])")},
        {"bare CR in a value", "X-A: 1\rX-B: 2\r\n", 400, nullptr},
        {"bare LF ending a line", "X-A: 1\nX-B: 2\r\n", 400, nullptr},
        {"bare CR ending a line", "X-A: 1\r\rX-B: 2\r\n", 400, nullptr},
        // A folded line is read as one, its break a single space.
        {"folded onto a space", "X-A: 1\r\n 2\r\nX-B: 3\r\n", 200, Json::parse(R"([["X-A","1 2"],["X-B","3"]])")},
        {"folded onto a tab", "X-A: 1\r\n\t2\r\n", 200, Json::parse(R"([["X-A","1 2"]])")},
        {"a fold with no line before it", " X-A: 1\r\n", 400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = raw_exchange(port, "GET /seen HTTP/1.1\r\n" + c.lines + "Host: x\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(statuses(answer), std::vector<int>{c.status}) << answer;
        if (c.status == 200) {
            EXPECT_EQ(Json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["lines"], c.seen);
        }
    }
}

TEST_F(SocketServer, RequestReachesTheApplicationAsSent) {
    start();
    auto c = client();
    c.set_url_encode(false);  // send the target exactly as written
    auto r = c.Post("/echo?b=2&a=1&b=3&sp=x+y%21", {{"Cookie", "s=abc; t=\"q\""}, {"REMOTE_ADDR", "6.6.6.6"}},
                    "payload", "text/plain");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = Json::parse(r->body);
    EXPECT_EQ(j["method"], "POST");
    EXPECT_EQ(j["path"], "/echo");
    EXPECT_EQ(j["query"], Json::parse(R"([["b","2"],["a","1"],["b","3"],["sp","x y!"]])"));
    EXPECT_EQ(j["body"], "payload");
    EXPECT_EQ(j["cookies"], Json({{"s", "abc"}, {"t", "q"}}));
    EXPECT_EQ(j["peer"], "127.0.0.1");
    EXPECT_EQ(j["scheme"], "http");  // the peer is the socket's, whatever REMOTE_ADDR says

    // Bodies are routed by a catch-all pattern: a long path must not exhaust the stack.
    auto long_path = c.Post("/" + std::string(8000, 'p'), "x", "text/plain");
    ASSERT_TRUE(long_path);
    EXPECT_EQ(long_path->status, 404);

    for (const char* method : {"PUT", "DELETE"}) {
        httplib::Request req;
        req.method = method;
        req.path = "/echo";
        req.body = "x";
        req.set_header("Content-Type", "text/plain");
        auto res = c.send(req);
        ASSERT_TRUE(res) << method;
        EXPECT_EQ(Json::parse(res->body)["method"], method);
    }
}

TEST_F(SocketServer, TransportLeavesBodiesAndEncodingsAlone) {
    start();
    auto c = client();
    // No compression hook in this application: the transport must not add one.
    auto r = c.Get("/big", {{"Accept-Encoding", "gzip, br"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has_header("Content-Encoding"));
    EXPECT_EQ(Json::parse(r->body)["data"].get<std::string>().size(), 4000u);
}

TEST_F(SocketServer, TransportRefusalsAreJsonErrorsThatPassTheHooks) {
    add_security_hook(app);
    start();
    auto c = client();
    auto big = c.Post("/echo", std::string(100 * 1024, 'x'), "text/plain");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_TRUE(Json::parse(big->body).contains("error"));
    EXPECT_EQ(big->get_header_value("X-Content-Type-Options"), "nosniff");

    // A compressed request body would be inflated past the payload limit: refused.
    auto c2 = client();
    auto gz = c2.Post("/echo", {{"Content-Encoding", "gzip"}}, "\x1f\x8b", "application/json");
    ASSERT_TRUE(gz);
    EXPECT_EQ(gz->status, 415);
    EXPECT_TRUE(Json::parse(gz->body).contains("error"));
    EXPECT_EQ(gz->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(SocketServer, RawRequestsGetPromptAnswers) {
    options.head_timeout = std::chrono::seconds(60);  // longer than the client waits: a server that blocks shows as no answer
    start();
    // No Content-Length and no Transfer-Encoding: an empty body, not "read until close".
    auto empty_post = raw_exchange(port, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(empty_post.starts_with("HTTP/1.1 200 ")) << empty_post;
    EXPECT_NE(empty_post.find("\"method\":\"POST\""), std::string::npos) << empty_post;

    // HTTP/1.0 without a Host header: the server's own address and port stand in.
    auto no_host = raw_exchange(port, "GET /echo HTTP/1.0\r\n\r\n");
    EXPECT_NE(no_host.find("\"host\":\"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos) << no_host;

    auto garbage = raw_exchange(port, "NONSENSE\r\n\r\n");
    EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400 ")) << garbage;
    EXPECT_NE(garbage.find("{\"error\":"), std::string::npos) << garbage;
}

// Every answer is dated, whoever made it: the application, a failing handler, the file sender,
// the transport's own refusals (see BadInputIsRefusedThroughTheApplication) or a held answer.
TEST_F(SocketServer, EveryAnswerCarriesADate) {
    app.route("/fail", {"GET"}, [](Request&) -> Response { throw std::runtime_error("boom"); });
    app.route("/busy", {"GET"}, [](Request&) { return Response::error(503, "Busy. Try again in a minute."); });
    app.route("/held", {"GET"}, [](Request&) {
        Response r = Response::json({{"ok", true}});
        r.hold = 10ms;
        return r;
    });
    app.route("/dated", {"GET"}, [](Request&) {
        Response r = Response::json({{"ok", true}});
        r.headers.set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");  // the application's own is kept, alone
        return r;
    });
    start();
    const std::string modified = httplib::Client("127.0.0.1", port).Get("/files/data.bin")->get_header_value("Last-Modified");
    ASSERT_FALSE(modified.empty());
    struct Case {
        std::string name, request;
        std::vector<int> answers;
    };
    const auto get = [](const std::string& path, const std::string& more = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + more + "\r\n";
    };
    const Case cases[] = {
        {"JSON, then not found, then a failing handler, on one connection",
         get("/echo") + get("/nowhere") + get("/fail", "Connection: close\r\n"), {200, 404, 500}},
        {"service unavailable", get("/busy", "Connection: close\r\n"), {503}},
        {"held answer", get("/held", "Connection: close\r\n"), {200}},
        // (A file's bytes end in no line break: one answer per connection.)
        {"whole file", get("/files/data.bin", "Connection: close\r\n"), {200}},
        {"a range of a file", get("/files/data.bin", "Range: bytes=10-19\r\nConnection: close\r\n"), {206}},
        {"HEAD, not modified, missing file",
         "HEAD /files/data.bin HTTP/1.1\r\nHost: x\r\n\r\n" + get("/files/data.bin", "If-Modified-Since: " + modified + "\r\n") +
             get("/files/none.bin", "Connection: close\r\n"),
         {200, 304, 404}},
        {"HTTP/1.0", "GET /echo HTTP/1.0\r\n\r\n", {200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = raw_exchange(port, c.request);
        EXPECT_EQ(statuses(answer), c.answers) << answer.substr(0, 300);
        EXPECT_EQ(dated_answers(answer), c.answers.size()) << answer.substr(0, 600);
    }
    const std::string own = raw_exchange(port, get("/dated", "Connection: close\r\n"));
    EXPECT_EQ(own.find("Date: "), own.rfind("Date: "));
    EXPECT_NE(own.find("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos) << own;
}

TEST_F(SocketServer, SparseGigabyteStreamsWithFlatMemory) {
    const std::uint64_t gib = 1ull << 30;
    {
        int fd = ::open((dir.path() / "huge.pmtiles").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(gib)), 0);
        ::close(fd);
    }
    start();
    auto c = client();
    const std::uint64_t want = 256ull << 20;
    std::uint64_t received = 0;
    bool all_zero = true;
    const long before = rss_bytes();
    auto r = c.Get("/files/huge.pmtiles", {{"Range", "bytes=0-" + std::to_string(want - 1)}},
                   [&](const char* data, std::size_t n) {
                       received += n;
                       for (std::size_t i = 0; i < n; i += 4096) all_zero = all_zero && data[i] == 0;
                       return true;
                   });
    const long after = rss_bytes();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 0-" + std::to_string(want - 1) + "/" + std::to_string(gib));
    EXPECT_EQ(received, want);
    EXPECT_TRUE(all_zero);
    EXPECT_LT(after - before, 32l << 20) << "resident memory grew by " << (after - before) << " bytes";
}

TEST_F(SocketServer, BindOnAPortInUseFailsBeforeAnyThreadStarts) {
    start();
    ASSERT_TRUE(client().Get("/files/data.bin"));  // the worker pool is complete once one answer came back
    const auto threads = thread_count();
    Server second(app, options);
    try {
        second.bind("127.0.0.1", port);
        FAIL() << "a second server bound a port in use";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos) << e.what();
    }
    EXPECT_EQ(thread_count(), threads);

    // The same with a plain listening socket that is not ours.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(sock, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    Server third(app, options);
    EXPECT_THROW(third.bind("127.0.0.1", ntohs(addr.sin_port)), std::runtime_error);
    ::close(sock);
}

TEST_F(SocketServer, StopsRightAfterStartAndWhenNeverStarted) {
    for (int i = 0; i < 5; ++i) {
        Server s(app, options);
        s.bind("127.0.0.1", 0);
        s.start();
        s.stop();
    }
    Server bound_only(app, options);
    int p = bound_only.bind("127.0.0.1", 0);
    bound_only.stop();
    // The port is free again.
    Server again(app, options);
    EXPECT_EQ(again.bind("127.0.0.1", p), p);
}

TEST_F(SocketServer, HeldAndTricklingConnectionsLeaveRoomForOthers) {
    options.head_timeout = 4s;
    options.keep_alive_timeout = 60s;
    start();
    std::vector<std::unique_ptr<Raw>> held, slow;
    for (int i = 0; i < 64; ++i) {
        held.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(held.back()->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(held.back()->read_answer().starts_with("HTTP/1.1 200 ")) << i;
    }
    const auto trickle_start = Clock::now();
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(slow.back()->send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    }
    // Each byte would restart a per-read timeout; the head deadline counts from its start.
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        while (!done && Clock::now() - trickle_start < 14s) {
            for (auto& r : slow) r->send("a");
            std::this_thread::sleep_for(250ms);
        }
    });

    // Had the trickling connections held the server, the answer would wait for their deadline.
    const auto asked = Clock::now();
    auto fresh = raw_exchange(port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_LT(Clock::now() - asked, 3s);
    EXPECT_TRUE(fresh.starts_with("HTTP/1.1 200 ")) << fresh;

    for (auto& r : slow) EXPECT_TRUE(r->closed_by(trickle_start + 20s));
    EXPECT_GE(Clock::now() - trickle_start, 3500ms);
    done = true;
    trickler.join();

    // The held connections are still open and in step.
    for (auto& r : held) ASSERT_TRUE(r->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (auto& r : held) EXPECT_TRUE(r->read_answer().starts_with("HTTP/1.1 200 "));
}

TEST_F(SocketServer, BlockedHandlersHoldOnlyTheirOwnRequests) {
    app.route("/block", {"GET"}, [this](Request&) {
        gate.pass();
        return Response::json({{"ok", true}});
    });
    options.threads = 8;
    start();
    std::vector<std::future<std::string>> blocked;
    for (int i = 0; i < 8; ++i)
        blocked.push_back(std::async(std::launch::async, [this] {
            return raw_exchange(port, "GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        }));
    ASSERT_TRUE(gate.wait_inside(8));

    std::vector<std::unique_ptr<Raw>> more;
    for (int i = 0; i < 32; ++i) {
        more.push_back(std::make_unique<Raw>(port));
        EXPECT_TRUE(more.back()->connected());
    }
    auto ninth = std::async(std::launch::async, [this] {
        return raw_exchange(port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
    EXPECT_EQ(ninth.wait_for(300ms), std::future_status::timeout);
    gate.release(1);
    ASSERT_EQ(ninth.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ninth.get().starts_with("HTTP/1.1 200 "));

    gate.release(7);
    for (auto& b : blocked) EXPECT_TRUE(b.get().starts_with("HTTP/1.1 200 "));
}

// Requests that wait for one another (as knocks wait for their group commit) give up their
// request slots while they wait: with two slots, four such requests would otherwise never meet.
TEST_F(SocketServer, RequestsWaitingOnOthersLetTheOthersIn) {
    std::mutex mu;
    std::condition_variable arrived_cv;
    int arrived = 0;
    app.route("/join", {"GET"}, [&](Request&) {
        WaitingOnOthers waiting;
        std::unique_lock lock(mu);
        ++arrived;
        arrived_cv.notify_all();
        const bool met = arrived_cv.wait_for(lock, 5s, [&] { return arrived >= 4; });
        return Response::json({{"met", met}});
    });
    options.threads = 2;
    start();
    std::vector<std::future<std::string>> joins;
    for (int i = 0; i < 4; ++i)
        joins.push_back(std::async(std::launch::async, [this] {
            return raw_exchange(port, "GET /join HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        }));
    for (auto& j : joins) {
        const auto answer = j.get();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 "));
        EXPECT_NE(answer.find("\"met\":true"), std::string::npos) << answer;
    }
    // Their slots came back as they ended: both serve again.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(raw_exchange(port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                        .starts_with("HTTP/1.1 200 "));
}

// Connections share a few threads; one held in a handler must not hold the connections that
// would have been served on its thread.
TEST_F(SocketServer, OneBlockedHandlerDelaysNoOtherConnection) {
    app.route("/block", {"GET"}, [this](Request&) {
        gate.pass();
        return Response::json({{"ok", true}});
    });
    options.threads = 2;
    options.keep_alive_timeout = 60s;  // the kept connections stay however long the rounds take
    start();
    auto blocked = std::async(std::launch::async, [this] {
        return raw_exchange(port, "GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
    ASSERT_TRUE(gate.wait_inside(1));
    // New connections and kept-alive ones alike, so that some land where the handler waits.
    std::vector<std::unique_ptr<Raw>> kept;
    for (int i = 0; i < 6; ++i) kept.push_back(std::make_unique<Raw>(port));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 6; ++i) {
            auto fresh = std::async(std::launch::async, [this] {
                return raw_exchange(port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            });
            // A request held behind the blocked handler would wait until it is let through.
            ASSERT_EQ(fresh.wait_for(30s), std::future_status::ready) << "request " << i;
            EXPECT_TRUE(fresh.get().starts_with("HTTP/1.1 200 "));
        }
        for (auto& k : kept) {
            const auto sent = Clock::now();
            ASSERT_TRUE(k->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_TRUE(k->read_answer().starts_with("HTTP/1.1 200 "));
            EXPECT_LT(Clock::now() - sent, 9s);  // within the reads' 10-second limit
        }
    }
    EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
    gate.release(1);
    EXPECT_TRUE(blocked.get().starts_with("HTTP/1.1 200 "));
}

// Threads lent to loops whose own threads are all inside requests are given back once the
// loops are idle again, burst after burst.
TEST_F(SocketServer, LentThreadsAreGivenBackAfterABurst) {
    app.route("/block", {"GET"}, [this](Request&) {
        gate.pass();
        return Response::json({{"ok", true}});
    });
    options.threads = 2;
    start();
    // Every serving thread exists once start() returns, and none is lent before a request comes.
    const std::size_t idle = thread_count();
    auto wait_for_threads = [](auto condition) {
        const auto deadline = Clock::now() + 60s;
        while (!condition(thread_count()) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return condition(thread_count());
    };
    for (int burst = 0; burst < 2; ++burst) {
        SCOPED_TRACE(burst);
        // One blocked request on each loop (new connections go to the loop holding the fewest).
        std::vector<std::unique_ptr<Raw>> blocked;
        for (int i = 0; i < 2; ++i) {
            blocked.push_back(std::make_unique<Raw>(port));
            ASSERT_TRUE(blocked.back()->send("GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
            ASSERT_TRUE(gate.wait_inside(i + 1));
        }
        ASSERT_TRUE(wait_for_threads([&](std::size_t n) { return n >= idle + 2; })) << thread_count() << " vs " << idle;
        gate.release(2);
        for (auto& b : blocked) EXPECT_TRUE(b->read_all().starts_with("HTTP/1.1 200 "));
        EXPECT_TRUE(wait_for_threads([&](std::size_t n) { return n == idle; })) << thread_count() << " vs " << idle;
    }
}

// Requests waiting on others are lent threads only up to the ceiling: the rest wait for a thread
// to come back, and are answered once the ones inside finish.
TEST_F(SocketServer, LentThreadsStopAtTheirCeiling) {
    app.route("/wait", {"GET"}, [this](Request&) {
        WaitingOnOthers waiting;
        gate.pass();
        return Response::json({{"ok", true}});
    });
    options.threads = 2;
    options.lent_threads_max = 3;
    start();
    const std::size_t idle = thread_count();
    // The clients are this one thread: every other thread of the process is the server's.
    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(clients.back()->send("GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    }
    // Each loop's own thread and the three lent ones, and not one more however long they wait
    // (the connections not yet taken wait for a thread too).
    ASSERT_TRUE(gate.wait_inside(5));
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(gate.mu);
        EXPECT_EQ(gate.inside, 5);
    }
    EXPECT_LE(thread_count(), idle + 3);
    gate.release(40);
    for (auto& c : clients) EXPECT_TRUE(c->read_all().starts_with("HTTP/1.1 200 "));
    const auto deadline = Clock::now() + 60s;
    while (thread_count() != idle && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(thread_count(), idle);
}

TEST_F(SocketServer, AFinishedAnswerIsNotHeldByOtherClientsWaitingRequests) {
    // Two request slots: a large answer is made while one other request holds the second slot
    // and three more wait for one. Its sending must not wait behind the waiting requests.
    const std::string large(16u << 20, 'b');
    std::promise<void> large_inside;
    app.route("/large", {"GET"}, [&](Request&) {
        large_inside.set_value();
        EXPECT_TRUE(gate.wait_inside(1));  // one other request holds the second slot
        // and the other three are connected; a moment more and they have been read and wait
        EXPECT_TRUE(open_connections_reach(*server, 5));
        std::this_thread::sleep_for(200ms);
        return Response::text(200, large);
    });
    app.route("/held", {"GET"}, [this](Request&) {
        gate.pass();
        return Response::json({{"ok", true}});
    });
    options.threads = 2;
    start();
    // Every client here waits longer than the test's own bound for what it reads.
    Raw big(port);
    big.set_receive_timeout(60s);
    ASSERT_TRUE(big.send("GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // The large request holds the first slot before the others come.
    ASSERT_EQ(large_inside.get_future().wait_for(60s), std::future_status::ready);
    std::vector<std::future<std::string>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::async(std::launch::async, [this] {
            Raw raw(port);
            raw.set_receive_timeout(60s);
            if (!raw.send("GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return std::string();
            return raw.read_all();
        }));
    }
    auto whole = std::async(std::launch::async, [&big] { return big.read_all(); });
    // The held requests are let through only below: an answer waiting for them never comes.
    ASSERT_EQ(whole.wait_for(30s), std::future_status::ready) << "the large answer waited for other requests";
    const std::string answer = whole.get();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 "));
    EXPECT_GE(answer.size(), large.size());  // all of it
    gate.release(4);
    for (auto& h : held) EXPECT_TRUE(h.get().starts_with("HTTP/1.1 200 "));
}

TEST_F(SocketServer, ClientGoingAwayDuringADownloadEndsOnlyItsConnection) {
    std::ofstream(dir.path() / "large.bin", std::ios::binary).close();
    std::filesystem::resize_file(dir.path() / "large.bin", 32u << 20);
    start();
    // Whether the server's next write meets the broken pipe depends on timing: many rounds.
    for (int round = 0; round < 40; ++round) {
        {
            Raw phone(port, 4096);
            ASSERT_TRUE(phone.connected());
            ASSERT_TRUE(phone.send("GET /files/large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_GT(phone.read_some(1000), 0);
            if (round % 2) phone.reset_on_close();  // the phone's connection is reset rather than closed
        }
        std::this_thread::sleep_for(20ms);  // the server's next write meets the closed connection
    }
    // Still serving (a broken pipe must not end the process).
    EXPECT_TRUE(raw_exchange(port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 200 "));
}

TEST_F(SocketServer, BurstOfNewConnectionsIsAllAnswered) {
    start();
    std::vector<std::unique_ptr<Raw>> burst;
    for (int i = 0; i < 500; ++i) burst.push_back(std::make_unique<Raw>(port));
    for (auto& r : burst) {
        ASSERT_TRUE(r->connected());
        ASSERT_TRUE(r->send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    }
    int answered = 0;
    for (auto& r : burst) answered += r->read_all().starts_with("HTTP/1.1 200 ");
    EXPECT_EQ(answered, 500);
}

// Phones connect one at a time far more often than in bursts: each new connection still goes
// to the next serving thread, so that every thread gets its share of the connections.
TEST_F(SocketServer, ConnectionsArrivingOneAtATimeAreSpreadOverEveryThread) {
    std::mutex mu;
    std::set<const void*> threads;  // the loops: a helper lent to a busy loop counts as that loop
    app.route("/who", {"GET"}, [&](Request&) {
        std::lock_guard lock(mu);
        threads.insert(current_event_loop());
        return Response::json({{"ok", true}});
    });
    options.threads = 4;
    start();
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(raw_exchange(port, "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200 "));
    EXPECT_EQ(threads.size(), 4u);
}

// A new connection goes to the thread holding the fewest connections, not simply to the next in
// turn: a thread freed by a closed connection gets the next one, though another thread's turn
// comes first.
TEST_F(SocketServer, NewConnectionsGoToTheLeastBusyThread) {
    std::mutex mu;
    std::map<const void*, int> numbers;  // by loop, whichever of its threads ran the request
    app.route("/who", {"GET"}, [&](Request&) {
        std::lock_guard lock(mu);
        auto [it, added] = numbers.emplace(current_event_loop(), static_cast<int>(numbers.size()));
        return Response::json({{"thread", it->second}});
    });
    options.threads = 4;
    start();
    auto thread_of = [&](Raw& raw) {
        if (!raw.send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n")) return -1;
        const std::string answer = raw.read_answer();
        const auto body = answer.find("\r\n\r\n");
        return body == std::string::npos ? -1 : Json::parse(answer.substr(body + 4)).value("thread", -1);
    };
    // One held connection on each thread, then a fifth, which shares the first one's thread.
    std::vector<std::unique_ptr<Raw>> held;
    std::vector<int> where;
    for (int i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<Raw>(port));
        where.push_back(thread_of(*held.back()));
    }
    ASSERT_EQ(std::set<int>(where.begin(), where.begin() + 4).size(), 4u);
    ASSERT_EQ(where[4], where[0]);
    // The third thread's connection ends; the next in turn would be the second thread.
    held[2].reset();
    ASSERT_TRUE(open_connections_reach(*server, 4));
    Raw next(port);
    EXPECT_EQ(thread_of(next), where[2]);
}

TEST_F(SocketServer, StopAnswersRequestsInHandAndClosesTheRest) {
    app.route("/block", {"GET"}, [this](Request&) {
        gate.pass();
        return Response::json({{"ok", true}});
    });
    // Nothing but the stop closes a connection or ends the wait here.
    options.keep_alive_timeout = 60s;
    options.head_timeout = 60s;
    options.stop_grace = 60s;
    start();
    std::vector<std::future<std::string>> in_hand;
    for (int i = 0; i < 4; ++i)
        in_hand.push_back(std::async(std::launch::async, [this] {
            return raw_exchange(port, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");  // keep-alive
        }));
    ASSERT_TRUE(gate.wait_inside(4));
    Raw idle(port);
    ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.read_answer().starts_with("HTTP/1.1 200 "));
    Raw trickling(port);
    ASSERT_TRUE(trickling.send("GET /echo HTTP/1.1\r\nX-Slow: a"));

    std::atomic<bool> stopped{false};
    const auto t0 = Clock::now();
    std::thread stopper([&] {
        server->stop();
        stopped = true;
    });
    EXPECT_TRUE(idle.closed_by(Clock::now() + 20s));
    EXPECT_TRUE(trickling.closed_by(Clock::now() + 20s));
    EXPECT_FALSE(stopped);
    gate.release(4);
    for (auto& f : in_hand) {
        auto answer = f.get();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    }
    stopper.join();
    EXPECT_LT(Clock::now() - t0, 30s);  // once the requests in hand are answered, not at the grace's end
}

// What the programs do: stop signals are blocked, the server runs until SIGTERM, then stops
// and the process exits 0; here with clients sending requests and one trickling its head.
void serve_until_sigterm() {
    block_stop_signals();
    App app;
    app.route("/slow", {"GET"}, [](Request&) {
        std::this_thread::sleep_for(50ms);
        return Response::json({{"ok", true}});
    });
    ServerOptions options;
    options.stop_grace = 3s;
    options.head_timeout = 300s;  // a stop that waited for the trickling head would take this long
    Server server(app, options);
    const int port = server.bind("127.0.0.1", 0);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> load;
    for (int i = 0; i < 16; ++i)
        load.emplace_back([&] {
            while (!done) answered += raw_exchange(port, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200 ");
        });
    Raw trickling(port);
    trickling.send("GET /slow HTTP/1.1\r\nX-Slow: a");
    // The signal comes once requests are being answered, while the clients keep sending.
    std::atomic<Clock::rep> signalled_at{0};
    std::thread signaller([&] {
        const auto deadline = Clock::now() + 60s;
        while (answered == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        signalled_at = Clock::now().time_since_epoch().count();
        ::kill(::getpid(), SIGTERM);
    });
    const int signal_number = serve_until_stopped(server);
    // The stop ends within the grace period; the bound leaves room for a loaded machine and is
    // far short of the trickling head's deadline.
    const auto stop_took = Clock::now() - Clock::time_point(Clock::duration(signalled_at.load()));
    done = true;
    for (auto& t : load) t.join();
    signaller.join();
    std::_Exit(signal_number == SIGTERM && answered > 0 && stop_took < 60s ? 0 : 3);
}

TEST(ServerProcess, ExitsZeroOnSigtermUnderLoad) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serve_until_sigterm(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SocketServer, BadInputIsRefusedThroughTheApplication) {
    add_security_hook(app);
    start();
    const long rss_before = rss_bytes();
    std::string many_headers = "GET /echo HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 100000; ++i) many_headers += "a: b\r\n";
    many_headers += "\r\n";
    // Short lines, well under the byte limit, one past the line count.
    std::string over_count = "GET /echo HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t i = 0; i < ServerOptions{}.header_max_count; ++i) over_count += "a: b\r\n";
    over_count += "\r\n";
    std::string big_chunks = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 64; ++i) big_chunks += "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
    big_chunks += "0\r\n\r\n";
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    auto post_with = [&](const std::string& framing) {
        return "POST /echo HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n\r\n" + smuggled + smuggled;
    };
    struct Case {
        std::string name, request;
        std::vector<int> answers;  // status of every answer the connection gets, in order
    };
    const Case cases[] = {
        {"garbage request line", "NONSENSE\r\n\r\n", {400}},
        {"header without colon", "GET /echo HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", {400}},
        {"100 KB header line", "GET /echo HTTP/1.1\r\nX-Long: " + std::string(100000, 'h') + "\r\n\r\n", {431}},
        {"100,000 small headers", many_headers, {431}},
        {"one header line too many", over_count, {431}},
        {"100 KB address", "GET /" + std::string(100000, 'p') + " HTTP/1.1\r\n\r\n", {414}},
        {"NUL in the target", std::string("GET /ec\0ho HTTP/1.1\r\nHost: x\r\n\r\n", 33), {400}},
        {"chunk with a bad size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" + smuggled, {400}},
        {"chunked body past the limit", big_chunks + smuggled, {413}},
        // The lines around the chunks are no longer than a head may be.
        {"200 KB chunk extension", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;x=" + std::string(200000, 'e') + "\r\nok\r\n0\r\n\r\n" + smuggled, {400}},
        {"200 KB trailer line", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " + std::string(200000, 't') + "\r\n\r\n" + smuggled, {400}},
        {"Content-Length abc", post_with("Content-Length: abc"), {400}},
        {"Content-Length +0", post_with("Content-Length: +0"), {400}},
        {"Content-Length -1", post_with("Content-Length: -1"), {400}},
        {"Content-Length 2^64", post_with("Content-Length: 18446744073709551616"), {400}},
        {"two differing Content-Length", post_with("Content-Length: 0\r\nContent-Length: 37"), {400}},
        {"two equal Content-Length", post_with("Content-Length: 0\r\nContent-Length: 0"), {400}},
        {"Content-Length list", post_with("Content-Length: 0, 0"), {400}},
        {"Content-Length with chunked", post_with("Content-Length: 0\r\nTransfer-Encoding: chunked"), {400}},
        {"Transfer-Encoding not chunked", post_with("Transfer-Encoding: gzip"), {400}},
        {"chunked, then another coding on a line of its own", post_with("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip"), {400}},
        {"chunked twice", post_with("Transfer-Encoding: chunked, chunked"), {400}},
        {"chunked with a parameter", post_with("Transfer-Encoding: chunked;x=1"), {400}},
        // A coding under the chunks is not decoded here: refused before any of the body is read.
        {"gzip before chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled, {501}},
        {"deflate before chunked", post_with("Transfer-Encoding: Deflate,Chunked"), {501}},
        {"an unknown coding before chunked", post_with("Transfer-Encoding: x-squeeze;level=9 , chunked"), {501}},
        {"gzip and chunked on two lines", post_with("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked"), {501}},
        {"empty list elements around chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked\r\nConnection: close\r\n\r\n2\r\nok\r\n0\r\n\r\n", {200}},
        {"Content-Length over the limit", post_with("Content-Length: 1000000"), {413}},
        {"over the limit, expecting 100", post_with("Content-Length: 1000000\r\nExpect: 100-continue"), {413}},
        // Over the cap, the body is refused only where it is read; unread, the connection closes.
        {"over the limit to no route", "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + smuggled, {404}},
        {"chunked past the limit to no route", "POST /nowhere" + big_chunks.substr(10) + smuggled, {404}},
        {"over the limit, never read", "GET /cookies HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + smuggled, {200}},
        {"compressed and over the limit", post_with("Content-Length: 1000000\r\nContent-Encoding: gzip"), {415}},
        {"GET with a body", "GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 35\r\n\r\n" + smuggled +
                                "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {200, 200}},
        {"two pipelined requests", "GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo?n=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", {200, 200}},
        {"HTTP/0.9", "GET /echo\r\n\r\n", {400}},
        {"unknown method on a known path", "BREW /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {405}},
        {"unknown method elsewhere", "BREW /pot HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {404}},
        {"lower-case method", "get /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {405}},
        {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\n\r\n", {200}},
        {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", {400}},
        {"two Host lines", "GET /echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {400}},
        {"two Host lines in HTTP/1.0", "GET /echo HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", {400}},
        {"HTTP/1.1 without Host, with a body", "POST /echo HTTP/1.1\r\nContent-Length: 35\r\n\r\n" + smuggled, {400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = raw_exchange(port, c.request);
        EXPECT_EQ(statuses(answer), c.answers) << answer.substr(0, 300);
        EXPECT_EQ(dated_answers(answer), c.answers.size()) << answer.substr(0, 300);
        EXPECT_EQ(answer.find("\"path\":\"/smuggled\""), std::string::npos);
        EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
        EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
        if (c.answers.front() >= 400) {
            EXPECT_NE(answer.find("{\"error\":"), std::string::npos);
        }
        if (c.answers.size() == 1) {
            EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
        }
        if (c.answers.front() == 405) {
            EXPECT_NE(answer.find("\r\nAllow: "), std::string::npos);
        }
        // The next client is answered.
        auto next = raw_exchange(port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(next.starts_with("HTTP/1.1 200 ")) << next.substr(0, 200);
    }
    EXPECT_LT(rss_bytes() - rss_before, 64l << 20);

    // The pipelined answers come back in order, each with its own request's data.
    const auto two = std::find_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.name == "two pipelined requests"; });
    auto pipelined = raw_exchange(port, two->request);
    auto first = pipelined.find("[\"n\",\"1\"]"), second = pipelined.find("\"body\":\"hi\"");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST_F(SocketServer, BodiesArriveWholeThroughEveryFraming) {
    start();
    // Chunked within the limit.
    auto chunked = raw_exchange(port, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
    EXPECT_NE(chunked.find("\"body\":\"abcde\""), std::string::npos) << chunked;
    // Content-Encoding names the body's coding: without a body there is nothing to refuse.
    auto no_body = raw_exchange(port, "GET /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(no_body.starts_with("HTTP/1.1 200 ")) << no_body;
    // A client that half-closes after its request still gets the answer.
    auto half = raw_exchange(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok", true);
    EXPECT_NE(half.find("\"body\":\"ok\""), std::string::npos) << half;
    // Expect: 100-continue within the limit: the interim answer, then the body is read.
    Raw expect(port);
    ASSERT_TRUE(expect.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(expect.read_answer(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(expect.send("wxyz"));
    EXPECT_NE(expect.read_answer().find("\"body\":\"wxyz\""), std::string::npos);
}

TEST_F(SocketServer, BodiesPastTheBudgetGet503AndNothingReachesTheApplication) {
    add_security_hook(app);
    std::atomic<int> views{0};
    app.route("/count", {"POST"}, [&views](Request& req) {
        ++views;
        return Response::json({{"size", req.body().size()}});
    });
    app.route("/hold", {"POST"}, [this](Request& req) {
        gate.pass();
        return Response::json({{"size", req.body().size()}});
    });
    options.body_budget_bytes = 48 * 1024;
    start();
    auto post = [](std::size_t n, const char* connection = "close", const char* path = "/count") {
        return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: " + std::string(connection) +
               "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
    };
    // Heads that declare bodies and send none of them hold nothing: each is told to go on, and
    // another client's body still passes.
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(idle.back()->send("POST /count HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 30720\r\n\r\n"));
        ASSERT_EQ(idle.back()->read_answer(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    EXPECT_NE(raw_exchange(port, post(30 * 1024)).find("{\"size\":30720}"), std::string::npos);

    // A body in flight holds the room its bytes took until it is answered.
    auto holder = std::async(std::launch::async, [&] { return raw_exchange(port, post(30 * 1024, "close", "/hold")); });
    ASSERT_TRUE(gate.wait_inside(1));
    auto busy_statuses = [&](const std::string& request) {
        const std::string answer = raw_exchange(port, request);
        EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << answer.substr(0, 300);
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
        return statuses(answer);
    };
    std::string chunked = "POST /count HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 12; ++i) chunked += "800\r\n" + std::string(0x800, 'c') + "\r\n";
    chunked += "0\r\n\r\n";
    // A declared length that does not fit is refused at its head; a chunked body once its room
    // does not.
    EXPECT_EQ(busy_statuses(post(20 * 1024)), std::vector<int>{503});
    EXPECT_EQ(busy_statuses(post(20 * 1024, "keep-alive") + "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"), std::vector<int>{503});
    EXPECT_EQ(busy_statuses(chunked), std::vector<int>{503});
    EXPECT_EQ(views, 1);
    // A body that fits beside it, and one without a body, are served meanwhile.
    EXPECT_EQ(statuses(raw_exchange(port, post(5 * 1024))), std::vector<int>{200});
    EXPECT_EQ(statuses(raw_exchange(port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), std::vector<int>{200});

    // Answered, its bytes go back: the same bodies then pass.
    gate.release(1);
    EXPECT_NE(holder.get().find("{\"size\":30720}"), std::string::npos);
    EXPECT_NE(raw_exchange(port, post(20 * 1024)).find("{\"size\":20480}"), std::string::npos);
    EXPECT_NE(raw_exchange(port, chunked).find("{\"size\":24576}"), std::string::npos);
    EXPECT_EQ(views, 4);
}

// 40 clients each stream a 100 MB chunked body at once, against the application's default cap of
// 12 MiB and the default budget of four times that, and then 40 clients each a body that declares
// its length just under the cap, while another client asks for a page again and again. Every
// upload is answered (413 at the cap, 503 past the budget, or read whole), every page request is
// answered, and the peak resident memory stays within the start level, the budget and a margin. Runs in a process of its own (as a death test), so that the peak is this test's; the
// sanitizers' quarantine of freed memory is turned off there, as it would hold freed bodies.
void storm_in_process() {
    App app;
    app.settings().max_body_bytes = 12u << 20;
    app.route("/upload", {"POST"}, [](Request& req) { return Response::json({{"size", req.body().size()}}); });
    app.route("/page", {"GET"}, [](Request&) { return Response::json({{"ok", true}}); });
    Server server(app);
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    const std::uint64_t budget = 4 * app.settings().max_body_bytes;
    // Warm up every path once, so that the start level holds what any request needs.
    const bool warm = raw_exchange(port, "GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200 ") &&
                      testing::stream_upload(port, "/upload", 1u << 20).starts_with("HTTP/1.1 200 ");
    const long start = testing::status_bytes(0, "VmRSS");
    testing::reset_peak(0);  // the peak starts again from here

    std::atomic<bool> finished{false};
    testing::StormAnswers answers, declared;
    std::thread storm([&] {
        answers = testing::upload_storm(port, "/upload", 40, 100'000'000);
        declared = testing::upload_storm(port, "/upload", 40, app.settings().max_body_bytes - 1, true);
        finished = true;
    });
    int pages = 0, pages_ok = 0;
    while (!finished && pages < 500) {
        ++pages;
        pages_ok += raw_exchange(port, "GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200 ");
        std::this_thread::sleep_for(5ms);
    }
    storm.join();
    const long peak = testing::status_bytes(0, "VmHWM");
    server.stop();

    constexpr long kMargin = 48l << 20;
    // Of bodies refused part-way for the budget, the last refused left another one reading on.
    const bool ok = warm && answers.other == 0 && answers.too_large > 0 && declared.other == 0 &&
                    declared.too_large == 0 && declared.ok > 0 && pages > 0 && pages_ok == pages &&
                    peak < start + static_cast<long>(budget) + kMargin;
    std::fprintf(stderr,
                 "start %ld MiB, peak %ld MiB, budget %llu MiB; chunked 413: %d, 503: %d, other: %d; declared 200: %d, "
                 "503: %d, other: %d %s; pages %d/%d\n",
                 start >> 20, peak >> 20, static_cast<unsigned long long>(budget >> 20), answers.too_large, answers.busy,
                 answers.other, declared.ok, declared.busy, declared.other + declared.too_large,
                 declared.first_other.substr(0, 40).c_str(), pages_ok, pages);
    std::_Exit(ok ? 0 : 1);
}

TEST(ServerProcess, ConcurrentHugeUploadsStayWithinTheBodyBudget) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process starts afresh and reads these (other sanitizer options kept): freed
    // bodies are not held back, and the forty client threads of this process keep no fake stacks
    // (clang's runtime gives each thread megabytes of them to find uses of a returned frame),
    // so that the peak measures the server's own buffers.
    const char* given = std::getenv("ASAN_OPTIONS");
    testing::ScopedEnv env{{"ASAN_OPTIONS", std::string(given ? given : "") + (given && *given ? ":" : "") +
                                                "quarantine_size_mb=0:detect_stack_use_after_return=0"}};
    EXPECT_EXIT(storm_in_process(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SocketServer, KeepAliveLimits) {
    options.keep_alive_max_count = 3;
    options.keep_alive_timeout = 300ms;
    start();
    std::string four;
    for (int i = 0; i < 4; ++i) four += "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
    auto answers = raw_exchange(port, four);
    EXPECT_EQ(statuses(answers), (std::vector<int>{200, 200, 200}));
    EXPECT_EQ(answers.find("Connection: close"), answers.rfind("Connection: close"));  // on the last only

    Raw idle(port);
    ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.read_answer().starts_with("HTTP/1.1 200 "));
    const auto t0 = Clock::now();
    EXPECT_TRUE(idle.closed_by(t0 + 20s));
    EXPECT_GE(Clock::now() - t0, 200ms);

    // An HTTP/1.0 client keeps its connection only when it asks to.
    Raw old(port);
    ASSERT_TRUE(old.send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto kept = old.read_answer();
    EXPECT_NE(kept.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << kept;
    ASSERT_TRUE(old.send("GET /echo HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(old.read_all().starts_with("HTTP/1.1 200 "));
}

TEST_F(SocketServer, ConnectionsOverTheCapAreClosedAtOnce) {
    options.max_connections = 4;
    options.keep_alive_timeout = 60s;  // only the cap closes a connection here
    start();
    std::vector<std::unique_ptr<Raw>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(open.back()->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(open.back()->read_answer().starts_with("HTTP/1.1 200 "));
    }
    Raw over(port);
    EXPECT_TRUE(over.closed_by(Clock::now() + 20s));
    // Once one of the four has ended, a new connection is served.
    open.pop_back();
    ASSERT_TRUE(open_connections_reach(*server, 3));
    EXPECT_TRUE(raw_exchange(port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200 "));
}

TEST_F(SocketServer, ClientThatStopsReadingIsDroppedAtTheWriteDeadline) {
    {
        int fd = ::open((dir.path() / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1l << 30), 0);
        ::close(fd);
    }
    options.write_timeout = 300ms;
    start();
    Raw stalled(port);
    ASSERT_TRUE(stalled.send("GET /files/huge.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The answer's first bytes show that the server holds the connection and is sending;
    // before them its count of open connections could still be 0 on a loaded machine.
    ssize_t first = stalled.read_some(16);
    ASSERT_GT(first, 0);
    // Dropped by the server while the client reads nothing more (a server still sending would
    // be read to the end below).
    EXPECT_TRUE(open_connections_reach(*server, 0));
    std::size_t got = static_cast<std::size_t>(first) + stalled.read_all().size();
    EXPECT_LT(got, 256u << 20);
}

class TlsServer : public SocketServer {
protected:
    static CertificatePem pem_of(const testing::TestCerts& certs) {
        return {*core::read_file(certs.server_cert), *core::read_file(certs.server_key)};
    }
    // A request over TLS that trusts only `ca`; false when the handshake fails.
    bool fetch_trusting(const std::filesystem::path& ca) {
        httplib::SSLClient c("127.0.0.1", port);
        c.set_ca_cert_path(ca.c_str());
        c.enable_server_certificate_verification(true);
        c.set_read_timeout(10, 0);
        auto r = c.Get("/echo");
        if (!r) return false;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(Json::parse(r->body)["scheme"], "https");
        return true;
    }
    testing::TempDir certs_dir{"server-tls"};
};

TEST_F(TlsServer, HandshakeAndCertificateSwap) {
    auto first = testing::make_test_certs(certs_dir / "one");
    auto second = testing::make_test_certs(certs_dir / "two");
    Server tls(app, pem_of(first), options);
    EXPECT_TRUE(tls.is_tls());
    port = tls.bind("127.0.0.1", 0);
    tls.start();

    EXPECT_TRUE(fetch_trusting(first.ca_cert));
    EXPECT_FALSE(fetch_trusting(second.ca_cert));

    tls.set_certificate(pem_of(second));
    EXPECT_TRUE(fetch_trusting(second.ca_cert));
    EXPECT_FALSE(fetch_trusting(first.ca_cert));

    // A broken or mismatched pair is refused and the current one stays.
    EXPECT_THROW(tls.set_certificate({"not a certificate", pem_of(first).key_pem}), std::invalid_argument);
    EXPECT_THROW(tls.set_certificate({pem_of(first).chain_pem, pem_of(second).key_pem}), std::invalid_argument);
    EXPECT_TRUE(fetch_trusting(second.ca_cert));

    Server plain(app, options);
    EXPECT_THROW(plain.set_certificate(pem_of(first)), std::logic_error);
}

TEST_F(TlsServer, SilentClientsAreClosedAtTheHandshakeDeadline) {
    auto certs = testing::make_test_certs(certs_dir / "one");
    // Long enough for the real client's handshake on a loaded machine; nothing else closes a
    // connection that never finishes its handshake.
    options.handshake_timeout = 2s;
    Server tls(app, pem_of(certs), options);
    port = tls.bind("127.0.0.1", 0);
    tls.start();
    std::vector<std::unique_ptr<Raw>> silent;
    const auto connected = Clock::now();
    for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<Raw>(port));
    EXPECT_TRUE(fetch_trusting(certs.ca_cert));
    for (auto& r : silent) EXPECT_TRUE(r->closed_by(connected + 30s));

    // The request limits hold over TLS too: a head over the limit is refused.
    httplib::SSLClient c("127.0.0.1", port);
    c.enable_server_certificate_verification(false);
    auto r = c.Get("/echo", {{"X-Long", std::string(100000, 'h')}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
}

// An answer with a hold waits on its connection's timer: the one request worker goes on to the
// next request at once, and each held answer still comes no sooner than its hold.
TEST_F(SocketServer, HeldAnswersTakeNoRequestWorker) {
    app.route("/held", {"GET"}, [](Request&) {
        Response r = Response::json(404, {{"error", "Not here."}});
        r.hold = 2s;
        return r;
    });
    options.threads = 1;
    start();
    using Clock = std::chrono::steady_clock;
    std::vector<std::future<std::pair<std::string, Clock::duration>>> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(std::async(std::launch::async, [this] {
            const auto start = Clock::now();
            auto bytes = raw_exchange(port, "GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            return std::make_pair(bytes, Clock::now() - start);
        }));
    std::this_thread::sleep_for(50ms);  // let them arrive first; the check below does not depend on it
    auto quick = std::async(std::launch::async, [this] {
        return raw_exchange(port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
    // Had the holds been sleeps on the single worker, this answer would wait eight seconds.
    ASSERT_EQ(quick.wait_for(4s), std::future_status::ready);
    EXPECT_TRUE(quick.get().starts_with("HTTP/1.1 200 "));
    for (auto& h : held) {
        auto [bytes, took] = h.get();
        EXPECT_TRUE(bytes.starts_with("HTTP/1.1 404 ")) << bytes;
        EXPECT_NE(bytes.find("Not here."), std::string::npos);
        EXPECT_GE(took, 2s);
    }
}

}  // namespace
}  // namespace canvass::web
