// The audit on real PostgreSQL: rows per event kind, the append-only table, the spool during an
// outage and its flush, lines set aside as bad data, and the admins' read route.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "security_fixture.h"
#include "platform/database/platform_db.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/tcp_relay.h"

namespace canvass::testing {
namespace {

using web::Json;

// Sends sign-ins and requests through a test application and compares the rows that end up in
// audit_log. An event normally goes straight to the table; while PostgreSQL cannot be reached it
// is appended as a JSON line to a spool file in the data folder, and a later successful write, a
// flush or a read through the admin route moves it into the table. The fixture shares one platform
// between the application and the tests' own SQL, so both see the same database. The derived
// fixture further down fills the table with known rows to test the read route.
class AuditPg : public ::testing::Test {
protected:
    PgDatabase db{/*with_postgis=*/false};
    // Clearing these variables keeps settings of the machine running the tests, such as a login
    // limit or proxy count, from changing the expected rows.
    ScopedEnv env{{"DATABASE_URL", db.url()},          {"DB_DIR", std::nullopt},        {"FIELD_API", std::nullopt},
                  {"CORS_ALLOWED_ORIGINS", std::nullopt}, {"LOGIN_MAX_FAILS", std::nullopt}, {"TRUST_PROXY_HOPS", std::nullopt},
                  {"AUDIT_SPOOL_MAX_BYTES", std::nullopt}};
    SecurityApp s;
    std::shared_ptr<store::Platform> platform = std::make_shared<store::Platform>();

    // The platform must be in the application's context and made ready before the first request,
    // since both the audit and the tests' queries use it.
    void SetUp() override {
        s.ctx().platform = platform;
        platform->platform_ready();
    }

    // Every row in id order, without id and at.
    std::vector<Json> rows() {
        std::vector<Json> out;
        for (auto& r : platform->q("SELECT actor_tid, actor_role, event, method, path, status, ip, target, detail "
                                   "FROM audit_log ORDER BY id"))
            out.push_back(r);
        return out;
    }
    std::size_t count() { return rows().size(); }
    std::filesystem::path spool() { return s.data_folder() / "audit_pending.jsonl"; }

    // Builds an expected row in the shape rows() returns. The id and time are left out because
    // they differ from run to run.
    static Json row(const char* event, Json actor, Json role, const char* method, const char* path, Json status,
                    Json target, Json detail, const char* ip = "127.0.0.1") {
        return {{"actor_tid", actor}, {"actor_role", role}, {"event", event}, {"method", method}, {"path", path},
                {"status", status},   {"ip", ip},           {"target", target}, {"detail", detail}};
    }
    // The admin_tid is what appears as the row's actor_tid; the numeric user_id is not recorded.
    void as_admin() { s.set_session({{"role", "admin"}, {"user_id", 1}, {"admin_tid", ADMIN_TID}}); }
    void as_canvasser() { s.set_session({{"role", "canvasser"}, {"user_id", 2}, {"canvasser_tid", CANVASSER_TID}}); }
};

TEST_F(AuditPg, SignInEvents) {
    s.sign_in("/api/v2/login", {{"station", "ST1"}, {"username", "alice"}, {"password", "hunter2"}});
    // Long input is cut before it is stored: the 50-character station to 40 and the 70-character
    // username to 60.
    s.sign_in("/api/v2/login", {{"station", std::string(50, 's')}, {"username", std::string(70, 'u')}, {"password", "x"}});
    // The query makes the test route answer 401. Since the body is a form and not JSON, the row is
    // still written but with an empty station and username.
    s.client->post_body("/api/v2/login?status=401", "username=bob&password=x", "application/x-www-form-urlencoded");
    s.sign_in("/api/v2/login", {{"username", "cora"}, {"password", "right"}});   // canvasser: nothing
    s.sign_in("/api/v2/login", {{"username", "cora"}, {"password", "pending"}}); // 403: nothing
    s.sign_in("/api/v2/login", {{"username", "cora"}});                          // 400: nothing
    s.client->clear_cookies();
    // A station sent as a number is recorded as the text "7".
    s.sign_in("/api/login", {{"username", "admin1"}, {"password", "right"}, {"station", 7}});
    {
        // With a limit of one failure, the first wrong password is logged as login_failed with
        // 401. The next attempt is refused with 429 and logged as login_locked even though its
        // password is right. The inner scope ends the low limit afterwards.
        ScopedEnv one{{"LOGIN_MAX_FAILS", "1"}};
        s.sign_in("/api/v2/login", {{"username", "admin1"}, {"password", "wrong"}}, "10.0.0.8");
        // Locked, while the browser still holds the admin session: no actor.
        s.sign_in("/api/v2/login", {{"username", "admin1"}, {"password", "right"}}, "10.0.0.8");
    }
    std::vector<Json> expected = {
        row("login_failed", nullptr, nullptr, "POST", "/api/v2/login", 401, nullptr, {{"station", "ST1"}, {"username", "alice"}}),
        row("login_failed", nullptr, nullptr, "POST", "/api/v2/login", 401, nullptr,
            {{"station", std::string(40, 's')}, {"username", std::string(60, 'u')}}),
        row("login_failed", nullptr, nullptr, "POST", "/api/v2/login", 401, nullptr, {{"station", ""}, {"username", ""}}),
        row("login_ok", ADMIN_TID, "admin", "POST", "/api/login", 200, nullptr, {{"station", "7"}, {"username", "admin1"}}),
        row("login_failed", nullptr, nullptr, "POST", "/api/v2/login", 401, nullptr, {{"station", ""}, {"username", "admin1"}},
            "10.0.0.8"),
        row("login_locked", nullptr, nullptr, "POST", "/api/v2/login", 429, nullptr, {{"station", ""}, {"username", "admin1"}},
            "10.0.0.8"),
    };
    EXPECT_EQ(rows(), expected);
    // Joins every column of every row into one text, so the password would be found wherever it
    // had been written, not just in detail.
    auto all = platform->q("SELECT string_agg(row_to_json(a)::text, ' ') AS t FROM audit_log a");
    EXPECT_EQ(all[0]["t"].get<std::string>().find("hunter2"), std::string::npos);
}

TEST_F(AuditPg, AdminActionsAndCanvasserRefusals) {
    const std::string station = "station_ABCDEFGHIJ", canvasser = "canvasser_0123456789xyz";
    as_admin();
    // The path holds two identifiers and the last one becomes the target: the canvasser, not the
    // station. A 404 is still recorded, because the admin did attempt the action.
    s.client->del("/api/v2/x/stations/" + station + "/canvassers/" + canvasser + "?status=404");
    // Values under a password-like key are redacted and a nested array is reduced to its length,
    // so [1, 2] becomes "[2 items]".
    s.client->post("/api/v2/x/things?status=400", {{"name", "N"}, {"new_password", "s3cret"}, {"ids", {1, 2}}});
    s.client->post("/api/v2/admin/audit", Json::object());  // 405 from the web facility
    Json many = Json::array();
    for (int i = 0; i < 130; ++i) many.push_back(i);
    // A body that is itself an array is reduced in the same way, to "[130 items]".
    s.client->post("/api/v2/x/bulk", many);
    // An upload leaves detail empty, so file contents do not reach the log; a JSON null body
    // leaves it empty too.
    s.client->post_body("/api/v2/x/upload", "--b\r\n\r\nvoter,door\r\n--b--", "multipart/form-data; boundary=b");
    s.client->post_body("/api/v2/x/none", "null", "application/json");
    // The next four requests write no row: two end in a server error, one only reads, and one lies
    // outside /api/v2.
    s.client->post("/api/v2/x/a?status=500", Json::object());
    s.client->post("/api/v2/x/a?status=503", Json::object());
    s.client->get("/api/v2/x/a");
    s.client->post("/api/campaign/x", Json::object());
    // The path is 10 + 290 = 300 characters and is stored as its first 200. The query string is
    // not part of the stored path.
    const std::string long_path = "/api/v2/x/" + std::string(290, 'p');
    s.client->post(long_path + "?q=1", Json::object());
    // Signing out is not recorded as an admin action.
    s.client->post("/api/v2/logout", Json::object());

    as_canvasser();
    // For a canvasser only a refused write is recorded, as "denied" and without the request body.
    // The same refusal on a GET, next, leaves no row.
    s.client->post("/api/v2/x/" + station + "?status=403", Json::object());
    s.client->get("/api/v2/x/" + station + "?status=403");
    s.client->post("/api/v2/x/other", Json::object(), {{"Origin", "http://evil.example"}});  // cross-site 403

    std::vector<Json> expected = {
        row("admin_action", ADMIN_TID, "admin", "DELETE", ("/api/v2/x/stations/" + station + "/canvassers/" + canvasser).c_str(),
            404, canvasser, Json::object()),
        row("admin_action", ADMIN_TID, "admin", "POST", "/api/v2/x/things", 400, nullptr,
            {{"request", {{"name", "N"}, {"new_password", "[redacted]"}, {"ids", "[2 items]"}}}}),
        row("admin_action", ADMIN_TID, "admin", "POST", "/api/v2/admin/audit", 405, nullptr, {{"request", Json::object()}}),
        row("admin_action", ADMIN_TID, "admin", "POST", "/api/v2/x/bulk", 200, nullptr, {{"request", "[130 items]"}}),
        row("admin_action", ADMIN_TID, "admin", "POST", "/api/v2/x/upload", 200, nullptr, Json::object()),
        row("admin_action", ADMIN_TID, "admin", "POST", "/api/v2/x/none", 200, nullptr, Json::object()),
        row("admin_action", ADMIN_TID, "admin", "POST", long_path.substr(0, 200).c_str(), 200, nullptr,
            {{"request", Json::object()}}),
        row("denied", CANVASSER_TID, "canvasser", "POST", ("/api/v2/x/" + station).c_str(), 403, station, Json::object()),
        row("denied", CANVASSER_TID, "canvasser", "POST", "/api/v2/x/other", 403, nullptr, Json::object()),
    };
    EXPECT_EQ(rows(), expected);
}

// The table itself must refuse changes, so the statements are sent directly as SQL, past the
// application. TRUNCATE is tried separately because PostgreSQL does not fire row-level triggers
// for it.
TEST_F(AuditPg, TableIsAppendOnly) {
    s.sign_in("/api/v2/login", {{"username", "a"}, {"password", "x"}});
    for (const char* sql : {"UPDATE audit_log SET event = 'x'", "DELETE FROM audit_log", "TRUNCATE audit_log"}) {
        try {
            platform->q(sql);
            // Reached only if the statement succeeded. It records a failure without throwing, so
            // the catch below does not swallow it and the other statements are still tried.
            ADD_FAILURE() << sql << " was allowed";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("audit_log is append-only"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(count(), 1u);
}

TEST_F(AuditPg, OutageKeepsExactLinesInOrderAndTheNextSuccessWritesThemFirst) {
    // The platform reaches PostgreSQL through a relay, so the server can "stop" mid-test for
    // this test alone: cutting the relay ends the pooled sessions and refuses new ones.
    auto where = platform->q1("SELECT inet_server_port() AS port");
    // PostgreSQL returns null for the port when the connection uses a Unix socket, and the relay
    // needs a TCP port to forward to.
    ASSERT_TRUE(where && (*where)["port"].is_number()) << "the test server must listen on TCP";
    TcpRelay relay("127.0.0.1", (*where)["port"].get<int>());
    env.set("DATABASE_URL", with_port(db.url(), relay.port()));
    // Pooled sessions still lead straight to the server. Without closing them, cutting the relay
    // would not cause an outage.
    platform->close_pool();
    // One event through the intact relay proves that path works and that a normal write leaves no
    // spool file. It is also row 0 in the final order.
    s.sign_in("/api/v2/login", {{"username", "zero"}, {"password", "x"}});
    ASSERT_EQ(count(), 1u);
    ASSERT_FALSE(std::filesystem::exists(spool()));

    relay.cut();
    s.sign_in("/api/v2/login", {{"username", "one"}, {"password", "x"}});
    s.sign_in("/api/v2/login", {{"username", "j\xC3\xB6rg"}, {"password", "x"}, {"station", "S/1"}});
    as_admin();
    s.client->post("/api/v2/x/things/thing_0123456789", {{"note", "tab\there"}});
    s.client->clear_cookies();

    auto text = core::read_file(spool());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"event": "login_failed", "actor_tid": null, "actor_role": null, "method": "POST", "path": "/api/v2/login", "status": 401, "ip": "127.0.0.1", "target": null, "detail": {"station": "", "username": "one"}})"
              "\n"
              R"({"event": "login_failed", "actor_tid": null, "actor_role": null, "method": "POST", "path": "/api/v2/login", "status": 401, "ip": "127.0.0.1", "target": null, "detail": {"station": "S/1", "username": "j\u00f6rg"}})"
              "\n"
              R"({"event": "admin_action", "actor_tid": "admin_AAAAAAAAAAAAAAAAAAAAAA", "actor_role": "admin", "method": "POST", "path": "/api/v2/x/things/thing_0123456789", "status": 200, "ip": "127.0.0.1", "target": "thing_0123456789", "detail": {"request": {"note": "tab\there"}}})"
              "\n");
    struct stat st {};
    ASSERT_EQ(::stat(spool().c_str(), &st), 0);
    // Only the owner may read or write the spool, since it holds usernames and addresses.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Back again: the next event writes the kept rows first, in order, then its own.
    relay.restore();
    s.sign_in("/api/v2/login", {{"username", "four"}, {"password", "x"}});
    auto r = rows();
    // Five rows: "zero" from before the cut, the three kept lines, and "four". The size is
    // asserted because the indexes below would otherwise run past the end.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1]["detail"]["username"], "one");
    EXPECT_EQ(r[2]["detail"]["username"], "j\xC3\xB6rg");
    EXPECT_EQ(r[3]["event"], "admin_action");
    EXPECT_EQ(r[4]["detail"]["username"], "four");
    EXPECT_FALSE(std::filesystem::exists(spool()));
}

TEST_F(AuditPg, LinesTheDatabaseRefusesAreSetAsideAndTheRestIsWritten) {
    // The test writes the spool itself before any event has done so, so the folder may not exist
    // yet.
    std::filesystem::create_directories(s.data_folder());
    const std::string good1 = R"({"event": "login_failed", "actor_tid": null, "actor_role": null, "method": "POST", "path": "/api/v2/login", "status": 401, "ip": "1.1.1.1", "target": null, "detail": {}})";
    // Well-formed JSON with every key, but "abc" cannot go into the numeric status column, so only
    // the database can reject it.
    const std::string bad = R"({"event": "login_failed", "actor_tid": null, "actor_role": null, "method": "POST", "path": "/api/v2/login", "status": "abc", "ip": "1.1.1.2", "target": null, "detail": {}})";
    // Parses as JSON but lacks most of the keys a full line has.
    const std::string partial = R"({"event": "login_failed", "path": "/x"})";
    const std::string good2 = R"({"event": "denied", "actor_tid": "c", "actor_role": "canvasser", "method": "POST", "path": "/api/v2/y", "status": 403, "ip": "1.1.1.3", "target": null, "detail": {}})";
    std::ofstream(spool()) << good1 << "\n" << bad << "\n{cut sh\n" << partial << "\n" << good2 << "\n";

    auto& audit = store::security::load_audit(s.ctx());
    // Returns the number of rows written: of the five lines only good1 and good2 count. The bad
    // lines between them do not stop the later one.
    EXPECT_EQ(audit.store.flush_pending(), 2u);
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["ip"], "1.1.1.1");
    EXPECT_EQ(r[1]["ip"], "1.1.1.3");
    EXPECT_FALSE(std::filesystem::exists(spool()));
    // The partial line comes first although it stood after the bad one in the spool. The fragment
    // that is not JSON at all is not kept here.
    EXPECT_EQ(core::read_file(s.data_folder() / "audit_pending.bad.jsonl"), partial + "\n" + bad + "\n");

    // Text the database cannot hold (a NUL character) is stored with a replacement character,
    // so such a sign-in cannot keep itself out of the log.
    s.sign_in("/api/v2/login", {{"username", std::string("ev\0il", 5)}, {"password", "x"}});
    EXPECT_EQ(rows().back()["detail"]["username"], "ev\xEF\xBF\xBDil");
    // Zero shows that the sign-in above went straight to the table and left nothing waiting.
    EXPECT_EQ(audit.store.flush_pending(), 0u);

    // An empty spool is simply removed.
    std::ofstream{spool()};
    EXPECT_EQ(audit.store.flush_pending(), 0u);
    EXPECT_FALSE(std::filesystem::exists(spool()));
}

class AuditRoute : public AuditPg {
protected:
    // The base SetUp comes first, because the inserts need the platform to be ready and audit_log
    // to exist.
    void SetUp() override {
        AuditPg::SetUp();
        // 510 rows: actors admin_0/admin_1, events e0..e2, paths with "logout" every tenth row,
        // times on 2024-05-30 for the first 10 and 2024-06-02 after; and one row without a path.
        platform->q(
            "INSERT INTO audit_log (at, actor_tid, actor_role, event, method, path, status, ip, detail) "
            "SELECT CASE WHEN i <= 10 THEN timestamptz '2024-05-30 12:00:00+00' "
            "            ELSE timestamptz '2024-06-02 12:00:00+00' END, "
            "       'admin_' || (i % 2), 'admin', 'e' || (i % 3), 'POST', "
            "       CASE WHEN i % 10 = 0 THEN '/api/v2/logout/' || i ELSE '/api/v2/x/' || i END, "
            "       200, '127.0.0.1', jsonb_build_object('n', i) "
            "FROM generate_series(1, 510) AS i");
        // Inserted last, so it has the highest id, although its time is earlier than that of the
        // 500 rows dated June 2. This lets the tests tell id order from time order.
        platform->q("INSERT INTO audit_log (at, event) VALUES (timestamptz '2024-06-01 12:00:00+00', 'no_path')");
    }
    Json list(const std::string& query) {
        auto r = s.client->get("/api/v2/admin/audit" + query);
        EXPECT_EQ(r.status, 200) << query;
        return r.json();
    }
};

TEST_F(AuditRoute, NewestFirstWithLimitClampAndHttpDates) {
    as_admin();
    Json all = list("");
    // Without a limit the route returns 100 of the 511 rows, and count is the number returned, not
    // the total.
    EXPECT_EQ(all["count"], 100);
    ASSERT_EQ(all["events"].size(), 100u);
    // "Newest" means the highest id: this row comes first despite its earlier time.
    EXPECT_EQ(all["events"][0]["event"], "no_path");
    EXPECT_EQ(all["events"][0]["at"], "Sat, 01 Jun 2024 12:00:00 GMT");
    EXPECT_TRUE(all["events"][0]["path"].is_null());
    EXPECT_EQ(all["events"][1]["detail"], Json({{"n", 510}}));
    EXPECT_EQ(all["events"][1]["status"], 200);
    EXPECT_GT(all["events"][0]["id"].get<long>(), all["events"][1]["id"].get<long>());

    // Whole numbers are clamped to 1..500, even one too large for an integer type. Text that is
    // not a whole number falls back to 100, and surrounding spaces are ignored, so "%207%20" (" 7
    // ") gives 7.
    struct Case {
        const char* limit;
        int count;
    } cases[] = {{"0", 1}, {"-5", 1}, {"1000", 500}, {"99999999999999999999", 500}, {"abc", 100},
                 {"12.5", 100}, {"", 100}, {"%207%20", 7}};
    for (const auto& c : cases) EXPECT_EQ(list(std::string("?limit=") + c.limit)["count"], c.count) << c.limit;
    EXPECT_EQ(list("?limit=3&limit=9")["count"], 3);  // the first value counts
}

TEST_F(AuditRoute, Filters) {
    as_admin();
    // The counts follow from the row number i. Odd i gives 255 rows for admin_1, every third gives
    // 170 per event, and every tenth gives 51 logout paths. Empty filters are ignored, leaving 511
    // rows cut to 500. "_" and "%" act as LIKE wildcards, so "lo_out" finds "logout". For 66: e2
    // with admin_0 means i = 2, 8, 14 and so on, 85 rows; less 2 and 8 from May, and less 17
    // multiples of ten, whose paths lack an "x".
    struct Case {
        const char* query;
        int count;
    } cases[] = {
        {"?actor=admin_1&limit=500", 255},
        {"?actor=&event=&limit=500", 500},
        {"?actor=nobody", 0},
        {"?event=e0&limit=500", 170},
        {"?path=logout&limit=500", 51},
        {"?path=lo_out&limit=500", 51},
        {"?path=%25%25&limit=500&event=e1", 170},
        {"?path=%25%25&event=no_path", 0},  // only rows that have a path
        {"?since=2024-06-01&limit=500", 500},
        {"?since=2024-06-01&event=e2&actor=admin_0&path=x", 66},
        {"?since=2024-05-29&event=no_path", 1},
        {"?since=2024-06-03", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(list(c.query)["count"], c.count) << c.query;
    // The rows of May 30 fall before a bare date of June 1 in any time zone of the session.
    EXPECT_EQ(list("?limit=500&path=x/1")["count"], 100);
    // "x/1" matches i = 1, nine of 11 to 19 and 90 of 100 to 199, which makes 100, as multiples of
    // ten have logout paths. The date drops only i = 1.
    EXPECT_EQ(list("?since=2024-06-01&limit=500&path=x/1")["count"], 99);
    // A since that PostgreSQL cannot read as a time is the caller's to mend, not a server error.
    for (const char* since : {"yesterdayish", "2024-13-45", "202s3sq11766888", "99999999-01-01"}) {
        auto r = s.client->get(std::string("/api/v2/admin/audit?since=") + since);
        EXPECT_EQ(r.status, 400) << since << r.body;
        EXPECT_EQ(r.error(), "Give since as a date and time, such as 2026-11-01T08:00:00Z, and try again.");
    }
    // The since is valid here, so the refusal comes from the NUL in actor, which PostgreSQL text
    // cannot hold.
    auto r = s.client->get("/api/v2/admin/audit?since=2024-06-01&actor=a%00");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "Remove the NUL characters from the text and send it again.");
}

TEST_F(AuditRoute, AdminsOnlyReadingWritesNothingAndKeptRowsAppear) {
    // No session has been set yet, and the answer is the same 403 a signed-in canvasser gets.
    auto r = s.client->get("/api/v2/admin/audit");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), Json({{"error", "Admin only"}}));
    as_canvasser();
    EXPECT_EQ(s.client->get("/api/v2/admin/audit").error(), "Admin only");

    as_admin();
    std::filesystem::create_directories(s.data_folder());
    std::ofstream(spool()) << R"({"event": "kept", "actor_tid": null, "actor_role": null, "method": "POST", "path": "/p", "status": 401, "ip": null, "target": null, "detail": {}})"
                           << "\n";
    // count() queries the table directly and does not flush the spool, so the kept line is not yet
    // included.
    const std::size_t before = count();
    // The route flushes the spool before it reads, so an admin sees events kept during an outage
    // without waiting for a new one.
    EXPECT_EQ(list("?event=kept")["count"], 1);
    EXPECT_EQ(count(), before + 1);  // the kept row, and nothing for the reads
    EXPECT_EQ(s.client->get("/api/v2/admin/audit?since=not-a-time").status, 400);  // the caller's to mend
}

}  // namespace
}  // namespace canvass::testing
