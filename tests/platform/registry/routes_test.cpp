// The registry routes through the whole application, on real PostgreSQL.
#include <gtest/gtest.h>

#include "fakes/provider_api.h"
#include "platform/database/platform_db.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/sessions.h"
#include "support/tcp_relay.h"
#include "support/test_app.h"

namespace canvass::store {
namespace {

using web::Json;

// Drives the station registry's HTTP routes through the whole application and checks both the
// replies and the rows left in PostgreSQL. GoogleTest builds a new fixture for each test, and the
// member order matters: the database and data folder exist before the environment that names them,
// and the environment is set before the application starts. SetUp then makes the platform ready,
// and a test picks its session before it sends requests through the shared client.
struct RegistryRoutes : ::testing::Test {
    testing::PgDatabase db{false};
    testing::TempDir data{"registry-routes"};
    testing::ScopedEnv env{{"DATABASE_URL", db.url()}, {"DB_DIR", data.path().string()}, {"SECRETS_KEY", "routes key"},
                           {"APP_ENV", std::nullopt},  {"TURSO_ORG", std::nullopt},          {"TURSO_API_TOKEN", std::nullopt},
                           {"TURSO_API_BASE", std::nullopt}};
    testing::TestApp app;
    web::TestClient& c = app.client();

    void SetUp() override { app.context().platform->platform_ready(); }
    void as_admin() { testing::set_session(c, {{"role", "admin"}, {"user_id", 7}}); }
    // Counts with SQL instead of through a route, so a wrong reply cannot hide what the table
    // really holds.
    std::int64_t stations() {
        return (*app.context().platform->q1("SELECT count(*) AS n FROM polling_stations"))["n"].get<std::int64_t>();
    }
    // Searches the raw body text, so a storage field is caught at whatever depth of the JSON it
    // appears.
    static bool leaks(const std::string& body) {
        return body.find("db_url") != std::string::npos || body.find("db_token_enc") != std::string::npos ||
               body.find("file:") != std::string::npos;
    }
};

TEST_F(RegistryRoutes, OnlyAdminsPassAndARefusalChangesNothing) {
    as_admin();
    auto made = c.post("/api/stations", Json{{"code", "KE-1"}, {"name", "Alpha"}, {"ward_code", "W1"}});
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string tid = made.json()["station_tid"];

    // The empty object stands for a visitor who is not signed in; the second session is signed in
    // but with the wrong role.
    for (const Json& session : {Json::object(), Json{{"role", "canvasser"}, {"user_id", 3}}}) {
        testing::set_session(c, session);
        struct Call {
            std::string method, path;
        };
        // The list includes a station that does not exist: a 403 there instead of a 404 shows that
        // the role is checked before the station is looked up.
        const std::vector<Call> calls = {
            {"GET", "/api/stations"},          {"POST", "/api/stations"},          {"GET", "/api/stations/health"},
            {"GET", "/api/stations/turso"},    {"POST", "/api/stations/turso"},    {"DELETE", "/api/stations/turso"},
            {"GET", "/api/stations/" + tid},   {"POST", "/api/stations/" + tid + "/suspend"},
            {"POST", "/api/stations/station_none/resume"},                         {"DELETE", "/api/stations/" + tid},
        };
        for (const auto& call : calls) {
            // The one body would suit creation (a new, valid code) and removal (the right
            // confirmation), so the role is the only reason left for a refusal.
            auto r = c.request(call.method, call.path, R"({"code": "KE-2", "name": "x", "confirm": "KE-1"})",
                               {{"Content-Type", "application/json"}});
            EXPECT_EQ(r.status, 403) << call.method << " " << call.path;
            EXPECT_EQ(r.error(), "Admin only");
        }
        // Lookup stays open to both sessions, with three fields only. The exact match also proves
        // the suspend and delete calls had no effect, since either would drop KE-1 from this list.
        auto lookup = c.get("/api/stations/lookup");
        EXPECT_EQ(lookup.status, 200);
        EXPECT_EQ(lookup.json(), Json::parse(R"([{"code": "KE-1", "name": "Alpha", "ward_code": "W1"}])"));
    }
    EXPECT_EQ(stations(), 1);
}

TEST_F(RegistryRoutes, AStationsWholeLifeThroughTheRoutes) {
    as_admin();
    // A form body is not read as fields, so the code counts as missing and the reply is the code
    // rule, although KE-1 itself would pass.
    auto none = c.post_body("/api/stations", "code=KE-1&name=x", "application/x-www-form-urlencoded");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.error(), "Station code may use letters, digits, '.', '_' and '-' (max 39 characters).");
    EXPECT_EQ(c.post_body("/api/stations", "[1]", "application/json").error(), "Send the request as a JSON object.");

    // The creator comes from the session (user_id 7, returned as the text "7") and not from the
    // body, and an empty campaign_tid becomes null.
    auto made = c.post("/api/stations",
                       Json{{"code", "KE-1"}, {"name", "Alpha"}, {"campaign_tid", ""}, {"created_by", "someone-else"}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_FALSE(leaks(made.body)) << made.body;
    EXPECT_EQ(made.json()["created_by"], "7");
    EXPECT_TRUE(made.json()["campaign_tid"].is_null());
    const std::string tid = made.json()["station_tid"];
    EXPECT_EQ(c.post("/api/stations", Json{{"code", "KE-1"}, {"name", "Again"}}).error(),
              "That polling station is already registered.");

    EXPECT_EQ(c.get("/api/stations/" + tid).json(), c.get("/api/stations/KE-1").json());
    EXPECT_EQ(c.get("/api/stations/nope").status, 404);
    EXPECT_EQ(c.post("/api/stations/KE-1/suspend", Json::object()).status, 404);  // identifiers only
    EXPECT_EQ(c.post("/api/stations/" + tid + "/suspend", Json::object()).status, 200);
    EXPECT_EQ(c.get("/api/stations/lookup").json(), Json::array());
    EXPECT_EQ(c.get("/api/stations?status=suspended").json().size(), 1u);
    // The status filter is case-sensitive, and an unknown value gives an empty list, not an error.
    EXPECT_EQ(c.get("/api/stations?status=Suspended").json(), Json::array());
    EXPECT_EQ(c.post("/api/stations/" + tid + "/resume", Json::object()).status, 200);

    auto health = c.get("/api/stations/health");
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(health.json()["platform"]["ok"], true);
    EXPECT_EQ(health.json()["cache"]["max"], 200);
    EXPECT_EQ(health.json()["stations"][0]["ok"], true) << health.body;
    EXPECT_FALSE(leaks(health.body));

    // The confirmation must match the code exactly, so "ke-1" does not remove KE-1.
    EXPECT_EQ(c.request("DELETE", "/api/stations/" + tid, R"({"confirm": "ke-1"})", {{"Content-Type", "application/json"}})
                  .error(),
              "Type the station code in 'confirm' to remove it.");
    EXPECT_EQ(stations(), 1);
    EXPECT_EQ(c.request("DELETE", "/api/stations/" + tid, R"({"confirm": "KE-1"})", {{"Content-Type", "application/json"}})
                  .status,
              200);
    EXPECT_EQ(stations(), 0);
    // No confirmation is sent here, yet the reply is 404: a missing station is reported before the
    // confirmation is asked for.
    EXPECT_EQ(c.del("/api/stations/" + tid).status, 404);
}

TEST_F(RegistryRoutes, TheProviderAccountIsShownWithoutItsToken) {
    as_admin();
    testing::ProviderApi api("camp-org", "api-secret");
    env.set("TURSO_API_BASE", api.url());
    const Json unconfigured = {{"configured", false}};
    EXPECT_EQ(c.get("/api/stations/turso").json(), unconfigured);
    // An organization of spaces alone counts as empty and is refused before any call to the
    // provider, which the empty request list proves.
    EXPECT_EQ(c.post("/api/stations/turso", Json{{"org", "  "}, {"token", "t"}}).error(),
              "Organization and API token are required.");
    EXPECT_TRUE(api.requests().empty());
    auto refused = c.post("/api/stations/turso", Json{{"org", "camp-org"}, {"token", "wrong"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "Turso rejected the API token (or it has no access to that organization).");
    // A blank group is accepted and replaced by "default", as the view below shows.
    EXPECT_EQ(c.post("/api/stations/turso", Json{{"org", "camp-org"}, {"token", "api-secret"}, {"group", " "}}).status, 200);
    auto view = c.get("/api/stations/turso");
    EXPECT_EQ(view.json(), (Json{{"configured", true}, {"source", "admin"}, {"org", "camp-org"}, {"group", "default"}}));
    EXPECT_EQ(view.body.find("api-secret"), std::string::npos);
    EXPECT_EQ(c.del("/api/stations/turso").status, 200);
    EXPECT_EQ(c.get("/api/stations/turso").json(), unconfigured);
}

TEST_F(RegistryRoutes, AnUnreachablePlatformIsA503WithTheFixedSentence) {
    as_admin();
    auto& platform = *app.context().platform;
    auto where = platform.q1("SELECT inet_server_port() AS port");
    testing::TcpRelay relay("127.0.0.1", (*where)["port"].get<int>());
    env.set("DATABASE_URL", testing::with_port(db.url(), relay.port()));
    // Closing the pool drops the sessions opened with the old address, so the next connection goes
    // through the relay. The platform is made ready before the cut, so the 503 comes from losing a
    // working database and not from a failed start.
    platform.close_pool();
    platform.platform_ready();
    relay.cut();
    auto r = c.get("/api/stations");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.error(), "The platform database is unavailable. Please try again in a moment.");
    relay.restore();

    // A platform never made ready: the health report says so and lists no station.
    env.set("DATABASE_URL", db.unreachable_url());
    platform.close_pool();
    // Health answers 200 even with the database down, because the outage is the content of the
    // report; the list route above answers 503.
    auto health = c.get("/api/stations/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json()["platform"]["ok"], false);
    EXPECT_EQ(health.json()["stations"], Json::array());
}

}  // namespace
}  // namespace canvass::store
