// POST /api/login and POST /api/logout: accounts, campaigns, the session keys and rehashing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "field/field.h"
#include "field_fixture.h"
#include "runtime/local_db.h"
#include "support/scoped_env.h"

namespace canvass::testing {
namespace {

using web::Json;

// Adds accounts to those of the base fixture so that names and campaigns can collide: an admin
// shares the name amina with a canvasser, a second campaign exists that amina does not belong to,
// and one canvasser has no campaign. The logins of a test go through client(), so the session left
// by one is the starting point of the next.
class SignIn : public FieldApp {
protected:
    void SetUp() override {
        // Has to run first, because the rows below are added to the database the base fixture sets
        // up.
        FieldApp::SetUp();
        auto db = app_.db();
        // The typed ids of admin 2 and canvasser 9 are cleared after the insert, so that the
        // sign-in has to build one from the role and the row id.
        db.execute_script(
            "INSERT INTO campaigns(id,name) VALUES(2,'Kibra');"
            "INSERT INTO admins(id,username,pass) VALUES(1,'chief','chiefpw'),(2,'amina','admin-pw');"
            "UPDATE admins SET admin_tid=NULL WHERE id=2;"
            "INSERT INTO canvassers(id,username,pass,full_name,campaign_id,canvasser_tid) VALUES(9,'orphan','pw9','Orphan',NULL,'canvasser_9tid');"
            "UPDATE canvassers SET canvasser_tid=NULL WHERE id=9;");
    }
    web::TestResponse login(const Json& body) { return client().post("/api/login", body); }
};

TEST_F(SignIn, RefusesWhatItCannotRead) {
    struct Case {
        Json body;
        int status;
        std::string error;
    };
    const std::string required = "Username and password required";
    // Body shape, blank or non-text members and a campaign sent as a number end in the same 400.
    // An unknown name and a wrong password get the same 401, so the answer does not tell which of
    // the two was wrong. A campaign that exists but is not the user's reads like one that does not
    // exist.
    const std::vector<Case> cases = {
        {nullptr, 400, required},
        {Json::array({"amina", "pw"}), 400, required},
        {{{"username", "amina"}}, 400, required},
        {{{"username", "amina"}, {"password", "   "}}, 400, required},
        {{{"username", 7}, {"password", "pw"}}, 400, required},
        {{{"username", "amina"}, {"password", nullptr}}, 400, required},
        {{{"username", "amina"}, {"password", "pw"}, {"campaign", 1}}, 400, required},
        {{{"username", "amina"}, {"password", "wrong"}}, 401, "Invalid username or password"},
        {{{"username", "nobody"}, {"password", "pw"}}, 401, "Invalid username or password"},
        {{{"username", "amina"}, {"password", "pw"}, {"campaign", "Kibra"}}, 401, "Invalid campaign for this user"},
        {{{"username", "amina"}, {"password", "pw"}, {"campaign", "Nowhere"}}, 401, "Invalid campaign for this user"},
    };
    for (const auto& c : cases) {
        auto r = login(c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.error(), c.error) << c.body.dump();
    }
    // The route accepts JSON and answers 415 to a form, before it looks at the members.
    EXPECT_EQ(client().post_body("/api/login", "username=amina", "application/x-www-form-urlencoded").status, 415);
    // Checked after the whole run of failures on one client: none of them has left a user in the
    // session.
    EXPECT_FALSE(session_of(client()).contains("user_id"));
}

TEST_F(SignIn, AnswersTheLegacyUserRecord) {
    struct Case {
        Json body;
        Json record;
    };
    // Name, password and campaign are trimmed before use. An empty campaign counts as not given,
    // which lets the canvasser without one sign in. Where the stored typed id is NULL the answer
    // uses role and row id, as in admin_2 and canvasser_9. An admin has no campaign and is shown
    // as "All Campaigns".
    const std::vector<Case> cases = {
        {{{"username", " amina "}, {"password", "  pw  "}, {"campaign", " Westlands "}},
         {{"id", 7}, {"typed_id", "canvasser_7tid"}, {"username", "amina"}, {"full_name", "Amina"},
          {"role", "canvasser"}, {"campaign_id", 1}, {"campaign_name", "Westlands"}, {"urnwell_user_id", nullptr}}},
        // The admin of the same name signs in with the admin's password.
        {{{"username", "amina"}, {"password", "admin-pw"}},
         {{"id", 2}, {"typed_id", "admin_2"}, {"username", "amina"}, {"full_name", "amina"}, {"role", "admin"},
          {"campaign_id", nullptr}, {"campaign_name", "All Campaigns"}, {"urnwell_user_id", nullptr}}},
        {{{"username", "orphan"}, {"password", "pw9"}, {"campaign", ""}},
         {{"id", 9}, {"typed_id", "canvasser_9"}, {"username", "orphan"}, {"full_name", "Orphan"},
          {"role", "canvasser"}, {"campaign_id", nullptr}, {"campaign_name", ""}, {"urnwell_user_id", nullptr}}},
    };
    // The cases share one client, so each sign-in also has to replace the session of the account
    // before it.
    for (const auto& c : cases) {
        auto r = login(c.body);
        ASSERT_EQ(r.status, 200) << c.body.dump() << r.body;
        Json got = r.json();
        EXPECT_EQ(got, c.record);
        const Json s = session_of(client());
        EXPECT_EQ(s["user_id"], c.record["id"]);
        EXPECT_EQ(s["role"], c.record["role"]);
        EXPECT_EQ(s["campaign_id"], c.record["campaign_id"]);
    }
}

TEST_F(SignIn, ReplacesAnotherAccountsKeysAndKeepsTheRest) {
    // Starts as a different account, an admin with keys of its own, next to keys such as lang that
    // belong to no account.
    set_session(client(), {{"user_id", 1},
                           {"role", "admin"},
                           {"admin_tid", "admin_x"},
                           {"station_tid", "station_x"},
                           {"urnwell_cookie", "c"},
                           {"urnwell_user_id", 4},
                           {"exp", 99999999999},
                           {"lang", "sw"}});
    ASSERT_EQ(login({{"username", "amina"}, {"password", "pw"}}).status, 200);
    Json s = session_of(client());
    EXPECT_EQ(s["user_id"], 7);
    EXPECT_EQ(s["role"], "canvasser");
    EXPECT_EQ(s["campaign_id"], 1);
    // These keys are tied to the earlier account. Any of them left behind would give the canvasser
    // something of the admin's session.
    for (const char* gone : {"admin_tid", "station_tid", "urnwell_cookie", "urnwell_user_id"}) {
        EXPECT_FALSE(s.contains(gone)) << gone;
    }
    EXPECT_EQ(s["lang"], "sw");
    EXPECT_TRUE(s.contains("exp"));

    // The same account again keeps its voting-system sign-in.
    s["urnwell_cookie"] = "c2";
    // Put back by hand, since the sign-in above removed it. This time the account in the session
    // is the one that signs in.
    set_session(client(), s);
    ASSERT_EQ(login({{"username", "amina"}, {"password", "pw"}}).status, 200);
    EXPECT_EQ(session_of(client())["urnwell_cookie"], "c2");

    // A failed sign-in leaves the session as it was.
    login({{"username", "amina"}, {"password", "nope"}});
    EXPECT_EQ(session_of(client())["user_id"], 7);

    // Logout takes an empty body without a content type, unlike login, which insists on JSON.
    auto out = client().post_body("/api/logout", "", "");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.json(), (Json{{"ok", true}}));
    // Logout empties the session completely, lang included, whereas a change of account keeps it.
    EXPECT_EQ(session_of(client()), Json::object());
}

TEST_F(SignIn, PlainPasswordsAreRehashedAndAFailedRehashStillSignsIn) {
    // With the variable unset the hash uses its default memory cost, which the exact prefix
    // checked below depends on: m=65536 is in KiB, or 64 MiB.
    ScopedEnv standard{{"PASSWORD_HASH_MEMORY_KIB", std::nullopt}};
    // The seeded passwords are plain text. A successful sign-in is the moment the plain password
    // is at hand, so that is when the stored one is replaced by a hash.
    ASSERT_EQ(login({{"username", "chief"}, {"password", "chiefpw"}}).status, 200);
    ASSERT_EQ(login({{"username", "amina"}, {"password", "pw"}}).status, 200);
    auto db = app_.db();
    const auto admin_pass = db.scalar("SELECT pass FROM admins WHERE id=1").as_text();
    const auto cv_pass = db.scalar("SELECT pass FROM canvassers WHERE id=7").as_text();
    EXPECT_TRUE(admin_pass.starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << admin_pass;
    EXPECT_TRUE(cv_pass.starts_with("$argon2id$")) << cv_pass;
    EXPECT_TRUE(runtime::verify_password(cv_pass, "pw"));
    // Argon2 salts each hash, so hashing again would store a different text. The unchanged column
    // shows that a hash with the current settings is left alone.
    ASSERT_EQ(login({{"username", "amina"}, {"password", "pw"}}).status, 200) << "the hash signs in";
    EXPECT_EQ(db.scalar("SELECT pass FROM canvassers WHERE id=7").as_text(), cv_pass) << "a good hash stays";

    // Makes the database refuse updates of a canvasser's password, so the rehash fails while the
    // sign-in itself can still read the account.
    db.execute_script(
        "CREATE TRIGGER test_no_rehash BEFORE UPDATE OF pass ON canvassers "
        "BEGIN SELECT RAISE(ABORT, 'read-only accounts'); END;");
    EXPECT_EQ(login({{"username", "brian"}, {"password", "pw"}}).status, 200);
    // Still the plain text: the update was refused, and brian was signed in all the same.
    EXPECT_EQ(db.scalar("SELECT pass FROM canvassers WHERE id=8").as_text(), "pw");
}

TEST_F(SignIn, RegistrationAwaitingApprovalGetsItsHint) {
    // Taken by reference, so the function set below lands in the app's own state, where the login
    // route finds it.
    auto& n = app_.context().state<field::FieldState>().neighbours;
    n.login_block = [](sql::Db&, sql::Value u, const std::string& p) -> std::optional<std::string> {
        // The request sends " secret " with blanks and this compares with "secret", so the hint is
        // given only if the route passes on the trimmed password.
        if (u.as_text() == "newbie" && p == "secret") return "Your registration is awaiting approval.";
        return std::nullopt;
    };
    auto r = login({{"username", "newbie"}, {"password", " secret "}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), (Json{{"error", "Your registration is awaiting approval."}, {"registration_pending", true}}));
    // The function answers with nothing here, and the sign-in falls back to its ordinary 401.
    EXPECT_EQ(login({{"username", "newbie"}, {"password", "other"}}).status, 401);
    // A matching password with another campaign is not a registration question.
    EXPECT_EQ(login({{"username", "amina"}, {"password", "pw"}, {"campaign", "Kibra"}}).error(),
              "Invalid campaign for this user");
}

}  // namespace
}  // namespace canvass::testing
