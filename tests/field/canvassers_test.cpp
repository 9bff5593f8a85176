// Canvasser accounts: list, show, create one or many, and the two password routes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "field_fixture.h"
#include "runtime/local_db.h"

namespace canvass::testing {
namespace {

using web::Json;

// Each test starts with the fixture's shared client signed in as admin. Tests that need a
// canvasser, a second admin or nobody make their own TestClient, so that the admin's session is
// left as it is.
class Accounts : public FieldApp {
protected:
    void SetUp() override {
        FieldApp::SetUp();
        as_admin(client());
    }
    // Reads the stored column itself. The fixture seeds it with the plain text "pw", so a test can
    // see it turn into a hash.
    std::string pass_of(const std::string& username) {
        return app_.db().scalar("SELECT pass FROM canvassers WHERE username=?", {username}).as_text();
    }
};

TEST_F(Accounts, EveryRouteIsRefusedToOthers) {
    web::TestClient cv(app_.app());
    as_canvasser(cv, 7);
    // The empty object would fail the field checks of the POST routes, so a 403 here also shows
    // that the role is checked before the body.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/canvassers"}, {"GET", "/api/canvassers/7"}, {"POST", "/api/canvassers"},
             {"POST", "/api/canvassers/bulk"}, {"POST", "/api/canvassers/7/password"}}) {
        auto r = cv.request(method, path, "{}", {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.error(), "Admin only") << path;
    }
    web::TestClient nobody(app_.app());
    // The body is well formed, so the 401 comes from the session: the route wants a canvasser's,
    // and an admin is answered like someone with no session at all.
    auto r = client().post("/api/me/password", {{"old_password", "pw"}, {"new_password", "longer-pw"}});
    EXPECT_EQ(r.status, 401) << "an admin has no own canvasser password";
    EXPECT_EQ(r.error(), "Sign in first");
    EXPECT_EQ(nobody.post("/api/me/password", Json::object()).status, 401);
}

TEST_F(Accounts, ListAndShow) {
    struct Case {
        std::string target;
        int status;
        std::vector<std::string> usernames;  // list answers, in order
    };
    {
        // The username sorts last but the full name, Aaron, sorts first. Finding zed at the head
        // of the list therefore shows an order by full name, not by username or id.
        auto db = runtime::get_worker_db(app_.db_path());
        db.execute("INSERT INTO canvassers(id,username,pass,full_name,campaign_id,canvasser_tid) "
                   "VALUES(10,'zed','pw','Aaron',2,'canvasser_10tid')");
        db.commit();
    }
    // A blank campaign_id means no filter, and an unknown campaign is an empty list with 200, not
    // a 404.
    const std::vector<Case> lists = {
        {"/api/canvassers", 200, {"zed", "amina", "brian"}},
        {"/api/canvassers?campaign_id=", 200, {"zed", "amina", "brian"}},
        {"/api/canvassers?campaign_id=1", 200, {"amina", "brian"}},
        {"/api/canvassers?campaign_id=99", 200, {}},
    };
    for (const auto& c : lists) {
        auto r = client().get(c.target);
        ASSERT_EQ(r.status, 200) << c.target;
        std::vector<std::string> got;
        for (const auto& row : r.json()) got.push_back(row["username"]);
        EXPECT_EQ(got, c.usernames) << c.target;
    }
    // The whole object is compared, so any added field, such as the password or created_at, would
    // fail this. The single-account answer below does carry created_at.
    EXPECT_EQ(client().get("/api/canvassers?campaign_id=1").json()[0],
              (Json{{"id", 7}, {"username", "amina"}, {"full_name", "Amina"}, {"campaign_id", 1},
                    {"urnwell_user_id", nullptr}, {"canvasser_tid", "canvasser_7tid"}}));

    // The same path segment takes either the numeric id or the canvasser_tid.
    for (const char* found : {"/api/canvassers/7", "/api/canvassers/canvasser_7tid"}) {
        auto r = client().get(found);
        ASSERT_EQ(r.status, 200) << found;
        EXPECT_EQ(r.json()["username"], "amina");
        EXPECT_FALSE(r.json().contains("pass"));
        EXPECT_TRUE(r.json().contains("created_at"));
    }
    // "bulk" is a path for POST only; a GET reads it as an account id and finds none.
    for (const char* missing : {"/api/canvassers/abc", "/api/canvassers/canvasser_none", "/api/canvassers/bulk"}) {
        auto r = client().get(missing);
        EXPECT_EQ(r.status, 404) << missing;
        EXPECT_EQ(r.error(), "Not found") << missing;
    }
}

TEST_F(Accounts, CreateOne) {
    struct Case {
        Json body;
        int status;
        std::string error;
    };
    // The padding is deliberate: the checks after the successful create look for the trimmed
    // username, full name and password.
    const Json good = {{"username", " wambui "}, {"password", " pw1 "}, {"full_name", " Wambui K "}, {"campaign_id", 1}};
    // Copies the good body and overwrites the given top-level keys, so that each refused case
    // differs from the accepted one in a single field.
    auto with = [&](Json extra) {
        Json b = good;
        b.update(extra);
        return b;
    };
    const std::string all = "All fields required";
    // The limit is that of a signed 64-bit number. 2^63 is one above its largest value, and
    // 18446744073709551616 is 2^64, which does not fit an unsigned one either. Text such as
    // "north" gets this message too, while 0, null and an array count as a missing field.
    const std::string too_big = "Send campaign_id as a whole number that fits in 64 bits.";
    // The cases run in order on one database. The good body comes last, so the refusals before it
    // are not caused by its username being taken.
    const std::vector<Case> cases = {
        {with({{"password", "   "}}), 400, all},
        {with({{"campaign_id", 0}}), 400, all},
        {with({{"campaign_id", nullptr}}), 400, all},
        {with({{"campaign_id", Json::array({1})}}), 400, all},
        {with({{"username", 5}}), 400, all},
        {Json::array({good}), 400, all},
        {nullptr, 400, all},
        {with({{"username", "amina"}}), 409, "Username already exists"},
        {with({{"campaign_id", 99}}), 409, "No campaign has that campaign_id: send the id of an existing campaign."},
        {with({{"campaign_id", std::uint64_t{1} << 63}}), 400, too_big},
        {with({{"campaign_id", Json::parse("18446744073709551616")}}), 400, too_big},
        {with({{"campaign_id", "north"}}), 400, too_big},
        {good, 200, ""},
    };
    for (const auto& c : cases) {
        auto r = client().post("/api/canvassers", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        if (c.status != 200) {
            EXPECT_EQ(r.error(), c.error) << c.body.dump();
        } else {
            // Looking the row up by the trimmed name already proves the username was stored
            // without its spaces.
            auto row = app_.db().one("SELECT * FROM canvassers WHERE username='wambui'");
            ASSERT_TRUE(row);
            EXPECT_EQ(r.json(), (Json{{"ok", true}, {"typed_id", (*row)["canvasser_tid"].as_text()}}));
            EXPECT_EQ((*row)["full_name"].as_text(), "Wambui K");
            EXPECT_TRUE(runtime::verify_password((*row)["pass"].as_text(), "pw1"));
            EXPECT_TRUE((*row)["pass"].as_text().starts_with("$argon2id$"));
        }
    }
    // The two seeded accounts and the one made here; a refused case that left a row would raise
    // this.
    EXPECT_EQ(count("SELECT count(*) FROM canvassers"), 3);
    // Only the account made is queued for sync; the refused ones left nothing behind.
    EXPECT_EQ(count("SELECT count(*) FROM sync_outbox WHERE entity_type='canvasser' AND synced_at IS NULL"),
              count("SELECT count(*) FROM sync_outbox WHERE entity_type='canvasser' AND synced_at IS NULL AND entity_tid IN "
                    "(SELECT canvasser_tid FROM canvassers)"));
    // The comparison above would also hold with nothing queued, so this asks for exactly one entry
    // for the new account.
    EXPECT_EQ(count("SELECT count(*) FROM sync_outbox o JOIN canvassers c ON c.canvasser_tid=o.entity_tid "
                    "WHERE c.username='wambui'"),
              1);
}

// Two requests race for one username, each from its own client and thread. Exactly one may win,
// and the other must get the conflict answer, not a server error.
TEST_F(Accounts, TwoCreatesOfOneUsernameMakeOneAccount) {
    web::TestClient other(app_.app());
    as_admin(other);
    const Json body = {{"username", "twin"}, {"password", "pw"}, {"full_name", "Twin"}, {"campaign_id", 1}};
    int a = 0, b = 0;
    std::thread ta([&] { a = client().post("/api/canvassers", body).status; });
    std::thread tb([&] { b = other.post("/api/canvassers", body).status; });
    ta.join();
    tb.join();
    // Either thread may win, so the statuses are compared as lowest and highest. Both are read
    // only after the joins, which makes the plain ints free of a data race.
    EXPECT_EQ(std::min(a, b), 200);
    EXPECT_EQ(std::max(a, b), 409);
    EXPECT_EQ(count("SELECT count(*) FROM canvassers WHERE username='twin'"), 1);
}

// One bad row does not stop the others: the request is answered 200 with one account made and five
// errors, which add up to the six rows sent.
TEST_F(Accounts, BulkCreateAnswersRowByRow) {
    auto r = client().post("/api/canvassers/bulk",
                           {{"campaign_id", 1},
                            {"canvassers",
                             {{{"username", "a1"}, {"password", "pw"}},
                              {{"username", "amina"}, {"password", "pw"}, {"full_name", "Again"}},
                              {{"username", " c3 "}, {"password", "pw"}, {"full_name", "Cee"}},
                              "not an object",
                              {{"username", "c3"}, {"password", "pw"}, {"full_name", "Twice"}},
                              {{"username", "d4"}, {"password", 1234}, {"full_name", "Dee"}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json got = r.json();
    ASSERT_EQ(got["created"].size(), 1u);
    EXPECT_EQ(got["created"][0]["username"], "c3");
    EXPECT_EQ(got["created"][0]["full_name"], "Cee");
    EXPECT_EQ(got["created"][0]["typed_id"], app_.db().scalar("SELECT canvasser_tid FROM canvassers WHERE username='c3'").as_text());
    // Errors keep the order of the rows sent. The row that is no object is reported with an empty
    // username, and the second c3 collides with " c3 ", trimmed and created earlier in this same
    // request. The numeric password of d4 counts as missing.
    EXPECT_EQ(got["errors"], (Json{{{"username", "a1"}, {"error", "Missing fields"}},
                                   {{"username", "amina"}, {"error", "Username already exists"}},
                                   {{"username", ""}, {"error", "Missing fields"}},
                                   {{"username", "c3"}, {"error", "Username already exists"}},
                                   {{"username", "d4"}, {"error", "Missing fields"}}}));
    EXPECT_EQ(got["total_created"], 1);
    EXPECT_EQ(got["total_errors"], 5);

    // A campaign that does not exist is reported on the row, in contrast to the out-of-range
    // number below, which refuses the whole request.
    auto fk = client().post("/api/canvassers/bulk",
                            {{"campaign_id", 99}, {"canvassers", {{{"username", "e5"}, {"password", "p"}, {"full_name", "E"}}}}});
    EXPECT_EQ(fk.json()["errors"], (Json{{{"username", "e5"}, {"error", "No campaign has that campaign_id: send the id of an existing campaign."}}}));

    // All 64 bits set is 18446744073709551615, above the signed maximum.
    auto huge = client().post("/api/canvassers/bulk", {{"campaign_id", ~std::uint64_t{0}},
                                                        {"canvassers", {{{"username", "e6"}, {"password", "p"}, {"full_name", "E"}}}}});
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(huge.error(), "Send campaign_id as a whole number that fits in 64 bits.");
    EXPECT_EQ(count("SELECT count(*) FROM canvassers WHERE username='e6'"), 0);

    // An empty list, a missing campaign, a missing list and a list that is text all get the same
    // message, and no row is looked at.
    for (const Json& bad : {Json{{"campaign_id", 1}, {"canvassers", Json::array()}}, Json{{"canvassers", {{{"username", "x"}}}}},
                            Json{{"campaign_id", 1}}, Json{{"campaign_id", 1}, {"canvassers", "x"}}}) {
        auto b = client().post("/api/canvassers/bulk", bad);
        EXPECT_EQ(b.status, 400) << bad.dump();
        EXPECT_EQ(b.error(), "campaign_id and canvassers[] required");
    }
}

TEST_F(Accounts, AdminSetsAPassword) {
    struct Case {
        std::string path;
        Json body;
        int status;
    };
    // Five characters are refused and six are enough. Account 99 does not exist, so the same path
    // gives 400 or 404 depending only on the password's length.
    const std::vector<Case> cases = {
        {"/api/canvassers/7/password", {{"password", "12345"}}, 400},
        {"/api/canvassers/7/password", nullptr, 400},
        {"/api/canvassers/99/password", {{"password", "12345"}}, 400},  // length before the row
        {"/api/canvassers/99/password", {{"password", "123456"}}, 404},
        {"/api/canvassers/7/password", {{"password", "  sesame  "}}, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(client().post(c.path, c.body).status, c.status) << c.path << c.body.dump();
    // The password was sent with spaces around it, and the trimmed form is what verifies.
    EXPECT_TRUE(runtime::verify_password(pass_of("amina"), "sesame"));
    web::TestClient phone(app_.app());
    EXPECT_EQ(phone.post("/api/login", {{"username", "amina"}, {"password", "sesame"}}).status, 200);
    // Login trims as well, so someone who types the padded form the admin sent still gets in.
    EXPECT_EQ(phone.post("/api/login", {{"username", "amina"}, {"password", "  sesame  "}}).status, 200);
    EXPECT_EQ(client().post("/api/canvassers/x/password", {{"password", "123456"}}).status, 404);
}

TEST_F(Accounts, CanvasserChangesOwnPassword) {
    web::TestClient phone(app_.app());
    as_canvasser(phone, 7);
    struct Case {
        Json body;
        int status;
        std::string error;
    };
    // The first case is wrong in both fields and shows that the new password's length is checked
    // before the old password. In the last, " pw " is trimmed and matches the seeded plain-text
    // value, and the new password has letters outside ASCII.
    const std::vector<Case> cases = {
        {{{"old_password", "wrong"}, {"new_password", "12345"}}, 400, "New password must be at least 6 characters"},
        {{{"old_password", "wrong"}, {"new_password", "123456"}}, 403, "Your current password is not right"},
        {{{"old_password", " pw "}, {"new_password", "ñandú-1"}}, 200, ""},
    };
    for (const auto& c : cases) {
        auto r = phone.post("/api/me/password", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        // For the accepted change this expects an empty error text.
        EXPECT_EQ(r.error(), c.error);
    }
    // The seeded value was plain text, so this shows that the change stored a hash.
    EXPECT_TRUE(pass_of("amina").starts_with("$argon2"));
    // A client with no session, so the two statuses depend on the passwords alone: the old one
    // stops working and the new one is accepted.
    web::TestClient fresh(app_.app());
    EXPECT_EQ(fresh.post("/api/login", {{"username", "amina"}, {"password", "pw"}}).status, 401);
    EXPECT_EQ(fresh.post("/api/login", {{"username", "amina"}, {"password", "ñandú-1"}}).status, 200);
}

}  // namespace
}  // namespace canvass::testing
