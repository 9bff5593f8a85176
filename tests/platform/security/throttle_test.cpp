// The sign-in throttle through the application: counting, locks, clearing, the 429 answer and
// the keys, with the clock moved by hand.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "security_fixture.h"
#include "sql/db.h"
#include "support/scoped_env.h"

namespace canvass::testing {
namespace {

using store::security::Throttle;

class ThrottleTest : public ::testing::Test {
protected:
    ScopedEnv env{{"FIELD_API", std::nullopt}, {"DB_DIR", std::nullopt},           {"LOGIN_MAX_FAILS", std::nullopt},
                  {"LOGIN_WINDOW_S", std::nullopt}, {"LOGIN_LOCK_S", std::nullopt}, {"LOGIN_IP_MAX_FAILS", std::nullopt}};
    SecurityApp s;

    web::TestResponse wrong(const std::string& user, const std::string& peer = "10.0.0.1",
                            const std::string& path = "/api/v2/login", const std::string& station = "") {
        web::Json body = {{"username", user}, {"password", "wrong"}};
        if (!station.empty()) body["station"] = station;
        return s.sign_in(path, body, peer);
    }
    web::TestResponse right(const std::string& user, const std::string& peer = "10.0.0.1") {
        return s.sign_in("/api/v2/login", {{"username", user}, {"password", "right"}}, peer);
    }
    // Wrong passwords counted for a key right now.
    std::int64_t fails(const std::string& key) {
        auto db = sql::Db::open(s.data_folder() / "auth_throttle.sqlite3");
        return db.scalar("SELECT COUNT(*) FROM fails WHERE k = ?", {key}).as_int();
    }
};

TEST_F(ThrottleTest, SixthWrongPasswordLocksThePairAndEvenTheRightPasswordGets429) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(wrong("alice").status, 401) << i;
    const int calls = s.view_calls;
    auto r = right("alice");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(s.view_calls, calls) << "the view must not run while locked";
    EXPECT_EQ(r.json()["retry_after"], 900);
    EXPECT_EQ(r.error(), "Too many sign-in attempts. Try again in 15 minute(s).");
    EXPECT_EQ(r.header("Retry-After"), "900");
    EXPECT_EQ(r.json().size(), 2u);
    // The same account from another address is not locked out.
    EXPECT_EQ(right("alice", "10.0.0.2").status, 200);

    // After the lock ends the pair starts counting from zero again: five more pass the view.
    s.clock.advance(901);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(wrong("alice").status, 401) << i;
    EXPECT_EQ(wrong("alice").status, 401);
    EXPECT_EQ(right("alice").status, 429);
}

TEST_F(ThrottleTest, AccountLocksAtThirtyFromAnyAddressesAndAddressAtForty) {
    for (int i = 0; i < 30; ++i) EXPECT_EQ(wrong("bob", "10.1.0." + std::to_string(i)).status, 401);
    EXPECT_EQ(right("bob", "10.9.9.9").status, 429);
    EXPECT_EQ(right("carol", "10.9.9.9").status, 200);

    for (int i = 0; i < 40; ++i) EXPECT_EQ(wrong("user" + std::to_string(i), "10.2.0.1").status, 401);
    EXPECT_EQ(right("dave", "10.2.0.1").status, 429);
    EXPECT_EQ(right("dave", "10.2.0.2").status, 200);
}

TEST_F(ThrottleTest, SuccessClearsAllButTheAddressKeyAndOtherStatusesChangeNothing) {
    for (int i = 0; i < 4; ++i) wrong("erin");
    EXPECT_EQ(s.sign_in("/api/v2/login", {{"username", "erin"}, {"password", "pending"}}, "10.0.0.1").status, 403);
    EXPECT_EQ(s.sign_in("/api/v2/login", {{"username", "erin"}, {"password", "suspended"}}, "10.0.0.1").status, 403);
    EXPECT_EQ(s.sign_in("/api/v2/login", {{"username", "erin"}}, "10.0.0.1").status, 400);
    EXPECT_EQ(fails("iu:10.0.0.1||erin"), 4);
    EXPECT_EQ(fails("u:|erin"), 4);
    EXPECT_EQ(fails("ip:10.0.0.1"), 4);

    EXPECT_EQ(right("erin").status, 200);
    EXPECT_EQ(fails("iu:10.0.0.1||erin"), 0);
    EXPECT_EQ(fails("u:|erin"), 0);
    EXPECT_EQ(fails("ip:10.0.0.1"), 4);
}

TEST_F(ThrottleTest, RetryAfterRoundsUpToWholeSecondsAndMinutes) {
    struct Case {
        double left;
        int retry_after;
        const char* minutes;
    } cases[] = {{0.2, 1, "1"}, {60.0, 60, "1"}, {60.5, 61, "2"}, {900.0, 900, "15"}};
    for (const auto& c : cases) {
        SecurityApp app;
        ScopedEnv limit{{"LOGIN_MAX_FAILS", "1"}};
        app.sign_in("/api/v2/login", {{"username", "x"}, {"password", "no"}});
        app.clock.advance(900.0 - c.left);
        auto r = app.sign_in("/api/v2/login", {{"username", "x"}, {"password", "right"}});
        ASSERT_EQ(r.status, 429) << c.left;
        EXPECT_EQ(r.json()["retry_after"], c.retry_after) << c.left;
        EXPECT_EQ(r.error(), std::string("Too many sign-in attempts. Try again in ") + c.minutes + " minute(s).");
    }
}

TEST_F(ThrottleTest, FirstGenerationSignInIgnoresStationInTheKeys) {
    // /api/login never reads `station`: changing it on every try must not dodge the count.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(wrong("frank", "10.0.0.1", "/api/login", "st" + std::to_string(i)).status, 401);
    EXPECT_EQ(fails("u:|frank"), 6);  // the account key locked at 30 still counts all six
    EXPECT_EQ(s.sign_in("/api/login", {{"username", "frank"}, {"password", "right"}, {"station", "new"}}, "10.0.0.1").status,
              429);

    // The v2 view signs in at a station, so there the station is part of the account.
    wrong("gina", "10.0.0.3", "/api/v2/login", " ST1 ");
    EXPECT_EQ(fails("u:st1|gina"), 1);

    // In station mode /api/login runs the v2 sign-in, which reads the station.
    ScopedEnv v2{{"FIELD_API", "v2"}};
    wrong("hank", "10.0.0.4", "/api/login", "ST2");
    EXPECT_EQ(fails("u:st2|hank"), 1);
}

TEST_F(ThrottleTest, KeysIgnoreCaseAndBlanksAndBodiesNotDeclaredJson) {
    wrong(" Ivy ");
    wrong("ivy");
    EXPECT_EQ(fails("iu:10.0.0.1||ivy"), 2);
    wrong("\xC3\x96MER");  // letters beyond ASCII are lower-cased too
    wrong("\xC3\xB6mer");
    EXPECT_EQ(fails("u:|\xC3\xB6mer"), 2);

    s.client->peer_addr = "10.0.0.5";
    auto form = s.client->post_body("/api/v2/login", R"({"username":"ivy","password":"x"})", "text/plain");
    EXPECT_EQ(form.status, 400);  // the view sees no JSON either
    auto array = s.client->post_body("/api/v2/login", "[1,2]", "application/json");
    EXPECT_EQ(array.status, 400);

    web::Request req;
    req.method = "POST";
    req.path = "/api/v2/login";
    req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    req.set_body("username=ivy&password=x");
    EXPECT_EQ(Throttle::_keys(req), (std::vector<std::string>{"iu:?||", "u:|", "ip:?"}));
    req.headers.set("Content-Type", "application/vnd.test+json; charset=utf-8");
    req.set_body(R"({"username": 42, "station": false})");
    req.remote_addr = "10.0.0.9";
    EXPECT_EQ(Throttle::_keys(req), (std::vector<std::string>{"iu:10.0.0.9||42", "u:|42", "ip:10.0.0.9"}));
}

TEST_F(ThrottleTest, OnlyPostsToTheExactSignInPathsAreThrottled) {
    ScopedEnv one{{"LOGIN_MAX_FAILS", "1"}, {"LOGIN_IP_MAX_FAILS", "1"}};
    EXPECT_EQ(wrong("jay").status, 401);
    EXPECT_NE(s.client->get("/api/v2/login").status, 429);
    EXPECT_NE(s.client->post("/api/v2/login/", {{"username", "jay"}}).status, 429);
    EXPECT_NE(s.client->post("/api/other", {{"username", "jay"}}).status, 429);
    EXPECT_EQ(right("jay").status, 429);

    // A sign-in whose body is over the cap is answered 413 and counts nothing.
    ScopedEnv cap{{"MAX_CONTENT_LENGTH", "64"}};
    SecurityApp small;
    EXPECT_EQ(small.sign_in("/api/v2/login", {{"username", "kay"}, {"password", std::string(100, 'x')}}).status, 413);
    EXPECT_EQ(small.sign_in("/api/v2/login", {{"username", "kay"}, {"password", "right"}}).status, 200);
}

TEST_F(ThrottleTest, SettingsEdges) {
    {
        // Zero: the first wrong password locks the pair and the account.
        ScopedEnv zero{{"LOGIN_MAX_FAILS", "0"}};
        wrong("kim");
        EXPECT_EQ(right("kim", "10.7.7.7").status, 429);
    }
    {
        // A lock of zero seconds has ended by the next check, but counting still restarts.
        ScopedEnv nolock{{"LOGIN_LOCK_S", "0"}};
        for (int i = 0; i < 6; ++i) wrong("lee");
        EXPECT_EQ(fails("iu:10.0.0.1||lee"), 0);
        EXPECT_EQ(right("lee").status, 200);
    }
    {
        // Not a whole number: the default.
        ScopedEnv bad{{"LOGIN_MAX_FAILS", "2.5"}};
        for (int i = 0; i < 5; ++i) wrong("max");
        EXPECT_EQ(right("max").status, 200);
    }
    {
        // Wrong passwords older than the window no longer count.
        ScopedEnv window{{"LOGIN_WINDOW_S", "60"}};
        for (int i = 0; i < 5; ++i) wrong("ned");
        s.clock.advance(61);
        wrong("ned");
        EXPECT_EQ(right("ned").status, 200);
    }
}

TEST_F(ThrottleTest, StoreIsOwnerOnlyAndItsFolderIsMadeWhenMissing) {
    wrong("olga");
    struct stat st {};
    ASSERT_EQ(::stat(s.data_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((s.data_folder() / "auth_throttle.sqlite3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ThrottleTest, UnusableStoreFailsTheCheckButNeverTheBookkeeping) {
    // DB_DIR below a regular file: the folder cannot be made, so nobody can sign in.
    std::ofstream(s.dir / "plain-file") << "x";
    {
        ScopedEnv broken{{"DB_DIR", (s.dir / "plain-file" / "data").string()}};
        EXPECT_EQ(right("pam").status, 500);
        EXPECT_EQ(s.client->get("/api/whoami").status, 200);  // other requests are unaffected
    }
    // The store breaks between the check and the bookkeeping: the view's answer goes out as is.
    SecurityApp other;
    other.app().before_request([&](web::Request& req) -> std::optional<web::Response> {
        if (req.path == "/api/v2/login") {
            std::filesystem::remove_all(other.data_folder());
            std::ofstream(other.data_folder()) << "not a folder";
        }
        return std::nullopt;
    });
    // The hook above runs after the guard, so the check used a sound store.
    auto r = other.sign_in("/api/v2/login", {{"username", "quinn"}, {"password", "wrong"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error(), "Invalid username or password");
}

}  // namespace
}  // namespace canvass::testing
