/*
 * Sends canvasser applications to the register route over HTTP and checks both the answer and the
 * row left in `registrations`. A request is followed from field checks through the connection
 * limit, the repeat lookup and the queue limit to the stored row, and from there to the status
 * route, approval and sign-in. The tests share the fixture's application, database and test clock,
 * so within one test each stored application counts towards the later limits. Order therefore
 * matters inside a test, while each test starts with a fresh fixture.
 */
#include <gtest/gtest.h>

#include <thread>

#include "registration_fixture.h"
#include "support/scoped_env.h"

namespace canvass::testing {
namespace {

// Each case posts one body. Missing fields are listed together in one message, in a fixed order,
// and a blank or tab-only value counts as missing. The password is measured after trimming: "
// pw12  " is eight characters long but counts as four and is refused.
TEST_F(RegistrationTest, ApplicationFormCases) {
    struct Case {
        const char* what;
        Json body;
        int status;
        std::string error;  // "" for a stored application
    } cases[] = {
        {"nothing", Json::object(), 400, "Required: full name, region, constituency, locality"},
        {"blank name", form({{"full_name", " \t "}}), 400, "Required: full name"},
        {"name and locality", form({{"full_name", nullptr}, {"locality", ""}}), 400, "Required: full name, locality"},
        {"five characters", form({{"password", "12345"}}), 400, "Password must be at least 6 characters"},
        {"six blanks", form({{"password", "      "}}), 400, "Password must be at least 6 characters"},
        {"padded short", form({{"password", "  pw12  "}}), 400, "Password must be at least 6 characters"},
        {"no password", form({{"password", nullptr}}), 400, "Password must be at least 6 characters"},
        {"list password", form({{"password", Json::array({"pw1234"})}}), 400, "Password must be at least 6 characters"},
        {"a list body", Json::array({form()}), 400, "Send the request as a JSON object."},
        {"a text body", Json("hello"), 400, "Send the request as a JSON object."},
        {"no phone in local mode", form({{"phone", nullptr}}), 201, ""},
        {"numeric password", form({{"full_name", "Numeric Pass"}, {"password", 1234567}}), 201, ""},
    };
    // The message text is compared only for refusals; an empty `error` marks a case that should be
    // stored.
    for (const auto& c : cases) {
        const auto r = apply(c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }
    // The two 201 cases each leave a row and the ten refusals leave none, so a refusal that wrote
    // anything would show here.
    EXPECT_EQ(count("SELECT count(*) FROM registrations"), 2);
    // A body not declared as JSON, or not JSON at all, counts as empty.
    EXPECT_EQ(phone().post_body("/api/register", form().dump(), "text/plain").error(),
              "Required: full name, region, constituency, locality");
    EXPECT_EQ(phone().post_body("/api/register", "{not json", "application/json").error(),
              "Required: full name, region, constituency, locality");
    // The username comes from the full name, "Numeric Pass" giving numeric_pass. The application
    // has not been approved yet, hence 403 in spite of the right password.
    EXPECT_EQ(sign_in_as("numeric_pass", "1234567").status, 403);  // the number's text is the password
}

TEST_F(RegistrationTest, StoredApplicationIsCleanedHashedAndShown) {
    // With no value set, the hash uses the default memory cost, the m=65536 expected below. A
    // value inherited from the environment would change the stored prefix.
    ScopedEnv standard{{"PASSWORD_HASH_MEMORY_KIB", std::nullopt}};
    const std::string install = "install_" + std::string(22, 'a');
    // Runs of spaces, tabs and newlines become one space and the ends are trimmed. The name is
    // then "Amina Wanjiru " with 100 x, 114 characters before it is cut.
    const auto r = phone().post("/api/register",
                                form({{"full_name", "  Amina\t\tWanjiru " + std::string(100, 'x')},
                                      {"region", "Nairobi\n County"},
                                      {"id_number", 12345678},
                                      {"registration_tid", reg_tid(7)}}),
                                {{"X-Install-Id", install}});
    ASSERT_EQ(r.status, 201) << r.body;
    const Json answer = r.json();
    // The whole object is compared, so a field added to the answer fails here. The username is cut
    // shorter than the name: 14 characters of "amina_wanjiru_" and 16 x make 30.
    EXPECT_EQ(answer, (Json{{"ok", true}, {"registration_tid", reg_tid(7)}, {"status", "pending"},
                            {"username", "amina_wanjiru_xxxxxxxxxxxxxxxx"}}));
    const auto stored = row_of(reg_tid(7));
    // 14 characters of "Amina Wanjiru " plus 66 x make the limit of 80, counted in code points
    // rather than bytes.
    EXPECT_EQ(core::code_points(stored["full_name"].as_text()), 80u);
    EXPECT_EQ(stored["region"].as_text(), "Nairobi County");
    // The form sent a JSON number; the column holds its digits as text.
    EXPECT_EQ(stored["id_number"].as_text(), "12345678");
    EXPECT_EQ(stored["phone"].as_text(), "+254 712 345 678");
    EXPECT_TRUE(core::starts_with(stored["pass"].as_text(), "$argon2id$v=19$m=65536,t=3,p=4$"));
    // The form carries no canvasser identifier, so this one was made by the server while storing
    // the application.
    EXPECT_TRUE(identity::is_full_id(stored["canvasser_tid"].as_text(), "canvasser"));
    EXPECT_EQ(stored["uw_status"].as_text(), "");
    EXPECT_EQ(stored["install_tid"].as_text(), install);
    EXPECT_EQ(stored["created_at"].as_text(), "2024-06-01 12:00:00");  // the test clock

    // Identifiers of another kind or length are ignored and a new one minted.
    for (const std::string& bad : {std::string("voter_") + std::string(22, 'A'),
                                  std::string("registration_") + std::string(21, 'A'),
                                  std::string("registration_") + std::string(23, 'A'),
                                  std::string("registration_") + std::string(21, 'A') + "0"}) {
        // The last bad identifier has the right prefix and length, but its final "0" is outside
        // the accepted alphabet. The repeated full name is no obstacle: each of the four
        // applications is stored.
        const auto again = apply(form({{"full_name", "Other Person"}, {"registration_tid", bad}}));
        ASSERT_EQ(again.status, 201) << bad;
        const std::string minted = again.json()["registration_tid"];
        EXPECT_NE(minted, bad);
        EXPECT_TRUE(registration::_TID(minted)) << minted;
    }
}

// A repeat of a stored identifier is answered from the row, whatever else it says; it is still
// checked first, and it never counts against the connection.
TEST_F(RegistrationTest, RepeatsAndTheConnectionLimit) {
    ASSERT_EQ(apply(form({{"registration_tid", reg_tid(1)}})).status, 201);
    // This repeat differs from the stored application in name and password, so an answer built
    // from the request would show.
    const auto repeat = apply(form({{"registration_tid", reg_tid(1)}, {"full_name", "Someone Else"}, {"password", "different"}}));
    EXPECT_EQ(repeat.status, 200);
    // The username is that of the first application, not one made from "Someone Else".
    EXPECT_EQ(repeat.json()["username"], "amina_wanjiru");
    // The field check runs before the lookup, so a known identifier does not excuse an empty name.
    EXPECT_EQ(apply(form({{"registration_tid", reg_tid(1)}, {"full_name", ""}})).status, 400);
    EXPECT_EQ(count("SELECT count(*) FROM registrations"), 1);

    // Nine more applications, a minute apart, bring the total to ten, the last at 540 seconds. Had
    // the repeat or the 400 above counted, the tenth would be refused.
    for (int n = 2; n <= 10; ++n) {
        app_.clock().advance(60);
        ASSERT_EQ(apply(form({{"registration_tid", reg_tid(n)}})).status, 201) << n;
    }
    auto refused = apply(form({{"registration_tid", reg_tid(11)}}));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.error(), "Too many registrations from this connection. Try again later.");
    // The limit is tested before the lookup. Once the connection is full, even a stored identifier
    // gets 429 instead of its row.
    EXPECT_EQ(apply(form({{"registration_tid", reg_tid(1)}})).status, 429);  // a repeat is refused too

    // The limit is kept per peer address, so another address can register while the first is
    // blocked.
    web::TestClient elsewhere(app_.app());
    elsewhere.peer_addr = "10.0.0.9";
    EXPECT_EQ(elsewhere.post("/api/register", form({{"registration_tid", reg_tid(12)}})).status, 201);

    // 3600 - 540 = 3060 more seconds put the clock at 3600. The application from second 0 drops
    // out and the one from second 60 stays, which frees exactly one place: 11 takes it and 13 is
    // refused. The earlier 429 answers took no place either, or 11 would fail.
    app_.clock().advance(3600 - 9 * 60);  // the first one is an hour old now
    EXPECT_EQ(apply(form({{"registration_tid", reg_tid(11)}})).status, 201);
    EXPECT_EQ(apply(form({{"registration_tid", reg_tid(13)}})).status, 429);
}

// The queue holds 2000 waiting applications: the one sent here and 1999 seeded rows.
TEST_F(RegistrationTest, FullQueueRefusesNewButAnswersRepeats) {
    ASSERT_EQ(apply(form({{"registration_tid", reg_tid(1)}})).status, 201);
    {
        auto d = db();
        // The recursion yields 1 to 1999. No status is given, so the rows rely on the column's
        // default counting as waiting. Writing them directly also avoids the connection limit,
        // which would stop the requests at ten.
        d.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1999) "
            "INSERT INTO registrations (registration_tid, username, pass, full_name, region, constituency, locality, "
            "created_at) SELECT 'registration_seed' || i, 'seed' || i, 'x', 'S', 'R', 'C', 'L', '2024-01-01 00:00:00' FROM n");
        // Without the commit the rows would be lost when the handle goes out of scope.
        d.commit();
    }
    const auto full = apply(form({{"registration_tid", reg_tid(2)}}));
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.error(), "Registration is temporarily full. Contact your coordinator.");
    // The repeat lookup comes before the queue check, so an applicant already stored still gets an
    // answer.
    EXPECT_EQ(apply(form({{"registration_tid", reg_tid(1)}})).status, 200);
    {
        auto d = db();
        // The row stays in the table and only its status changes. That this frees a place shows
        // the limit counts waiting applications, not rows.
        d.execute("UPDATE registrations SET status='rejected' WHERE username='seed1'");
        d.commit();
    }
    EXPECT_EQ(apply(form({{"registration_tid", reg_tid(2)}})).status, 201);
}

// The forms carry no identifier, so the one in the answer is the applicant's only handle for
// asking about the status later.
TEST_F(RegistrationTest, ServerMintedIdentifiersAreFoundByStatus) {
    for (int n = 0; n < 3; ++n) {
        const auto r = apply(form({{"full_name", "Walk In " + std::to_string(n)}}));
        ASSERT_EQ(r.status, 201);
        const std::string tid = r.json()["registration_tid"];
        const auto status = phone().get("/api/register/status?registration_tid=" + tid);
        EXPECT_EQ(status.status, 200) << tid;
        EXPECT_EQ(status.json()["status"], "pending");
    }
    // An empty, a malformed and a well-formed but unknown identifier get the same 404 and text, so
    // the answer does not tell them apart.
    for (const std::string& bad : {std::string(""), std::string("registration_x"), reg_tid(99)}) {
        const auto r = phone().get("/api/register/status?registration_tid=" + bad);
        EXPECT_EQ(r.status, 404) << bad;
        EXPECT_EQ(r.error(), "not found");
    }
}

// The password is kept trimmed, as the sign-in trims what is typed.
TEST_F(RegistrationTest, TrimmedPasswordSignsInAfterApproval) {
    const auto r = apply(form({{"password", " pw1234 "}}));
    ASSERT_EQ(r.status, 201);
    const auto id = row_of(r.json()["registration_tid"])["id"].as_int();
    // Approval goes by the row's numeric id, not its identifier, and names the campaign that the
    // sign-in below reports.
    ASSERT_EQ(admin().post("/api/registrations/" + std::to_string(id) + "/approve", Json{{"campaign_id", campaign_}}).status, 200);
    EXPECT_EQ(sign_in_as("amina_wanjiru", "pw1234").status, 200);
    const auto padded = sign_in_as("amina_wanjiru", " pw1234 ");
    EXPECT_EQ(padded.status, 200);
    EXPECT_EQ(padded.json()["campaign_name"], "Westlands");
}

// Two threads post the same new identifier together. Each round takes a fresh identifier, since a
// row from an earlier round would turn both posts into plain repeats.
TEST_F(RegistrationTest, OneIdentifierSentTwiceAtOnceMakesOneRow) {
    for (int round = 0; round < 3; ++round) {
        const Json body = form({{"full_name", "Racer " + std::to_string(round)}, {"registration_tid", reg_tid(100 + round)}});
        int statuses[2] = {0, 0};
        // Each thread has its own client and writes its own array element, so the test itself
        // shares nothing that needs a lock. The results are read after both joins.
        std::thread a([&] {
            web::TestClient c(app_.app());
            statuses[0] = c.post("/api/register", body).status;
        });
        std::thread b([&] {
            web::TestClient c(app_.app());
            statuses[1] = c.post("/api/register", body).status;
        });
        a.join();
        b.join();
        EXPECT_EQ(count("SELECT count(*) FROM registrations WHERE registration_tid='" + reg_tid(100 + round) + "'"), 1);
        EXPECT_TRUE(statuses[0] == 201 || statuses[1] == 201) << statuses[0] << " " << statuses[1];
        // The slower request may find the finished row and get 200, or collide while storing and
        // get 409. Which one happens depends on timing, so both are accepted.
        for (int s : statuses) EXPECT_TRUE(s == 201 || s == 200 || s == 409) << s;
    }
}

}  // namespace
}  // namespace canvass::testing
