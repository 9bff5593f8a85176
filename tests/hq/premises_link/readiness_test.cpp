// The premises tables made once under their lock, the group's answer while PostgreSQL is away,
// the pause of a refused secret over a real socket, and a whole join that leaves no secret behind.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "sql/pg.h"
#include "support/tcp_relay.h"
#include "web/server.h"
#include "premises_fixture.h"

namespace canvass::store::premises_link {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// to_regclass gives NULL for an unknown name where a cast to regclass would raise an error, so a
// missing table is a plain false.
bool table_exists(Platform& pg, const std::string& name) {
    return !pg.q1("SELECT to_regclass($1) AS t", {name})->at("t").is_null();
}

// Holds the creation back with a lock taken elsewhere, lets it go, then shows that a second call
// does no work.
TEST_F(PremisesTest, TablesAreMadeOnceAndWaitForTheLock) {
    // The platform's own set-up is done first and leaves the premises tables unmade, as the check
    // under the lock confirms.
    pg().platform_ready();
    // Another session holds the premises lock: the creation waits for it.
    auto holder = sql::PgConnection::open(db.url());
    // A session-level lock belongs to the connection that took it until that connection unlocks or
    // ends. The holder therefore has a connection of its own, apart from the pool.
    holder.exec("SELECT pg_advisory_lock(727002)");
    // ready() blocks on the lock, so it runs on another thread while this one watches.
    auto made = std::async(std::launch::async, [&] { ready(state()); });
    bool waiting = false;
    // Polls for up to 500 x 20 ms = 10 s and stops as soon as the waiter is seen, so a quick
    // machine loses little time.
    for (int i = 0; i < 500 && !waiting; ++i) {
        // pg_locks covers the whole server, so the database is matched to keep out tests running
        // beside this one. The holder's own lock is granted and not counted; one ungranted row is
        // the creation waiting.
        waiting = pg().q1("SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND objid = 727002 "
                          "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND NOT granted")
                      ->at("n")
                      .get<std::int64_t>() == 1;
        if (!waiting) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(waiting);
    // Checked while the waiter is known to be blocked: a table found now would have been made
    // before the lock was won.
    EXPECT_FALSE(table_exists(pg(), "premises_requests"));
    holder.exec("SELECT pg_advisory_unlock(727002)");
    // Waits for the creation to end and rethrows here whatever it threw on its thread.
    made.get();
    for (const char* t : {"premises_requests", "premises_computers", "premises_install_codes", "premises_applications",
                          "premises_commands"})
        EXPECT_TRUE(table_exists(pg(), t)) << t;
    // The lock was released by the session that made them.
    EXPECT_EQ(pg().q1("SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND objid = 727002 "
                      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")
                  ->at("n")
                  .get<std::int64_t>(),
              0);
    // Once per process: a table dropped behind its back is not made again.
    pg().q("DROP TABLE premises_commands");
    // Had this call run the creation again, the dropped table would be back.
    ready(state());
    EXPECT_FALSE(table_exists(pg(), "premises_commands"));
}

TEST_F(PremisesTest, WithPostgresCutEveryRouteAnswers503AndTheFirstAfterHealingMakesTheTables) {
    // Asked over the direct connection, before the URL is changed, because the relay needs the
    // real server's port.
    const int server_port = pg().q1("SELECT inet_server_port() AS port")->at("port").get<int>();
    testing::TcpRelay relay("127.0.0.1", server_port);
    env.set("DATABASE_URL", testing::with_port(db.url(), relay.port()));
    // Connections already in the pool go straight to the server and would outlive the cut. Closing
    // them forces the next one through the relay.
    pg().close_pool();
    relay.cut();

    const std::string tid = _tid("premreq");
    struct Call {
        std::string method, path;
        Json body;
    };
    // The identifiers name no rows, but with the database gone that cannot be found out, so each
    // route has to answer 503 and not 404. A null body is sent as an empty one.
    const std::vector<Call> calls = {
        {"POST", "/api/v2/premises/requests", join_body()},
        {"GET", "/api/v2/premises/requests/" + tid, nullptr},
        {"POST", "/api/v2/premises/link", Json{{"request_tid", tid}, {"request_secret", "s"}, {"code", "c"}}},
        {"GET", "/api/v2/admin/premises/requests", nullptr},
        {"POST", "/api/v2/admin/premises/requests/" + tid + "/approve", Json{{"read_back_confirmed", true}}},
        {"POST", "/api/v2/admin/premises/requests/" + tid + "/reject", Json::object()},
        {"GET", "/api/v2/admin/premises/computers", nullptr},
        {"POST", "/api/v2/admin/premises/computers/computer_x/revoke", nullptr},
        {"GET", "/api/v2/premises/sync/pull", nullptr},
        {"POST", "/api/v2/premises/sync/ack", Json{{"results", Json::array()}}},
        {"GET", "/api/v2/premises/export?table=results", nullptr},
        {"POST", "/api/v2/premises/applications", Json{{"registration_tid", "reg-1"}}},
        {"GET", "/api/v2/premises/applications/status?registration_tid=reg-1", nullptr},
        {"POST", "/api/v2/premises/applications/activate", Json{{"registration_tid", "reg-1"}}},
        {"GET", "/api/v2/admin/premises/applications", nullptr},
        {"POST", "/api/v2/admin/premises/applications/reg-1/approve", Json{{"phone_verified", true}}},
        {"POST", "/api/v2/admin/premises/applications/reg-1/reject", Json::object()},
        {"GET", "/api/v2/admin/premises/canvassers", nullptr},
        {"POST", "/api/v2/admin/premises/canvassers/cv-1/reset-password", Json{{"identity_verified", true}}},
        {"GET", "/api/v2/admin/premises/commands", nullptr},
        {"POST", "/api/v2/premises/sync", Json::object()},
        {"POST", "/api/v2/admin/premises/install-codes", Json{{"label", "Kibra"}}},
        {"GET", "/api/v2/admin/premises/install-codes", nullptr},
        {"POST", "/api/v2/admin/premises/install-codes/icode_x/revoke", nullptr},
        {"GET", "/dl/" + std::string(24, 'a') + "/latest.json", nullptr},
    };
    for (const auto& c : calls) {
        // Admin paths go through the signed-in client, so what they meet is the missing database
        // and not a refused sign-in.
        web::TestClient& who = c.path.starts_with("/api/v2/admin") ? admin : station;
        // Both kinds of secret go with each call, so the table need not say which one a route
        // reads.
        auto r = who.request(c.method, c.path, c.body.is_null() ? "" : c.body.dump(),
                             {{"Content-Type", "application/json"},
                              {"X-Request-Secret", "s"},
                              {"X-Canvass-Sync-Secret", _tid("computer") + ".secret"}});
        EXPECT_EQ(r.status, 503) << c.method << " " << c.path << " " << r.body;
        EXPECT_EQ(r.error(), PLATFORM_UNREACHABLE_MESSAGE)
            << c.path << " " << r.error();
    }
    // The station list answers from the registry's local copy; the health probe needs nothing.
    EXPECT_EQ(admin.get("/api/v2/admin/premises/stations").status, 200);
    EXPECT_EQ(station.get("/api/v2/premises/sync/health").status, 200);

    relay.restore();
    // Moves the app's clock one second past the time a failed opening is remembered, so the next
    // request tries the database again without a real wait.
    app.clock().advance(FAILED_OPENING_MEMORY_SECONDS + 1);
    auto r = admin.get("/api/v2/admin/premises/requests");
    EXPECT_EQ(r.status, 200) << r.body;
    // The request above asked for the join requests only; finding the install codes' table shows
    // that the group is made as a whole.
    EXPECT_TRUE(table_exists(pg(), "premises_install_codes"));
}

// "Connection: close" is what lets read_all() end, and the empty line closes the headers.
std::string get_line(const std::string& path, const std::string& secret) {
    return "GET " + path + " HTTP/1.1\r\nHost: hq\r\nX-Request-Secret: " + secret + "\r\nConnection: close\r\n\r\n";
}

// Runs two servers in turn over the same app: the first measures the pause of single refusals, the
// second shows that many pauses at once do not hold up a valid call.
TEST_F(PremisesTest, RefusedSecretsPauseOnTheSocketWithoutHoldingTheService) {
    add_station("KE-001");
    const Joined j = join();
    web::Server server(app.app(), web::ServerOptions{});
    const int port = server.bind("127.0.0.1", 0);
    server.start();

    // The clock starts before the connect and stops when the server closes, so the time covers the
    // whole exchange.
    auto timed = [&](const std::string& request) {
        const auto start = SteadyClock::now();
        RawConnection raw(port);
        raw.send(request);
        const std::string bytes = raw.read_all();
        return std::make_pair(bytes, SteadyClock::now() - start);
    };
    const std::string base = "/api/v2/premises/requests/";
    const std::string link_body = Json{{"request_tid", j.tid}, {"request_secret", "wrong"}, {"code", "x"}}.dump();
    // Five ways to be refused, from a wrong secret to an identifier of the wrong shape. They must
    // share one status, one text and at least the same pause, so that the answer does not tell
    // which part was wrong.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"wrong secret", get_line(base + j.tid, "wrong")},
        {"no such request", get_line(base + _tid("premreq"), j.secret)},
        {"malformed identifier", get_line(base + "nothing", j.secret)},
        {"no secret", "GET " + base + j.tid + " HTTP/1.1\r\nHost: hq\r\nConnection: close\r\n\r\n"},
        {"link with a wrong secret", "POST /api/v2/premises/link HTTP/1.1\r\nHost: hq\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(link_body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + link_body},
    };
    for (const auto& [label, request] : refusals) {
        auto [bytes, took] = timed(request);
        EXPECT_TRUE(bytes.starts_with("HTTP/1.1 404 ")) << label << ": " << bytes;
        EXPECT_NE(bytes.find("Request not found."), std::string::npos) << label;
        // Only a lower limit, because a loaded machine can lengthen the pause but not shorten it.
        EXPECT_GE(took, 200ms) << label;
    }

    server.stop();

    // Twenty-four wrong secrets in flight leave the service free. One request worker makes the
    // difference plain whatever the load on the machine: had the pauses been sleeps, the valid
    // call would wait 24 x 0.2 s behind them.
    web::ServerOptions one_worker;
    one_worker.threads = 1;
    web::Server single(app.app(), one_worker);
    const int port1 = single.bind("127.0.0.1", 0);
    single.start();
    auto timed1 = [&](const std::string& request) {
        const auto start = SteadyClock::now();
        RawConnection raw(port1);
        raw.send(request);
        const std::string bytes = raw.read_all();
        return std::make_pair(bytes, SteadyClock::now() - start);
    };
    std::vector<std::unique_ptr<RawConnection>> wrong;
    std::vector<SteadyClock::time_point> sent;
    for (int i = 0; i < 24; ++i) {
        wrong.push_back(std::make_unique<RawConnection>(port1));
        ASSERT_TRUE(wrong.back()->ok);
        // Noted before the request is sent, so the time measured later cannot come out shorter
        // than the server's pause.
        sent.push_back(SteadyClock::now());
        wrong.back()->send(get_line(base + j.tid, "wrong-" + std::to_string(i)));
    }
    // Sent after all twenty-four refusals are on their way, so that it would have to queue behind
    // them if the pause kept the worker busy.
    auto [valid, took] = timed1(get_line(base + j.tid, j.secret));
    EXPECT_TRUE(valid.starts_with("HTTP/1.1 200 ")) << valid;
    EXPECT_LT(took, 3s);  // room for a loaded machine, well short of 4.8 s
    for (int i = 0; i < 24; ++i) {
        // Reading them one after another is fine, since the pauses run side by side. This also
        // shows that each paused request still gets its answer.
        EXPECT_TRUE(wrong[i]->read_all().starts_with("HTTP/1.1 404 "));
        EXPECT_GE(SteadyClock::now() - sent[i], 200ms);
    }
    single.stop();
}

}  // namespace
}  // namespace canvass::store::premises_link

namespace canvass::store::premises_link {
namespace {

TEST_F(PremisesTest, AWholeJoinLeavesNoSecretInTheLogOrTheAudit) {
    add_station("KE-001");
    testing::TempDir releases{"releases"};
    // The unnamed stream is closed at the end of the statement, so the file is complete before a
    // request asks for it.
    std::ofstream(releases / "install.sh") << "BASE=@@BASE@@\n";
    testing::ScopedEnv releases_env{{"STATION_RELEASES_DIR", releases.path().string()}};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();

    const Joined j = join();
    status_of(j);
    // A guessed secret must stay out of the logs like a real one, so this value is searched for
    // below too.
    station.get("/api/v2/premises/requests/" + j.tid, {{"X-Request-Secret", "guessed-secret-value"}});
    const std::string code = approved_code(j.tid, {{"note", "called"}});
    // The wrong code comes before the right one, so the failing path of the link runs as well, and
    // the link must still succeed afterwards.
    link(j, "WRONG-CODE1");
    const auto linked = link(j, code).json();
    const std::string key = linked["computer_key"];
    admin.post("/api/v2/admin/premises/computers/" + linked["computer_tid"].get<std::string>() + "/revoke", Json::object());
    const Json made = admin.post("/api/v2/admin/premises/install-codes", Json{{"label", "Kibra"}}).json();
    const std::string install = made["code"];
    station.get("/dl/" + install + "/install.sh");
    station.get("/dl/" + install + "/nothing.txt");
    // A failure that is not the database being away ends in a logged server error: the path in
    // that log line names the install code by its first four characters only.
    pg().q("ALTER TABLE premises_install_codes RENAME TO premises_install_codes_away");
    EXPECT_EQ(station.get("/dl/" + install + "/latest.json").status, 500);
    pg().q("ALTER TABLE premises_install_codes_away RENAME TO premises_install_codes");

    const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    // Also proves that the capture worked: with empty output, the searches for secrets below would
    // pass without testing anything.
    EXPECT_NE(out.find("/dl/" + install.substr(0, 4) + "\u2026/latest.json"), std::string::npos) << out;
    std::string audit;
    for (const auto& row : pg().q("SELECT * FROM audit_log")) audit += row.dump() + "\n";
    // Guards the audit search in the same way against an empty table.
    EXPECT_NE(audit.find("admin_action"), std::string::npos) << "the admin actions were audited";
    // Drops the character at index 5, the separator: "ABCDE-FGHIJ" becomes "ABCDEFGHIJ", so the
    // code is also found if it was written without its dash.
    const std::string plain_code = code.substr(0, 5) + code.substr(6);
    // The key is looked for whole and again without its first 32 characters, so a line holding
    // only its tail is caught too.
    for (const std::string& secret :
         {j.secret, std::string("guessed-secret-value"), code, plain_code, key, key.substr(32), install}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(audit.find(secret), std::string::npos) << secret;
    }

    // No admin list carries a hash.
    std::string lists;
    // The requests are listed with status=all because the one made here is already approved and
    // linked.
    for (const char* path : {"/requests?status=all", "/computers", "/install-codes"})
        lists += admin.get(std::string("/api/v2/admin/premises") + path).body;
    // The first SELECT names the column for the whole union, so hashes from all three tables are
    // read as "h".
    for (const auto& row : pg().q("SELECT secret_hash AS h FROM premises_requests UNION ALL SELECT code_hash FROM "
                                  "premises_install_codes UNION ALL SELECT token_hash FROM premises_computers"))
        EXPECT_EQ(lists.find(row["h"].get<std::string>()), std::string::npos);
    // Beyond the values, no field name in the lists may contain the word either.
    EXPECT_EQ(lists.find("hash"), std::string::npos);
}

}  // namespace
}  // namespace canvass::store::premises_link
