// The admin routes over canvasser accounts: list, create, switch and new password, with the
// roster copied into the platform database and never a password hash outside the station.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "core/timefmt.h"
#include "hq/admin_ingest/roster.h"

namespace canvass::store::field {
namespace {

using web::Json;

// Starts with jo and offy of station ABC in the platform's copy, an empty station BRV, and a
// client signed in as the admin through the real login. The account in the suspended station is
// not copied.
struct CanvasserAdmin : FieldApi {
    void SetUp() override {
        FieldApi::SetUp();
        add("station_B", "BRV", "Bravo");
        // The base set-up creates its accounts by calling create directly, which does not copy
        // them to the platform; the admin routes need that copy.
        admin_ingest::replicate_roster(ctx, row("ABC"));
        client.clear_cookies();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // the admin session.
        ASSERT_EQ(client.post("/api/v2/login", {{"username", "boss"}, {"password", "adminpw"}}).status, 200);
    }
    // Reads the platform's copy, not the station's own row; empty when the account has not been
    // copied.
    std::optional<sql::PgRow> copy_of(const std::string& tid) {
        return platform.q1("SELECT * FROM field_canvassers WHERE canvasser_tid = $1", {tid});
    }
};

// The cases run in order on one database. The username "x" can come back in many rows because each
// of those requests is refused and leaves nothing behind.
TEST_F(CanvasserAdmin, CreateCaseByCase) {
    const std::string kRequired = "username, full_name and a password of at least 6 characters are required";
    const std::string kStation = "Name the station this canvasser works in (\"station\": <code>).";
    struct Case {
        std::string name;
        std::string body;  // raw
        int status;
        std::string error;  // empty: created
    };
    // The password length is counted in code points after trimming. Six Cyrillic letters pass;
    // five fail although they take 10 bytes in UTF-8; "  abcde  " has 9 characters but 5 once
    // trimmed. Usernames are compared with case, so "JO" can stand beside "jo". A station may be
    // named by its code or its identifier.
    const std::vector<Case> cases = {
        {"six Cyrillic letters", R"({"username":"ivan","password":"пароль","full_name":"Ivan","station":"ABC"})", 201, ""},
        {"five Cyrillic letters", R"({"username":"ivan2","password":"парол","full_name":"Ivan","station":"ABC"})", 400, kRequired},
        {"five and blanks", R"({"username":"ivan3","password":"  abcde  ","full_name":"Ivan","station":"ABC"})", 400, kRequired},
        {"blanks-only name", R"({"username":"x","password":"secret1","full_name":"   ","station":"ABC"})", 400, kRequired},
        {"no username", R"({"password":"secret1","full_name":"X","station":"ABC"})", 400, kRequired},
        {"no station", R"({"username":"x","password":"secret1","full_name":"X"})", 400, kStation},
        {"station 0", R"({"username":"x","password":"secret1","full_name":"X","station":0})", 400, kStation},
        {"unknown station", R"({"username":"x","password":"secret1","full_name":"X","station":"NOPE"})", 404,
         "Unknown polling station"},
        {"suspended station", R"({"username":"x","password":"secret1","full_name":"X","station":"SUS"})", 409,
         "This polling station is suspended."},
        {"taken in the station", R"({"username":"jo","password":"secret1","full_name":"X","station":"ABC"})", 409,
         "That username is taken."},
        {"case differs", R"({"username":"JO","password":"secret1","full_name":"Big Jo","station":"ABC"})", 201, ""},
        {"same name elsewhere, by identifier", R"({"username":" jo ","password":"secret1","full_name":" Jo B ","station":"station_B"})",
         201, ""},
        {"not an object", R"(["jo"])", 400, "Send the request as a JSON object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted around each request, so a refusal is shown to add nothing to the copy and a
        // success exactly one row, whatever the earlier cases left.
        const auto before = platform.q1("SELECT COUNT(*) AS n FROM field_canvassers")->at("n").get<long>();
        auto r = client.post_body("/api/v2/canvassers", c.body, "application/json");
        EXPECT_EQ(r.status, c.status) << r.body;
        no_secret(r);
        const auto after = platform.q1("SELECT COUNT(*) AS n FROM field_canvassers")->at("n").get<long>();
        if (c.error.empty()) {
            const std::string tid = r.json()["canvasser_tid"];
            // rfind with position 0 can match at the start alone, so this is a prefix test.
            EXPECT_EQ(tid.rfind("canvasser_", 0), 0u);
            EXPECT_TRUE(copy_of(tid)) << "copied at once";
            EXPECT_EQ(after, before + 1);
        } else {
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(after, before);
        }
    }
    StationRow suspended = row("SUS");
    suspended.status = "active";  // to look inside
    // The one account is the one the fixture put there.
    EXPECT_EQ(reg.db_for(suspended)->scalar("SELECT COUNT(*) FROM canvassers")->as_int(), 1);  // nothing created there
    // BRV had no accounts before the table ran, so this row comes from the case that sent " jo "
    // and " Jo B " to station_B.
    const auto bravo = db("BRV")->one("SELECT username, full_name FROM canvassers");
    EXPECT_EQ((*bravo)["username"].as_text(), "jo");  // stored trimmed
    EXPECT_EQ((*bravo)["full_name"].as_text(), "Jo B");
    // What was set signs in (the six Cyrillic letters).
    client.clear_cookies();
    EXPECT_EQ(client.post("/api/v2/login", {{"username", "ivan"}, {"password", "пароль"}, {"station", "ABC"}}).status, 200);
}

TEST_F(CanvasserAdmin, ListSwitchAndPassword) {
    auto r = client.get("/api/v2/canvassers");
    ASSERT_EQ(r.status, 200);
    no_secret(r);
    ASSERT_EQ(r.json().size(), 2u);
    // "Jo Kamau" sorts before "Off Y", so index 1 is offy, which the fixture deactivated.
    EXPECT_EQ(r.json()[0]["full_name"], "Jo Kamau");  // by full_name
    EXPECT_EQ(r.json()[1]["active"], false);
    // The time must go out in the HTTP date form, not as the database writes it.
    EXPECT_TRUE(core::parse_imf_fixdate(r.json()[0]["received_at"].get<std::string>()));
    // Pins the number of fields, so a column added to the answer fails here even if no_secret does
    // not catch it.
    EXPECT_EQ(r.json()[0].size(), 8u);
    ASSERT_EQ(client.post("/api/v2/canvassers", {{"username", "bo"}, {"password", "secret1"}, {"full_name", "Bo"},
                                                 {"station", "BRV"}}).status, 201);
    EXPECT_EQ(client.get("/api/v2/canvassers").json().size(), 3u);
    EXPECT_EQ(client.get("/api/v2/canvassers?station=BRV").json().size(), 1u);
    EXPECT_EQ(client.get("/api/v2/canvassers?station=station_A").json().size(), 2u);
    // A station that is not known does not narrow the list: the three accounts come back, as
    // without the parameter.
    EXPECT_EQ(client.get("/api/v2/canvassers?station=NOPE").json().size(), 3u);

    const std::string kSay = "Say whether the account should be active (\"active\": true or false).";
    struct Switch {
        std::string body;
        int status;
        Json answer;
    };
    const std::string path = "/api/v2/canvassers/" + jo + "/active";
    // The requests run in order on one account. Numbers and null count by truth, so 2 switches on
    // and null switches off, while strings, arrays and a missing key are refused. The last
    // accepted request switches the account on, which lets the checks after the loop show that the
    // refusals left it so.
    for (const auto& s : std::vector<Switch>{
             {R"({"active":false})", 200, {{"ok", true}, {"active", false}}},
             {R"({"active":false})", 200, {{"ok", true}, {"active", false}}},
             {R"({"active":2})", 200, {{"ok", true}, {"active", true}}},
             {R"({"active":null})", 200, {{"ok", true}, {"active", false}}},
             {R"({"active":true})", 200, {{"ok", true}, {"active", true}}},
             {R"({"active":"false"})", 400, {{"error", kSay}}},
             {R"({"active":"1"})", 400, {{"error", kSay}}},
             {R"({"active":[]})", 400, {{"error", kSay}}},
             {R"({})", 400, {{"error", kSay}}},
             {R"(7)", 400, {{"error", "Send the request as a JSON object."}}},
         }) {
        SCOPED_TRACE(s.body);
        r = client.post_body(path, s.body, "application/json");
        EXPECT_EQ(r.status, s.status) << r.body;
        EXPECT_EQ(r.json(), s.answer);
    }
    EXPECT_EQ(get(*db("ABC"), jo).value()["active"].as_int(), 1);  // the refused ones changed nothing
    // The switch reaches the platform's copy as well as the station, with no separate roster run
    // in the test.
    EXPECT_EQ((*copy_of(jo))["active"], true);

    // A body refusal comes before the look-up; an account the copy does not know is 404.
    EXPECT_EQ(client.post("/api/v2/canvassers/canvasser_nobody/active", Json::object()).status, 400);
    EXPECT_EQ(client.post("/api/v2/canvassers/canvasser_nobody/active", {{"active", true}}).error(), "Unknown canvasser");
    // Created directly in the station, so the platform's copy does not have it. Both routes answer
    // 404 although the account exists.
    const auto uncopied = create(reg, app.clock(), row("ABC"), "newer", "secret1", "Newer");
    EXPECT_EQ(client.post("/api/v2/canvassers/" + uncopied + "/active", {{"active", false}}).status, 404);
    EXPECT_EQ(client.post("/api/v2/canvassers/" + uncopied + "/password", {{"password", "secret2"}}).status, 404);

    // A new password: 6 code points pass, 5 fail; it signs in and never reaches PostgreSQL.
    const std::string pw = "/api/v2/canvassers/" + jo + "/password";
    EXPECT_EQ(client.post(pw, {{"password", "abcde"}}).error(), "Password must be at least 6 characters");
    // A value that is not a string is answered like a password that is too short.
    EXPECT_EQ(client.post(pw, {{"password", false}}).error(), "Password must be at least 6 characters");
    // "x" is too short and the account unknown; 400 shows that the password is checked first.
    EXPECT_EQ(client.post("/api/v2/canvassers/canvasser_nobody/password", {{"password", "x"}}).status, 400);
    // Kept to compare after the change: a roster copy in between would be expected to renew this
    // time.
    const auto received = (*copy_of(jo))["received_at"];
    // Trimmed, this is 6 code points in 11 bytes. The sign-in below uses it without the blanks.
    r = client.post(pw, {{"password", " новый1 "}});
    EXPECT_EQ(r.json(), (Json{{"ok", true}}));
    EXPECT_EQ((*copy_of(jo))["received_at"], received);  // no roster copy for a password
    // Searches the whole row as text, so a hash is found whichever column holds it.
    for (const auto& row : platform.q("SELECT * FROM field_canvassers")) EXPECT_EQ(row.dump().find("$argon2"), std::string::npos);
    client.clear_cookies();
    EXPECT_EQ(client.post("/api/v2/login", {{"username", "jo"}, {"password", "новый1"}, {"station", "ABC"}}).status, 200);
    // The old password stops working. The client still holds the session of the successful sign-in
    // before it, so the next request is refused for its role with "Not allowed"; once the cookies
    // are gone the answer is "Sign in required".
    EXPECT_EQ(client.post("/api/v2/login", {{"username", "jo"}, {"password", "pw1234"}, {"station", "ABC"}}).status, 401);
    // Canvassers are not admins.
    EXPECT_EQ(client.get("/api/v2/canvassers").error(), "Not allowed");
    client.clear_cookies();
    EXPECT_EQ(client.get("/api/v2/canvassers").error(), "Sign in required");
}

TEST_F(CanvasserAdmin, AFailingRosterCopyKeepsTheAnswerAndTheAccount) {
    // Takes away just the table the copy writes to. The rest of the platform database still
    // answers, so the failure falls on the roster step and not on the sign-in or the station
    // look-up.
    platform.q("ALTER TABLE field_canvassers RENAME TO field_canvassers_away");
    auto r = client.post("/api/v2/canvassers", {{"username", "kim"}, {"password", "secret1"}, {"full_name", "Kim"},
                                                {"station", "ABC"}});
    EXPECT_EQ(r.status, 201) << r.body;
    // The account is in the station although its copy failed, which is why the answer is 201 and
    // not an error.
    EXPECT_TRUE(find(reg, row("ABC"), "kim"));
    platform.q("ALTER TABLE field_canvassers_away RENAME TO field_canvassers");
    // The next copy brings it (the watermark did not move past it).
    admin_ingest::replicate_roster(ctx, row("ABC"));
    EXPECT_TRUE(copy_of(r.json()["canvasser_tid"]));
}

// The station database holds a NUL or bytes that are not UTF-8 as sent; PostgreSQL holds neither.
// Such an account is copied with U+FFFD in their place, and never stops the roster copy of the
// accounts after it.
TEST_F(CanvasserAdmin, TextThePlatformCannotHoldIsCopiedReplacedAndTheRosterFlowsOn) {
    // The explicit length 6 is needed because the literal holds a NUL, where a plain conversion
    // would stop after "Ann". The byte 0xff cannot occur in UTF-8, so the name has one character
    // of each kind that PostgreSQL refuses.
    const std::string odd_name = std::string("Ann\0e ", 6) + "\xff";
    auto r = client.post("/api/v2/canvassers", {{"username", std::string("ann\0", 4)}, {"password", "secret1"},
                                                {"full_name", "Ann"}, {"station", "ABC"}});
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string ann = r.json()["canvasser_tid"];
    // Written straight to the station, so no route sees the odd name. The far-future time puts the
    // row past the watermark, so the copy run by the next create has to read it.
    db("ABC")->execute("UPDATE canvassers SET full_name = ?, updated_at = '2999-01-01 00:00:00' WHERE canvasser_tid = ?",
                       {odd_name, ann});
    // This request starts the copy that meets both rows; bo must arrive in spite of the odd one.
    r = client.post("/api/v2/canvassers", {{"username", "bo"}, {"password", "secret1"}, {"full_name", "Bo"}, {"station", "ABC"}});
    ASSERT_EQ(r.status, 201) << r.body;
    const auto bo = copy_of(r.json()["canvasser_tid"]);
    ASSERT_TRUE(bo) << "copied at once, after the odd row";
    const auto copied = copy_of(ann);
    ASSERT_TRUE(copied);
    EXPECT_EQ((*copied)["username"], "ann\xef\xbf\xbd");
    // The bytes ef bf bd are U+FFFD in UTF-8, once for the NUL and once for 0xff. The literal is
    // split before "e" because a hex escape takes in the hex digits after it, and "\xbde" would be
    // read as one escape.
    EXPECT_EQ((*copied)["full_name"], "Ann\xef\xbf\xbd" "e \xef\xbf\xbd");
    // Found by the four bytes that were sent, NUL included: the replacement is made in the copy,
    // not in the station.
    EXPECT_EQ(find(reg, row("ABC"), std::string("ann\0", 4)).has_value(), true) << "the station keeps what was sent";
}

TEST_F(CanvasserAdmin, PostgresCutIs503WhereTheCopyIsNeeded) {
    // Cut after the set-up, whose inserts, roster copy and sign-in need PostgreSQL.
    relay.cut();
    for (const auto& [method, path] : {std::pair{"GET", "/api/v2/canvassers"},
                                       {"POST", "/api/v2/canvassers/canvasser_x/active"},
                                       {"POST", "/api/v2/canvassers/canvasser_x/password"}}) {
        SCOPED_TRACE(path);
        // One body serves both POST routes, with a valid password and a valid switch. A refused
        // body would give 400 before the account is looked up, and the lost connection would not
        // show.
        auto r = std::string(method) == "GET" ? client.get(path)
                                              : client.post(path, {{"password", "secret1"}, {"active", true}});
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.error(), PLATFORM_UNREACHABLE_MESSAGE);
    }
    // The station is found in the registry's local copy and the account lives in the station:
    // creating it works, and the roster reaches the copy later.
    auto r = client.post("/api/v2/canvassers", {{"username", "kim"}, {"password", "secret1"}, {"full_name", "Kim"},
                                                {"station", "ABC"}});
    EXPECT_EQ(r.status, 201) << r.body;
    // Must come before the roster copy, which writes through the same relay.
    relay.restore();
    admin_ingest::replicate_roster(ctx, row("ABC"));
    EXPECT_TRUE(copy_of(r.json()["canvasser_tid"]));
}

// The watermark is the newest updated_at already copied, kept in the station's own sync_cursor
// table. A normal run reads the accounts from that time on, and a full run ignores it.
TEST_F(CanvasserAdmin, TheRosterCopyFollowsItsWatermark) {
    auto a = row("ABC");
    auto d = db("ABC");
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM sync_cursor WHERE name = 'admin_roster'")->as_int(), 1);
    const std::string mark = d->scalar("SELECT value FROM sync_cursor WHERE name = 'admin_roster'")->as_text();
    EXPECT_EQ(mark, d->scalar("SELECT MAX(updated_at) FROM canvassers")->as_text());
    // Both accounts share the newest second: both are read again.
    EXPECT_EQ(admin_ingest::replicate_roster(ctx, a), 2);
    // Moves jo behind the watermark and changes the username in one step, so a normal run passes
    // the change over and reads offy alone, giving 1.
    d->execute("UPDATE canvassers SET updated_at = '2000-01-01 00:00:00', username = 'jo2' WHERE canvasser_tid = ?", {jo});
    EXPECT_EQ(admin_ingest::replicate_roster(ctx, a), 1);  // jo is older than the watermark
    EXPECT_EQ((*copy_of(jo))["username"], "jo");
    // With true the run starts from the beginning, so jo is read again in spite of the old time
    // and the new username arrives.
    EXPECT_EQ(admin_ingest::replicate_roster(ctx, a, true), 2);
    EXPECT_EQ((*copy_of(jo))["username"], "jo2");
    EXPECT_EQ(admin_ingest::replicate_roster(ctx, row("BRV")), 0);  // no accounts: nothing written
    EXPECT_EQ(db("BRV")->scalar("SELECT COUNT(*) FROM sync_cursor")->as_int(), 0);
    // A key another station holds stays that station's.
    create(reg, app.clock(), row("BRV"), "thief", "secret1", "Thief", {.canvasser_tid = jo});
    // The result is 1 although jo's row in the platform stays as it was, so it counts accounts
    // handled, not rows changed.
    EXPECT_EQ(admin_ingest::replicate_roster(ctx, row("BRV")), 1);
    EXPECT_EQ((*copy_of(jo))["station_tid"], "station_A");
    EXPECT_EQ((*copy_of(jo))["username"], "jo2");
}

}  // namespace
}  // namespace canvass::store::field
