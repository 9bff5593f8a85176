// Request hardening: cross-site refusal, sliding expiry, security headers, cookie flags and
// trusted proxy hops, through the application with a fake clock.
#include <gtest/gtest.h>

#include <cstdio>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "security_fixture.h"
#include "support/scoped_env.h"
#include "web/server.h"

namespace canvass::testing {
namespace {

using web::HeaderList;
using web::Json;

// Begins from unset variables, so a value in the developer's shell cannot change an expected
// result. Call it before building a SecurityApp, because the application takes some settings, such
// as the session lifetimes, when it is built.
ScopedEnv clean_env() {
    return ScopedEnv{{"CORS_ALLOWED_ORIGINS", std::nullopt}, {"ADMIN_SESSION_HOURS", std::nullopt},
                     {"CANVASSER_SESSION_DAYS", std::nullopt}, {"COOKIE_SECURE", std::nullopt},
                     {"APP_ENV", std::nullopt}, {"MAX_CONTENT_LENGTH", std::nullopt},
                     {"TRUST_PROXY_HOPS", std::nullopt}, {"DB_DIR", std::nullopt}, {"FIELD_API", std::nullopt}};
}

TEST(CrossSite, RefusalMatrix) {
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> origin;
        std::optional<std::string> fetch_site;
        const char* cors;
        const char* host;
        bool refused;
    } cases[] = {
        {"POST", "/api/x", "http://evil.example", {}, "", "localhost", true},
        {"DELETE", "/api/x", "http://evil.example", {}, "", "localhost", true},
        {"POST", "/api/x", "http://evil.example", {}, " http://evil.example , http://b.example", "localhost", false},
        {"POST", "/api/x", "http://evil.example", {}, "http://evil.example/", "localhost", true},
        {"POST", "/api/x", "http://evil.example", {}, "HTTP://EVIL.EXAMPLE", "localhost", true},
        {"POST", "/api/x", "http://LOCALHOST", {}, "", "localhost", false},
        {"POST", "/api/x", "https://localhost", {}, "", "localhost", false},
        {"POST", "/api/x", "http://localhost:8080", {}, "", "localhost", true},
        {"POST", "/api/x", "http://localhost:8080", {}, "", "LocalHost:8080", false},
        {"POST", "/api/x", "http://localhost", {}, "", "localhost:80", false},
        {"POST", "/api/x", "null", {}, "", "localhost", true},
        {"POST", "/api/x", "null", {}, "null", "localhost", false},
        {"POST", "/api/x", "http://[::1", {}, "", "[::1", true},
        {"POST", "/api/x", "http://localhost", "cross-site", "", "localhost", false},
        {"POST", "/api/x", {}, {}, "", "localhost", false},
        {"POST", "/api/x", {}, "cross-site", "", "localhost", true},
        {"POST", "/api/x", {}, "same-site", "", "localhost", false},
        {"PUT", "/api/login", {}, "cross-site", "", "localhost", true},
        {"GET", "/api/x", "http://evil.example", "cross-site", "", "localhost", false},
        {"HEAD", "/api/x", "http://evil.example", "cross-site", "", "localhost", false},
        {"OPTIONS", "/api/x", "http://evil.example", "cross-site", "", "localhost", false},
        {"POST", "/page", "http://evil.example", "cross-site", "", "localhost", false},
        {"POST", "/api", "http://evil.example", "cross-site", "", "localhost", false},
        // No Host header (""): the server's own address and port, 127.0.0.1:8080, stand in.
        {"POST", "/api/x", "http://127.0.0.1:8080", {}, "", "", false},
        {"POST", "/api/x", "http://localhost:8080", {}, "", "", true},
    };
    auto env = clean_env();
    SecurityApp s;
    // With no host of its own the client sends only the Host a case names, which lets the last two
    // cases go out without one.
    s.client->host = "";
    s.client->local_port = 8080;
    for (const auto& c : cases) {
        // The application is built once, before this loop, so the allowed origins must be read
        // again for each request, unlike the session lifetimes.
        env.set("CORS_ALLOWED_ORIGINS", std::string(c.cors));
        HeaderList h;
        if (*c.host) h.emplace_back("Host", c.host);
        if (c.origin) h.emplace_back("Origin", *c.origin);
        if (c.fetch_site) h.emplace_back("Sec-Fetch-Site", *c.fetch_site);
        auto r = s.client->request(c.method, c.path, "", h);
        std::string label = std::string(c.method) + " " + c.path + " origin=" + c.origin.value_or("-") +
                            " fetch=" + c.fetch_site.value_or("-") + " cors=" + c.cors + " host=" + c.host;
        if (c.refused) {
            EXPECT_EQ(r.status, 403) << label;
            EXPECT_EQ(r.error(), "Cross-site request refused.") << label;
        } else {
            // An accepted request is only required not to be 403, since its route may still answer
            // with another error.
            EXPECT_NE(r.status, 403) << label;
        }
    }
}

TEST(CrossSite, RefusedRequestKeepsExpiryAndCarriesTheHeaders) {
    auto env = clean_env();
    SecurityApp s;
    // After the clock moves by 50 the session has 50 seconds left and is still alive. A refused
    // request that slid it would move the expiry to eight hours from then.
    const std::int64_t exp = s.clock.now_seconds() + 100;
    s.set_session({{"role", "admin"}, {"admin_tid", ADMIN_TID}, {"exp", exp}});
    s.clock.advance(50);
    auto r = s.client->post("/api/v2/x/things", Json::object(), {{"Origin", "http://evil.example"}});
    ASSERT_EQ(r.status, 403);
    EXPECT_FALSE(r.header("Set-Cookie"));
    EXPECT_EQ(s.session()["exp"], exp);
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

TEST(SlidingExpiry, LapsesOneSecondPastAndSlidesWhenEqual) {
    auto env = clean_env();
    SecurityApp s;
    const std::int64_t now = s.clock.now_seconds();

    // The expiry second itself still counts as alive: now - 1 has lapsed, while now, tried next,
    // is accepted and moved on to now + 28800.
    s.set_session({{"role", "admin"}, {"exp", now - 1}});
    auto lapsed = s.client->get("/api/whoami");
    EXPECT_TRUE(lapsed.json()["role"].is_null()) << "the view sees a signed-out request";
    EXPECT_FALSE(s.client->cookie("session")) << "the answer removes the cookie";

    s.set_session({{"role", "admin"}, {"exp", now}});
    EXPECT_EQ(s.client->get("/api/whoami").json()["role"], "admin");
    EXPECT_EQ(s.session()["exp"], now + 8 * 3600);

    // A session without an expiry is not treated as lapsed; it gets one on its first request, here
    // seven days or 604800 seconds.
    s.set_session({{"role", "canvasser"}});  // no exp yet
    s.client->get("/api/whoami");
    EXPECT_EQ(s.session()["exp"], now + 7 * 86400);

    // The same cookie again slides from the second it comes in, a second later too.
    for (int later : {0, 0, 1, 1, 2}) {
        // The values are steps, not offsets: the clock stands at 0, 0, 1, 2 and 4 seconds past
        // now, always short of the cookie's now + 10. An expiry remembered from an earlier round
        // with the same cookie would be wrong from the third round on.
        s.clock.advance(later);
        s.set_session({{"role", "admin"}, {"exp", now + 10}});
        s.client->get("/api/whoami");
        EXPECT_EQ(s.session(), (Json{{"role", "admin"}, {"exp", s.clock.now_seconds() + 8 * 3600}})) << later;
    }
}

TEST(SlidingExpiry, SignInStampsTheLifetimeOfTheRole) {
    auto env = clean_env();
    SecurityApp s;
    const std::int64_t now = s.clock.now_seconds();
    ASSERT_EQ(s.sign_in("/api/v2/login", {{"username", "admin1"}, {"password", "right"}}).status, 200);
    EXPECT_EQ(s.session()["exp"], now + 8 * 3600);
    // Drops the first session, so the second sign-in starts signed out and its expiry can come
    // only from its own role.
    s.client->clear_cookies();
    ASSERT_EQ(s.sign_in("/api/v2/login", {{"username", "cora"}, {"password", "right"}}).status, 200);
    EXPECT_EQ(s.session()["exp"], now + 7 * 86400);
}

TEST(SlidingExpiry, LifetimeSettings) {
    // Text that is not a whole number falls back to the default of eight hours, as "2.5" does,
    // while blanks around the number and a plus sign are accepted. Zero and negative numbers are
    // kept as given and not replaced by the default.
    struct Case {
        const char* hours;
        std::int64_t ttl;
    } cases[] = {{"2.5", 8 * 3600}, {"eight", 8 * 3600}, {"", 8 * 3600}, {" 2 ", 2 * 3600}, {"+3", 3 * 3600},
                 {"0", 0},          {"-1", -3600}};
    auto env = clean_env();
    for (const auto& c : cases) {
        env.set("ADMIN_SESSION_HOURS", std::string(c.hours));
        EXPECT_EQ(store::security::_ttl("admin"), c.ttl) << c.hours;
    }
    env.set("CANVASSER_SESSION_DAYS", "x");
    EXPECT_EQ(store::security::_ttl("canvasser"), 7 * 86400);
    // An empty role gets the canvasser's lifetime, which is still the default here because "x" is
    // not a number.
    EXPECT_EQ(store::security::_ttl(""), 7 * 86400);

    // 0 hours: alive within the same second, lapsed in the next; negative: lapsed at once. The
    // hooks take the lifetimes the application was built with.
    env.set("ADMIN_SESSION_HOURS", "0");
    {
        SecurityApp s;
        env.set("ADMIN_SESSION_HOURS", "5");  // too late for this application
        s.set_session({{"role", "admin"}});
        // The first request has no expiry and is stamped with now + 0. The second brings that
        // stamp back within the same second and is still alive; one second later it is past.
        EXPECT_EQ(s.client->get("/api/whoami").json()["role"], "admin");
        EXPECT_EQ(s.client->get("/api/whoami").json()["role"], "admin");
        s.clock.advance(1);
        EXPECT_TRUE(s.client->get("/api/whoami").json()["role"].is_null());
    }
    env.set("ADMIN_SESSION_HOURS", "-1");
    {
        SecurityApp s;
        s.set_session({{"role", "admin"}});
        // This request is let in because its session has no expiry yet, but the answer stamps one
        // an hour in the past. The next request is the first to be seen as lapsed.
        s.client->get("/api/whoami");
        EXPECT_TRUE(s.client->get("/api/whoami").json()["role"].is_null());
    }
}

TEST(SecurityHeaders, OnEveryAnswerWithoutOverridingTheView) {
    auto env = clean_env();
    // Small enough that the padded body of the 413 case goes over it, while the short sign-in
    // bodies still fit.
    env.set("MAX_CONTENT_LENGTH", "64");
    env.set("LOGIN_MAX_FAILS", "1");
    SecurityApp s;
    // Uses up the single failure allowed, so that the 429 case below is turned away even with the
    // right password.
    s.sign_in("/api/v2/login", {{"username", "x"}, {"password", "no"}});
    // The requests run while the table is being built, from top to bottom. An empty `cache` means
    // that the header must be absent: "no-store" is expected only under /api/, on errors too, and
    // a view that sets its own value keeps it.
    struct Case {
        const char* what;
        web::TestResponse r;
        int status;
        std::optional<std::string> cache;
    } cases[] = {
        {"api 200", s.client->get("/api/x"), 200, "no-store"},
        {"api 404", s.client->get("/api/x?status=404"), 404, "no-store"},
        {"router 404", s.client->get("/nowhere"), 404, std::nullopt},
        {"405", s.client->request("PUT", "/only-get"), 405, std::nullopt},
        {"413", s.client->post("/api/login", Json{{"pad", std::string(100, 'x')}}), 413, "no-store"},
        {"429", s.sign_in("/api/v2/login", {{"username", "x"}, {"password", "right"}}), 429, "no-store"},
        {"page", s.client->get("/page"), 200, std::nullopt},
        {"own cache", s.client->get("/api/x?cache=max-age=60"), 200, "max-age=60"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.r.status, c.status) << c.what;
        EXPECT_EQ(c.r.header("X-Content-Type-Options"), "nosniff") << c.what;
        EXPECT_EQ(c.r.header("X-Frame-Options"), "DENY") << c.what;
        EXPECT_EQ(c.r.header("Referrer-Policy"), "strict-origin-when-cross-origin") << c.what;
        EXPECT_EQ(c.r.header("Permissions-Policy"), "geolocation=(self), camera=(), microphone=(), payment=()") << c.what;
        EXPECT_EQ(c.r.header("Content-Security-Policy"),
                  "frame-ancestors 'none'; object-src 'none'; base-uri 'self'; form-action 'self'")
            << c.what;
        EXPECT_EQ(c.r.header("Cache-Control"), c.cache) << c.what;
        // These requests come over plain http with no proxy hops configured, so the header that
        // pins https must be missing.
        EXPECT_FALSE(c.r.header("Strict-Transport-Security")) << c.what;
    }
    EXPECT_EQ(s.client->get("/api/x?frame=1").header("X-Frame-Options"), "SAMEORIGIN");
}

TEST(SecurityHeaders, HstsOnlyOnSecureOrTrustedForwardedHttps) {
    // With N hops the Nth value from the right is read. For one hop "http, https" gives https; for
    // two hops a lone "https" is one value short and is ignored, and a negative count reads
    // nothing.
    struct Case {
        const char* hops;
        const char* scheme;
        std::optional<std::string> forwarded_proto;
        bool hsts;
    } cases[] = {
        {"0", "https", {}, true},        {"0", "http", {}, false},       {"0", "http", "https", false},
        {"1", "http", "https", true},    {"1", "http", "http, https", true}, {"2", "http", "https", false},
        {"-1", "http", "https", false},
    };
    for (const auto& c : cases) {
        // Each case gets a new application, built after its hop count is in the environment.
        auto env = clean_env();
        env.set("TRUST_PROXY_HOPS", std::string(c.hops));
        SecurityApp s;
        s.client->scheme = c.scheme;
        HeaderList h;
        if (c.forwarded_proto) h.emplace_back("X-Forwarded-Proto", *c.forwarded_proto);
        auto r = s.client->get("/page", h);
        EXPECT_EQ(r.header("Strict-Transport-Security").has_value(), c.hsts) << c.hops << " " << c.scheme;
        if (c.hsts) {
            EXPECT_EQ(r.header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
        }
    }
}

TEST(ProxyHops, ForwardedForChoosesTheHopFromTheRight) {
    struct Case {
        const char* hops;
        const char* forwarded_for;
        const char* client;
    } cases[] = {
        {"0", "1.1.1.1, 2.2.2.2", "127.0.0.1"}, {"1", "1.1.1.1, 2.2.2.2", "2.2.2.2"},
        {"2", "1.1.1.1, 2.2.2.2", "1.1.1.1"},   {"2", "1.1.1.1", "127.0.0.1"},
        {"-3", "1.1.1.1", "127.0.0.1"},         {"x", "1.1.1.1", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        auto env = clean_env();
        env.set("TRUST_PROXY_HOPS", std::string(c.hops));
        env.set("LOGIN_MAX_FAILS", "1");
        SecurityApp s;
        EXPECT_EQ(s.client->get("/api/whoami", {{"X-Forwarded-For", c.forwarded_for}}).json()["ip"], c.client)
            << c.hops << " " << c.forwarded_for;
        // The throttle counts under the same address.
        s.client->post("/api/v2/login", {{"username", "u"}, {"password", "no"}}, {{"X-Forwarded-For", c.forwarded_for}});
        s.client->peer_addr = "127.0.0.9";
        auto r = s.client->post("/api/v2/login", {{"username", "u"}, {"password", "right"}},
                                {{"X-Forwarded-For", c.forwarded_for}});
        EXPECT_EQ(r.status, std::string(c.client) == "127.0.0.1" ? 200 : 429) << c.hops << " " << c.forwarded_for;
    }
}

TEST(ProxyHops, TrustedForwardedHostAndSchemeServeTheSameSiteTest) {
    // Dropping a default port depends on the forwarded scheme: 443 goes for https but stays for
    // http, where "shop.example:443" no longer equals "shop.example". With two forwarded hosts and
    // one hop the right-hand one counts, so an origin matching the left-hand one is refused.
    struct Case {
        const char* hops;
        const char* forwarded_host;
        const char* forwarded_proto;
        const char* origin;
        bool refused;
    } cases[] = {
        {"1", "shop.example", "https", "https://shop.example", false},
        {"0", "shop.example", "https", "https://shop.example", true},       // forwarded headers not read
        {"1", "shop.example:443", "https", "https://shop.example", false},  // default port of https dropped
        {"1", "shop.example:443", "http", "https://shop.example", true},
        {"1", "evil.example, shop.example", "https", "https://evil.example", true},
    };
    for (const auto& c : cases) {
        auto env = clean_env();
        env.set("TRUST_PROXY_HOPS", std::string(c.hops));
        SecurityApp s;
        // No case's Origin matches "backend:8000", so a request can be accepted only through the
        // forwarded host.
        auto r = s.client->post("/api/x", Json::object(),
                                {{"Host", "backend:8000"}, {"X-Forwarded-Host", c.forwarded_host},
                                 {"X-Forwarded-Proto", c.forwarded_proto}, {"Origin", c.origin}});
        EXPECT_EQ(r.status == 403, c.refused) << c.hops << " " << c.forwarded_host << " " << c.forwarded_proto;
    }
}

TEST(CookieFlags, SecureHttpOnlyAndLax) {
    // COOKIE_SECURE turns the flag on only when it is exactly "1"; "true" and " 1" do not. APP_ENV
    // set to production, in any capitals, turns it on whatever COOKIE_SECURE says, even "0".
    struct Case {
        std::optional<std::string> cookie_secure;
        std::optional<std::string> app_env;
        bool secure;
    } cases[] = {
        {{}, {}, false},          {"1", {}, true},           {"true", {}, false},         {" 1", {}, false},
        {{}, "Production", true}, {"0", "production", false}, {"yes", "production", true}, {{}, "staging", false},
    };
    for (const auto& c : cases) {
        auto env = clean_env();
        env.set("COOKIE_SECURE", c.cookie_secure);
        env.set("APP_ENV", c.app_env);
        SecurityApp s;
        auto r = s.sign_in("/api/v2/login", {{"username", "admin1"}, {"password", "right"}});
        // A missing cookie becomes an empty line, which fails the HttpOnly and SameSite checks
        // below without stopping the loop.
        auto line = r.header("Set-Cookie").value_or("");
        std::string label = c.cookie_secure.value_or("-") + "/" + c.app_env.value_or("-");
        EXPECT_NE(line.find("HttpOnly"), std::string::npos) << label;
        EXPECT_NE(line.find("SameSite=Lax"), std::string::npos) << label;
        EXPECT_EQ(line.find("Secure") != std::string::npos, c.secure) << label;
    }
}

// Sends `bytes` on a fresh loopback connection and reads until the server closes it (or ten
// seconds pass).
std::string socket_exchange(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Keeps the test from hanging when the server leaves the connection open. The limit applies to
    // each wait for data, not to the exchange as a whole.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Stays empty when the connection fails, so the caller's check of the status line reports it.
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        for (std::string_view rest = bytes; !rest.empty();) {
            // send may take only part of the bytes, hence the loop. The server may answer and
            // close before it has the whole body; MSG_NOSIGNAL turns that into an error return
            // where a SIGPIPE would end the test program.
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            // A failed send ends only the sending: an answer may already be waiting and is still
            // read below.
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        char buf[16384];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Over a socket, a body over the cap is refused with 413 only where a hook or view reads it: the
// routing and the cross-site refusal answer first, a view that never reads it answers as usual,
// and the connection closes after the answer, whichever the framing.
TEST(BodyCap, OverTheCapIsRefusedWhereTheBodyIsRead) {
    auto env = clean_env();
    env.set("MAX_CONTENT_LENGTH", "1024");
    SecurityApp s;
    web::Server server(s.app());
    // Port 0 lets the system choose a free port, and bind returns the one chosen, so test runs
    // side by side do not collide.
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    // The JSON around the password takes 32 bytes, so this body has 65568 bytes, 64 times the cap
    // and more.
    const std::string big = Json{{"username", "kay"}, {"password", std::string(64 * 1024, 'x')}}.dump();
    // Ends the headers as well as adding the body, so a case's `head` must stop after its last
    // header line, without the blank line.
    auto framed = [&](bool chunked, const std::string& body) {
        if (!chunked) return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        std::string out = "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            const std::string part = body.substr(at, 4096);
            char size[16];
            // Chunk sizes are written in hexadecimal. The big body becomes sixteen chunks marked
            // "1000", for 4096 bytes each, and a last one marked "20", for the remaining 32.
            std::snprintf(size, sizeof size, "%zx", part.size());
            out += std::string(size) + "\r\n" + part + "\r\n";
        }
        // The chunk of size zero marks the end of the body.
        return out + "0\r\n\r\n";
    };
    struct Case {
        const char* what;
        const char* head;  // request line and headers before the body's framing
        int status;
        const char* error;
        int views;  // sign-in views run
    } cases[] = {
        {"no route", "POST /nowhere HTTP/1.1\r\nHost: localhost\r\n", 404, "Nothing is at this address. Check the address and try again.", 0},
        {"cross-site sign-in", "POST /api/login HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\n",
         403, "Cross-site request refused.", 0},
        {"sign-in", "POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n", 413,
         "The request body is too large. Send a smaller request.", 0},
        {"view that never reads it", "POST /api/x HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n", 200, "", 0},
    };
    // With a length the server can tell from the headers that the body is too big; with chunks it
    // learns this only while reading. Both must lead to the same answers.
    for (bool chunked : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (chunked ? ", chunked" : ", with a length"));
            // The counter runs on through all cases, so each case compares the difference and not
            // the total.
            const int views_before = s.view_calls;
            const std::string answer = socket_exchange(port, c.head + framed(chunked, big));
            ASSERT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer.substr(0, 300);
            const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
            if (*c.error) {
                EXPECT_EQ(Json::parse(body)["error"], c.error);
            }
            // The requests do not ask for this. If the connection stayed open, socket_exchange
            // would also sit out its timeout on every case.
            EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
            EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
            EXPECT_EQ(s.view_calls - views_before, c.views);
        }
    }
    // At the cap the sign-in is read and answered by its view.
    const std::string fits = Json{{"username", "kay"}, {"password", std::string(990, 'x')}}.dump();
    ASSERT_LE(fits.size(), 1024u);
    // Asks for the close itself, because HTTP/1.1 connections stay open by default and
    // socket_exchange reads until the end of the stream.
    const std::string answer = socket_exchange(port, "POST /api/login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                              "Content-Type: application/json\r\n" + framed(false, fits));
    // A 401 shows that the body was read and the password judged; a refusal for size would be 413.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer.substr(0, 300);
    // Counts over the whole test: none of the oversized requests reached the sign-in view, so this
    // is its first run.
    EXPECT_EQ(s.view_calls, 1);
}

TEST(OriginParsing, NetworkLocationAsUrlsplitFindsIt) {
    // An empty string means that the text has no network location: there is no "//" after the
    // scheme, or the scheme is not valid, as in "1http". No value at all means that it cannot be
    // read, as with unpaired brackets or brackets around something that is not an address.
    // Capitals and the port are kept as written, so the same-site test has to level them itself.
    struct Case {
        const char* url;
        std::optional<std::string> netloc;
    } cases[] = {
        {"http://Host.Example:8080/path?q#f", "Host.Example:8080"},
        {"//host.example", "host.example"},
        {"host.example", ""},
        {"null", ""},
        {"http:/host", ""},
        {" \thttps://a.example", "a.example"},
        {"http://[::1]:8080", "[::1]:8080"},
        {"http://[::1", std::nullopt},
        {"http://::1]", std::nullopt},
        {"http://[not-an-address]", std::nullopt},
        {"1http://host", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(store::security::_netloc(c.url), c.netloc) << c.url;
}

}  // namespace
}  // namespace canvass::testing
