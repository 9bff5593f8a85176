/*
 * Checks how requests are matched to rules and what is answered when none fits. Most tests
 * register the shared rules of add_rules, whose echo views return the chosen endpoint and
 * arguments, so a test can see which rule won. The table runs with the literal rule registered
 * before and after its parametrised rival, to show that order does not decide. Further tests cover
 * the Allow header, HEAD and OPTIONS, the slash redirect, route groups and patterns refused at
 * registration.
 */
#include <gtest/gtest.h>

#include "web/app.h"
#include "web/test_client.h"

using namespace canvass::web;

namespace {

// A view that answers with its endpoint and route parameters.
Handler echo() {
    return [](Request& r) {
        return Response::json({{"endpoint", r.endpoint}, {"args", r.view_args}, {"method", r.method}});
    };
}

// Rules of the field API and shell, registered in the order given.
void add_rules(App& app, bool literal_first) {
    // The address /api/walklists/nearby also fits the <wid_str> rule, so the literal one has to
    // win from either position.
    if (literal_first) app.route("/api/walklists/nearby", {"GET"}, echo(), "nearby");
    app.route("/api/walklists/<wid_str>", {"GET"}, echo(), "walklist");
    if (!literal_first) app.route("/api/walklists/nearby", {"GET"}, echo(), "nearby");
    app.route("/api/walklists", {"GET", "POST"}, echo(), "walklists");
    app.route("/api/walklists/<int:wid>/distance", {"GET", "POST"}, echo(), "distance");
    app.route("/api/canvassers/<tid_or_id>", {"GET"}, echo(), "canvasser");
    // Only POST is registered here, so a GET of the same address goes to the rule above with
    // "bulk" as its parameter.
    app.route("/api/canvassers/bulk", {"POST"}, echo(), "bulk");
    // Registered before its <int:id> rival, so /n/5 reaching n_int shows that the narrower kind
    // wins over the earlier rule.
    app.route("/n/<name>", {"GET"}, echo(), "n_text");
    app.route("/n/<int:id>", {"GET"}, echo(), "n_int");
    app.route("/static/<path:path>", {"GET"}, echo(), "static");
    app.route("/icon-<int:size>.png", {"GET"}, echo(), "icon");
    // Takes exactly one segment: /icon-.png lands here because the icon rule finds no digits,
    // while /index.html/ and /api/nothing/here fit no rule at all.
    app.route("/<page>", {"GET"}, echo(), "page");
    app.route("/folder/", {"GET"}, echo(), "folder");
    app.route("/", {"GET"}, echo(), "index");
}

struct Case {
    const char* method;
    const char* target;
    int status;
    const char* endpoint;  // for 200
    Json args;
};

// The parameter is passed to add_rules as literal_first.
class RouterTable : public ::testing::TestWithParam<bool> {};

TEST_P(RouterTable, ChoosesTheRuleWerkzeugWould) {
    App app;
    add_rules(app, GetParam());
    TestClient client(app);
    // Arguments are compared as text even for int parameters, and in normalised form: 007 arrives
    // as "7". The largest accepted number is 2^63 - 1, and the next one up gives 404.
    const Case cases[] = {
        {"GET", "/api/walklists/nearby", 200, "nearby", Json::object()},
        {"GET", "/api/walklists/12", 200, "walklist", {{"wid_str", "12"}}},
        {"GET", "/api/walklists/walklist_abc", 200, "walklist", {{"wid_str", "walklist_abc"}}},
        {"POST", "/api/walklists", 200, "walklists", Json::object()},
        {"GET", "/api/walklists/7/distance", 200, "distance", {{"wid", "7"}}},
        {"GET", "/api/walklists/007/distance", 200, "distance", {{"wid", "7"}}},
        {"GET", "/api/walklists/9223372036854775807/distance", 200, "distance", {{"wid", "9223372036854775807"}}},
        // Not a whole number that fits in 64 bits: the rule does not match.
        {"GET", "/api/walklists/-1/distance", 404, nullptr, nullptr},
        {"GET", "/api/walklists/+1/distance", 404, nullptr, nullptr},
        {"GET", "/api/walklists/1.5/distance", 404, nullptr, nullptr},
        {"GET", "/api/walklists/007x/distance", 404, nullptr, nullptr},
        {"GET", "/api/walklists/9223372036854775808/distance", 404, nullptr, nullptr},
        {"GET", "/api/walklists/1234567890123456789012345/distance", 404, nullptr, nullptr},
        // A segment of the wrong kind falls back to the next candidate.
        {"GET", "/n/5", 200, "n_int", {{"id", "5"}}},
        {"GET", "/n/five", 200, "n_text", {{"name", "five"}}},
        {"GET", "/n/", 404, nullptr, nullptr},
        {"GET", "/api/canvassers/bulk", 200, "canvasser", {{"tid_or_id", "bulk"}}},
        {"POST", "/api/canvassers/bulk", 200, "bulk", Json::object()},
        {"GET", "/static/a/b/c.js", 200, "static", {{"path", "a/b/c.js"}}},
        {"GET", "/static/x", 200, "static", {{"path", "x"}}},
        {"GET", "/static/", 404, nullptr, nullptr},
        {"GET", "/static//x", 404, nullptr, nullptr},
        {"GET", "/icon-192.png", 200, "icon", {{"size", "192"}}},
        {"GET", "/icon-.png", 200, "page", {{"page", "icon-.png"}}},
        {"GET", "/icon-x.png", 200, "page", {{"page", "icon-x.png"}}},
        {"GET", "/", 200, "index", Json::object()},
        {"GET", "/folder/", 200, "folder", Json::object()},
        {"GET", "/a%20b", 200, "page", {{"page", "a b"}}},
        {"GET", "/api/nothing/here", 404, nullptr, nullptr},
        {"GET", "/index.html/", 404, nullptr, nullptr},
        {"DELETE", "/api/walklists/nearby", 405, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto res = client.request(c.method, c.target);
        // A wrong status ends the whole test, since the checks below read a body whose shape
        // depends on it.
        ASSERT_EQ(res.status, c.status) << res.body;
        EXPECT_EQ(res.mimetype(), "application/json");
        if (c.status == 200) {
            // Safe to compare only in this branch, because the endpoint is a null pointer in the
            // rows that expect an error.
            EXPECT_EQ(res.json()["endpoint"], c.endpoint);
            EXPECT_EQ(res.json()["args"], c.args);
        } else {
            EXPECT_FALSE(res.error().empty()) << res.body;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EitherRegistrationOrder, RouterTable, ::testing::Bool());

TEST(Router, WrongMethodAnswers405WithAllow) {
    App app;
    add_rules(app, true);
    TestClient client(app);
    // The methods come from two rules that fit this address: POST from the literal one and GET
    // from <tid_or_id>. HEAD comes with GET, and OPTIONS is added by the router.
    auto res = client.request("DELETE", "/api/canvassers/bulk");
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.header("Allow"), "GET, HEAD, OPTIONS, POST");
    // Both rules that fit this address take GET alone, so POST is missing from Allow.
    res = client.post("/api/walklists/nearby", Json::object());
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.header("Allow"), "GET, HEAD, OPTIONS");
}

TEST(Router, HeadIsAnsweredByGetAndOptionsAutomatically) {
    App app;
    app.route("/thing", {"GET"}, [](Request& r) {
        Response res = Response::json({{"method", r.method}});
        // A HEAD answer has no body, so the header is the only way to see which method the view
        // was given.
        res.headers.set("X-Seen", r.method);
        return res;
    });
    // A second rule for the same path adds its method to the first, which is why Allow lists POST
    // below.
    app.route("/thing", {"POST"}, echo());
    app.route("/own-options", {"OPTIONS"}, [](Request&) { return Response::text(204, ""); });
    TestClient client(app);

    auto head = client.head("/thing");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("X-Seen"), "HEAD");
    EXPECT_EQ(head.mimetype(), "application/json");
    EXPECT_TRUE(head.body.empty());

    auto options = client.request("OPTIONS", "/thing");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.header("Allow"), "GET, HEAD, OPTIONS, POST");
    EXPECT_TRUE(options.body.empty());

    // A rule that names OPTIONS answers it itself.
    EXPECT_EQ(client.request("OPTIONS", "/own-options").status, 204);
    // The automatic answer is for known paths only; an unknown one stays a 404.
    EXPECT_EQ(client.request("OPTIONS", "/missing").status, 404);
}

TEST(Router, MissingTrailingSlashRedirectsKeepingTheQuery) {
    App app;
    add_rules(app, true);
    TestClient client(app);
    auto res = client.get("/folder?x=1&y=%20");
    // Status 308 makes a client repeat the request with the same method and body. The query must
    // come back undecoded, with %20 still in place.
    EXPECT_EQ(res.status, 308);
    EXPECT_EQ(res.header("Location"), "/folder/?x=1&y=%20");
}

TEST(Router, GroupPrefixAndEndpointNames) {
    App app;
    RouteGroup group("installs", "/api/installs/");
    // The group's prefix ends in a slash and its rules begin with one, and the two join as a
    // single slash. The first rule is given no name, so its endpoint is the group's name, a dot
    // and the rule's own pattern.
    group.get("/", echo()).route("/<int:id>", {"GET"}, echo(), "one");
    app.register_group(group);
    TestClient client(app);
    auto res = client.get("/api/installs/");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json()["endpoint"], "installs./");
    res = client.get("/api/installs/3");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json()["endpoint"], "installs.one");
    EXPECT_EQ(client.get("/api/installs").status, 308);
    // A group name is registered once.
    EXPECT_THROW(app.register_group(group), std::invalid_argument);
}

TEST(Router, RefusesPatternsItCannotRead) {
    App app;
    // The faults are a missing leading slash, an unclosed parameter, an empty name, an unknown
    // converter, a path parameter with something after it (twice), two parameters with nothing
    // between them and a stray closing bracket. Each must fail at registration, before any request
    // comes.
    for (const char* bad : {"no-slash", "/a/<unclosed", "/a/<int:>", "/a/<float:x>", "/a/<path:p>/b", "/a/<x><y>",
                            "/a/<path:p>.js", "/a/b>"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(app.route(bad, {"GET"}, echo()), std::invalid_argument);
    }
}

}  // namespace
