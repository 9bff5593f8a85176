// Applying for a polling station and following the decision, through the real routes.
#include <gtest/gtest.h>

#include "registrations_fixture.h"
#include "support/scoped_env.h"

namespace canvass::store {
namespace {

// Follows an application from the form to the sign-in over HTTP: what the form refuses, what a new
// row holds, how a repeated form is answered, and what the applicant learns while waiting or after
// a rejection. The tests send requests through the fixture's client and then read the
// registrations table directly, so that the answer and the stored row are checked apart. Some
// depend on state shared by the whole application: the clock and the peer address drive the
// limiter, the relay cuts off PostgreSQL, and the client's cookies decide who is calling.
constexpr const char* kPending =
    "Your registration is awaiting approval. You will be able to sign in once an admin approves it.";

TEST_F(Registrations, RefusalsAndAcceptedFormsOfTheBody) {
    // The body is kept as raw text so that broken JSON and escaped NULs reach the route exactly as
    // written.
    struct Case {
        std::string name;
        std::string body;  // raw; sent as JSON
        int status;
        std::string error;  // "" for a new registration
    };
    // A body that is not JSON, is empty or is [] is treated as a form without a station, while a
    // filled list or a number is refused for its shape. The order of the checks shows too: with
    // both station and name absent, the station is the one reported.
    const std::vector<Case> cases = {
        {"not JSON", "{oops", 400, "Choose your polling station."},
        {"empty", "", 400, "Choose your polling station."},
        {"false-like", "[]", 400, "Choose your polling station."},
        {"a list", R"([{"station":"ABC"}])", 400, "Send the request as a JSON object."},
        {"a number", "7", 400, "Send the request as a JSON object."},
        {"station tested first", R"({"password":"pw1234"})", 400, "Choose your polling station."},
        {"blank station", R"({"station":" \t ","full_name":"A B","password":"pw1234"})", 400, "Choose your polling station."},
        {"no name", R"({"station":"ABC","password":"pw1234"})", 400, "Required: full name"},
        {"list as name", R"({"station":"ABC","full_name":["A"],"password":"pw1234"})", 400, "Required: full name"},
        {"five characters", R"({"station":"ABC","full_name":"A B","password":"12345"})", 400,
         "Password must be at least 6 characters"},
        {"six blanks", R"({"station":"ABC","full_name":"A B","password":"      "})", 400,
         "Password must be at least 6 characters"},
        {"short inside blanks", R"({"station":"ABC","full_name":"A B","password":"  12345  "})", 400,
         "Password must be at least 6 characters"},
        {"no password", R"({"station":"ABC","full_name":"A B"})", 400, "Password must be at least 6 characters"},
        {"unknown station", R"({"station":"NOPE","full_name":"A B","password":"pw1234"})", 404,
         "That polling station is not taking registrations."},
        {"suspended station", R"({"station":"SUS","full_name":"A B","password":"pw1234"})", 404,
         "That polling station is not taking registrations."},
        {"station case counts", R"({"station":"abc","full_name":"A B","password":"pw1234"})", 404,
         "That polling station is not taking registrations."},
        {"NUL in a name", R"({"station":"ABC","full_name":"A\u0000B","password":"pw1234"})", 400,
         "Remove the NUL characters from the text and send it again."},
        {"NUL in the code", R"({"station":"AB\u0000C","full_name":"A B","password":"pw1234"})", 400,
         "Remove the NUL characters from the text and send it again."},
        {"six characters", R"({"station":"ABC","full_name":"Six Chars","password":"abcdef"})", 201, ""},
        {"numeric password", R"({"station":" ABC ","full_name":"Num Pass","password":123456})", 201, ""},
        {"six accented characters", R"({"station":"ABC","full_name":"Acc Ent","password":"ñññççç"})", 201, ""},
    };
    // Grows only with the 201 cases and is compared after every request, so a refusal that still
    // stored a row would show up at its own case. It ends at 3.
    long expected_rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = client.post_body("/api/v2/register", c.body, "application/json");
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.error.empty()) {
            ++expected_rows;
            // The three accepted cases all end up at ABC; one of them sends the code as " ABC "
            // and gets the trimmed code back.
            EXPECT_EQ(r.json()["status"], "pending");
            EXPECT_EQ(r.json()["ok"], true);
            EXPECT_EQ(r.json()["station"], "ABC");
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
        no_secret(r);
        EXPECT_EQ(rows(), expected_rows);
    }
}

TEST_F(Registrations, ANewRowHoldsTheCleanedFormAndTheStationsCodes) {
    canvass::testing::ScopedEnv standard{{"PASSWORD_HASH_MEMORY_KIB", std::nullopt}};  // the standard parameters are checked
    Json body = form("  Wanjiru   Kamau ", "KIB", "secret1");
    body["region"] = "Nairobi\tCounty";
    // Longer than the limits on purpose: 70 characters are stored as 60 here, and the 40 digits of
    // id_number below as 32. Text that is too long is cut, not refused.
    body["constituency"] = std::string(70, 'c');
    body["locality"] = " Olympic ";
    body["phone"] = 254712345678;
    body["id_number"] = std::string(40, '9');
    // A blank optional field is stored as NULL, not as an empty text.
    body["install_tid"] = "  ";
    const auto r = apply(body);
    ASSERT_EQ(r.status, 201) << r.body;
    const Json answer = r.json();
    // The minted identifier is copied from the answer itself, so this line proves nothing about
    // its value. What it pins is the exact set of members, so that one more in the answer would
    // fail.
    EXPECT_EQ(answer, (Json{{"ok", true}, {"registration_tid", answer["registration_tid"]}, {"status", "pending"},
                            {"username", "wanjiru_kamau"}, {"station", "KIB"}}));
    const auto row = stored(answer["registration_tid"]);
    EXPECT_EQ(row["full_name"], "Wanjiru Kamau");
    EXPECT_EQ(row["region"], "Nairobi County");
    EXPECT_EQ(row["constituency"], std::string(60, 'c'));
    EXPECT_EQ(row["locality"], "Olympic");
    EXPECT_EQ(row["phone"], "254712345678");
    EXPECT_EQ(row["id_number"], std::string(32, '9'));
    EXPECT_TRUE(row["install_tid"].is_null());
    EXPECT_EQ(row["county_code"], "047");
    EXPECT_EQ(row["ward_code"], "1370");
    // The hash is salted, so it can't be compared with a fixed text. Verifying it proves the
    // password, and the prefix below proves the parameters: 65536 KiB of memory, 3 passes and 4
    // lanes.
    EXPECT_TRUE(core::argon2_verify(row["pass_hash"].get<std::string>(), "secret1"));
    EXPECT_TRUE(row["pass_hash"].get<std::string>().starts_with("$argon2id$v=19$m=65536,t=3,p=4$"));
    // The canvasser's identifier is given out on applying, before any decision, and approval later
    // uses this same one.
    EXPECT_EQ(row["canvasser_tid"].get<std::string>().size(), std::string("canvasser_").size() + 22);
    EXPECT_TRUE(row["decided_at"].is_null());
    // A station without codes stores none.
    const auto plain = stored(applied(form("Plain Person")));
    EXPECT_TRUE(plain["county_code"].is_null());
    // The fixture's ABC has a ward code but no county code, so the two columns are filled
    // independently of each other.
    EXPECT_EQ(plain["ward_code"], "ward1");
}

TEST_F(Registrations, APhoneMintedIdentifierMakesTheFormSafeToSendAgain) {
    const std::string tid = "registration_" + std::string(22, 'R');
    Json body = form("Repeat Person");
    body["registration_tid"] = tid;
    const auto first = apply(body);
    ASSERT_EQ(first.status, 201) << first.body;
    EXPECT_EQ(first.json()["registration_tid"], tid);
    // The identifier alone marks a replay. The name, password and station sent this time are
    // ignored, and the answer is built from the stored row, so it still says ABC although the form
    // now says KIB.
    body["full_name"] = "Someone Else";  // a replay's other members do not matter
    body["password"] = "another1";
    body["station"] = "KIB";
    const auto again = apply(body);
    // A replay answers 200 where the first request answered 201; the body is the same, so a phone
    // that lost the first answer gets it in full.
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json(), first.json());
    EXPECT_EQ(rows(), 1);

    // Identifiers of any other form are ignored: the server mints one, always of the full form,
    // which the status route then finds.
    for (const std::string& bad : {"registration_" + std::string(21, 'R'), "registration_" + std::string(23, 'R'),
                                  "registration_" + std::string(21, 'R') + "0", "registratiox_" + std::string(22, 'R')}) {
        // The same name is sent each time, which is no conflict: the username takes a suffix, and
        // the identifier alone decides whether a form is a repeat.
        Json other = form("Other Person");
        other["registration_tid"] = bad;
        const auto r = apply(other);
        ASSERT_EQ(r.status, 201) << bad << r.body;
        const std::string minted = r.json()["registration_tid"];
        EXPECT_NE(minted, bad);
        EXPECT_TRUE(_TID(minted)) << minted;
        EXPECT_EQ(status_of(minted).status, 200);
    }
    // Minted identifiers differ from run to run, so one good sample says little; forty are tried.
    // The address changes each time because the limiter would refuse the eleventh from a single
    // one.
    for (int i = 0; i < 40; ++i) {
        client.peer_addr = "10.2.0." + std::to_string(i);
        EXPECT_EQ(status_of(applied(form("Many Person"))).status, 200);
    }
}

TEST_F(Registrations, StatusFollowsTheDecisionByIdentifierOnly) {
    // An empty, a malformed and a well-formed but unknown identifier get the same 404, and so does
    // a request without the parameter.
    for (const std::string& bad : {std::string(), std::string("registration_x"), "registration_" + std::string(22, 'Q')}) {
        const auto r = status_of(bad);
        EXPECT_EQ(r.status, 404) << bad;
        EXPECT_EQ(r.error(), "not found");
    }
    EXPECT_EQ(client.get("/api/v2/register/status").status, 404);
    const std::string tid = applied(form("Status Person"));
    EXPECT_EQ(status_of(tid).json(), (Json{{"registration_tid", tid}, {"status", "pending"},
                                           {"username", "status_person"}, {"station", "ABC"}}));
    as_admin();
    ASSERT_EQ(reject(tid, {{"reason", "No ID shown"}}).status, 200);
    // The admin's session is dropped here, so the reason is read by a caller who has nothing but
    // the identifier.
    client.clear_cookies();
    EXPECT_EQ(status_of(tid).json()["reason"], "No ID shown");
    EXPECT_EQ(status_of(tid).json()["status"], "rejected");
}

TEST_F(Registrations, TheLimiterCountsOnlyStoredRegistrationsPerAddress) {
    client.peer_addr = "10.1.1.1";
    std::string first_tid;
    for (int i = 0; i < 10; ++i) {
        // Refusals and replays between the registrations count nothing.
        EXPECT_EQ(apply(form("")).status, 400);
        // There is nothing to repeat in the first round; from then on each round replays the first
        // registration.
        if (i > 0) {
            Json replay = form("x");
            replay["registration_tid"] = first_tid;
            EXPECT_EQ(apply(replay).status, 200);
        }
        Json body = form("Limit Person");
        // Only the first registration chooses its own identifier, which gives the later rounds
        // something to replay.
        if (i == 0) body["registration_tid"] = first_tid = "registration_" + std::string(22, 'L');
        ASSERT_EQ(apply(body).status, 201) << i;
        app.clock().advance(60);
    }
    // The clock now stands at t0 + 600 and all ten times are inside the window. The refusals and
    // replays did not count, or an earlier round would already have failed.
    const auto eleventh = apply(form("Limit Person"));
    EXPECT_EQ(eleventh.status, 429);
    EXPECT_EQ(eleventh.error(), "Too many registrations from this connection. Try again later.");
    EXPECT_EQ(rows(), 10);
    // The count is kept per address, so a second address can register while the first is refused.
    client.peer_addr = "10.1.1.2";
    EXPECT_EQ(apply(form("Other Address")).status, 201);
    client.peer_addr = "10.1.1.1";
    // The first of the ten is registered at t0; at t0 + 3600 it is outside the window.
    app.clock().advance(3600 - 600);
    // Only the time t0 has left the window; the second registration, at t0 + 60, still counts. One
    // place is therefore free, and the request after this one is refused again.
    EXPECT_EQ(apply(form("Limit Person")).status, 201);
    EXPECT_EQ(apply(form("Limit Person")).status, 429);
}

TEST_F(Registrations, FullRegistrationsRefuseNewOnesButNotReplays) {
    seed("registration_" + std::string(22, 'J'), "joe", "ABC", "rejected");
    // No WHERE is needed because Joe's row is the only one in the table at this point.
    platform.q("UPDATE registrations SET reject_reason = 'Duplicate'");
    platform.q("INSERT INTO registrations (registration_tid, username, pass_hash, full_name, station_code) "
               "SELECT 'registration_f' || n, 'full' || n, 'h', 'F', 'KIB' FROM generate_series(1, 1999) AS n");
    // Joe is rejected and takes up no place, so 1999 seeded rows and this one make exactly 2000
    // pending.
    const std::string last = applied(form("Last One"));  // the 2000th pending
    const auto full = apply(form("One Too Many"));
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.error(), "Registration is temporarily full. Contact your coordinator.");
    // A replay stores nothing, so it has to be answered before the limit is looked at. Otherwise a
    // phone repeating its form would be told that there is no room for a registration it already
    // has.
    Json replay = form("x");
    replay["registration_tid"] = last;
    EXPECT_EQ(apply(replay).status, 200);
    replay["registration_tid"] = "registration_" + std::string(22, 'J');
    const auto rejected = apply(replay);
    EXPECT_EQ(rejected.status, 200);
    EXPECT_EQ(rejected.json()["status"], "rejected");
    EXPECT_EQ(rejected.json()["reason"], "Duplicate");
    // One rejected, 1999 seeded and the last accepted one; neither the refused form nor the
    // replays added a row.
    EXPECT_EQ(rows(), 2001);
}

TEST_F(Registrations, UnusableDatabasesAnswer503AndStoreNothing) {
    // PostgreSQL cut: the station still comes from the registry copy; the registration cannot be stored.
    relay.cut();
    const auto cut = apply(form("Cut Person"));
    EXPECT_EQ(cut.status, 503) << cut.body;
    EXPECT_EQ(cut.error(), "The platform database is unavailable. Please try again in a moment.");
    // The identifier is well formed, so it has to be looked up. The failure is reported as 503 and
    // not as "not found", which would tell an applicant that the registration is gone.
    EXPECT_EQ(status_of("registration_" + std::string(22, 'C')).status, 503);
    // The sign-in needs no platform database: an applicant gets the usual refusal.
    const auto signin = sign_in("ABC", "nobody", "pw1234");
    EXPECT_EQ(signin.status, 401);
    relay.restore();
    // Nothing was kept back to be stored later: the table is empty after the relay returns, and
    // the same form is then accepted as new.
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(apply(form("Cut Person")).status, 201);
}

// Starts its own application without the fixture, since the fixture would supply a database. The
// start-up has to succeed without DATABASE_URL, and the routes name the setting in their answer.
TEST(RegistrationsUnconfigured, WithoutAPlatformDatabaseTheRoutesSaySo) {
    testing::ScopedEnv env{{"DATABASE_URL", std::nullopt}};
    testing::TestApp app{testing::TestApp::Env{}};
    const auto r = app.client().post("/api/v2/register", Json{{"station", "ABC"}, {"full_name", "A"}, {"password", "pw1234"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error(), "DATABASE_URL is not set.");
    const auto s = app.client().get("/api/v2/register/status?registration_tid=registration_" + std::string(22, 'a'));
    EXPECT_EQ(s.status, 503);
    EXPECT_EQ(s.error(), "DATABASE_URL is not set.");
}

TEST_F(Registrations, TheSignInTellsAnApplicantWhyOnlyWithTheRightPassword) {
    // Each applicant has a different password, so a hint can't come from matching the wrong row.
    const std::string pending = applied(form("Hint Pending", "ABC", "hintpw1"));
    const std::string plain = applied(form("Hint Plain", "ABC", "hintpw2"));
    const std::string reasoned = applied(form("Hint Reason", "ABC", "hintpw3"));
    as_admin();
    ASSERT_EQ(reject(plain).status, 200);
    ASSERT_EQ(reject(reasoned, {{"reason", "Too young"}}).status, 200);
    // Rejecting needed the admin's session; the sign-ins below have to start without one.
    client.clear_cookies();
    const struct {
        std::string station, username, password;
        int status;
        std::string error;
    } cases[] = {
        {"ABC", "hint_pending", "hintpw1", 403, kPending},
        {" ABC ", " hint_pending ", " hintpw1 ", 403, kPending},
        {"ABC", "hint_plain", "hintpw2", 403, "Your registration was not approved."},
        {"ABC", "hint_reason", "hintpw3", 403, "Your registration was not approved: Too young"},
        {"ABC", "hint_pending", "wrongpw", 401, "Invalid station code, username or password"},
        {"KIB", "hint_pending", "hintpw1", 401, "Invalid station code, username or password"},
    };
    // The hint depends on station, username and password together. The right username and password
    // at KIB get the same 401 as a wrong password, so neither answer reveals that a registration
    // exists.
    for (const auto& c : cases) {
        const auto r = sign_in(c.station, c.username, c.password);
        EXPECT_EQ(r.status, c.status) << c.username << r.body;
        EXPECT_EQ(r.error(), c.error);
        // The flag marks every refusal that comes from a registration, rejected ones included. A
        // missing member is read as false, which is what the 401 answers need.
        EXPECT_EQ(r.json().value("registration_pending", false), c.status == 403);
    }
    relay.cut();
    // These details earned a 403 a moment ago. When the registration can't be read, the hint is
    // dropped and the usual 401 is given instead of a 503.
    const auto cut = sign_in("ABC", "hint_pending", "hintpw1");
    EXPECT_EQ(cut.status, 401) << cut.body;
    EXPECT_EQ(cut.error(), "Invalid station code, username or password");
    relay.restore();
}

// The password is trimmed before it is hashed, and approval carries that hash over to the account.
// If only the sign-in trimmed, " pw1234 " could never match.
TEST_F(Registrations, APasswordTypedWithBlanksSignsInTrimmedAfterApproval) {
    const std::string tid = applied(form("Trim Person", "ABC", " pw1234 "));
    as_admin();
    ASSERT_EQ(approve(tid).status, 200);
    client.clear_cookies();
    const auto r = sign_in("ABC", "trim_person", "pw1234");
    EXPECT_EQ(r.status, 200) << r.body;
    // The account keeps the identifier given out with the registration, so the two can be matched
    // after approval.
    EXPECT_EQ(r.json()["canvasser_tid"], stored(tid)["canvasser_tid"]);
}

}  // namespace
}  // namespace canvass::store
