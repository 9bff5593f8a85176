// The socket transport on 127.0.0.1: what goes in reaches the application as sent, what comes
// out is framed by us (ranges, encodings), files stream with flat memory, binding fails early,
// and TLS certificates can be swapped under a running server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <httplib.h>

#include "core/files.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "web/app.h"
#include "web/files.h"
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

// Sends `request` as written on a fresh connection and reads until the server closes it.
std::string raw_exchange(int port, const std::string& request) {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string out;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::send(sock, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(sock, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(sock);
    return out;
}

void add_routes(App& app, const std::filesystem::path& root) {
    app.route("/files/<path:name>", {"GET"},
              [root](Request& req) { return send_file(req, root, req.view_args.at("name")); });
    app.route("/echo", {"GET", "POST", "PUT", "DELETE"}, [](Request& req) {
        Json query = Json::array();
        for (const auto& [k, v] : req.query) query.push_back({k, v});
        return Response::json({{"method", req.method},
                               {"path", req.path},
                               {"query", query},
                               {"body", req.body},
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

class SocketServer : public ::testing::Test {
protected:
    SocketServer() {
        content = pattern_bytes(5000);
        std::ofstream(dir.path() / "data.bin", std::ios::binary) << content;
        add_routes(app, dir.path());
        options.server_name = "doorstead";
        options.payload_max_bytes = 64 * 1024;
    }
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
    // The security headers come from an after-hook: a refusal made before the application read
    // the request must still carry them.
    app.after_request([](Request&, Response r) {
        r.headers.set("X-Content-Type-Options", "nosniff");
        return r;
    });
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

    auto garbage = raw_exchange(port, "NONSENSE\r\n\r\n");
    EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400 ")) << garbage;
    EXPECT_NE(garbage.find("{\"error\":"), std::string::npos) << garbage;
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

}  // namespace
}  // namespace canvass::web
