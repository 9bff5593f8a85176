#include "app/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/scoped_env.h"
#include "support/pg_database.h"
#include "support/test_app.h"

namespace canvass::app {
namespace {

using testing::TestApp;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKeyWarning =
    "WARNING: SECRET_KEY is not set — using a random key that will not survive a restart. Every canvasser and admin "
    "will be logged out when this process restarts. Set SECRET_KEY before deploying.\n";

bool is_lower_hex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Startup, EmptyOrUnsetSecretKeyGivesARandomKeyAndTheWarning) {
    for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ::testing::internal::CaptureStdout();
        TestApp a(TestApp::Env{{"SECRET_KEY", value}});
        TestApp b(TestApp::Env{{"SECRET_KEY", value}});
        const auto err = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, kKeyWarning + kKeyWarning);
        const auto& key = a.app().settings().secret_key;
        EXPECT_EQ(key.size(), 64u);
        EXPECT_TRUE(is_lower_hex(key)) << key;
        EXPECT_NE(key, b.app().settings().secret_key);  // new at every start
    }
    ::testing::internal::CaptureStdout();
    TestApp set(TestApp::Env{{"SECRET_KEY", "k-123"}});
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), Not(HasSubstr("SECRET_KEY")));
    EXPECT_EQ(set.app().settings().secret_key, "k-123");
}

TEST(Startup, CorsOriginsAreTrimmedAndOnlyThoseGetCredentials) {
    const struct {
        const char* setting;
        const char* origin;
        bool allowed;
    } cases[] = {
        {" , ,, ", "https://a.example", false},
        {" , ,, ", "", false},
        {" https://a.example ,https://b.example ", "https://a.example", true},
        {" https://a.example ,https://b.example ", "https://b.example", true},
        {" https://a.example ,https://b.example ", "https://c.example", false},
        {" https://a.example ,https://b.example ", " https://a.example", false},
    };
    for (const auto& c : cases) {
        TestApp t(TestApp::Env{{"CORS_ALLOWED_ORIGINS", c.setting}});
        auto r = t.client().get("/api/map-config", {{"Origin", c.origin}});
        EXPECT_EQ(r.status, 200);
        if (c.allowed) {
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin) << c.setting;
            EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true") << c.setting;
        } else {
            EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin")) << c.setting << " / " << c.origin;
            EXPECT_FALSE(r.headers.has("Access-Control-Allow-Credentials")) << c.setting;
        }
    }
}

TEST(Startup, IsolationOnlyForExactlyOne) {
    const struct {
        std::optional<std::string> value;
        bool on;
    } cases[] = {{"1", true}, {"true", false}, {"yes", false}, {"1 ", false}, {" 1", false}, {"", false}, {{}, false}};
    for (const auto& c : cases) {
        TestApp t(TestApp::Env{{"CROSS_ORIGIN_ISOLATE", c.value}});
        for (const char* path : {"/api/map-config", "/no/such/page"}) {
            auto r = t.client().get(path);
            EXPECT_EQ(r.headers.has("Cross-Origin-Opener-Policy"), c.on) << c.value.value_or("<unset>") << path;
            EXPECT_EQ(r.headers.has("Cross-Origin-Embedder-Policy"), c.on) << c.value.value_or("<unset>") << path;
            if (c.on) {
                EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "same-origin");
                EXPECT_EQ(r.header("Cross-Origin-Embedder-Policy"), "credentialless");
            }
        }
    }
}

TEST(Startup, SecondLoadReturnsTheBuiltAppAndRunsNothingAgain) {
    TestApp t(TestApp::Env{{"SECRET_KEY", std::nullopt}});
    web::App* first = &t.app();
    {
        auto db = t.db();
        db.execute("INSERT INTO campaigns(id, name, campaign_id) VALUES (99, 'late', NULL)");
        db.commit();
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(&t.load(), first);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no second key warning
    // The back-fill did not run again: the row added after the first load is still empty.
    EXPECT_TRUE(t.db().scalar("SELECT campaign_id FROM campaigns WHERE id = 99").is_null());
}

// Every start runs the migrations; on a file they have already brought up to date they must
// write nothing, since each write is a commit and a sync of the disk before the first answer.
TEST(Startup, AStartOnACurrentFileWritesNothing) {
    TestApp t;
    auto start_again = [&] {
        testing::ScopedEnv env{{"SECRET_KEY", "test-secret-key"}};
        Loader again(t.dir(), core::system_clock(), StartOptions{.workers = false});
        again.load();
    };
    auto watch = t.db();  // sees other connections' commits through its data_version
    auto triggers = [&] {
        return watch.scalar("SELECT group_concat(name || ':' || sql, '|') FROM "
                            "(SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name)")
            .as_text();
    };
    const std::int64_t data = watch.scalar("PRAGMA data_version").as_int();
    const std::int64_t schema = watch.scalar("PRAGMA schema_version").as_int();
    const std::string made = triggers();
    start_again();
    EXPECT_EQ(watch.scalar("PRAGMA data_version").as_int(), data);
    EXPECT_EQ(watch.scalar("PRAGMA schema_version").as_int(), schema);

    // A trigger that differs from the one the start makes is made again.
    watch.execute_script("DROP TRIGGER trg_outbox_walklist_upd; "
                         "CREATE TRIGGER trg_outbox_walklist_upd AFTER UPDATE ON walklists BEGIN SELECT 1; END");
    start_again();
    EXPECT_EQ(triggers(), made);
}

TEST(Startup, MissingBaseTablesStopTheStart) {
    TestApp t(TestApp::Options{.load = false});
    t.db().execute_script("DROP TABLE voters");
    try {
        t.load();
        FAIL() << "started without the voters table";
    } catch (const StartupError& e) {
        EXPECT_THAT(e.what(), HasSubstr("voters"));
        EXPECT_THAT(e.what(), HasSubstr("starter.db"));
    }
    EXPECT_FALSE(t.loader().loaded());

}

// An empty file made by the first connection would fail every later start the same way.
TEST(Startup, AMissingDatabaseStopsTheStartAndLeavesNoFileBehind) {
    TestApp empty(TestApp::Options{.load = false});
    std::filesystem::remove(empty.db_path());
    try {
        empty.load();
        FAIL() << "started without canvassing.db";
    } catch (const StartupError& e) {
        EXPECT_EQ(std::string(e.what()), "There is no canvassing.db in " + empty.dir().string() +
                                             ": copy premises/starter.db from that folder to " +
                                             empty.db_path().string() + " and start again.");
    }
    for (const char* name : {"canvassing.db", "canvassing.db-wal", "canvassing.db-shm", "canvassing.db-journal"})
        EXPECT_FALSE(std::filesystem::exists(empty.dir() / name)) << name;
    // Once the starter database is in place, the same loader starts.
    std::filesystem::copy_file(empty.dir() / "premises" / "starter.db", empty.db_path());
    EXPECT_NO_THROW(empty.load());
}

TEST(Startup, DuplicateKnockRowsStopTheStartNamingIndexAndTable) {
    TestApp t(TestApp::Options{.load = false});
    {
        auto db = t.db();
        db.execute("INSERT INTO walklists(id, name) VALUES (1, 'w')");
        db.execute("INSERT INTO addresses(id, walklist_id) VALUES (1, 1)");
        db.execute("INSERT INTO voters(id, address_id) VALUES (1, 1)");
        db.execute("INSERT INTO canvass_results(voter_id, walklist_id) VALUES (1, 1)");
        db.execute("INSERT INTO canvass_results(voter_id, walklist_id) VALUES (1, 1)");
        db.commit();
    }
    try {
        t.load();
        FAIL() << "started with two knocks for one voter and walklist";
    } catch (const StartupError& e) {
        EXPECT_THAT(e.what(), HasSubstr("uix_cr_voter_wl"));
        EXPECT_THAT(e.what(), HasSubstr("canvass_results"));
    }
    // Once repaired, the same loader starts.
    t.db().execute_script("DELETE FROM canvass_results WHERE id = 2");
    EXPECT_NO_THROW(t.load());
    EXPECT_TRUE(t.loader().loaded());
}

TEST(Startup, TypedIdentifiersAreFilledAtStart) {
    TestApp t(TestApp::Options{.load = false});
    t.db().execute_script("INSERT INTO campaigns(id, name) VALUES (1, 'c'); INSERT INTO admins(id, username) VALUES (1, 'a')");
    t.load();
    EXPECT_THAT(t.db().scalar("SELECT campaign_id FROM campaigns").as_text(), ::testing::StartsWith("campaign_"));
    EXPECT_THAT(t.db().scalar("SELECT admin_tid FROM admins").as_text(), ::testing::StartsWith("admin_"));
}

TEST(Startup, BeforeHookAnswerStillPassesTheAfterHooks) {
    TestApp t(TestApp::Env{{"CROSS_ORIGIN_ISOLATE", "1"}, {"CORS_ALLOWED_ORIGINS", "https://a.example"}});
    t.app().before_request([](web::Request& req) -> std::optional<web::Response> {
        if (req.path == "/api/map-config") return web::Response::error(403, "This phone is blocked.");
        return std::nullopt;
    });
    auto r = t.client().get("/api/map-config", {{"Origin", "https://a.example"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://a.example");
}

using canvass::testing::closed_loopback_port;

TEST(Startup, PlatformDatabaseStepRunsOnlyWhenConfiguredAndNeverStopsTheStart) {
    ::testing::internal::CaptureStdout();
    { TestApp unset(TestApp::Env{{"DATABASE_URL", std::nullopt}}); }
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), Not(HasSubstr("PostgreSQL")));

    const std::string url = "postgresql://hq:s3cret-pw@127.0.0.1:" + std::to_string(closed_loopback_port()) + "/hq";
    ::testing::internal::CaptureStdout();
    TestApp down(TestApp::Env{{"DATABASE_URL", url}});
    const auto err = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(err, HasSubstr("WARNING: PostgreSQL platform database not ready: "));
    EXPECT_THAT(err, Not(HasSubstr("s3cret-pw")));
    EXPECT_EQ(down.client().get("/api/map-config").status, 200);
    // The headquarters groups and hooks stay in place: the audit listing is routed (and refused
    // without an admin session) and answers carry the security headers.
    auto audit = down.client().get("/api/v2/admin/audit");
    EXPECT_NE(audit.status, 404);
    EXPECT_TRUE(audit.json().contains("error"));
    EXPECT_EQ(audit.header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace canvass::app
