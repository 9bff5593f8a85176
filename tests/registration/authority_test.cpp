/*
 * Drives a volunteer's application through an outside approval authority: it is stored and sent,
 * its verdict is polled, and an entered code turns it into an account. A fake authority, urnwell_,
 * answers over HTTP and records what it was asked, while the tests move the clock by hand and
 * point URNWELL_URL at a closed port to play an outage. The AuthorityTest cases cover sending,
 * polling, locking and secrecy; those in Activation start from an application already sent and
 * verified. State passes between steps through the registrations row, whose uw_ columns hold what
 * is known of the authority's side, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "registration_fixture.h"

namespace canvass::testing {
namespace {

namespace verification = registration::verification;

// A server error whose body is not JSON, as a proxy or web server might give. Callers must treat
// it as a failed call and not trip over the body; both polling and activation are tested with it.
PeerAnswer html_error() {
    PeerAnswer a;
    a.status = 500;
    a.body = "<html><body>Internal Server Error</body></html>";
    a.content_type = "text/html";
    return a;
}

// A refused connection: a port that was free a moment ago.
std::string closed_url() {
    std::string url;
    {
        // The inner block ends the peer's life before the address is handed out. Returning a live
        // peer's address would give a connection that succeeds.
        FakePeer gone;
        url = gone.url();
    }
    return url;
}

TEST_F(AuthorityTest, RegisteringSendsTheApplicationWithTheSecret) {
    // "07 12-34" holds six digits, one short of the seven a phone number needs, so the form is
    // refused. The single call counted further down shows that this attempt sent nothing.
    ASSERT_EQ(apply(form({{"phone", "07 12-34"}})).error(), "Enter a phone number Urnwell can reach you on");
    const auto r = apply(form({{"phone", " 0712 345 678 "}, {"registration_tid", reg_tid(1)}}));
    ASSERT_EQ(r.status, 201);
    EXPECT_EQ(r.json()["awaiting"], "verification");
    const auto calls = urnwell_.application_calls("");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].header("x-canvass-sync-secret"), kSyncSecret);
    const Json sent = Json::parse(calls[0].body);
    // The exact count guards the message's shape: a member added to or dropped from what the
    // authority receives fails here, even if the members checked by name are right.
    EXPECT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent["registration_tid"], reg_tid(1));
    // Spaces around the number are trimmed, those inside it are kept.
    EXPECT_EQ(sent["phone"], "0712 345 678");
    // Sent as an empty string, not left out, so it is still one of the ten members.
    EXPECT_EQ(sent["install_tid"], "");
    // The account's future identifier is already fixed when the application is stored. The
    // authority gets the same value, and activation uses it later unless the authority names
    // another.
    EXPECT_EQ(sent["canvasser_tid"], row_of(reg_tid(1))["canvasser_tid"].as_text());
    EXPECT_EQ(row_of(reg_tid(1))["uw_status"].as_text(), "submitted");
    EXPECT_EQ(row_of(reg_tid(1))["uw_sent_at"].as_text(), "2024-06-01 12:00:00");

    // Unreachable: stored all the same, to be sent later.
    env_.set("URNWELL_URL", closed_url());
    const auto offline = apply(form({{"full_name", "Brian Otieno"}, {"registration_tid", reg_tid(2)}}));
    EXPECT_EQ(offline.status, 201);
    EXPECT_EQ(offline.json()["awaiting"], "verification");
    // An empty uw_status marks a row as unsent. The applicant still sees "verification", and a
    // later status poll uses the mark to send the row.
    EXPECT_EQ(row_of(reg_tid(2))["uw_status"].as_text(), "");
}

// The authority takes no NUL in an application: one that holds it is refused here, stored
// nowhere, rather than told it awaits a verification it could never get.
TEST_F(AuthorityTest, AnApplicationHoldingANulIsRefusedBeforeItIsStored) {
    // The length must be given: built from the literal alone, the string would end at the NUL and
    // be empty, and the test would check nothing.
    const std::string nul("\0", 1);
    for (const char* key : {"full_name", "region", "constituency", "locality", "phone", "id_number"}) {
        SCOPED_TRACE(key);
        // A valid phone number in the base form makes sure that the NUL is the only fault when
        // another field is under test.
        Json changes{{"phone", "0712 345 678"}};
        // For the phone the result still has ten digits, "0712 345", NUL, "678", so the digit rule
        // would let it pass and only the NUL rule can refuse it. The key is compared as
        // std::string because two char pointers would compare addresses.
        changes[key] = std::string(key == std::string("phone") ? "0712 345" : "Makina") + nul + "678";
        const auto r = apply(form(changes));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.error(), "Remove the NUL characters from the text and send it again.");
    }
    EXPECT_EQ(count("SELECT count(*) FROM registrations"), 0);
    EXPECT_TRUE(urnwell_.application_calls("").empty());
    // The same form without it goes through.
    EXPECT_EQ(apply(form({{"phone", "0712 345 678"}, {"full_name", "Amina \xF0\x9F\x98\x80 e\xCC\x81"}})).status, 201);
}

// submit reports success for status 200 only; another success code such as 201, or no connection
// at all, leaves the row unsent so that it is tried again.
TEST_F(AuthorityTest, SubmitOnlyCountsA200AndKeepsTheFirstSendingTime) {
    const auto id = seed(reg_tid(1), "amina");
    auto d = db();
    // The queued answer serves one call only, so the next submit gets the fake authority's
    // ordinary reply.
    urnwell_.answer_applications_next("", PeerAnswer::json(201, "{}"));
    EXPECT_FALSE(verification::submit(d, row(id), app_.clock()));
    EXPECT_EQ(row(id)["uw_status"].as_text(), "");

    EXPECT_TRUE(verification::submit(d, row(id), app_.clock()));
    EXPECT_EQ(row(id)["uw_status"].as_text(), "submitted");
    // The second successful sending happens at 12:01:30, yet uw_sent_at stays at 12:00:00: a
    // repeat must not overwrite the first time.
    app_.clock().advance(90);
    EXPECT_TRUE(verification::submit(d, row(id), app_.clock()));
    EXPECT_EQ(row(id)["uw_sent_at"].as_text(), "2024-06-01 12:00:00");

    env_.set("URNWELL_URL", closed_url());
    const auto other = seed(reg_tid(2), "brian");
    EXPECT_FALSE(verification::submit(d, row(other), app_.clock()));
    EXPECT_EQ(row(other)["uw_status"].as_text(), "");
}

// refresh takes the shortest gap in seconds since the last check; nullopt stands for the longer
// default, which the status route test shows to be 15 s. The row is read again before each call
// because the gap is measured from its stored uw_checked_at. The steps share one row and one
// clock, so each depends on those before it.
TEST_F(AuthorityTest, RefreshAsksAtMostOncePerIntervalAndRecordsVerdicts) {
    auto d = db();
    const auto id = seed(reg_tid(1), "amina", "pending", "submitted");
    const auto status_calls = [&] { return urnwell_.application_calls("/status").size(); };
    urnwell_.verify(reg_tid(1), "Westlands", "K7-Q2");  // the stand-in holds it, verified

    // No check is on record yet, so the first call asks at once. It returns the row as updated by
    // the verdict, not the one passed in.
    auto r = *verification::refresh(d, row(id), std::nullopt, app_.clock());
    EXPECT_EQ(status_calls(), 1u);
    EXPECT_EQ(r["uw_status"].as_text(), "verified");
    EXPECT_EQ(r["uw_campaign"].as_text(), "Westlands");
    EXPECT_EQ(urnwell_.application_calls("/status")[0].header("x-canvass-sync-secret"), kSyncSecret);
    EXPECT_EQ(urnwell_.application_calls("/status")[0].param("registration_tid"), reg_tid(1));

    app_.clock().advance(10);
    verification::refresh(d, row(id), std::nullopt, app_.clock());
    EXPECT_EQ(status_calls(), 1u);  // 10 s: too soon
    verification::refresh(d, row(id), 2, app_.clock());
    EXPECT_EQ(status_calls(), 2u);  // fresh: 2 s are enough
    // Only 1 s has passed since the check at 10 s, too little even for the 2 s gap.
    app_.clock().advance(1);
    verification::refresh(d, row(id), 2, app_.clock());
    EXPECT_EQ(status_calls(), 2u);

    // The clock set back: nothing is asked until the gap has passed again from the stored time.
    app_.clock().set(app_.clock().now() - 100);
    // The clock now stands at 11 - 100 = -89 s against a check stored at 10 s, a negative gap, so
    // nothing is asked. After another 102 s it stands at 13 s, 3 s past the stored check, and the
    // question goes out.
    verification::refresh(d, row(id), 2, app_.clock());
    EXPECT_EQ(status_calls(), 2u);
    app_.clock().advance(102);
    verification::refresh(d, row(id), 2, app_.clock());
    EXPECT_EQ(status_calls(), 3u);

    // An HTML 500 and a "pending" verdict change nothing but the time of the check.
    app_.clock().advance(20);
    urnwell_.answer_applications_next("/status", html_error());
    r = *verification::refresh(d, row(id), std::nullopt, app_.clock());
    EXPECT_EQ(r["uw_status"].as_text(), "verified");
    app_.clock().advance(20);
    // The campaign "X" comes with a verdict that decides nothing, so it must not replace the
    // stored "Westlands".
    urnwell_.answer_applications_next("/status", PeerAnswer::json(200, R"({"status": "pending", "campaign": "X"})"));
    r = *verification::refresh(d, row(id), std::nullopt, app_.clock());
    EXPECT_EQ(r["uw_campaign"].as_text(), "Westlands");
    // An answer without a verdict still counts as a check. Otherwise an authority in trouble would
    // be asked again on each poll.
    EXPECT_EQ(std::stod(r["uw_checked_at"].as_text()), app_.clock().now());

    // "approved" without a campaign.
    app_.clock().advance(20);
    // The authority's "approved" is stored as "verified", since the applicant must still enter a
    // code. The missing campaign is stored as empty and clears the earlier one.
    urnwell_.answer_applications_next("/status", PeerAnswer::json(200, R"({"status": "approved"})"));
    r = *verification::refresh(d, row(id), std::nullopt, app_.clock());
    EXPECT_EQ(r["uw_status"].as_text(), "verified");
    EXPECT_EQ(r["uw_campaign"].as_text(), "");

    // 404: the row read before shows the old state, the table the unsent one; the next refresh
    // sends it again without asking for its status.
    app_.clock().advance(20);
    urnwell_.forget(reg_tid(1));
    r = *verification::refresh(d, row(id), std::nullopt, app_.clock());
    EXPECT_EQ(r["uw_status"].as_text(), "verified");
    EXPECT_EQ(row(id)["uw_status"].as_text(), "");
    const auto before = status_calls();
    // The clock has not moved since the 404, yet the row goes out: the gap limits questions about
    // the status, not the sending of an unsent row.
    r = *verification::refresh(d, row(id), std::nullopt, app_.clock());
    EXPECT_EQ(status_calls(), before);
    EXPECT_EQ(r["uw_status"].as_text(), "submitted");
    // The fake authority holds the application again only because it was sent anew; the rejection
    // that follows relies on this.
    EXPECT_TRUE(urnwell_.application(reg_tid(1)).has_value());

    // Rejected with a long reason: its first 200 characters, decided now, by nobody here.
    app_.clock().advance(20);
    // The reason has 300 characters; a cut at 200 keeps all 150 of "a" and the first 50 of "b".
    urnwell_.reject(reg_tid(1), std::string(150, 'a') + std::string(150, 'b'));
    r = *verification::refresh(d, row(id), std::nullopt, app_.clock());
    // A rejection by the authority also closes the application here: status changes along with
    // uw_status. An empty decided_by records that no local user made the decision.
    EXPECT_EQ(r["status"].as_text(), "rejected");
    EXPECT_EQ(r["uw_status"].as_text(), "rejected");
    EXPECT_EQ(r["reject_reason"].as_text(), std::string(150, 'a') + std::string(50, 'b'));
    EXPECT_FALSE(r["decided_at"].is_null());
    EXPECT_TRUE(r["decided_by"].is_null());

    // Decided rows are never asked about.
    app_.clock().advance(100);
    // This counts each request of whatever kind, so an application wrongly sent again would show
    // up as well as a status question.
    const auto calls = urnwell_.peer().request_count();
    // With 100 s gone and a gap of 2 s the interval would allow a question, so only the decided
    // status holds it back.
    verification::refresh(d, row(id), 2, app_.clock());
    const auto approved = seed(reg_tid(2), "brian", "approved", "activated");
    verification::refresh(d, row(approved), 2, app_.clock());
    EXPECT_EQ(urnwell_.peer().request_count(), calls);
}

// The row exists when the route starts and is gone when the verdict arrives. The route has to
// notice that after the call and answer 404, not build its answer from the row it read before.
TEST_F(AuthorityTest, AStatusPollRacingADeleteOfItsApplicationAnswersNotFound) {
    const auto id = seed(reg_tid(1), "amina", "pending", "submitted");
    // The application goes while the authority is being asked about it.
    urnwell_.peer().on("GET", urnwell_.applications_path() + "/status", [&](const PeerRequest&) {
        // The handler deletes through a connection of its own and commits before it answers, so
        // the deletion is in force by the time the route gets the verdict.
        auto d = db();
        d.execute("DELETE FROM registrations WHERE id=?", {id});
        d.commit();
        return PeerAnswer::json(200, R"({"status": "approved", "campaign": "Westlands", "code": "K7-Q2"})");
    });
    const auto r = phone().get("/api/register/status?fresh=1&registration_tid=" + reg_tid(1));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.error(), "not found");
}

// Follows the route from an application stored during an outage to a rejection shown to the
// applicant. One poll either sends an unsent row or asks about a sent one, and fresh=1 shortens
// the gap between questions from 15 s to 2 s.
TEST_F(AuthorityTest, StatusRouteSendsUnsentApplicationsAndPollsWithFresh) {
    env_.set("URNWELL_URL", closed_url());
    ASSERT_EQ(apply(form({{"registration_tid", reg_tid(1)}})).status, 201);
    env_.set("URNWELL_URL", urnwell_.url());
    const std::string path = "/api/register/status?registration_tid=" + reg_tid(1);

    EXPECT_EQ(phone().get(path).json()["awaiting"], "verification");  // sent now, nothing asked
    EXPECT_EQ(urnwell_.application_calls("").size(), 1u);
    EXPECT_EQ(urnwell_.application_calls("/status").size(), 0u);

    urnwell_.verify(reg_tid(1), "westlands", "ABC123");
    auto shown = phone().get(path + "&fresh=1").json();
    EXPECT_EQ(shown["awaiting"], "code");
    EXPECT_EQ(shown["campaign"], "westlands");
    // No time has passed since the last question, so even fresh=1 answers from the stored row and
    // the count stays at 1.
    phone().get(path + "&fresh=1");
    EXPECT_EQ(urnwell_.application_calls("/status").size(), 1u);
    app_.clock().advance(3);
    phone().get(path + "&fresh=1");
    EXPECT_EQ(urnwell_.application_calls("/status").size(), 2u);
    app_.clock().advance(3);
    phone().get(path);
    EXPECT_EQ(urnwell_.application_calls("/status").size(), 2u);  // 15 s without fresh

    urnwell_.reject(reg_tid(1), "Not reachable on that phone");
    // 18 s have now passed since the last question, 3 + 15, which is enough for a poll without
    // fresh.
    app_.clock().advance(15);
    shown = phone().get(path).json();
    EXPECT_EQ(shown["status"], "rejected");
    EXPECT_EQ(shown["reason"], "Not reachable on that phone");
}

// The authority is asked with no transaction open on canvassing.db: while it answers, another
// connection takes the write lock at once. A rejection made here while the authority activates
// stands, and no account is made behind it.
TEST_F(AuthorityTest, NoWriteLockDuringAuthorityCallsAndARejectionMeanwhileStands) {
    std::vector<std::string> locked_out;  // the calls during which the write lock was held
    // Tries to write from a second connection while the authority is answering. With busy_ms at 0
    // a held lock fails at once; a wait could outlast the lock and hide it. The failure is noted
    // and checked at the end, so the handler still gives its answer.
    auto write_now = [&](const std::string& call) {
        auto d = sql::Db::open(app_.db_path(), {.busy_ms = 0});
        try {
            d.begin_immediate();
            // Changes no value but is a real write, and so needs the lock.
            d.execute("UPDATE registrations SET phone=phone");
            d.commit();
        } catch (const sql::Error&) {
            locked_out.push_back(call);
        }
    };
    const std::string path = urnwell_.applications_path();
    urnwell_.peer().on("POST", path, PeerHandler([&](const PeerRequest&) {
        write_now("send");
        return PeerAnswer::json(200, R"({"ok": true})");
    }));
    urnwell_.peer().on("GET", path + "/status", PeerHandler([&](const PeerRequest&) {
        write_now("status");
        return PeerAnswer::json(200, R"({"status": "approved", "campaign": "Westlands"})");
    }));
    urnwell_.peer().on("POST", path + "/activate", PeerHandler([&](const PeerRequest&) {
        // The lock is probed first, and only then does the handler store the rejection, still
        // before its answer goes back. The application is thus pending when the code is sent and
        // rejected when the success arrives.
        write_now("activate");
        auto d = db();
        d.execute("UPDATE registrations SET status='rejected', reject_reason='Withdrawn' WHERE registration_tid=?",
                  {reg_tid(1)});
        d.commit();
        return PeerAnswer::json(200, R"({"campaign": "Westlands", "canvasser_tid": "canvasser_x"})");
    }));

    ASSERT_EQ(apply(form({{"registration_tid", reg_tid(1)}})).status, 201);
    EXPECT_EQ(phone().get("/api/register/status?fresh=1&registration_tid=" + reg_tid(1)).json()["awaiting"], "code");
    const auto r = phone().post("/api/register/activate", Json{{"registration_tid", reg_tid(1)}, {"code", "K7Q29X"}});
    // The authority accepted the code, yet the answer is a refusal: the status has to be looked at
    // again after the call, before an account is made.
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.error(), "This application was not approved.");
    // One call shows that the refusal came after the authority was asked and not from a check made
    // beforehand.
    EXPECT_EQ(urnwell_.application_calls("/activate").size(), 1u);
    // front() is evaluated only if the expectation fails, when the list has at least one entry.
    EXPECT_TRUE(locked_out.empty()) << locked_out.front();
    const auto stored = row_of(reg_tid(1));
    EXPECT_EQ(stored["status"].as_text(), "rejected");
    EXPECT_EQ(stored["reject_reason"].as_text(), "Withdrawn");
    EXPECT_TRUE(stored["canvasser_id"].is_null());
    EXPECT_EQ(count("SELECT count(*) FROM canvassers"), 0);
}

// Neither the password, the code nor the shared secret reaches the log or an answer, also when
// the authority is away or refuses.
TEST_F(AuthorityTest, SecretsStayOutOfLogsAndAnswers) {
    const std::string password = "s3cret-Pass-77", code = "ZX81-QL47";
    std::string answers;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    answers += apply(form({{"registration_tid", reg_tid(1)}, {"password", password}})).body;
    // The application's real code differs from the one entered below, so the activation is refused
    // while the authority is up. The calls after the address change take the unreachable path.
    urnwell_.verify(reg_tid(1), "Westlands", "OTHER1");
    answers += phone().post("/api/register/activate", Json{{"registration_tid", reg_tid(1)}, {"code", code}}).body;
    env_.set("URNWELL_URL", closed_url());
    answers += phone().get("/api/register/status?fresh=1&registration_tid=" + reg_tid(1)).body;
    answers += phone().post("/api/register/activate", Json{{"registration_tid", reg_tid(1)}, {"code", code}}).body;
    answers += apply(form({{"full_name", "Brian Otieno"}, {"password", password}})).body;
    answers += sign_in_as("amina_wanjiru", password).body;
    // Fetching the text also ends the capture, so both streams are read before the first
    // expectation can print anything.
    const std::string logged = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("could not be reached"), std::string::npos) << logged;  // the log was caught
    // The code is searched for with and without its hyphen, since activation ignores hyphens and a
    // log line could hold the shortened form.
    for (const std::string& secret : {password, code, std::string("ZX81QL47"), std::string(kSyncSecret)}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        EXPECT_EQ(answers.find(secret), std::string::npos) << secret;
    }
}

// Starts each test with application 1 sent and verified. The campaign and the code are registered
// in a different case and punctuation from what the tests use, so success also shows that both are
// matched loosely.
class Activation : public AuthorityTest {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its application.
        ASSERT_EQ(apply(form({{"registration_tid", reg_tid(1)}})).status, 201);
        urnwell_.verify(reg_tid(1), "WESTLANDS", "k7q2-9x");
    }
    web::TestResponse enter(const std::string& code, const std::string& tid = reg_tid(1)) {
        return phone().post("/api/register/activate", Json{{"registration_tid", tid}, {"code", code}});
    }
};

TEST_F(Activation, AccountUnderTheAuthorityIdentifierQueuedAndSignedIn) {
    // Read before activation, so the comparison below proves that the account took over the
    // identifier already sent to the authority.
    const std::string authority_tid = row_of(reg_tid(1))["canvasser_tid"].as_text();
    // Matches "k7q2-9x" once spaces, hyphens and letter case are ignored.
    const auto r = enter(" K7Q2 9X ");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"username", "amina_wanjiru"}}));
    const auto app = row_of(reg_tid(1));
    EXPECT_EQ(app["status"].as_text(), "approved");
    EXPECT_EQ(app["uw_status"].as_text(), "activated");
    EXPECT_TRUE(app["decided_by"].is_null());
    const auto account = *db().one("SELECT * FROM canvassers WHERE id=?", {app["canvasser_id"]});
    EXPECT_EQ(account["canvasser_tid"].as_text(), authority_tid);
    EXPECT_EQ(account["campaign_id"].as_int(), campaign_);
    EXPECT_EQ(account["locality"].as_text(), "Parklands");
    // The new account is queued for synchronisation exactly once, under the same identifier.
    EXPECT_EQ(count("SELECT count(*) FROM sync_outbox WHERE entity_type='canvasser' AND entity_tid='" + authority_tid + "'"), 1);
    EXPECT_EQ(sign_in_as("amina_wanjiru", "pw1234").status, 200);
    // Again, with any code: already done, the authority not asked.
    const auto calls = urnwell_.application_calls("/activate").size();
    // An application already approved answers with success before the code is looked at. A
    // volunteer whose first answer was lost can therefore repeat the step without harm.
    const auto again = enter("whatever");
    EXPECT_EQ(again.json(), (Json{{"ok", true}, {"username", "amina_wanjiru"}, {"already", true}}));
    EXPECT_EQ(urnwell_.application_calls("/activate").size(), calls);
}

TEST_F(Activation, RefusalsAndFailures) {
    // All cases run against the same application, so none may leave a trace. A refusal with a JSON
    // object keeps the authority's status, 403, 409 or 410. A server error, or a body that is not
    // an object, becomes 502. An error or code that is not text is replaced by the default, while
    // attempts_left is passed on as it came, even as "two".
    struct Case {
        const char* what;
        std::optional<PeerAnswer> answer;  // the authority's next activation answer, else its own
        std::string code;
        int status;
        Json want;  // members the answer must hold
    } cases[] = {
        {"malformed identifier", std::nullopt, "K7Q29X", 400, {{"error", "Enter your activation code"}}},
        {"wrong code", std::nullopt, "AAAAAA", 403,
         {{"error", "That code is not valid."}, {"code", "code_invalid"}, {"attempts_left", 4}}},
        {"attempts passed on", PeerAnswer::json(403, R"({"error": "Nope.", "code": "code_invalid", "attempts_left": 2})"),
         "K7Q29X", 403, {{"error", "Nope."}, {"code", "code_invalid"}, {"attempts_left", 2}}},
        {"gone", PeerAnswer::json(410, R"({"error": "The code has expired.", "code": "code_expired"})"), "K7Q29X", 410,
         {{"error", "The code has expired."}, {"code", "code_expired"}}},
        {"server error", PeerAnswer::json(500, "{}"), "K7Q29X", 502, {{"error", "That code did not work."}, {"code", "failed"}}},
        {"html error", html_error(), "K7Q29X", 502, {{"error", "That code did not work."}, {"code", "failed"}}},
        {"not an object", PeerAnswer::json(400, R"(["error"])"), "K7Q29X", 502, {{"error", "That code did not work."}}},
        {"odd members", PeerAnswer::json(409, R"({"error": 5, "code": ["x"], "attempts_left": "two"})"), "K7Q29X", 409,
         {{"error", "That code did not work."}, {"code", "failed"}, {"attempts_left", "two"}}},
        {"no campaign", PeerAnswer::json(200, R"({"canvasser_tid": "canvasser_x"})"), "K7Q29X", 409,
         {{"code", "campaign_missing"},
          {"error", "Urnwell assigned you to \"\", which is not set up here yet. Tell your coordinator, then enter the "
                    "code again."}}},
    };
    for (auto& c : cases) {
        // A queued answer is used up by the activation call that follows, so it cannot spill into
        // the next case. The malformed identifier queues none because it is refused before the
        // authority is asked.
        if (c.answer) urnwell_.answer_applications_next("/activate", *c.answer);
        const auto r = std::string(c.what) == "malformed identifier" ? enter(c.code, "registration_short") : enter(c.code);
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
        const Json got = r.json();
        // value() yields null for a missing member, so an absent one shows up as a mismatch
        // instead of throwing. Members not listed in want are not checked here.
        for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got.value(k, Json()), v) << c.what << " " << k;
        if (!c.want.contains("attempts_left")) {
            EXPECT_FALSE(got.contains("attempts_left")) << c.what;
        }
    }
    // Checked once after all cases: one that approved the row or made an account would be caught
    // here.
    EXPECT_EQ(row_of(reg_tid(1))["status"].as_text(), "pending");
    EXPECT_EQ(count("SELECT count(*) FROM canvassers WHERE username='amina_wanjiru'"), 0);

    // Unreachable: 502 and nothing written.
    env_.set("URNWELL_URL", closed_url());
    const auto offline = enter("K7Q29X");
    EXPECT_EQ(offline.status, 502);
    EXPECT_EQ(offline.error(), "Could not reach Urnwell. Check your connection and try again.");
    EXPECT_EQ(row_of(reg_tid(1))["status"].as_text(), "pending");

    // The authority's own identifier for the person wins over the application's.
    env_.set("URNWELL_URL", urnwell_.url());
    const std::string theirs = "canvasser_" + std::string(22, 'Z');
    // The answer differs from the application in its identifier, and both the account and the
    // outbox entry must carry the authority's one.
    urnwell_.answer_applications_next("/activate",
                                      PeerAnswer::json(200, Json{{"campaign", "westlands"}, {"canvasser_tid", theirs}}.dump()));
    ASSERT_EQ(enter("K7Q29X").status, 200);
    EXPECT_EQ(db().scalar("SELECT canvasser_tid FROM canvassers WHERE username='amina_wanjiru'").as_text(), theirs);
    EXPECT_EQ(count("SELECT count(*) FROM sync_outbox WHERE entity_type='canvasser' AND entity_tid='" + theirs + "'"), 1);
}

// The authority's own refusals reach the volunteer as it gave them: five wrong codes lock the
// application, and a code past its time is gone.
TEST_F(Activation, TheAuthoritysLockAndExpiryArePassedOn) {
    for (int n = 1; n <= 5; ++n) {
        const auto wrong = enter("WRONG" + std::to_string(n));
        EXPECT_EQ(wrong.status, 403) << n;
        // The count falls from 4 to 0, so the fifth wrong code still gets 403. The lock shows only
        // on the next try, which is refused although its code is right.
        EXPECT_EQ(wrong.json()["attempts_left"], 5 - n) << n;
    }
    const auto locked = enter("K7Q29X");
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.json()["code"], "locked");
    EXPECT_EQ(locked.error(), "Too many wrong codes. Ask HQ for a new one.");

    // The lock belongs to one application: the second volunteer gets 410 for an expired code, not
    // 429.
    ASSERT_EQ(apply(form({{"full_name", "Brian Otieno"}, {"registration_tid", reg_tid(2)}})).status, 201);
    urnwell_.verify(reg_tid(2), "Westlands", "BRIAN1");
    urnwell_.expire_code(reg_tid(2));
    const auto expired = enter("BRIAN1", reg_tid(2));
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.json()["code"], "code_expired");
    EXPECT_EQ(count("SELECT count(*) FROM canvassers"), 0);
}

TEST_F(Activation, CampaignMissingThenCreatedAndCodeEnteredAgain) {
    // Verifies the application again for a campaign that does not exist here yet.
    urnwell_.verify(reg_tid(1), "Kibra North", "K7Q29X");
    const auto missing = enter("K7Q29X");
    EXPECT_EQ(missing.status, 409);
    EXPECT_EQ(missing.json()["code"], "campaign_missing");
    EXPECT_EQ(missing.error(),
              "Urnwell assigned you to \"Kibra North\", which is not set up here yet. Tell your coordinator, then enter "
              "the code again.");
    // The authority has accepted the code, but without a campaign no account can be made. The row
    // must stay pending, or the volunteer could not enter the code again.
    EXPECT_EQ(row_of(reg_tid(1))["status"].as_text(), "pending");
    const auto kibra = rows_.campaign("kibra north").id;
    const auto done = enter("K7Q29X");  // the authority answers the repeat of a used code again
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(db().scalar("SELECT campaign_id FROM canvassers WHERE username='amina_wanjiru'").as_int(), kibra);
}

TEST_F(Activation, WithoutAnAuthorityIdentifierTheApplicationsOneIsUsed) {
    const std::string own = row_of(reg_tid(1))["canvasser_tid"].as_text();
    // The identifier is a number, not text, so it is ignored and the application's own is used.
    urnwell_.answer_applications_next("/activate", PeerAnswer::json(200, R"({"campaign": "Westlands", "canvasser_tid": 7})"));
    ASSERT_EQ(enter("K7Q29X").status, 200);
    EXPECT_EQ(db().scalar("SELECT canvasser_tid FROM canvassers WHERE username='amina_wanjiru'").as_text(), own);
}

TEST_F(Activation, RejectedHereUnsentFirstAndLocalModeAndTheLimit) {
    // Never sent: sent first, then activated.
    env_.set("URNWELL_URL", closed_url());
    ASSERT_EQ(apply(form({{"full_name", "Brian Otieno"}, {"registration_tid", reg_tid(2)}})).status, 201);
    env_.set("URNWELL_URL", urnwell_.url());
    // The fake authority is told of the verification before it has received the application.
    // Entering the code must first send the row, which the filled uw_sent_at confirms.
    urnwell_.verify(reg_tid(2), "Westlands", "BRIAN1");
    EXPECT_EQ(enter("brian1", reg_tid(2)).status, 200);
    EXPECT_EQ(row_of(reg_tid(2))["uw_sent_at"].is_null(), false);

    ASSERT_EQ(admin().post("/api/registrations/" + std::to_string(row_of(reg_tid(1))["id"].as_int()) + "/reject",
                           Json{{"reason", "Duplicate"}}).status, 200);
    const auto rejected = enter("K7Q29X");
    EXPECT_EQ(rejected.status, 409);
    EXPECT_EQ(rejected.error(), "This application was not approved.");
    EXPECT_EQ(enter("K7Q29X", reg_tid(77)).error(), "not found");

    // 20 attempts counted so far or now, whatever they were; the 21st is refused.
    for (int n = 4; n <= 20; ++n) phone().post("/api/register/activate", Json::array({1}));
    const auto limited = enter("K7Q29X", reg_tid(2));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.error(), "Too many attempts. Try again in a few minutes.");
    app_.clock().advance(900);
    // After 900 s attempts are accepted again. This application was activated earlier, so the
    // repeat succeeds with a code that is not its own.
    EXPECT_EQ(enter("K7Q29X", reg_tid(2)).status, 200);

    env_.set("APPROVAL_AUTHORITY", "local");
    const auto local = enter("K7Q29X");
    EXPECT_EQ(local.status, 404);
    EXPECT_EQ(local.error(), "Activation codes are not used here");
}

// The 300 ms delay keeps both requests waiting on the authority together, so both start from a
// pending row. One makes the account; the other must find it made and also answer 200, not fail or
// add a second.
TEST_F(Activation, TwoActivationsAtOnceMakeOneAccount) {
    urnwell_.slow_applications(std::chrono::milliseconds(300));
    // Each thread writes only its own element, and the values are read after both joins, so no
    // lock is needed.
    int statuses[2] = {0, 0};
    std::thread a([&] {
        web::TestClient c(app_.app());
        statuses[0] = c.post("/api/register/activate", Json{{"registration_tid", reg_tid(1)}, {"code", "K7Q29X"}}).status;
    });
    std::thread b([&] {
        web::TestClient c(app_.app());
        c.peer_addr = "10.0.0.2";
        statuses[1] = c.post("/api/register/activate", Json{{"registration_tid", reg_tid(1)}, {"code", "K7Q29X"}}).status;
    });
    a.join();
    b.join();
    EXPECT_EQ(statuses[0], 200);
    EXPECT_EQ(statuses[1], 200);
    EXPECT_EQ(count("SELECT count(*) FROM canvassers WHERE username='amina_wanjiru'"), 1);
}

}  // namespace
}  // namespace canvass::testing
