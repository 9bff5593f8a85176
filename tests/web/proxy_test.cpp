/*
 * Checks which client address, scheme and host a request carries when proxies add X-Forwarded
 * headers. The table test builds a fresh App for each hop count, and its view reports the values
 * as JSON to compare with the expected ones. The hook test shows that the forwarded address is
 * already in place before any view runs.
 */
#include <gtest/gtest.h>

#include "web/app.h"
#include "web/test_client.h"

using namespace canvass::web;

namespace {

TEST(ProxyHops, TrustOnlyTheConfiguredNumberOfHopsFromTheRight) {
    struct Case {
        int hops;
        HeaderList headers;
        const char* addr;
        const char* scheme;
        const char* host;
    };
    const HeaderList two = {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"},
                            {"X-Forwarded-Proto", "https,http"},
                            {"X-Forwarded-Host", "a.example, b.example"}};
    const Case cases[] = {
        {0, two, "10.0.0.9", "http", "localhost"},
        {-1, two, "10.0.0.9", "http", "localhost"},
        {1, two, "2.2.2.2", "http", "b.example"},
        {2, two, "1.1.1.1", "https", "a.example"},
        {3, two, "10.0.0.9", "http", "localhost"},  // too few values: the socket's stay
        {2, {{"X-Forwarded-For", "1.1.1.1"}}, "10.0.0.9", "http", "localhost"},
        {1, {{"X-Forwarded-Proto", "https"}}, "10.0.0.9", "https", "localhost"},
        {1, {}, "10.0.0.9", "http", "localhost"},
        // Several header lines count as one list.
        {2, {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}}, "1.1.1.1", "http", "localhost"},
        {1, {{"X-Forwarded-For", "1.1.1.1, "}}, "10.0.0.9", "http", "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("hops " + std::to_string(c.hops));
        App app;
        app.settings().trust_proxy_hops = c.hops;
        app.route("/", {"GET"}, [](Request& r) {
            return Response::json({{"addr", r.remote_addr}, {"peer", r.peer_addr}, {"scheme", r.scheme},
                                   {"host", r.host}, {"secure", r.is_secure()}});
        });
        TestClient client(app);
        // Stands for the socket's address, which must stay in peer_addr whatever the headers say.
        client.peer_addr = "10.0.0.9";
        Json got = client.get("/", c.headers).json();
        EXPECT_EQ(got["addr"], c.addr);
        EXPECT_EQ(got["peer"], "10.0.0.9");
        EXPECT_EQ(got["scheme"], c.scheme);
        EXPECT_EQ(got["host"], c.host);
        EXPECT_EQ(got["secure"], std::string(c.scheme) == "https");
    }
}

TEST(ProxyHops, HooksAlreadySeeTheForwardedValues) {
    App app;
    app.settings().trust_proxy_hops = 1;
    std::string seen;
    // No route is registered, so the hook both records the address and answers the request.
    app.before_request([&](Request& r) -> std::optional<Response> {
        seen = r.remote_addr;
        return Response::error(403, "Refused.");
    });
    TestClient client(app);
    client.get("/anything", {{"X-Forwarded-For", "8.8.4.4"}});
    EXPECT_EQ(seen, "8.8.4.4");
}

}  // namespace
