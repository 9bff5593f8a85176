#include "core/http_client.h"

#include "support/fake_peer.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

using namespace canvass::core;
using canvass::testing::FakePeer;
using canvass::testing::PeerAnswer;
using canvass::testing::TempDir;
using nlohmann::json;

namespace {

HttpRequest req(std::string method, std::string url) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.connect_timeout = 5;
    r.timeout = 10;
    return r;
}

}  // namespace

TEST(HttpClient, SendsJsonWithHeadersAndCookiesAndReadsTheAnswer) {
    FakePeer peer;
    PeerAnswer a = PeerAnswer::json(201, R"({"ok": true, "ids": [1, 2]})");
    a.headers = {{"X-Batch-Id", "b-7"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    peer.on("POST", "/api/sync/push", a);

    HttpRequest r = req("POST", peer.url() + "/api/sync/push?since=5&x=a%20b");
    r.json = json{{"rows", json::array({1, 2, 3})}, {"name", "Wanjikũ"}};
    r.headers = {{"X-Canvass-Sync-Secret", "abc.def"}, {"Accept", "application/json"}};
    r.cookies = "session=s1; other=o2";
    HttpResponse res = http_call(r);

    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.header("x-batch-id"), "b-7");
    EXPECT_EQ(res.headers.count("set-cookie"), 2u);
    EXPECT_EQ(res.header("X-Batch-Id"), std::nullopt);  // names are stored lower-cased
    ASSERT_TRUE(res.json());
    EXPECT_EQ((*res.json())["ids"], json::array({1, 2}));

    auto got = peer.requests_to("POST", "/api/sync/push");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query, "since=5&x=a%20b");
    EXPECT_EQ(got[0].param("x"), "a b");
    EXPECT_EQ(got[0].header("content-type"), "application/json");
    EXPECT_EQ(got[0].header("x-canvass-sync-secret"), "abc.def");
    EXPECT_EQ(got[0].header("cookie"), "session=s1; other=o2");
    EXPECT_EQ(got[0].header("expect"), std::nullopt);
    EXPECT_EQ(json::parse(got[0].body), *r.json);
}

TEST(HttpClient, EachMethodArrivesWithItsBodyAndAnyStatusIsAnAnswer) {
    FakePeer peer;
    peer.otherwise(PeerAnswer::json(503, R"({"error": "busy"})"));
    struct Case {
        const char* method;
        std::optional<std::string> body;
    };
    const Case cases[] = {{"GET", std::nullopt}, {"DELETE", std::nullopt}, {"PUT", "put-body"},
                          {"PATCH", "patch-body"}, {"POST", std::nullopt}, {"DELETE", "delete-body"}};
    for (const auto& c : cases) {
        peer.clear_log();
        HttpRequest r = req(c.method, peer.url() + "/thing");
        r.body = c.body;
        HttpResponse res = http_call(r);
        EXPECT_EQ(res.status, 503) << c.method;
        ASSERT_EQ(peer.request_count(), 1u) << c.method;
        auto got = peer.requests()[0];
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.body, c.body.value_or("")) << c.method;
    }
    HttpResponse head = http_call(req("HEAD", peer.url() + "/thing"));
    EXPECT_EQ(head.status, 503);
    EXPECT_EQ(head.body, "");
}

TEST(HttpClient, NonJsonBodyHasNoJson) {
    FakePeer peer;
    PeerAnswer a;
    a.body = "<html>gateway</html>";
    a.content_type = "text/html";
    peer.on("GET", "/", a);
    HttpResponse res = http_call(req("GET", peer.url() + "/"));
    EXPECT_EQ(res.body, "<html>gateway</html>");
    EXPECT_EQ(res.json(), std::nullopt);
}

TEST(HttpClient, TransportFailuresRaise) {
    FakePeer peer;
    PeerAnswer slow = PeerAnswer::json(200, "{}");
    slow.delay = std::chrono::seconds(20);
    peer.on("GET", "/slow", slow);
    peer.on("POST", "/drop", PeerAnswer::dropped());

    HttpRequest timed = req("GET", peer.url() + "/slow");
    timed.timeout = 0.3;
    EXPECT_THROW(http_call(timed), HttpClientError);

    HttpRequest dropped = req("POST", peer.url() + "/drop");
    dropped.json = json{{"batch", 1}};
    EXPECT_THROW(http_call(dropped), HttpClientError);
    EXPECT_EQ(peer.requests_to("POST", "/drop").size(), 1u);  // it arrived; only the answer was lost

    int closed_port = 0;
    {
        FakePeer gone;
        closed_port = gone.port();
    }
    EXPECT_THROW(http_call(req("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/")), HttpClientError);
}

TEST(HttpClient, ErrorTextLeavesOutTheQuery) {
    FakePeer peer;
    peer.on("GET", "/drop", PeerAnswer::dropped());
    try {
        http_call(req("GET", peer.url() + "/drop?token=very-secret"));
        FAIL() << "no exception";
    } catch (const HttpClientError& e) {
        EXPECT_EQ(std::string(e.what()).find("very-secret"), std::string::npos) << e.what();
    }
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
    FakePeer peer;
    PeerAnswer moved = PeerAnswer::json(302, "{}");
    moved.headers = {{"Location", "/b"}};
    peer.on("GET", "/a", moved);
    peer.on("GET", "/b", PeerAnswer::json(200, R"({"at": "b"})"));

    HttpResponse res = http_call(req("GET", peer.url() + "/a"));
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("location"), "/b");
    EXPECT_TRUE(peer.requests_to("GET", "/b").empty());

    HttpRequest follow = req("GET", peer.url() + "/a");
    follow.follow_redirects = true;
    res = http_call(follow);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("location"), std::nullopt);  // headers of the final answer only
    EXPECT_EQ((*res.json())["at"], "b");
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
    FakePeer peer;
    PeerAnswer to_file = PeerAnswer::json(302, "{}");
    to_file.headers = {{"Location", "file:///etc/passwd"}};
    peer.on("GET", "/to-file", to_file);

    const std::string port = std::to_string(peer.port());
    for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1:" + port + "/",
                            "gopher://127.0.0.1/", "dict://127.0.0.1:" + port + "/", "not a url"})
        EXPECT_THROW(http_call(req("GET", url)), HttpClientError) << url;

    HttpRequest follow = req("GET", peer.url() + "/to-file");
    follow.follow_redirects = true;
    EXPECT_THROW(http_call(follow), HttpClientError);

    HttpRequest injected = req("GET", peer.url() + "/");
    injected.headers = {{"X-A", "1\r\nX-Injected: 2"}};
    EXPECT_THROW(http_call(injected), HttpClientError);
    EXPECT_EQ(peer.request_count(), 1u);  // only the redirecting call reached the peer
}

TEST(HttpClient, HttpsTrustsOnlyTheGivenAuthorityAndName) {
    TempDir dir;
    auto certs = canvass::testing::make_test_certs(dir / "good");
    FakePeer peer(certs);
    peer.on("GET", "/health", PeerAnswer::json(200, R"({"ok": true})"));
    ASSERT_EQ(peer.url().rfind("https://", 0), 0u);

    HttpRequest trusted = req("GET", peer.url() + "/health");
    trusted.ca_file = certs.ca_cert.string();
    EXPECT_EQ(http_call(trusted).status, 200);
    peer.on("GET", "/drop", PeerAnswer::dropped());
    HttpRequest dropped = trusted;
    dropped.url = peer.url() + "/drop";
    EXPECT_THROW(http_call(dropped), HttpClientError);

    // The system's store does not know the test authority.
    EXPECT_THROW(http_call(req("GET", peer.url() + "/health")), HttpClientError);

    // Another authority's certificate is refused even when its own CA file is given.
    auto other = canvass::testing::make_test_certs(dir / "other");
    HttpRequest wrong_ca = trusted;
    wrong_ca.ca_file = other.ca_cert.string();
    EXPECT_THROW(http_call(wrong_ca), HttpClientError);

    // A certificate for another name is refused.
    auto misnamed = canvass::testing::make_test_certs(dir / "misnamed", {"DNS:station.example"});
    FakePeer misnamed_peer(misnamed);
    HttpRequest r = req("GET", misnamed_peer.url() + "/health");
    r.ca_file = misnamed.ca_cert.string();
    EXPECT_THROW(http_call(r), HttpClientError);
    EXPECT_EQ(peer.requests_to("GET", "/health").size(), 1u);
}

TEST(FakePeerScript, OneShotAnswersComeBeforeTheStandingOne) {
    FakePeer peer;
    peer.on("POST", "/push", PeerAnswer::json(200, R"({"n": "standing"})"));
    peer.then("POST", "/push", PeerAnswer::json(500, R"({"n": "first"})"));
    peer.then("POST", "/push", PeerAnswer::dropped());
    EXPECT_EQ(http_call(req("POST", peer.url() + "/push")).status, 500);
    EXPECT_THROW(http_call(req("POST", peer.url() + "/push")), HttpClientError);
    EXPECT_EQ(http_call(req("POST", peer.url() + "/push")).status, 200);
    EXPECT_EQ(http_call(req("POST", peer.url() + "/other")).status, 404);
    EXPECT_EQ(peer.request_count(), 4u);
}

TEST(HttpClient, FailuresHaveAKindAndHideUserInformation) {
    FakePeer peer;
    PeerAnswer slow = PeerAnswer::json(200, "{}");
    slow.delay = std::chrono::seconds(30);  // cut short when the peer stops
    peer.on("POST", "/slow", slow);
    peer.on("POST", "/drop", PeerAnswer::dropped());
    PeerAnswer cut;
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly part";
    peer.on("POST", "/cut", cut);
    PeerAnswer interim;
    interim.raw = "HTTP/1.1 100 Continue\r\n\r\n";
    peer.on("POST", "/interim", interim);
    int closed_port = 0;
    {
        FakePeer gone;
        closed_port = gone.port();
    }
    const std::string base = "http://user:pa55word@127.0.0.1:" + std::to_string(peer.port());
    struct Case {
        std::string url;
        HttpErrorKind kind;
        double read_timeout = 30;  // the failures that are no time-out never meet one, however loaded the machine
    };
    const std::vector<Case> cases = {
        {base + "/slow", HttpErrorKind::timeout, 1.0},  // silent longer than the read time-out
        {base + "/drop", HttpErrorKind::connect},       // closed before any reply head
        {"http://user:pa55word@127.0.0.1:" + std::to_string(closed_port) + "/", HttpErrorKind::connect},
        {base + "/cut", HttpErrorKind::other},          // the head came, the body was cut short
        {base + "/interim", HttpErrorKind::connect},    // only an interim answer came before the close
        {"http://user:pa55word@[::1/x", HttpErrorKind::other},
    };
    for (const auto& c : cases) {
        HttpRequest r = req("POST", c.url);
        r.timeout = 0;
        r.read_timeout = c.read_timeout;
        try {
            http_call(r);
            ADD_FAILURE() << c.url << ": no exception";
        } catch (const HttpClientError& e) {
            EXPECT_EQ(e.kind, c.kind) << c.url << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).find("pa55word"), std::string::npos) << e.what();
        }
    }
}

TEST(HttpClient, SessionReusesConnectionsUntilClosed) {
    FakePeer peer;
    peer.on("GET", "/a", PeerAnswer::json(200, "{}"));
    HttpSession s;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.call(req("GET", peer.url() + "/a")).status, 200);
    auto log = peer.requests();
    EXPECT_EQ(log[0].remote_port, log[2].remote_port);
    EXPECT_EQ(s.idle_handles(), 1u);

    s.close();
    EXPECT_EQ(s.idle_handles(), 0u);
    EXPECT_EQ(s.call(req("GET", peer.url() + "/a")).status, 200);
    EXPECT_NE(peer.requests().back().remote_port, log[2].remote_port);

    // Concurrent calls each get a handle of their own; a close amid them lets them finish and
    // keeps none of theirs.
    PeerAnswer slow = PeerAnswer::json(200, "{}");
    slow.delay = std::chrono::milliseconds(300);
    peer.on("GET", "/slow", slow);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { ok += s.call(req("GET", peer.url() + "/slow")).status == 200; });
    // Each holds its handle once the peer has its request (the peer answers 300 ms later).
    for (int i = 0; i < 6000 && peer.requests_to("GET", "/slow").size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(peer.requests_to("GET", "/slow").size(), 4u);
    s.close();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(s.idle_handles(), 0u);
}

// A peer that sends its answer a second time, the copy after the call has returned: the session's
// next call does not take the copy waiting on the kept connection for its own answer.
TEST(HttpClient, SessionDoesNotTakeAnAnswerSentTwiceForTheNextCall) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    auto answer = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    // Reads one request head from `fd`; false at its close.
    auto read_head = [](int fd) {
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    };
    std::promise<void> first_returned, copy_sent;
    std::thread server([&] {
        const int first = ::accept(listener, nullptr, nullptr);
        if (read_head(first)) ::send(first, answer(R"({"n":1})").data(), answer(R"({"n":1})").size(), MSG_NOSIGNAL);
        first_returned.get_future().wait();
        ::send(first, answer(R"({"n":1})").data(), answer(R"({"n":1})").size(), MSG_NOSIGNAL);  // the copy
        // The copy counts as waiting once the client's side has acknowledged it (it is then in the
        // client's receive queue), however late the kernel gets round to it under load.
        for (int unacked = 1; ::ioctl(first, SIOCOUTQ, &unacked) == 0 && unacked > 0;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        copy_sent.set_value();
        // The second request, on the kept connection or a new one.
        std::vector<int> open{first};
        for (bool served = false; !served;) {
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            for (int fd : open) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 30000) <= 0) break;  // a guard: the client is gone
            if (fds[0].revents) open.push_back(::accept(listener, nullptr, nullptr));
            for (std::size_t i = 1; i < fds.size() && !served; ++i) {
                if (!fds[i].revents) continue;
                if (read_head(fds[i].fd)) {
                    ::send(fds[i].fd, answer(R"({"n":2})").data(), answer(R"({"n":2})").size(), MSG_NOSIGNAL);
                    served = true;
                } else {
                    open.erase(std::find(open.begin(), open.end(), fds[i].fd));
                    ::close(fds[i].fd);
                }
            }
        }
        for (int fd : open) ::close(fd);
    });

    HttpSession s;
    EXPECT_EQ(s.call(req("GET", base + "/first")).body, R"({"n":1})");
    first_returned.set_value();
    copy_sent.get_future().wait();
    EXPECT_EQ(s.call(req("GET", base + "/second")).body, R"({"n":2})");
    server.join();
    ::close(listener);
}

TEST(HttpClient, StreamedAnswerGoesToItsReceiver) {
    FakePeer peer;
    PeerAnswer moved = PeerAnswer::json(302, "{\"moved\": true}");
    moved.headers = {{"Location", "/body"}};
    peer.on("GET", "/start", moved);
    peer.on("GET", "/body", PeerAnswer::json(200, std::string(300000, 'x')));
    peer.on("GET", "/empty", PeerAnswer::json(204, ""));

    // The head comes once, of the final answer; the body arrives whole in pieces, none kept.
    HttpRequest follow = req("GET", peer.url() + "/start");
    follow.follow_redirects = true;
    int heads = 0;
    long head_status = 0;
    std::string got;
    HttpStream stream;
    stream.on_head = [&](const HttpResponse& head) {
        ++heads;
        head_status = head.status;
        EXPECT_FALSE(head.header("location"));
        return true;
    };
    stream.on_body = [&](std::string_view piece) {
        got.append(piece);
        return true;
    };
    HttpResponse res = http_stream(follow, stream);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(got, std::string(300000, 'x'));
    EXPECT_TRUE(res.body.empty());
    EXPECT_FALSE(res.stopped);

    // An answer without a body still shows its head.
    heads = 0;
    http_stream(req("GET", peer.url() + "/empty"), stream);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(head_status, 204);

    // A head refused stops before any body; a receiver's exception reaches the caller.
    got.clear();
    stream.on_head = [](const HttpResponse&) { return false; };
    res = http_stream(req("GET", peer.url() + "/body"), stream);
    EXPECT_TRUE(res.stopped);
    EXPECT_TRUE(got.empty());
    stream.on_head = nullptr;
    stream.on_body = [](std::string_view) -> bool { throw std::length_error("too long"); };
    EXPECT_THROW(http_stream(req("GET", peer.url() + "/body"), stream), std::length_error);

    // A redirect limit per request: one more hop than allowed fails.
    follow.max_redirects = 0;
    EXPECT_THROW(http_stream(follow, HttpStream{}), HttpClientError);
}
