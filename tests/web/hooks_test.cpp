/*
 * Checks the order in which an app runs hooks, views and error handlers, and what reaches the
 * client when one of them answers early or throws. Before-hooks run first, app-wide ones ahead of
 * the group's, and the first to return a response skips the rest and the view. After-hooks then
 * run on whatever answer there is, errors included, in reverse order of registration and with the
 * group's first. Exceptions become answers before the after-hooks see them. HookedApp records
 * these steps in a log that the tests compare whole.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "web/app.h"
#include "web/test_client.h"

using namespace canvass::web;

namespace {

// The two types form a base and a derived error, so the handler tests can tell an exact match from
// a match through the base.
struct StationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct StationSuspended : StationError {
    using StationError::StationError;
};

// An app with two app-wide and one group before-hook, and two app-wide and one group
// after-hook, each writing into `log`. A before-hook answers when the X-Stop header names it.
struct HookedApp {
    App app;
    // Grows over the life of the object, so tests that compare it whole use a new HookedApp for
    // each case.
    std::vector<std::string> log;
    std::vector<int> statuses;  // as the last after-hook saw them

    // The hooks and views capture this, so the object has to stay where it was built while its app
    // is in use.
    HookedApp() {
        app.settings().secret_key = "k";
        // The cap is inclusive: a body of 100 bytes is read, one of 101 is refused.
        app.settings().max_body_bytes = 100;
        // Builds a named hook. The inner lambda holds its own copy of the name, since the
        // parameter is gone once the factory returns.
        auto before = [this](std::string name) {
            return [this, name](Request& r) -> std::optional<Response> {
                // Logged before any decision, so a hook that answers or throws still shows in the
                // log.
                log.push_back("before:" + name);
                if (r.header("X-Stop") == name) return Response::error(403, "Stopped by " + name + ".");
                // The body is measured before the push, so when reading it throws for its size, no
                // read entry appears.
                if (r.header("X-Read") == name) log.push_back("read " + std::to_string(r.body().size()));
                return std::nullopt;
            };
        };
        auto after = [this](std::string name) {
            return [this, name](Request&, Response&) { log.push_back("after:" + name); };
        };
        // Registered first and therefore run last, so it records the status after the other
        // after-hooks are done.
        app.after_request([this](Request&, Response& res) { statuses.push_back(res.status); });
        app.before_request(before("app1"));
        app.after_request(after("app1"));
        RouteGroup group("g", "/g");
        group.before_request(before("group"));
        group.after_request(after("group"));
        // Declared on the group but run for the whole app: it shows up for /plain and /nowhere
        // too. It comes after app1 because the group is registered later, and still ahead of the
        // group's own hook.
        group.before_app_request(before("app2"));
        group.after_app_request(after("app2"));
        group.get("/view", [this](Request&) {
            log.push_back("view");
            return Response::json({{"ok", true}});
        });
        // The message looks like internal detail; a test below checks that the client gets a fixed
        // text in its place.
        group.route("/boom", {"GET", "POST"}, [](Request&) -> Response { throw std::runtime_error("db password=x"); });
        group.route("/view", {"POST"}, [this](Request& r) {
            log.push_back("view");
            if (r.header("X-Read") == "view") log.push_back("read " + std::to_string(r.body().size()));
            return Response::json({{"ok", true}});
        }, "view_post");
        group.get("/station", [](Request& r) -> Response {
            if (r.arg("kind") == "suspended") throw StationSuspended("suspended");
            throw StationError("bad station");
        });
        // Handles the base type, and so also receives StationSuspended, which the group has no
        // handler for.
        group.errorhandler<StationError>([](Request&, const StationError& e) -> std::optional<Response> {
            return Response::error(400, std::string("group: ") + e.what());
        });
        app.register_group(group);
        app.route("/plain", {"GET"}, [this](Request&) {
            log.push_back("view");
            return Response::json({{"ok", true}});
        });
    }
};

TEST(Hooks, RunInOrderAndTheFirstBeforeAnswerWins) {
    struct Case {
        const char* path;
        const char* stop;
        std::vector<std::string> expected;
        int status;
    };
    // The log shows what an early answer skips: stopping at app1 leaves out app2, the group hook
    // and the view, yet all the after-hooks still run. The group's are among them, because the
    // rule was already matched to the group.
    const Case cases[] = {
        {"/g/view", "", {"before:app1", "before:app2", "before:group", "view", "after:group", "after:app2", "after:app1"}, 200},
        {"/g/view", "app1", {"before:app1", "after:group", "after:app2", "after:app1"}, 403},
        {"/g/view", "group", {"before:app1", "before:app2", "before:group", "after:group", "after:app2", "after:app1"}, 403},
        // Group hooks run only for the group's rules.
        {"/plain", "", {"before:app1", "before:app2", "view", "after:app2", "after:app1"}, 200},
        {"/nowhere", "", {"before:app1", "before:app2", "after:app2", "after:app1"}, 404},
        // A before-hook answer comes ahead of the routing error.
        {"/nowhere", "app2", {"before:app1", "before:app2", "after:app2", "after:app1"}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " stop=" + c.stop);
        HookedApp h;
        TestClient client(h.app);
        auto res = client.get(c.path, {{"X-Stop", c.stop}});
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(h.log, c.expected);
        // One entry, so the after-hooks ran once and saw the status that was sent.
        EXPECT_EQ(h.statuses, std::vector<int>{c.status});
    }
}

TEST(Hooks, AfterHooksSeeEveryErrorAnswer) {
    HookedApp h;
    TestClient client(h.app);
    EXPECT_EQ(client.get("/nowhere").status, 404);
    EXPECT_EQ(client.request("PUT", "/g/view").status, 405);
    // At 101 bytes the body is one over the cap, and X-Read makes the view read it; without that
    // read the size would go unnoticed.
    EXPECT_EQ(client.post_body("/g/view", std::string(101, 'x'), "text/plain", {{"X-Read", "view"}}).status, 413);
    auto crash = client.get("/g/boom");
    // One status per request, in the order sent: no such path, wrong method, body too large,
    // exception in a view.
    EXPECT_EQ(h.statuses, (std::vector<int>{404, 405, 413, 500}));
    // Comparing the whole object proves that nothing of the exception's own message is included.
    EXPECT_EQ(crash.json(), Json({{"error", "Something went wrong on the server. Try again, and tell an "
                                            "administrator if it keeps happening."}}));
    // The group's hooks ran for its rule's 500 as well.
    EXPECT_EQ(h.log.back(), "after:app1");
    EXPECT_NE(std::find(h.log.begin(), h.log.end(), "after:group"), h.log.end());
}

// Size is checked on reading, not on arrival, so the log tells where the refusal happened. With
// app1 as reader the chain ends after its first entry; with the view as reader all before-hooks
// and the view are logged first.
TEST(Hooks, AnOversizeBodyIsRefusedWhereAHookOrViewFirstReadsIt) {
    struct Case {
        const char* what;
        const char* path;
        const char* reader;  // X-Read: the hook or view that reads the body
        std::size_t size;
        int status;
        std::vector<std::string> log;
    };
    const std::vector<std::string> hooks = {"before:app1", "before:app2", "before:group"};
    const std::vector<std::string> after = {"after:group", "after:app2", "after:app1"};
    // Takes the first list by value, so appending to it leaves the shared hooks list unchanged for
    // the next case.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"unknown path, never read", "/nowhere", "", 101, 404, {"before:app1", "before:app2", "after:app2", "after:app1"}},
        {"view does not read it", "/g/view", "", 101, 200, with(with(hooks, {"view"}), after)},
        {"view reads it", "/g/view", "view", 101, 413, with(with(hooks, {"view"}), after)},
        {"view reads it at the cap", "/g/view", "view", 100, 200, with(with(hooks, {"view", "read 100"}), after)},
        {"first hook reads it", "/g/view", "app1", 101, 413, {"before:app1", "after:group", "after:app2", "after:app1"}},
        {"group hook reads it", "/g/view", "group", 101, 413, with(hooks, after)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HookedApp h;
        TestClient client(h.app);
        // An empty X-Read matches no hook name, so in those cases nothing reads the body.
        auto res = client.post_body(c.path, std::string(c.size, 'x'), "text/plain", {{"X-Read", c.reader}});
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(h.log, c.log);
        if (c.status == 413) {
            EXPECT_EQ(res.error(), "The request body is too large. Send a smaller request.");
        }
    }
}

TEST(Hooks, ThrowingAfterHookNeverSendsAHalfChangedAnswerAsSuccess) {
    // A hook that throws after changing the answer in place (or after moving it out) leaves it
    // half made: the error answer goes out instead, and the hooks after it still run on that.
    struct Case {
        const char* what;
        std::function<void(Response&)> hook;
    };
    const std::vector<Case> cases = {
        {"changed then threw", [](Response& res) { res.body = "{\"trunc"; throw std::runtime_error("hook broke"); }},
        {"moved out then threw",
         [](Response& res) {
             // Moving into a local leaves the caller's response in a moved-from state, which must
             // not be sent.
             Response taken = std::move(res);
             (void)taken;
             throw std::runtime_error("hook broke");
         }},
        {"threw without a change", [](Response&) { throw std::runtime_error("hook broke"); }},
    };
    for (const auto& c : cases) {
        App app;
        // Registered before the throwing hook, so it runs after it; the header therefore proves
        // that the chain went on with the error answer.
        app.after_request([](Request&, Response& res) { res.headers.set("X-Outer", "ran"); });
        app.after_request([&c](Request&, Response& res) { c.hook(res); });
        // The view answers 201, so letting its success through would show in the status check.
        app.route("/", {"GET"}, [](Request&) { return Response::json(201, {{"made", 1}}); });
        TestClient client(app);
        auto res = client.get("/");
        EXPECT_EQ(res.status, 500) << c.what;
        // A readable error text means the body was replaced; the cut-off JSON of the first case
        // would not give one.
        EXPECT_FALSE(res.error().empty()) << c.what << ": " << res.body;
        EXPECT_EQ(res.header("X-Outer"), "ran") << c.what;
    }
}

TEST(Hooks, ExceptionsFromHooksAndViewsGoToTheErrorLayer) {
    App app;
    app.before_request([](Request& r) -> std::optional<Response> {
        // Thrown ahead of the view, which would have answered normally, so a 500 shows that the
        // view did not take over.
        if (r.path == "/guarded") throw std::logic_error("store unusable");
        // The extra fields are placed beside the error text in the JSON answer, as the comparison
        // below shows.
        if (r.path == "/deny") throw HttpError(429, "Too many attempts. Wait and try again.", {{"retry_after", 5}});
        return std::nullopt;
    });
    app.route("/guarded", {"GET"}, [](Request&) { return Response::json({}); });
    app.route("/deny", {"GET"}, [](Request&) { return Response::json({}); });
    // An int is not a std::exception, so a handler for that type alone would miss it; it must
    // still end as a 500 and not escape the app.
    app.route("/odd", {"GET"}, [](Request&) -> Response { throw 42; });
    TestClient client(app);
    EXPECT_EQ(client.get("/guarded").status, 500);
    auto deny = client.get("/deny");
    EXPECT_EQ(deny.status, 429);
    EXPECT_EQ(deny.json(), Json({{"error", "Too many attempts. Wait and try again."}, {"retry_after", 5}}));
    EXPECT_EQ(client.get("/odd").status, 500);
}

TEST(Hooks, MostSpecificErrorHandlerWinsGroupBeforeApp) {
    HookedApp h;
    // Registered after the group's base-type handler, at app level: the group's comes first.
    h.app.errorhandler<StationSuspended>([](Request&, const StationSuspended&) -> std::optional<Response> {
        return Response::error(409, "app: suspended");
    });
    // The widest handler, and it also matches station errors; the group's answers below show that
    // it does not get ahead of them.
    h.app.errorhandler<std::exception>([](Request&, const std::exception&) -> std::optional<Response> {
        return Response::error(503, "app: any");
    });
    TestClient client(h.app);
    EXPECT_EQ(client.get("/g/station").error(), "group: bad station");
    // The app has an exact handler for this type, but the group's base-type handler is asked first
    // and answers, so the app's is not reached.
    EXPECT_EQ(client.get("/g/station?kind=suspended").error(), "group: suspended");
    // A rule outside the group only sees the app's handlers; std::exception catches HttpError too.
    EXPECT_EQ(client.get("/nowhere").error(), "app: any");

    // Without a group, closeness of type decides. The base handler is registered first and would
    // match StationSuspended, yet the derived one gives the 409.
    App app;
    app.errorhandler<StationError>([](Request&, const StationError&) -> std::optional<Response> {
        return Response::error(400, "base");
    });
    app.errorhandler<StationSuspended>([](Request&, const StationSuspended&) -> std::optional<Response> {
        return Response::error(409, "derived");
    });
    app.errorhandler<std::runtime_error>([](Request&, const std::runtime_error&) -> std::optional<Response> {
        return std::nullopt;  // passes it on
    });
    app.route("/s", {"GET"}, [](Request&) -> Response { throw StationSuspended("x"); });
    app.route("/e", {"GET"}, [](Request&) -> Response { throw StationError("x"); });
    app.route("/r", {"GET"}, [](Request&) -> Response { throw std::runtime_error("x"); });
    TestClient c2(app);
    EXPECT_EQ(c2.get("/s").status, 409);
    EXPECT_EQ(c2.get("/e").status, 400);
    // The only handler that fits returns nothing, so the exception falls through to the default
    // 500.
    EXPECT_EQ(c2.get("/r").status, 500);

    // Handlers that cannot catch a routing refusal (nor a base of it) leave its answer as is.
    App plain;
    // A routing refusal is not a StationError, so the 404 and 405 keep their own text and headers.
    plain.errorhandler<StationError>([](Request&, const StationError&) -> std::optional<Response> {
        return Response::error(400, "not for routing");
    });
    plain.route("/only-get", {"GET"}, [](Request&) { return Response::json({}); });
    TestClient c3(plain);
    auto missing = c3.get("/nowhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error(), NOT_FOUND_MESSAGE);
    auto wrong = c3.post("/only-get", Json::object());
    EXPECT_EQ(wrong.status, 405);
    // The rule names only GET; HEAD and OPTIONS are added to what it allows.
    EXPECT_EQ(wrong.header("Allow"), "GET, HEAD, OPTIONS");
}

TEST(Hooks, ThrowingErrorHandlerGivesTheFixed500) {
    App app;
    // What it throws is of the type it handles, so feeding that back to the handlers would never
    // end; the fixed answer stops it there.
    app.errorhandler<std::runtime_error>([](Request&, const std::runtime_error&) -> std::optional<Response> {
        throw std::runtime_error("handler broke");
    });
    app.route("/", {"GET"}, [](Request&) -> Response { throw std::runtime_error("x"); });
    TestClient client(app);
    auto res = client.get("/");
    EXPECT_EQ(res.status, 500);
    // Even this last resort is JSON, the format of the other error answers.
    EXPECT_EQ(res.mimetype(), "application/json");
}

TEST(Hooks, SessionCookieIsWrittenAfterEveryHook) {
    App app;
    app.settings().secret_key = "key";
    bool cookie_seen_by_hook = false;
    // Registered first, so it runs after the other hook, and even then no Set-Cookie is there.
    app.after_request([&](Request&, Response& res) { cookie_seen_by_hook = res.headers.has("Set-Cookie"); });
    // Changes the session after the view has returned. Were the cookie written any earlier, exp
    // would be missing from it.
    app.after_request([](Request& r, Response&) { r.session->set("exp", 123); });
    app.route("/", {"GET"}, [](Request& r) {
        r.session->set("role", "admin");
        return Response::json({});
    });
    TestClient client(app);
    auto res = client.get("/");
    EXPECT_FALSE(cookie_seen_by_hook);
    // ASSERT, because the next line dereferences the cookie.
    ASSERT_TRUE(client.cookie("session"));
    // Opened with the key the app was given; it holds both the view's value and the hook's.
    EXPECT_EQ(open_session("key", *client.cookie("session")), Json({{"role", "admin"}, {"exp", 123}}));
}

TEST(Hooks, OwnedResourcesGoInReverseOrder) {
    std::vector<int> order;
    // Notes its id when destroyed. It holds a reference to the outer vector, which is declared
    // before the app's block and so outlives the app.
    struct Marker {
        std::vector<int>& order;
        int id;
        ~Marker() { order.push_back(id); }
    };
    {
        App app;
        // The shared object is a copy of the temporary Marker, whose own destructor runs at the
        // end of this statement and adds an entry.
        app.own(std::make_shared<Marker>(Marker{order, 1}));
        app.own(std::make_shared<Marker>(Marker{order, 2}));
        order.clear();  // the temporaries above
    }
    // Resources go last in, first out, so one added later may still use an earlier one while it is
    // being destroyed.
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

}  // namespace
