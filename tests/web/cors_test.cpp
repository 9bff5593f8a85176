/*
 * Sends in-process requests through small apps and checks which cross-origin headers come back. A
 * test builds its own App, names the listed origins with enable_cors, adds routes and after-hooks,
 * then asks through a TestClient. The CORS step works on the answer once the after-hooks are done,
 * so the tests mix it with hooks that set Vary or replace the whole response. Vary gets the most
 * attention, because the step has to extend what the hooks left there and not overwrite it.
 */
#include <gtest/gtest.h>

#include "web/app.h"
#include "web/test_client.h"

using namespace canvass::web;

namespace {

// Serves both as the Origin sent and as the value expected back, since an allowed origin is echoed
// exactly.
const char* kListed = "https://ok.example";

// Returns the app it was given, so the call can sit inside the TestClient constructor. The tests
// call enable_cors first, which shows that the CORS step does not take its place from the order of
// registration.
App& cors_app(App& app) {
    app.route("/api/x", {"GET", "POST"}, [](Request&) { return Response::json({{"ok", true}}); });
    // A hook that sets its own Vary, as the compression does; it runs before the CORS headers.
    app.after_request([](Request&, Response& res) { res.headers.set("Vary", "Accept-Encoding"); });
    return app;
}

TEST(Cors, OnlyListedOriginsGetCredentialHeaders) {
    struct Case {
        const char* method;
        const char* path;
        HeaderList headers;
        int status;
        bool allowed;
        bool preflight;
    };
    // Origins are compared as whole strings: a trailing slash, a capital in the host or the word
    // null each make a different origin. A refused origin still gets its normal status and only
    // lacks the headers.
    const Case cases[] = {
        {"GET", "/api/x", {{"Origin", kListed}}, 200, true, false},
        {"POST", "/api/x", {{"Origin", kListed}}, 200, true, false},
        {"GET", "/nowhere", {{"Origin", kListed}}, 404, true, false},  // error answers too
        {"OPTIONS", "/api/x",
         {{"Origin", kListed}, {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "content-type, x-install-id"}},
         200, true, true},
        {"OPTIONS", "/api/x", {{"Origin", kListed}}, 200, true, false},  // not a preflight
        {"GET", "/api/x", {{"Origin", "https://other.example"}}, 200, false, false},
        {"GET", "/api/x", {{"Origin", "https://ok.example/"}}, 200, false, false},
        {"GET", "/api/x", {{"Origin", "https://OK.example"}}, 200, false, false},
        {"GET", "/api/x", {{"Origin", "null"}}, 200, false, false},
        {"GET", "/api/x", {}, 200, false, false},
        {"OPTIONS", "/api/x", {{"Origin", "https://other.example"}, {"Access-Control-Request-Method", "POST"}}, 200,
         false, false},
    };
    for (const auto& c : cases) {
        // The Origin is the first header wherever there is one, so the trace shows it, or a dash
        // for the request without headers.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " +
                     (c.headers.empty() ? std::string("-") : c.headers[0].second));
        App app;
        // The origin under test is second in the list, so looking at or echoing only the first
        // entry would fail.
        app.enable_cors({"https://first.example", kListed});
        TestClient client(cors_app(app));
        auto res = client.request(c.method, c.path, {}, c.headers);
        EXPECT_EQ(res.status, c.status);
        if (c.allowed) {
            EXPECT_EQ(res.header("Access-Control-Allow-Origin"), kListed);
            EXPECT_EQ(res.header("Access-Control-Allow-Credentials"), "true");
            // The hook's value stays in front and Origin is joined to it on the same line.
            EXPECT_EQ(res.header("Vary"), "Accept-Encoding, Origin");
        } else {
            EXPECT_FALSE(res.header("Access-Control-Allow-Origin"));
            EXPECT_FALSE(res.header("Access-Control-Allow-Credentials"));
            EXPECT_EQ(res.header("Vary"), "Accept-Encoding");
        }
        if (c.preflight) {
            EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
            // This is the requested header list, given back as it was sent.
            EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "content-type, x-install-id");
        } else {
            // An OPTIONS request without Access-Control-Request-Method lands here: it gets the
            // origin headers but no method list.
            EXPECT_FALSE(res.header("Access-Control-Allow-Methods"));
        }
    }
}

TEST(Cors, NothingWhenNoOriginIsListed) {
    // enable_cors is not called, so even a well-formed Origin gets no answer.
    App app;
    TestClient client(cors_app(app));
    auto res = client.get("/api/x", {{"Origin", kListed}});
    EXPECT_FALSE(res.header("Access-Control-Allow-Origin"));
}

TEST(Cors, HeadersComeAfterEveryOtherHook) {
    App app;
    app.enable_cors({kListed});
    // Added after enabling, so it runs before the CORS step; a hook that replaces the answer
    // wholesale must not lose the cross-origin headers.
    app.after_request([](Request&, Response& res) { res = Response::error(503, "Down for a moment. Try again soon."); });
    TestClient client(cors_app(app));
    auto res = client.get("/api/x", {{"Origin", kListed}});
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), kListed);
}

TEST(Cors, VaryKeepsEveryLineItFinds) {
    App app;
    app.enable_cors({kListed});
    app.route("/api/x", {"GET"}, [](Request&) {
        Response r = Response::json({{"ok", true}});
        // This line is there before the hook adds its own, so the CORS step finds two Vary lines.
        r.headers.add("Vary", "Cookie");
        return r;
    });
    // As the compression hook does: a Vary line of its own beside the view's.
    app.after_request([](Request&, Response& res) { res.headers.add("Vary", "Accept-Encoding"); });
    TestClient client(app);
    // The two lines and Origin end up folded into a single line, in the order they were added.
    EXPECT_EQ(client.get("/api/x", {{"Origin", kListed}}).headers.get_all("Vary"),
              std::vector<std::string>{"Cookie, Accept-Encoding, Origin"});
    // Origin named already on a later line: nothing is added or folded.
    App plain;
    plain.enable_cors({kListed});
    plain.route("/api/y", {"GET"}, [](Request&) {
        Response r = Response::json({});
        r.headers.add("Vary", "Cookie");
        r.headers.add("Vary", "origin");
        return r;
    });
    TestClient c2(plain);
    // The lower-case name counts as Origin, so both lines stay separate and unchanged.
    EXPECT_EQ(c2.get("/api/y", {{"Origin", kListed}}).headers.get_all("Vary"),
              (std::vector<std::string>{"Cookie", "origin"}));
}

}  // namespace
