// The station-mode gate: the switch, which paths it answers, lets through or refuses, how it
// answers a handler's errors, and that its answers pass the after-request hooks.
#include <gtest/gtest.h>

#include "station_mode_fixture.h"
#include "hq/field/frame.h"
#include "hq/station_mode/compat.h"

namespace canvass::store::station_mode {
namespace {

// Drives the station-mode gate mostly through a test client, so a request passes the switch, the
// path rules, the route table, the handler and the after-request hooks as one chain. The fixture
// stores walklist 7 for jo and signs jo in, and the client's session is what later requests rely
// on. Two tests go below the client: one feeds paths to the matcher directly, the other hands
// throwing handlers to the function that turns errors into answers. Environment variables are
// changed in mid-test, which works because the gate reads its switch again for every request.
constexpr const char* kNotYet = "Not available in station mode yet.";

struct Gate : StationMode {
    std::int64_t seven = 0;
    void SetUp() override {
        StationMode::SetUp();
        // The id is written out instead of left to the database, because the path cases spell this
        // one number in several ways and check that the same row comes back.
        db("ABC")->execute("INSERT INTO walklists (id, walklist_tid, name, assigned_to_tid) VALUES (7, 'walklist_7', 'Seven', ?)",
                           {jo});
        // A fatal failure in SetUp keeps the test body from running, so a broken sign-in shows up
        // here and not as a row of puzzling statuses later.
        ASSERT_EQ(sign_in("jo").status, 200);
    }
};

TEST_F(Gate, SwitchIsReadAtEveryRequest) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // The value is trimmed of white space, compared without regard to case and must then be
    // exactly v2. So " V2 " and "\tv2\n" switch the mode on, while "v2x" and "2" leave it off, as
    // do an empty and an unset variable.
    for (const auto& c : {Case{std::nullopt, false}, Case{"", false}, Case{" V2 ", true}, Case{"v2", true},
                          Case{"\tv2\n", true}, Case{"v2x", false}, Case{"2", false}, Case{"true", false}}) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // The variable changes while the same client and application keep running, so a value
        // cached at start-up would fail from the third case on, the first that expects the mode to
        // be on.
        env.set("FIELD_API", c.value);
        EXPECT_EQ(enabled(), c.on);
        for (const char* method : {"GET", "POST"}) {
            // The mode path has to answer 200 in both states and to both methods, since a caller
            // learns from it whether the mode is on.
            const auto r = client.request(method, "/api/mode");
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.json(), (Json{{"v2", c.on}}));
        }
        // Off: every other path reaches its own route unchanged.
        const auto other = client.get("/api/canvassers");
        // Comparing two truth values checks both directions at once: 501 must appear when the mode
        // is on and must not when it is off. The status of the ordinary route itself is left open.
        EXPECT_EQ(other.status == 501, c.on) << other.body;
        EXPECT_EQ(client.get("/ops").status == 302, c.on);
    }
}

TEST_F(Gate, PathsAnsweredPassedOrRefused) {
    // Twenty zeros and a 7 make 21 digits, more than the 19 of the largest signed 64-bit number,
    // yet the value is still 7. Judging overflow by length would wrongly answer 404.
    const std::string zeros(20, '0');
    enum Want { answered, passed, refused };
    struct Case {
        std::string method, path;
        Want want;
        int status = 0;  // checked when not 0
    };
    // A number too large for an id is expected to give 404, not 501: its digits match the route's
    // pattern, so the path counts as answered and only the lookup finds nothing. Text that is not
    // all ASCII digits matches no pattern and is refused with 501.
    const std::vector<Case> cases = {
        {"GET", "/api/walklists/7", answered, 200},
        {"GET", "/api/walklists/007", answered, 200},
        {"GET", "/api/walklists/" + zeros + "7", answered, 200},
        {"GET", "/api/walklists/18446744073709551623", answered, 404},  // 2^64 + 7 is not 7
        {"GET", "/api/walklists/99999999999999999999999", answered, 404},
        {"GET", "/api/walklists/abc", refused},
        {"GET", "/api/walklists/walklist_7", refused},
        {"GET", "/api/walklists/", refused},
        {"GET", "/api/walklists/7x", refused},
        {"GET", "/api/walklists/\xd9\xa7", refused},  // an Arabic-Indic seven is no ASCII digit
        {"GET", "/api/walklists/-7", refused},
        {"POST", "/api/walklists/7/distance", refused},
        {"GET", "/api/walklists/7/progress", refused},
        {"HEAD", "/api/walklists", refused},
        {"OPTIONS", "/api/walklists", refused},
        {"POST", "/api/canvasser/region", refused},
        {"GET", "/api/canvassers", refused},
        {"POST", "/api/me/password", refused},
        {"GET", "/api/typed/walklist_7", refused},
        {"GET", "/api/installs/x", refused},
        {"GET", "/api/sync/stations", refused},
        {"GET", "/api/v2", refused},
        {"GET", "/api/where/x", refused},
        {"GET", "/api/stationsx", refused},
        {"GET", "/api/ai/summary", refused},  // the daily note reads canvassing.db, not a station
        {"GET", "/api/v2/me", passed, 200},
        {"GET", "/api/regions/counties", passed, 200},
        {"GET", "/api/stations/lookup?code=ABC", passed},
        {"GET", "/api/stations", passed},  // the registry's own list, admins only
        {"GET", "/api/where", passed},
        {"GET", "/api/healthz", passed, 404},
        {"GET", "/api/v2/premises/requests/premreq_x", passed},
        {"GET", "/dl/abcd/station.zip", passed},
        {"GET", "/api", passed},
        {"GET", "/ops/x", passed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto r = client.request(c.method, c.path);
        if (c.want == refused) {
            ASSERT_EQ(r.status, 501) << r.body;
            if (c.method != "HEAD") {  // a HEAD answer carries no body
                EXPECT_EQ(r.json(), (Json{{"error", kNotYet}, {"station_mode", true}}));
            }
        } else {
            // For a path that is passed on, this proves only that the gate did not refuse it. What
            // the route behind it says may depend on the caller's rights, so a status is pinned
            // just where the case gives one.
            EXPECT_NE(r.status, 501) << r.body;
        }
        if (c.status) {
            EXPECT_EQ(r.status, c.status) << r.body;
        }
        if (c.want == answered && r.status == 200) {
            EXPECT_EQ(r.json()["id"], 7);
        }
        // Limited to answered paths, because /api/healthz is passed on and its 404 comes from
        // elsewhere, so its body is not held to this form.
        if (c.want == answered && r.status == 404) {
            EXPECT_EQ(r.json(), (Json{{"error", "Not found"}}));
        }
    }
    for (const char* method : {"GET", "POST", "PUT", "DELETE"})
        for (const char* path : {"/ops", "/ops/"}) {
            const auto r = client.request(method, path);
            EXPECT_EQ(r.status, 302) << method << path;
            EXPECT_EQ(r.header("Location").value_or(""), "/?panel=admin");
        }
    // Sign-out is the first-generation route's.
    const auto out = client.post("/api/logout", Json::object());
    // This has to come last, as it ends the session the cases above depend on. The next request
    // shows that the older sign-out route also clears the sign-in which station mode reads.
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(client.get("/api/walklists").error(), "Sign in as a canvasser");
}

TEST(GateRows, TableAndMatcher) {
    const auto& rows = _ROUTES();
    // The table is pinned by its length and by its first, thirteenth and last rows. Adding,
    // dropping or moving a row can therefore fail here, and the numbers must then be changed
    // together with the table.
    ASSERT_EQ(rows.size(), 21u);
    EXPECT_EQ(rows.front().pattern, "^/api/login$");
    EXPECT_EQ(rows[12].pattern, "^/api/walklists/(\\d+)$");
    EXPECT_EQ(rows.back().pattern, "^/api/register/status$");
    // The row has no handler, so the matcher must decide from the path alone and must not call
    // anything.
    const RouteRow track{"GET", "^/api/geo/canvassers/(\\d+)/track$", nullptr};
    struct Case {
        std::string path;
        bool taken;
        PathId id;
    };
    // Taking a path and having a usable id are separate results. 9223372036854775807 is the
    // largest signed 64-bit number and comes back as the id; one more still matches the pattern
    // but yields an empty id.
    for (const auto& c : {Case{"/api/geo/canvassers/12/track", true, 12}, Case{"/api/geo/canvassers/0/track", true, 0},
                          Case{"/api/geo/canvassers/9223372036854775807/track", true, INT64_MAX},
                          Case{"/api/geo/canvassers/9223372036854775808/track", true, std::nullopt},
                          Case{"/api/geo/canvassers//track", false, {}}, Case{"/api/geo/canvassers/1/trackx", false, {}},
                          Case{"/api/geo/canvassers/track", false, {}}, Case{"/api/geo/canvassers/1 /track", false, {}}}) {
        // No case expects -1, so a matcher that takes the path but forgets to set the id is
        // caught.
        PathId id = -1;
        EXPECT_EQ(match_row(track, c.path, id), c.taken) << c.path;
        if (c.taken) {
            EXPECT_EQ(id, c.id) << c.path;
        }
    }
}

TEST_F(Gate, HandlerErrorsAnswered) {
    web::Session session;
    web::Request request;
    // The request holds only a pointer, so the session has to be declared in this scope and
    // outlive each run.
    request.session = &session;
    auto run = [&](Handler h) { return _answer(h, ctx, request, std::nullopt); };
    struct Case {
        const char* name;
        Handler handler;
        int status;
        Json body;
    };
    const std::vector<Case> cases = {
        {"deny", [](runtime::Context&, web::Request&, PathId) -> web::Response { throw field::Deny("Sign in", 401); },
         401, Json{{"error", "Sign in"}}},
        {"deny with code",
         [](runtime::Context&, web::Request&, PathId) -> web::Response {
             // The third argument adds fields to the error body: the code ends up beside the
             // message instead of replacing it.
             throw field::Deny("Region first", 409, Json{{"code", "region_required"}});
         },
         409, Json{{"error", "Region first"}, {"code", "region_required"}}},
        {"suspended",
         [](runtime::Context&, web::Request&, PathId) -> web::Response {
             throw StationSuspended("This polling station is suspended.");
         },
         503, Json{{"error", "This polling station is suspended."}}},
        {"registry",
         [](runtime::Context&, web::Request&, PathId) -> web::Response { throw StationError("Bad code."); }, 503,
         Json{{"error", "Bad code."}}},
        {"unavailable", [](runtime::Context&, web::Request&, PathId) -> web::Response { throw StationUnavailable(); },
         503, Json{{"error", STATION_UNAVAILABLE_MESSAGE}}},
    };
    for (const auto& c : cases) {
        const auto r = web::TestResponse(run(c.handler));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.json(), c.body) << c.name;
    }
    // Throws nothing itself, so the failures below have to come out of the platform database call.
    // That covers errors raised deeper down than those in the table.
    const Handler reads_platform = [](runtime::Context& ctx, web::Request&, PathId) {
        ctx.platform->q("SELECT 1");
        return web::Response::json(Json{{"ok", true}});
    };
    {
        // The inner braces confine the missing URL to this one run; the outage check after it
        // needs the URL again to reach its own message.
        testing::ScopedEnv unset{{"DATABASE_URL", std::nullopt}};
        const auto r = web::TestResponse(run(reads_platform));
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.json(), (Json{{"error", "DATABASE_URL is not set."}}));
    }
    // The pool is emptied before the relay is cut, so that the next query has to open a new
    // connection and meets the outage there.
    platform.close_pool();
    relay.cut();
    const auto down = web::TestResponse(run(reads_platform));
    relay.restore();
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.json(), (Json{{"error", PLATFORM_UNREACHABLE_MESSAGE}}));
    // An exception of no known kind must leave the function unchanged. Turning it into a 503 would
    // make a programming error look like an outage.
    EXPECT_THROW(run([](runtime::Context&, web::Request&, PathId) -> web::Response { throw std::runtime_error("bug"); }),
                 std::runtime_error);
}

TEST_F(Gate, AnswersPassTheAfterHooksAndTheThrottleCountsStationSignIns) {
    // The three paths stand for a walklist that exists, another id and a path the gate refuses, so
    // the header is checked on the gate's own refusal as well as on handler answers.
    for (const char* path : {"/api/walklists/7", "/api/walklists/8", "/api/canvassers"}) {
        const auto r = client.get(path);
        EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff") << path;
    }
    // Padded and in upper case, the value still means on, so the throttle is exercised under a
    // spelling other than plain v2.
    env.set("FIELD_API", " V2 ");
    env.set("LOGIN_MAX_FAILS", "3");
    // Failures until the throttle answers; the sign-in of station mode is judged by its status.
    auto failures_until_locked = [&](const std::string& user) {
        // Counts the 401 answers before the first 429. With a limit of 3 the tries at n = 0, 1 and
        // 2 are refused and the fourth is locked out, giving 3. The cap of 10 ends the loop if the
        // lock never comes, and the comparison then fails.
        int n = 0;
        for (; n < 10; ++n) {
            const auto r = sign_in(user, "ABC", "wrong-password");
            if (r.status == 429) break;
            EXPECT_EQ(r.status, 401) << r.body;
        }
        return n;
    };
    const int limit = failures_until_locked("jo");
    EXPECT_EQ(limit, 3);
    // Two failures stay one below the limit, so the right password is still accepted. They also
    // show that jo's lock does not hold for ann. Had the success not cleared the count, the last
    // check would see the lock after one more failure instead of three.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(sign_in("ann", "ABC", "wrong-password").status, 401);
    EXPECT_EQ(sign_in("ann").status, 200);  // clears the count
    EXPECT_EQ(failures_until_locked("ann"), limit);
}

}  // namespace
}  // namespace canvass::store::station_mode
