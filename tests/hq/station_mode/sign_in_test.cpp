// Station-mode sign-in (the first-generation user records), the caller check of every canvasser
// call and the campaign list, with the platform database up and cut.
#include <gtest/gtest.h>

#include "station_mode_fixture.h"

namespace canvass::store::station_mode {
namespace {

// Checks who gets a session in station mode and what becomes of it later. A login with a station
// code is matched against that station's accounts, one without a code against the platform's
// admins. The later tests change the account, the station or the platform database behind a live
// session and look at the next call: a suspended station keeps the session, a switched-off account
// ends it. Sessions come from the fixture's sign_in, except for one case that needs a session
// login would not make. The constants hold the longer refusal texts.
constexpr const char* kBadCanvasser = "Invalid station code, username or password";
// Given when no station code was sent, so a canvasser who left the code out lands here too, as jo
// does in the refusal cases.
constexpr const char* kBadAdmin = "Invalid username or password. Canvassers also need their station code.";
constexpr const char* kPending =
    "Your registration is awaiting approval. You will be able to sign in once an admin approves it.";

using SignIn = StationMode;

Json session_of(web::TestClient& c) { return testing::session_of(c); }

TEST_F(SignIn, LegacyRecordsOfBothForms) {
    const auto r = sign_in("jo");
    ASSERT_EQ(r.status, 200) << r.body;
    // Looked up instead of assumed, since the integer id is only the row's number within this
    // station's database.
    const auto id = db("ABC")->scalar("SELECT id FROM canvassers WHERE username = 'jo'")->as_int();
    // Compares the whole object, so a field too many fails the test just as a missing one does.
    EXPECT_EQ(r.json(), (Json{{"id", id},
                              {"typed_id", jo},
                              {"username", "jo"},
                              {"full_name", "Jo Kamau"},
                              {"role", "canvasser"},
                              {"campaign_id", nullptr},
                              {"campaign_tid", "campaign_1"},
                              {"campaign_name", "Harambee"},
                              {"urnwell_user_id", nullptr},
                              {"station", {{"code", "ABC"}, {"name", "Alpha"}}},
                              {"v2", true}}));
    no_secret(r);
    // The session names the station by its typed id, not by the code that was typed in.
    EXPECT_EQ(session_of(client)["station_tid"], "station_A");

    // No campaign: campaign_name "", campaign_tid as stored; a campaign the platform does not know reads alike.
    const auto a = sign_in("ann");
    EXPECT_EQ(a.json()["campaign_tid"], nullptr);
    EXPECT_EQ(a.json()["campaign_name"], "");
    db("ABC")->execute("UPDATE canvassers SET campaign_tid = 'campaign_gone' WHERE username = 'ann'");
    EXPECT_EQ(sign_in("ann").json()["campaign_name"], "");

    // Another station's first account has the same integer id; the typed id tells them apart.
    const auto bo = account("BCD", "bo", "Bo");
    const auto b = sign_in("bo", "BCD");
    EXPECT_EQ(b.json()["id"], id);
    EXPECT_EQ(b.json()["typed_id"], bo);

    // Without a station code (missing, empty, blanks only): an admin sign-in.
    for (const Json& station : {Json(nullptr), Json(""), Json("   ")}) {
        Json body{{"username", "boss"}, {"password", "pw1234"}};
        // The null entry stands for a missing field: the key is left out of the body, not sent as
        // null.
        if (!station.is_null()) body["station"] = station;
        const auto s = client.post("/api/login", body);
        ASSERT_EQ(s.status, 200) << s.body;
        // The integer id is 0 for an admin, so typed_id carries the identity. The fixture stores
        // no full name for this admin, and the username appears in its place.
        EXPECT_EQ(s.json(), (Json{{"id", 0},
                                  {"typed_id", "admin_1"},
                                  {"username", "boss"},
                                  {"full_name", "boss"},
                                  {"role", "admin"},
                                  {"campaign_id", nullptr},
                                  {"campaign_name", "All Campaigns"},
                                  {"v2", true}}));
        EXPECT_EQ(session_of(client)["role"], "admin");
    }
}

TEST_F(SignIn, RefusalsPassOnFromTheFieldSignIn) {
    add("station_S", "SUS", "Suspended");
    // Made while the station is still active; the suspension follows, as it would for an account
    // already in use.
    account("SUS", "sus", "Sus");
    reg.set_status("station_S", "suspended");
    field::deactivate(*db("ABC"), app.clock(), ann);
    // Neither name has an account at ABC, so the registrations table alone can explain why the
    // sign-in fails.
    for (const auto& [user, status, reason] : {std::tuple{"newbie", "pending", ""}, {"nope", "rejected", ""}}) {
        platform.q("INSERT INTO registrations (registration_tid, username, pass_hash, full_name, station_code, status, "
                   "reject_reason) VALUES ($1, $2, $3, 'N', 'ABC', $4, $5)",
                   {std::string("registration_") + user, user, shared_hash(), status, reason});
    }
    // Now jo has both an account and a pending application. With wrong1 the answer must still be
    // the plain 401, not the text about awaiting approval.
    platform.q("INSERT INTO registrations (registration_tid, username, pass_hash, full_name, station_code, status) "
               "VALUES ('registration_jo', 'jo', $1, 'N', 'ABC', 'pending')",
               {shared_hash()});
    struct Case {
        std::string user, station, password;
        int status;
        std::string error;
        bool pending = false;
    };
    // The pairs fix the order of the checks. For sus and newbie, pw1234 earns the 403 that
    // explains the state, while a wrong password gets the plain 401 that reveals neither the
    // suspension nor the application. An unknown user or station reads the same as a wrong
    // password. A password of blanks counts as missing, hence 400.
    const std::vector<Case> cases = {
        {"", "ABC", "pw1234", 400, "Username and password required"},
        {"jo", "ABC", "  ", 400, "Username and password required"},
        {"jo", "ABC", "wrong1", 401, kBadCanvasser},  // an application of the same name gives no hint
        {"ghost", "ABC", "pw1234", 401, kBadCanvasser},
        {"jo", "NOPE", "pw1234", 401, kBadCanvasser},
        {"sus", "SUS", "pw1234", 403, "Your polling station is suspended."},
        {"sus", "SUS", "wrong1", 401, kBadCanvasser},
        {"ann", "ABC", "pw1234", 403, "This account is switched off. Ask your supervisor."},
        {"newbie", "ABC", "pw1234", 403, kPending, true},
        {"newbie", "ABC", "other1", 401, kBadCanvasser},
        {"nope", "ABC", "pw1234", 403, "Your registration was not approved.", true},
        {"jo", "", "pw1234", 401, kBadAdmin},
        {"boss", "", "wrong1", 401, kBadAdmin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + "@" + c.station);
        const auto r = sign_in(c.user, c.station, c.password);
        EXPECT_EQ(r.status, c.status) << r.body;
        Json want{{"error", c.error}};
        // Set for the rejected application as well as the pending one. In every other case the
        // comparison fails if the flag appears.
        if (c.pending) want["registration_pending"] = true;
        EXPECT_EQ(r.json(), want);
        // All cases share one client, so a session left behind by any refusal would show up here.
        EXPECT_FALSE(session_of(client).contains("role"));
    }
    // The password below is right, yet the answer is 503: an admin sign-in needs the platform
    // database, and the variable is missed even though the application started with it set.
    testing::ScopedEnv unset{{"DATABASE_URL", std::nullopt}};
    const auto r = sign_in("boss", "");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error(), "DATABASE_URL is not set.");
}

TEST_F(SignIn, CallerRefusalsAndTheSession) {
    const std::string kCanvasser = "Sign in as a canvasser";
    // Not signed in, or an admin: 401, the session kept.
    EXPECT_EQ(client.get("/api/walklists").error(), kCanvasser);
    ASSERT_EQ(sign_in("boss", "").status, 200);
    const auto admin = client.get("/api/offline/bundle");
    EXPECT_EQ(admin.status, 401);
    EXPECT_EQ(admin.error(), kCanvasser);
    EXPECT_EQ(session_of(client)["role"], "admin");

    // A session of the first-generation sign-in names no station.
    testing::sign_in(client, {.user_id = 1, .role = "canvasser"});
    // The same refusal is wanted from three calls, since the caller check comes before the work of
    // each.
    for (const char* path : {"/api/walklists", "/api/stats", "/api/offline/bundle"}) {
        const auto r = client.get(path);
        EXPECT_EQ(r.status, 409) << path;
        EXPECT_EQ(r.error(), "No polling station for this account.");
    }

    // Suspended since the sign-in: 503, the session kept.
    ASSERT_EQ(sign_in("jo").status, 200);
    reg.set_status("station_A", "suspended");
    const auto sus = client.get("/api/walklists");
    EXPECT_EQ(sus.status, 503);
    EXPECT_EQ(sus.error(), "This polling station is suspended.");
    EXPECT_EQ(session_of(client)["role"], "canvasser");
    // Made active again without a new sign-in, so the 200 shows that the kept session still works.
    reg.set_status("station_A", "active");
    EXPECT_EQ(client.get("/api/walklists").status, 200);

    // Switched off: the next call ends the session, the one after finds no canvasser.
    field::deactivate(*db("ABC"), app.clock(), jo);
    const auto off = client.get("/api/walklists");
    EXPECT_EQ(off.status, 401);
    EXPECT_EQ(off.error(), "Account no longer exists");
    // Empty altogether, not merely without a role: the station's id must be gone too.
    EXPECT_EQ(session_of(client), Json::object());
    EXPECT_EQ(client.get("/api/walklists").error(), kCanvasser);

    // A removed account reads alike.
    ASSERT_EQ(sign_in("ann").status, 200);
    // Removed after the sign-in, so the session names an account that has no row any more.
    db("ABC")->execute("DELETE FROM canvassers WHERE canvasser_tid = ?", {ann});
    EXPECT_EQ(client.get("/api/stats").error(), "Account no longer exists");
}

TEST_F(SignIn, CampaignsAndACutPlatformDatabase) {
    const auto list = client.get("/api/campaigns");  // no sign-in needed
    EXPECT_EQ(list.status, 200);
    // Harambee was inserted first, so the list does not follow the order of insertion. The id
    // field repeats campaign_tid, as there is no integer id to give.
    EXPECT_EQ(list.json(), (Json{{{"id", "campaign_0"}, {"campaign_tid", "campaign_0"}, {"name", "Amani"}},
                                 {{"id", "campaign_1"}, {"campaign_tid", "campaign_1"}, {"name", "Harambee"}}}));
    row("ABC");  // the registry copy holds the station
    // Dropping the pooled connections first makes later calls connect anew through the relay,
    // where they fail.
    platform.close_pool();
    relay.cut();
    const auto c = sign_in("jo");
    EXPECT_EQ(c.status, 200) << c.body;
    // The campaign's id is stored in the account's row and survives the cut. Its name is held by
    // the platform database, so it falls back to empty, as for an unknown campaign.
    EXPECT_EQ(c.json()["campaign_name"], "");
    EXPECT_EQ(c.json()["campaign_tid"], "campaign_1");
    EXPECT_EQ(client.get("/api/walklists").status, 200);
    // The list degrades to empty with status 200, so from this answer alone a cut looks like a
    // platform without campaigns.
    const auto empty = client.get("/api/campaigns");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.json(), Json::array());
    // Admins are kept in the platform database alone, so this cannot be decided without it: 503,
    // and not the 401 of a wrong password.
    const auto admin = sign_in("boss", "");
    EXPECT_EQ(admin.status, 503);
    EXPECT_EQ(admin.error(), PLATFORM_UNREACHABLE_MESSAGE);
    relay.restore();
}

}  // namespace
}  // namespace canvass::store::station_mode
