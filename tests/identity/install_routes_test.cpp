/*
 * Drives the phone routes under /api/installs and the /api/typed lookup through the test client,
 * with a FakePeer answering as the voting system. A test builds a Service, picks a session with
 * as_admin or as_canvasser, sends a request, and then compares three things: the answer, the rows
 * in app_installs, and the requests the peer logged. Revocation is the part where order matters,
 * since the voting system has to accept a change before the local row may follow. Some tests call
 * apply_revocation directly to set up a phone or to check how it behaves on a caller's own
 * transaction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "identity/installs.h"
#include "identity/typed_id.h"
#include "support/fake_peer.h"
#include "support/sessions.h"
#include "support/test_app.h"

namespace canvass::identity {
namespace {

using testing::FakePeer;
using testing::PeerAnswer;
using testing::TestApp;
using web::Json;

// Well-formed identifier: the prefix and exactly 22 characters. Tests shorten it to 21 or change a
// character to get a malformed one.
const std::string kPhone = "install_" + std::string(22, 'a');
const std::string kRevokePath = "/api/canvass/sync/installs/revoke";

// The service with a stand-in for the voting system (reached through an address that ends in
// two slashes) and canvasser 7 "Amina".
struct Service {
    // Must be declared before app, whose environment needs the peer's URL. Members are destroyed
    // in reverse order, so the peer also outlives the application.
    FakePeer urnwell;
    TestApp app;
    explicit Service(std::optional<std::string> secret = "s3cret")
        : app(TestApp::Env{{"URNWELL_SYNC_SECRET", secret},
                           {"URNWELL_URL", urnwell.url() + "//"},
                           {"SYNC_HTTP_TIMEOUT", "1"}}) {
        // The default answer accepts a revocation; tests that need a refusal script another one on
        // the same path.
        urnwell.on("POST", kRevokePath, PeerAnswer::json(200, R"({"ok": true})"));
        auto db = app.db();
        db.execute("INSERT INTO canvassers(id, username, full_name, canvasser_tid) VALUES (7, 'c7', 'Amina', "
                   "'canvasser_7'), (8, 'c8', 'Baraka', 'canvasser_8')");
        // Ends the transaction the insert opened, so that the application's other connections can
        // see the canvassers.
        db.commit();
    }
    web::TestClient& client() { return app.client(); }
    void as_admin() { testing::sign_in(client(), {.user_id = 1, .role = "admin"}); }
    void as_canvasser(std::int64_t id = 7) { testing::sign_in(client(), {.user_id = id, .role = "canvasser"}); }
    web::TestResponse post(const std::string& path, const std::string& body, const std::string& tid = kPhone,
                           web::HeaderList extra = {}) {
        // Added to whatever headers the caller passes, so a request without an identifier has to
        // go through client() directly.
        extra.emplace_back("X-Install-Id", tid);
        return client().post_body(path, body, "application/json", extra);
    }
    // An admin's call from a browser, which sends no install identifier.
    web::TestResponse revoke(const std::string& tid, const std::string& body) {
        return client().post_body("/api/installs/" + tid + "/revoke", body, "application/json");
    }
    // Reads on a newly opened connection, so a change counts here only once it has been committed.
    sql::Value value(const std::string& sql, const sql::Params& params = {}) { return app.db().scalar(sql, params); }
    // Every call the voting system received (the test application starts no sync worker).
    std::size_t calls() const { return urnwell.requests().size(); }
};

TEST(InstallRegister, ChecksThenStoresLabelAndVersion) {
    Service s;
    s.as_canvasser();
    EXPECT_EQ(s.client().post("/api/installs/register", Json::object()).error(), "Missing or malformed X-Install-Id");
    EXPECT_EQ(s.post("/api/installs/register", "{}", "install_bad").status, 400);
    // An admin first, then nobody at all: both get the same refusal, because the route needs a
    // canvasser's session.
    for (auto who : {0, 1}) {
        if (who == 0) s.as_admin();
        if (who == 1) s.client().clear_cookies();
        const auto r = s.post("/api/installs/register", "{}");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.error(), "Sign in as a canvasser to register this phone");
    }
    s.as_canvasser();
    // The malformed bodies come from a second phone, so that kPhone still has no row when its
    // first registration is checked.
    const std::string other = "install_" + std::string(22, 'c');
    // Valid JSON throughout, but an array, a string, a number and a boolean instead of an object.
    for (const char* body : {"[1]", "\"phone\"", "5", "true"}) {
        const auto r = s.post("/api/installs/register", body, other);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_NE(r.error().find("JSON object"), std::string::npos) << r.error();
    }
    // Only the recorder's row (a signed-in canvasser's phone), without label or version.
    EXPECT_EQ(s.value("SELECT COUNT(*) FROM app_installs WHERE label = '' AND app_version = ''"), sql::Value(1));
    // The refused calls above did carry this identifier, yet neither the admin's nor the
    // signed-out one left a row.
    EXPECT_EQ(s.value("SELECT COUNT(*) FROM app_installs WHERE install_tid = ?", {kPhone}), sql::Value(0));

    // Both texts are longer than what is kept: the label is cut from 100 to 80 characters, the
    // user agent from 400 to 300.
    const std::string long_label(100, 'x');
    const std::string agent(400, 'u');
    auto first = s.post("/api/installs/register", Json{{"label", long_label}, {"app_version", "1.4"}}.dump(), kPhone,
                        {{"User-Agent", agent}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["ok"], true);
    EXPECT_EQ(first.json()["install_tid"], kPhone);
    const auto first_seen = first.json()["first_seen_at"];
    // In SQL, joining text with a NULL gives NULL, so this one comparison also fails if any of the
    // three columns was left unset.
    EXPECT_EQ(s.value("SELECT label || '|' || user_agent || '|' || last_canvasser_id FROM app_installs "
                      "WHERE install_tid = ?", {kPhone}),
              sql::Value(std::string(80, 'x') + "|" + std::string(300, 'u') + "|7"));

    // Moves the clock on so that a first_seen_at rewritten by a later registration would differ
    // from the saved one.
    s.app.clock().advance(120);
    struct Case {
        Json body;
        const char* label;
        const char* version;
    };
    // Later registrations replace label and version, and a field that is absent or null becomes
    // empty text. Other JSON types are stored as their JSON text, so 5 becomes "5" and the object
    // becomes {"v":1}. The last case has no label to compare in the loop; its row is read
    // afterwards, so it must stay last.
    const Case cases[] = {
        {{{"label", "Phone 7"}}, "Phone 7", ""},
        {Json::object(), "", ""},
        {{{"label", 5}, {"app_version", {{"v", 1}}}}, "5", "{\"v\":1}"},
        {{{"label", nullptr}, {"app_version", true}}, "", "true"},
        {{{"label", std::string(90, 'e') + "\xC3\xA9"}}, nullptr, ""},
    };
    for (const auto& c : cases) {
        const auto r = s.post("/api/installs/register", c.body.dump(), kPhone, {{"User-Agent", "Other"}});
        EXPECT_EQ(r.json()["first_seen_at"], first_seen) << c.body.dump();
        const auto row =
            *s.app.db().one("SELECT label, app_version, user_agent FROM app_installs WHERE install_tid = ?", {kPhone});
        if (c.label) {
            EXPECT_EQ(row[0].as_text(), c.label) << c.body.dump();
        }
        EXPECT_EQ(row[1].as_text(), c.version) << c.body.dump();
        // The calls in this loop send "Other" as User-Agent, but the one from the first
        // registration is kept.
        EXPECT_EQ(row[2].as_text(), std::string(300, 'u'));
    }
    // The label sent was 90 letters and one two-byte character; the cut at 80 falls within the
    // plain letters.
    EXPECT_EQ(s.value("SELECT label FROM app_installs WHERE install_tid = ?", {kPhone}),
              sql::Value(std::string(80, 'e')));
}

// Asks the same route in three states: no identifier sent, an identifier without a row, and one
// with a row. Nobody is signed in, so asking does not itself register the phone.
TEST(InstallMe, AnswersWhatTheServerKnows) {
    Service s;
    EXPECT_EQ(s.client().get("/api/installs/me").json(), (Json{{"install_tid", nullptr}}));
    auto me = [&] { return s.client().get("/api/installs/me", {{"X-Install-Id", kPhone}}).json(); };
    EXPECT_EQ(me(), (Json{{"install_tid", kPhone}, {"registered", false}, {"revoked", false}}));
    // Creates the row for a phone that had none, which is why registered turns true along with
    // revoked.
    apply_revocation(s.app.context().state<Installs>(), kPhone, true);
    const auto j = me();
    EXPECT_EQ(j["registered"], true);
    EXPECT_EQ(j["revoked"], true);
    // The time at which apply_revocation made the row, by the test clock, which this test does not
    // advance.
    EXPECT_EQ(j["first_seen_at"], "2024-06-01T12:00:00Z");
}

TEST(InstallList, AdminsSeeTheLatest500WithUsersAndCounts) {
    Service s;
    for (int who : {0, 1}) {
        if (who == 0) s.as_canvasser();
        if (who == 1) s.client().clear_cookies();
        // The loop tries a canvasser's session and then no session; both are refused.
        EXPECT_EQ(s.client().get("/api/installs").error(), "Only an admin can list phones");
    }
    {
        auto db = s.app.db();
        // Makes 600 phones last seen one second apart: number 599 gets 00:09:59 and number 600
        // gets 00:10:00. The zero-padded identifiers would not pass the validator, but a direct
        // insert does not go through it.
        db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
                   "INSERT INTO app_installs(install_tid, first_seen_at, last_seen_at) "
                   "SELECT printf('install_%022d', i), 'f', printf('2024-01-01T00:%02d:%02dZ', i / 60, i % 60) FROM n");
        db.execute("UPDATE app_installs SET revoked = 1, last_seen_at = '2025-01-01T00:00:00Z', label = 'top' "
                   "WHERE install_tid = 'install_0000000000000000000600'");
        // Two canvassers here and two track points below belong to the same phone. Counting over a
        // plain join of both would give 4 fixes, not the 2 expected further down.
        db.execute("INSERT INTO install_canvassers VALUES ('install_0000000000000000000600', 7, 'f', 'l'), "
                   "('install_0000000000000000000600', 8, 'f', 'l')");
        db.execute("UPDATE canvass_results SET install_tid = NULL");
        db.execute("INSERT INTO track_points(canvasser_id, lat, lng, recorded_at, install_tid) VALUES "
                   "(7, 0, 0, 'a', 'install_0000000000000000000600'), (7, 0, 0, 'b', 'install_0000000000000000000600')");
        // Marks the queue entry of phone 599 as delivered. The list reports that time as
        // registered_at_urnwell, while phone 598, still undelivered, shows null.
        db.execute("UPDATE sync_outbox SET synced_at = '2024-06-01T00:00:00Z' WHERE entity_tid = "
                   "'install_0000000000000000000599'");
        db.commit();
    }
    s.as_admin();
    const auto list = s.client().get("/api/installs").json()["installs"];
    ASSERT_EQ(list.size(), 500u);
    const auto& top = list[0];
    EXPECT_EQ(top["install_tid"], "install_0000000000000000000600");
    EXPECT_EQ(top["revoked"], true);
    EXPECT_EQ(top["results"], 0);
    EXPECT_EQ(top["fixes"], 2);
    const auto names = top["canvassers"].get<std::string>();
    // The order in which the names are joined is not fixed, so either one is accepted.
    EXPECT_TRUE(names == "Amina, Baraka" || names == "Baraka, Amina") << names;
    EXPECT_FALSE(top.contains("user_agent"));
    EXPECT_EQ(list[1]["registered_at_urnwell"], "2024-06-01T00:00:00Z");
    EXPECT_EQ(list[1]["canvassers"], nullptr);
    EXPECT_EQ(list[2]["registered_at_urnwell"], nullptr);
    // Newest first, index 0 is phone 600, so index 499 is 600 - 499 = 101 and the oldest hundred
    // are left out.
    EXPECT_EQ(list[499]["install_tid"], "install_0000000000000000000101");
}

TEST(InstallRevoke, TellsUrnwellFirstThenChangesTheLocalCopy) {
    Service s;
    s.as_canvasser();
    EXPECT_EQ(s.revoke(kPhone, "").error(), "Only an admin can block a phone");
    s.as_admin();
    EXPECT_EQ(s.revoke("install_" + std::string(21, 'a'), "").error(), "Not a valid install ID");
    // Reads the committed flag, to be compared with both the answer and what the peer was sent.
    const auto revoked = [&]() { return s.value("SELECT revoked FROM app_installs WHERE install_tid = ?", {kPhone}); };

    struct Case {
        const char* body;
        bool revoked;
    };
    // An empty body and a JSON null both mean block. Otherwise the value counts by truthiness: 1
    // blocks and 0 unblocks, but the text "false" blocks because it is a non-empty string.
    const Case cases[] = {{"", true},   {R"({"revoked": false})", false}, {R"({"revoked": 1})", true},
                          {R"({"revoked": 0})", false}, {R"({"revoked": "false"})", true}, {"null", true}};
    for (const auto& c : cases) {
        // Each case must find its own single request in the log, not those of earlier cases.
        s.urnwell.clear_log();
        const auto r = s.revoke(kPhone, c.body);
        ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
        EXPECT_EQ(r.json(), (Json{{"ok", true}, {"install_tid", kPhone}, {"revoked", c.revoked}}));
        EXPECT_EQ(revoked(), sql::Value(c.revoked ? 1 : 0)) << c.body;
        const auto sent = s.urnwell.requests_to("POST", kRevokePath);
        ASSERT_EQ(sent.size(), 1u) << c.body;
        EXPECT_EQ(sent[0].header("x-canvass-sync-secret"), "s3cret");
        // The peer receives a real JSON boolean, even where the admin's body held a number or a
        // string.
        EXPECT_EQ(Json::parse(sent[0].body), (Json{{"install_tid", kPhone}, {"revoked", c.revoked}}));
        // Counts requests to any path, so an extra call elsewhere would show up too.
        EXPECT_EQ(s.calls(), 1u);
    }

    // Refusals and failures change nothing here (the phone stays blocked).
    s.revoke(kPhone, "");
    s.urnwell.clear_log();
    // An array is refused before the voting system is contacted, unlike the failures below, which
    // happen during the call.
    const auto array = s.revoke(kPhone, "[false]");
    EXPECT_EQ(array.status, 400);
    EXPECT_EQ(s.calls(), 0u);
    struct Failure {
        PeerAnswer answer;
        const char* error;
    };
    // Would be a success if it came in time, but 2500 ms is past the service's timeout of 1
    // second.
    PeerAnswer slow = PeerAnswer::json(200, "{}");
    slow.delay = std::chrono::milliseconds(2500);
    // A redirect counts as a refusal. The last check of this test makes sure that its Location was
    // not followed.
    PeerAnswer moved = PeerAnswer::json(302, "{}");
    moved.headers = {{"Location", "/elsewhere"}};
    const Failure failures[] = {
        {PeerAnswer::json(404, "{}"), "Urnwell refused: HTTP 404"},
        {moved, "Urnwell refused: HTTP 302"},
        {slow, "Could not reach Urnwell, so nothing was changed: "},
        {PeerAnswer::dropped(), "Could not reach Urnwell, so nothing was changed: "},
    };
    for (const auto& f : failures) {
        s.urnwell.then("POST", kRevokePath, f.answer);
        // Asks to unblock a phone that is blocked, so a change applied in spite of the failure
        // would turn the flag to 0.
        const auto r = s.revoke(kPhone, R"({"revoked": false})");
        EXPECT_EQ(r.status, 502) << f.error;
        // Compares the beginning only, since the messages for an unreachable peer go on with
        // details of the failure.
        EXPECT_EQ(r.error().substr(0, std::string(f.error).size()), f.error) << r.error();
        EXPECT_EQ(revoked(), sql::Value(1)) << f.error;
    }
    EXPECT_TRUE(s.urnwell.requests_to("GET", "/elsewhere").empty());
}

// The missing secret is noticed before anything is sent or written, so both the peer's log and
// app_installs stay empty.
TEST(InstallRevoke, WithoutASecretNothingIsSent) {
    Service s("");
    s.as_admin();
    const auto r = s.revoke(kPhone, "");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "URNWELL_SYNC_SECRET is not set; Urnwell cannot be told");
    EXPECT_EQ(s.calls(), 0u);
    EXPECT_EQ(s.value("SELECT COUNT(*) FROM app_installs"), sql::Value(0));
}

TEST(InstallRevoke, ANeverSeenPhoneIsBlockedFromItsFirstRequest) {
    Service s;
    s.as_admin();
    ASSERT_EQ(s.revoke(kPhone, "").status, 200);
    // The row made by the revocation is also queued for the voting system, like that of a phone
    // that registered itself.
    EXPECT_EQ(s.value("SELECT COUNT(*) FROM sync_outbox WHERE entity_type = 'install' AND entity_tid = ? "
                      "AND synced_at IS NULL",
                      {kPhone}),
              sql::Value(1));
    // A second client with its own cookies, so the admin stays signed in on the first one and can
    // lift the block later.
    web::TestClient phone(s.app.app());
    testing::sign_in(phone, {.user_id = 7, .role = "canvasser"});
    const auto refused = phone.get("/api/walklists", {{"X-Install-Id", kPhone}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()["code"], "install_revoked");
    // A blocked phone can still ask for its own state here, although other API calls are refused.
    const auto me = phone.get("/api/installs/me", {{"X-Install-Id", kPhone}}).json();
    EXPECT_EQ(me["registered"], true);
    EXPECT_EQ(me["revoked"], true);
    EXPECT_EQ(phone.get("/api/walklists", {{"X-Install-Id", kPhone}}).status, 403);  // and restored later:
    s.revoke(kPhone, R"({"revoked": false})");
    // Checks that the refusal is gone, whatever else the route answers.
    EXPECT_NE(phone.get("/api/walklists", {{"X-Install-Id", kPhone}}).status, 403);
}

// With a connection passed in, apply_revocation writes on it and leaves the transaction open, so
// the caller decides whether to commit. The guard flag is set in that same uncommitted
// transaction, where the outbox triggers can see it.
TEST(InstallRevoke, OnTheCallersConnectionUnderTheEchoGuard) {
    Service s;
    auto db = sql::Db::open(s.app.db_path(), {.busy_ms = 5000, .foreign_keys = false});
    db.execute("UPDATE sync_control SET applying = 1");
    apply_revocation(s.app.context().state<Installs>(), kPhone, true, &db);
    EXPECT_TRUE(db.in_transaction());
    EXPECT_EQ(db.scalar("SELECT revoked FROM app_installs"), sql::Value(1));
    // With applying set, the new row is not queued, so a change that came from the voting system
    // is not sent back to it.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sync_outbox WHERE entity_type = 'install'"), sql::Value(0));
    db.rollback();
    // Read through another connection: the rollback removed the row, so nothing was committed on
    // the side.
    EXPECT_EQ(s.value("SELECT COUNT(*) FROM app_installs"), sql::Value(0));
}

TEST(TypedLookup, FindsRecordsAndPhonesForAdmins) {
    Service s;
    // Well-formed but stored nowhere, which gives "voter not found" and not a complaint about its
    // form.
    const std::string voter = new_voter_id();
    const std::string campaign = new_campaign_id();
    {
        auto db = s.app.db();
        db.execute("INSERT INTO campaigns(id, name, campaign_id) VALUES (3, 'North', ?)", {campaign});
        db.execute("UPDATE canvassers SET pass = 'secret-hash' WHERE id = 7");
        db.commit();
    }
    // Gives the phone a row without blocking it. The connection above has committed by now, so its
    // write lock is free.
    apply_revocation(s.app.context().state<Installs>(), kPhone, false);
    const std::string canvasser = new_canvasser_id();
    {
        auto db = s.app.db();
        db.execute("UPDATE canvassers SET canvasser_tid = ? WHERE id = 7", {canvasser});
        db.commit();
    }
    s.as_canvasser();
    EXPECT_EQ(s.client().get("/api/typed/" + canvasser).error(), "Admin only");
    s.client().clear_cookies();
    EXPECT_EQ(s.client().get("/api/typed/" + canvasser).status, 403);
    s.as_admin();
    struct Case {
        std::string id;
        int status;
        std::string error;  // or the answer's type
    };
    // The identifiers fail at successive stages: bad form, unknown prefix, a known kind that this
    // route does not look up, and a kind it does look up but without a matching row. The one
    // ending in "0" has the right length and fails on that character.
    const std::vector<Case> cases = {
        {"install_" + std::string(21, 'a'), 400, "Malformed install ID"},
        {"install_" + std::string(21, 'a') + "0", 400, "Malformed install ID"},
        {"install_" + std::string(22, 'b'), 404, "install not found"},
        {"hello", 400, "Not a typed ID (no prefix): "},
        {"registration_" + std::string(22, 'a'), 400, "Unknown typed ID prefix: "},
        {new_session_id(), 404, "Unknown type: session"},
        {new_assignment_id(), 404, "Unknown type: assignment"},
        {new_station_id(), 404, "Unknown type: station"},
        {voter, 404, "voter not found"},
        {campaign, 200, "campaign"},
        {canvasser, 200, "canvasser"},
        {kPhone, 200, "install"},
    };
    for (const auto& c : cases) {
        const auto r = s.client().get("/api/typed/" + c.id);
        EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.json()["type"], c.error) << c.id;
        } else {
            EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.id;
        }
    }
    const auto cv = s.client().get("/api/typed/" + canvasser).json()["entity"];
    EXPECT_EQ(cv["id"], 7);
    EXPECT_EQ(cv["full_name"], "Amina");
    // The password column was filled above, so its absence here shows that the route leaves it
    // out.
    EXPECT_FALSE(cv.contains("pass"));
    EXPECT_EQ(s.client().get("/api/typed/" + campaign).json()["entity"]["name"], "North");
    // The lookup gives the stored number 0, whereas the list and /api/installs/me answer with a
    // boolean.
    EXPECT_EQ(s.client().get("/api/typed/" + kPhone).json()["entity"]["revoked"], 0);
}

}  // namespace
}  // namespace canvass::identity
