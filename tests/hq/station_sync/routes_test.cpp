// The operator routes through the real start-up: each station's queue in the listing, send-now
// under the station's lock, the release of parked rows, and who may use them.
#include <gtest/gtest.h>

#include "fakes/fake_receiver.h"
#include "fieldsync/sync.h"
#include "hq/field/api_fixture.h"
#include "hq/station_sync/station_sync.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/sessions.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace canvass::store::station_sync {
namespace {

// Drives the operator routes of a fully started application over its test client, against a real
// PostgreSQL database, station files in a temporary folder and a fake voting system. The members
// depend on each other in declaration order: the relay needs the database's port, the environment
// needs the relay, the folder and the receiver's address, and the application starts only once
// that environment is set. SetUp registers the stations in the platform and signs in an admin. The
// tests then prepare a station's file directly, call a route, and check the answer, the file and
// what the receiver got.
struct Routes : ::testing::Test {
    testing::FakeReceiver rx{fieldsync::kDefaultSyncPath, "s3cret"};
    testing::PgDatabase pg{false};
    testing::TempDir dir{"station_sync_routes"};
    // The application reaches PostgreSQL through this relay, because DATABASE_URL carries the
    // relay's port. A test can therefore cut the platform off while the database itself keeps
    // running.
    testing::TcpRelay relay{"127.0.0.1", field::port_of(pg.url())};
    testing::ScopedEnv env{{"DATABASE_URL", testing::with_port(pg.url(), relay.port())},
                           {"DB_DIR", dir.path().string()},
                           {"SECRETS_KEY", "station sync test key"},
                           {"APP_ENV", std::nullopt},
                           {"URNWELL_URL", rx.url()},
                           {"URNWELL_SYNC_SECRET", "s3cret"}};
    testing::TestApp app{testing::TestApp::Env{}};
    web::TestClient& client = app.client();
    runtime::Context& ctx = app.context();
    Registry& reg = ctx.state<Registry>();
    Platform& platform = *ctx.platform;

    void SetUp() override {
        platform.platform_ready();
        add("station_A", "ABC", "Alpha");
        add("station_B", "BRV", "Bravo");
        // The suspended station is the refused case: it is listed with an error, and send-now and
        // retry on it answer 500.
        add("station_S", "SUS", "Suspended", "suspended");
        testing::set_session(client, {{"role", "admin"}, {"user_id", "admin_1"}, {"admin_tid", "admin_1"}});
    }
    // Registers a station in the platform only, with its file named after the tid inside the
    // registry's data folder. The status defaults to active; code and tid differ on purpose, so a
    // route that confuses them is caught.
    void add(const std::string& tid, const std::string& code, const std::string& name,
             const std::string& status = "active") {
        const std::string url = "file:" + (reg.data_dir() / (tid + ".db")).string();
        platform.q("INSERT INTO polling_stations (station_tid, code, name, status, storage, db_url, created_at) "
                   "VALUES ($1, $2, $3, $4, 'local', $5, '2026-03-01 08:15:30+00')",
                   {tid, code, name, status, url});
    }
    // Goes through the registry by code, as opposed to the tid the routes take. The lookup is
    // dereferenced unchecked, so the code must be one that SetUp added.
    std::shared_ptr<StationDB> db(const std::string& code) { return reg.db_for(*reg.get_by_code(code)); }
    // Queues one row for each state a queue can hold. r1 is due and untried; r2 and r4 carry the
    // exact time 2099-01-01T00:00:00Z, which marks a row as parked; r3 is one second earlier and
    // so merely backs off. That gives pending 2 (r1, r3) and parked 2 (r2, r4).
    void rows(StationDB& d) {
        d.execute("INSERT INTO sync_outbox (entity_type, entity_tid, payload, event_at, queued_at, next_attempt_at, "
                  "attempts, last_error) VALUES "
                  "('result', 'r1', '{\"id\": 1}', 'e', 'q', '1970-01-01T00:00:00Z', 0, ''), "
                  "('result', 'r2', '{\"id\": 2}', 'e', 'q', '2099-01-01T00:00:00Z', 4, 'HTTP 404: gone'), "
                  "('result', 'r3', '{\"id\": 3}', 'e', 'q', '2098-12-31T23:59:59Z', 2, 'HTTP 500: busy'), "
                  "('result', 'r4', '{\"id\": 4}', 'e', 'q', '2099-01-01T00:00:00Z', 1, 'HTTP 403: no')");
        // An account is not an outbox row: it shows up as roster_pending 1 and leaves the outbox
        // count at 4.
        d.execute("INSERT INTO canvassers (canvasser_tid, username, pass_hash) VALUES ('canvasser_p', 'p', 'x')");
    }
};

TEST_F(Routes, TheListingShowsEveryStationsQueue) {
    rows(*db("ABC"));
    // Two runs, so that last_run has to pick the later one. batch_2 has no finish time, which must
    // come out as null.
    db("ABC")->execute("INSERT INTO sync_runs (batch_id, started_at, sent, accepted, ok, error) VALUES "
                       "('batch_1', '2026-01-01T00:00:00Z', 3, 3, 1, ''), ('batch_2', '2026-01-02T00:00:00Z', 2, 0, 0, 'x')");
    // The worker's state is kept in memory per station and is returned as it stands under
    // "worker"; stations without one get an empty object.
    sync_state(ctx)._set("station_A", Json{{"online", false}, {"last_error", "down"}});
    auto r = client.get("/api/sync/stations");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = r.json();
    EXPECT_EQ(j["configured"], true);
    ASSERT_EQ(j["stations"].size(), 3u);
    // last_error comes from r4, the newest row with an error, and not from r2 or r3. admin_pending
    // is 4 because no row has been copied for the admins yet, parked or not.
    EXPECT_EQ(j["stations"][0], web::Json::parse(R"({"station_tid": "station_A", "code": "ABC", "name": "Alpha",
        "status": "active", "pending": 2, "parked": 2, "last_error": "HTTP 403: no",
        "last_run": {"started_at": "2026-01-02T00:00:00Z", "finished_at": null, "sent": 2, "accepted": 0, "ok": 0,
                     "error": "x"},
        "ok": true, "roster_pending": 1, "admin_pending": 4, "worker": {"online": false, "last_error": "down"}})"));
    EXPECT_EQ(j["stations"][1], web::Json::parse(R"({"station_tid": "station_B", "code": "BRV", "name": "Bravo",
        "status": "active", "pending": 0, "parked": 0, "last_error": "", "last_run": null, "ok": true,
        "roster_pending": 0, "admin_pending": 0, "worker": {}})"));
    // A station that cannot be opened still has its entry, but without pending, parked or
    // last_run, and with null instead of 0 for the counts that could not be read.
    EXPECT_EQ(j["stations"][2], web::Json::parse(R"({"station_tid": "station_S", "code": "SUS", "name": "Suspended",
        "status": "suspended", "ok": false, "error": "This polling station is suspended.", "roster_pending": null,
        "admin_pending": null, "worker": {}})"));
}

// With sync_runs gone, the queue's figures are read before the failure and stay, while last_run is
// left out. The admin count does not depend on that table, so it is still filled in.
TEST_F(Routes, AFailureAfterPendingKeepsOnlyWhatWasRead) {
    rows(*db("ABC"));
    db("ABC")->execute("DROP TABLE sync_runs");
    const auto j = client.get("/api/sync/stations").json()["stations"][0];
    EXPECT_EQ(j["pending"], 2);
    EXPECT_EQ(j["parked"], 2);
    EXPECT_EQ(j["last_error"], "HTTP 403: no");
    EXPECT_FALSE(j.contains("last_run"));
    EXPECT_EQ(j["ok"], false);
    EXPECT_NE(j["error"].get<std::string>().find("sync_runs"), std::string::npos) << j.dump();
    EXPECT_EQ(j["admin_pending"], 4);
}

// Retry makes the parked rows due at once and clears their error, but attempts stays at 4 for r2.
// Only the exact parked time is matched, so r3 keeps its back-off and its error.
TEST_F(Routes, RetryReleasesParkedRowsAndKeepsTheirAttempts) {
    rows(*db("ABC"));
    auto r = client.post("/api/sync/stations/station_A/retry", web::Json::object());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (web::Json{{"ok", true}, {"released", 2}}));
    const auto got = db("ABC")->query("SELECT entity_tid, attempts, next_attempt_at, last_error FROM sync_outbox ORDER BY id");
    EXPECT_EQ(got[1]["next_attempt_at"].as_text(), "1970-01-01T00:00:00Z");
    EXPECT_EQ(got[1]["attempts"].as_int(), 4);
    EXPECT_EQ(got[1]["last_error"].as_text(), "");
    EXPECT_EQ(got[2]["next_attempt_at"].as_text(), "2098-12-31T23:59:59Z");  // backing off, not parked
    EXPECT_EQ(got[2]["last_error"].as_text(), "HTTP 500: busy");
    // Nothing is parked any more, so a second retry is harmless and releases 0.
    EXPECT_EQ(client.post("/api/sync/stations/station_A/retry", web::Json::object()).json()["released"], 0);
    // The path takes the tid; a station's code is not found.
    EXPECT_EQ(client.post("/api/sync/stations/ABC/retry", web::Json::object()).status, 404);
    EXPECT_EQ(client.post("/api/sync/stations/station_S/retry", web::Json::object()).status, 500);
}

TEST_F(Routes, NowSendsUnderTheStationsLock) {
    // With an empty outbox the new account is all there is to send, hence one batch with one item.
    db("ABC")->execute("INSERT INTO canvassers (canvasser_tid, username, pass_hash) VALUES ('canvasser_p', 'p', 'x')");
    auto r = client.post("/api/sync/stations/station_A/now", web::Json::object());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (web::Json{{"batches", 1}, {"sent", 1}, {"ok", true}}));
    EXPECT_EQ(db("ABC")->scalar("SELECT \"trigger\" FROM sync_runs")->as_text(), "manual");
    EXPECT_EQ(rx.store()["canvassers"].size(), 1u);
    // Another process sends the station: skipped, nothing sent.
    db("ABC")->execute("INSERT INTO canvassers (canvasser_tid, username, pass_hash) VALUES ('canvasser_q', 'q', 'x')");
    // A second Platform has a session of its own, so the lock it holds keeps the route out just as
    // another process would. The request must be made inside the callback, while the lock is held.
    Platform other;
    ASSERT_TRUE(other.run_locked("station-sync:station_A", [&] {
        r = client.post("/api/sync/stations/station_A/now", web::Json::object());
    }));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (web::Json{{"ok", true}, {"skipped", SENDING_ELSEWHERE}}));
    // Still the one push from the first call: the second account stays unsent.
    EXPECT_EQ(rx.push_count(), 1u);
    EXPECT_EQ(client.post("/api/sync/stations/nope/now", web::Json::object()).error(), "Not found");
    EXPECT_EQ(client.post("/api/sync/stations/station_S/now", web::Json::object()).status, 500);
    // PostgreSQL gone: the station is found in the registry's copy, the lock cannot be taken;
    // the listing is refused alike.
    relay.cut();
    r = client.post("/api/sync/stations/station_A/now", web::Json::object());
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.error(), PLATFORM_UNREACHABLE_MESSAGE);
    r = client.get("/api/sync/stations");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error(), PLATFORM_UNREACHABLE_MESSAGE);
    relay.restore();
}

TEST_F(Routes, OnlyAdminsGetIn) {
    rows(*db("ABC"));
    testing::set_session(client, {{"role", "canvasser"}, {"canvasser_tid", "canvasser_p"}, {"station_tid", "station_A"}});
    for (const auto& [method, path] : {std::pair{"GET", "/api/sync/stations"},
                                       {"POST", "/api/sync/stations/station_A/now"},
                                       {"POST", "/api/sync/stations/station_A/retry"}}) {
        // method is a plain character pointer, so it is made a string to compare the text and not
        // the address.
        auto r = std::string(method) == "GET" ? client.get(path) : client.post(path, web::Json::object());
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.error(), "Admin only") << path;
    }
    EXPECT_EQ(rx.push_count(), 0u);
    // r2 and r4 are still parked, so the refused retry changed nothing.
    EXPECT_EQ(db("ABC")->scalar("SELECT COUNT(*) FROM sync_outbox WHERE next_attempt_at = '2099-01-01T00:00:00Z'")->as_int(), 2);
}

TEST_F(Routes, StationModeAnswersBeforeTheRoutes) {
    rows(*db("ABC"));
    // Set while the application is already running, and it takes effect on the next request. The
    // admin's session is still valid, so the 501 comes from the mode and not from the role.
    testing::ScopedEnv v2{{"FIELD_API", "v2"}};
    EXPECT_EQ(client.get("/api/sync/stations").status, 501);
    EXPECT_EQ(client.post("/api/sync/stations/station_A/now", web::Json::object()).status, 501);
    EXPECT_EQ(client.post("/api/sync/stations/station_A/retry", web::Json::object()).status, 501);
    EXPECT_EQ(rx.push_count(), 0u);
    EXPECT_EQ(db("ABC")->scalar("SELECT COUNT(*) FROM sync_outbox WHERE next_attempt_at = '2099-01-01T00:00:00Z'")->as_int(), 2);
}

}  // namespace
}  // namespace canvass::store::station_sync
