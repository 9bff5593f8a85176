/*
 * Drives the login, me and logout routes through a test client and checks the status, the message,
 * the session left behind and the number of Argon2 checks spent. A login with a readable station
 * is a canvasser's and is answered from that station's database; without one it is an admin's and
 * needs the platform database. The client's cookies carry the session from one request to the
 * next, so tests clear them or overwrite the session where a fresh start matters. Tests that
 * change the platform database or its URL also close its pool, because an open connection or a
 * remembered failure would hide the change.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api_fixture.h"
#include "core/crypto.h"

namespace canvass::store::field {
namespace {

using web::Json;

// One text for a wrong password, an unknown user and an unknown station, so the answer does not
// tell which of them was wrong.
constexpr const char* kBadCanvasser = "Invalid station code, username or password";
// Answered when no station could be read from the body, hence the reminder for canvassers who left
// it out.
constexpr const char* kBadAdmin = "Invalid username or password. Canvassers also need their station code.";
constexpr const char* kPending =
    "Your registration is awaiting approval. You will be able to sign in once an admin approves it.";

using SignIn = FieldApi;

TEST_F(SignIn, AnswersAndArgon2ChecksPerCase) {
    // Both applicants register at ABC with the password regpw1. The first tuple fixes the element
    // type and the second pair of braces converts to it.
    for (const auto& [user, status, reason] : {std::tuple{"newbie", "pending", ""}, {"nope", "rejected", "no ID"}}) {
        platform.q("INSERT INTO registrations (registration_tid, username, pass_hash, full_name, station_code, status, "
                   "reject_reason) VALUES ($1, $2, $3, 'N', 'ABC', $4, $5)",
                   {std::string("registration_") + user, user, hash_password("regpw1"), status, reason});
    }
    struct Case {
        std::string name;
        std::string body;  // raw request body
        int status;
        std::string error;
        long checks;  // Argon2 checks of the sign-in itself (a registration hint checks its own hash)
        // Expected registration_pending member; null stands for an answer without it, matching the
        // default passed to value() below.
        Json extra = nullptr;
    };
    // Three rules run through the table. Missing or blank credentials are refused before any
    // hashing, so they cost 0 checks. Past that point an unknown user or station costs the same 1
    // check as a wrong password. A special state (switched off, suspended, pending, rejected) is
    // told only to someone who gave the right password; with a wrong one the answer is the plain
    // 401. The numeric station 12 still counts as a station, which is why it gets the canvasser
    // text.
    const std::vector<Case> cases = {
        {"not JSON", "{oops", 400, "Username and password required", 0},
        {"empty body", "", 400, "Username and password required", 0},
        {"not an object", "[1,2]", 400, "Username and password required", 0},
        {"blank password", R"({"username":"jo","password":"   ","station":"ABC"})", 400, "Username and password required", 0},
        {"null username", R"({"username":null,"password":"pw1234","station":"ABC"})", 400, "Username and password required", 0},
        {"trimmed fields", R"({"username":" jo ","password":" pw1234 ","station":" ABC "})", 200, "", 1},
        {"wrong password", R"({"username":"jo","password":"nope12","station":"ABC"})", 401, kBadCanvasser, 1},
        {"unknown user", R"({"username":"ghost","password":"pw1234","station":"ABC"})", 401, kBadCanvasser, 1},
        {"unknown station", R"({"username":"jo","password":"pw1234","station":"NOPE"})", 401, kBadCanvasser, 1},
        {"user case counts", R"({"username":"JO","password":"pw1234","station":"ABC"})", 401, kBadCanvasser, 1},
        {"admin with a station", R"({"username":"boss","password":"adminpw","station":"ABC"})", 401, kBadCanvasser, 1},
        {"canvasser without station", R"({"username":"jo","password":"pw1234"})", 401, kBadAdmin, 1},
        {"admin wrong password", R"({"username":"boss","password":"x"})", 401, kBadAdmin, 1},
        {"admin", R"({"username":"boss","password":" adminpw "})", 200, "", 1},
        {"switched off", R"({"username":"offy","password":"pw1234","station":"ABC"})", 403,
         "This account is switched off. Ask your supervisor.", 1},
        {"switched off wrong password", R"({"username":"offy","password":"bad","station":"ABC"})", 401, kBadCanvasser, 1},
        {"suspended, switched off, right password", R"({"username":"sus","password":"pw1234","station":"SUS"})", 403,
         "Your polling station is suspended.", 1},
        {"suspended, wrong password", R"({"username":"sus","password":"bad","station":"SUS"})", 401, kBadCanvasser, 1},
        {"pending registration", R"({"username":"newbie","password":"regpw1","station":"ABC"})", 403, kPending, 1,
         true},
        {"pending, wrong password", R"({"username":"newbie","password":"other","station":"ABC"})", 401, kBadCanvasser, 1},
        {"pending at another station", R"({"username":"newbie","password":"regpw1","station":"SUS"})", 401, kBadCanvasser, 1},
        {"rejected registration", R"({"username":"nope","password":"regpw1","station":"ABC"})", 403,
         "Your registration was not approved: no ID", 1, true},
        {"a code made of digits", R"({"username":"jo","password":"pw1234","station":12})", 401, kBadCanvasser, 1},
    };
    // A reference to the live counter, which keeps growing over the cases; the loop therefore
    // compares differences.
    const auto& checks = accounts_state(ctx).sign_in_checks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused sign-in leaves an existing session alone, so cookies from an earlier 200 case
        // would make the empty-role check below fail.
        client.clear_cookies();
        const long before = checks.load();
        auto r = client.post_body("/api/v2/login", c.body, "application/json");
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(checks.load() - before, c.checks);
        no_secret(r);
        if (c.status != 200) {
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(r.json().value("registration_pending", Json(nullptr)), c.extra);
            EXPECT_EQ(testing::session_of(client).value("role", ""), "");
        }
    }
}

TEST_F(SignIn, TheDummyHashIsMadeByTheFirstUnknownUserNotByLoading) {
    // Loading the application (every group, as the server loads it) hashes nothing; a known
    // account's failed sign-in needs no dummy either.
    const auto& st = accounts_state(ctx);
    EXPECT_FALSE(st.dummy_made());
    EXPECT_EQ(client.post("/api/v2/login", {{"username", "jo"}, {"password", "bad"}, {"station", "ABC"}}).status, 401);
    // The wrong password was checked against jo's own hash, so the dummy is still not needed.
    EXPECT_FALSE(st.dummy_made());
    // An unknown user still costs one full Argon2 check, against the dummy made then, and later
    // ones reuse it.
    for (const char* station : {"ABC", "NOPE"}) {
        SCOPED_TRACE(station);
        const long before = st.sign_in_checks.load();
        EXPECT_EQ(client.post("/api/v2/login", {{"username", "ghost"}, {"password", "pw1234"}, {"station", station}}).status,
                  401);
        // The first round also makes the dummy, yet the count rises by 1: hashing the dummy is not
        // counted as a check.
        EXPECT_EQ(st.sign_in_checks.load() - before, 1);
        EXPECT_TRUE(st.dummy_made());
        EXPECT_TRUE(st.dummy().starts_with("$argon2id$"));
        // The dummy carries the current Argon2 parameters, so checking against it costs what a
        // check against an up-to-date account hash does.
        EXPECT_FALSE(core::argon2_needs_rehash(st.dummy()));
    }
}

// One long sequence in which later steps rely on the session left by earlier ones, so the order of
// the blocks matters.
TEST_F(SignIn, SessionsAndTheSignedInAccount) {
    // A canvasser sign-in answers the account and writes only the canvasser keys.
    as_admin();
    auto r = client.post("/api/v2/login", {{"username", "jo"}, {"password", "pw1234"}, {"station", "ABC"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json account{{"role", "canvasser"}, {"canvasser_tid", jo}, {"username", "jo"}, {"full_name", "Jo Kamau"},
                       {"campaign_tid", nullptr}, {"station", {{"station_tid", "station_A"}, {"code", "ABC"}, {"name", "Alpha"}}}};
    EXPECT_EQ(r.json(), account);
    Json s = testing::session_of(client);
    // The client was signed in as an admin just before; a leftover admin_tid would mix two
    // identities in one session.
    EXPECT_FALSE(s.contains("admin_tid"));
    EXPECT_EQ(s["role"], "canvasser");
    EXPECT_EQ(s["user_id"], jo);
    EXPECT_EQ(s["station_tid"], "station_A");
    // A refused sign-in keeps the session working.
    EXPECT_EQ(client.post("/api/v2/login", {{"username", "jo"}, {"password", "bad"}, {"station", "ABC"}}).status, 401);
    // Its me reads the account again (only what the answer needs) and answers it as the sign-in did.
    r = client.get("/api/v2/me");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), account);
    no_secret(r);
    // Switched off: the next me ends the session.
    deactivate(*db("ABC"), app.clock(), jo);
    r = client.get("/api/v2/me");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error(), "Account no longer exists");
    // The 401 above cleared the session, so the second call finds nobody signed in and gives a
    // different message.
    EXPECT_EQ(client.get("/api/v2/me").error(), "Sign in required");

    // An admin's me reads the session only.
    r = client.post("/api/v2/login", {{"username", "boss"}, {"password", "adminpw"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (Json{{"role", "admin"}, {"admin_tid", "admin_1"}, {"username", "boss"}}));
    // No username here, unlike the sign-in answer: the session supplies the role and admin_tid,
    // and the account is not looked up.
    EXPECT_EQ(client.get("/api/v2/me").json(), (Json{{"role", "admin"}, {"admin_tid", "admin_1"}}));
    testing::set_session(client, {{"role", "admin"}});
    EXPECT_EQ(client.get("/api/v2/me").json(), (Json{{"role", "admin"}, {"admin_tid", nullptr}}));
    // Its answer is written as every JSON answer is, whatever the identifier holds.
    for (const Json& tid : {Json("a\"d\\m\u00efn\n"), Json(7), Json(nullptr)}) {
        // The string holds a quote, a backslash, a non-ASCII letter and a newline, which would
        // expose an answer pasted together without escaping. The number 7 is not a string and is
        // answered as null.
        testing::set_session(client, {{"role", "admin"}, {"admin_tid", tid}});
        r = client.get("/api/v2/me");
        EXPECT_EQ(r.body, web::json_answer_text(Json{{"role", "admin"}, {"admin_tid", tid.is_string() ? tid : Json(nullptr)}}) + "\n")
            << tid.dump();
    }
    // A suspended station gives 409 and keeps the session, whereas a switched-off account gives
    // 401 and loses it.
    testing::set_session(client, {{"role", "canvasser"}, {"canvasser_tid", sus}, {"station_tid", "station_S"}});
    r = client.get("/api/v2/me");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), "This polling station is suspended.");
    EXPECT_EQ(testing::session_of(client)["station_tid"], "station_S");  // not cleared

    EXPECT_EQ(client.post("/api/v2/logout", Json::object()).json(), (Json{{"ok", true}}));
    EXPECT_EQ(testing::session_of(client).value("role", ""), "");
    client.clear_cookies();
    // Logging out without a session succeeds too, so a repeated logout is harmless.
    EXPECT_EQ(client.post("/api/v2/logout", Json::object()).json(), (Json{{"ok", true}}));
}

TEST_F(SignIn, CanvassersSignInWhilePostgresIsDownAdminsGet503) {
    // Without this look-up the station code would have to be resolved in Postgres, and the sign-in
    // below would fail for that reason.
    ASSERT_TRUE(reg.get_by_code("ABC"));  // looked up once: the local copy knows it
    relay.cut();
    auto r = client.post("/api/v2/login", {{"username", "jo"}, {"password", "pw1234"}, {"station", "ABC"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(client.get("/api/v2/me").status, 200);
    // Drops the canvasser's session so that the admin sign-in starts from nothing.
    client.clear_cookies();
    r = client.post("/api/v2/login", {{"username", "boss"}, {"password", "adminpw"}});
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.error(), PLATFORM_UNREACHABLE_MESSAGE);
    relay.restore();
}

// A platform database that a newer version upgraded is refused with the reason and what to do.
TEST_F(SignIn, APlatformDatabaseFromANewerVersionIsRefusedWithItsReason) {
    platform.q("UPDATE schema_info SET value = '2' WHERE key = 'schema_compat_floor'");
    // Makes the next sign-in open a new connection and meet the raised floor instead of reusing
    // one opened before the update.
    platform.close_pool();
    auto r = client.post("/api/v2/login", {{"username", "boss"}, {"password", "adminpw"}});
    EXPECT_EQ(r.status, 503) << r.body;
    // rfind with position 0 matches at the start only, so this is a prefix test and the rest of
    // the message may vary.
    EXPECT_EQ(r.error().rfind("The platform database was upgraded by a newer version of this app", 0), 0u) << r.body;
    // A connection of its own, because the platform object refuses to open this database until the
    // floor is lowered again.
    auto direct = sql::PgConnection::open(pg.url());
    direct.exec("UPDATE schema_info SET value = '1' WHERE key = 'schema_compat_floor'");
    platform.close_pool();
    EXPECT_EQ(client.post("/api/v2/login", {{"username", "boss"}, {"password", "adminpw"}}).status, 200);
}

// A platform database whose port refuses connections: the refused opening and the few seconds in
// which it is remembered read alike, on the sign-in, the station registry and the admin group.
TEST_F(SignIn, AnUnreachablePlatformReadsAlikeOnEveryRoute) {
    struct Case {
        std::string name;
        // A callback rather than a prepared request: cookies are cleared before each attempt, so
        // the admin cases must sign in again inside it.
        std::function<web::TestResponse()> send;
    };
    const std::vector<Case> cases = {
        {"admin sign-in", [&] { return client.post("/api/v2/login", {{"username", "boss"}, {"password", "adminpw"}}); }},
        {"station suspension", [&] { as_admin(); return client.post("/api/stations/station_A/suspend", Json::object()); }},
        {"audit listing", [&] { as_admin(); return client.get("/api/v2/admin/audit"); }},
    };
    env.set("DATABASE_URL", pg.unreachable_url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.close_pool();  // forgets the failed opening too
        // The label serves the failure trace. The first round tries to open and is refused; the
        // second falls in the time the failure is remembered and must read the same.
        for (const char* attempt : {"refused", "remembered"}) {
            SCOPED_TRACE(attempt);
            client.clear_cookies();
            auto r = c.send();
            EXPECT_EQ(r.status, 503) << r.body;
            EXPECT_EQ(r.error(), PLATFORM_UNREACHABLE_MESSAGE);
        }
    }
    env.set("DATABASE_URL", std::nullopt);
    // Otherwise the remembered refusal could answer in place of the message about the missing
    // setting.
    platform.close_pool();
    auto r = client.post("/api/v2/login", {{"username", "boss"}, {"password", "adminpw"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error(), "DATABASE_URL is not set.");
}

TEST_F(SignIn, RepeatedFailuresLockThroughTheThrottle) {
    int status = 0;
    // Stops at the first 429, so the test does not pin the exact limit, only that 12 failures are
    // enough to reach it.
    for (int i = 0; i < 12 && status != 429; ++i)
        status = client.post("/api/v2/login", {{"username", "jo"}, {"password", "bad"}, {"station", "ABC"}}).status;
    EXPECT_EQ(status, 429);
    // Locked: even the right password is not checked.
    EXPECT_EQ(client.post("/api/v2/login", {{"username", "jo"}, {"password", "pw1234"}, {"station", "ABC"}}).status, 429);
}

// A station member the view cannot read (true, an array, an object) leaves it an admin sign-in,
// so it must count against the admin, however it changes from one try to the next.
TEST_F(SignIn, AStationTheViewIgnoresCannotDodgeTheThrottle) {
    // Six failures, each with a different station value. Were that value part of what the throttle
    // counts by, each would start its own count.
    const std::vector<Json> stations = {Json::array({1}), Json::array({2}), Json{{"n", 3}}, true,
                                        Json::array({4}), Json{{"n", 5}}};
    for (const auto& station : stations) {
        auto r = client.post("/api/v2/login", {{"username", "boss"}, {"password", "wrong"}, {"station", station}});
        EXPECT_EQ(r.status, 401) << station.dump();
        // The admin text shows that the station was ignored and the try handled as an admin
        // sign-in.
        EXPECT_EQ(r.error(), kBadAdmin);
    }
    // After six answers of 401 the right password gets 429, both with a station value not tried
    // before and with none. The failures were therefore added up under the admin alone.
    for (const auto& station : {Json::array({99}), Json(nullptr)}) {
        Json body = {{"username", "boss"}, {"password", "adminpw"}};
        // Null means leaving the member out of the body, not sending a null.
        if (!station.is_null()) body["station"] = station;
        EXPECT_EQ(client.post("/api/v2/login", body).status, 429) << station.dump();
    }
}

}  // namespace
}  // namespace canvass::store::field
