/*
 * Tests the voting endpoints through HTTP test clients, with a loopback fake in place of the
 * voting system. A submitted ballot is checked in two places: the local vote and text_response
 * tables, and the ballots the fake received. The setup makes amina a registered and signed-in
 * voter and leaves brian as neither, so the same request can be sent from both sides of the voter
 * check. Later steps script single answers of the fake to show what happens when it refuses or
 * drops the connection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "voting_fixture.h"

namespace canvass::testing {
namespace {

// amina is a voter here and at the voting system, signed in there; a poll mirrored with two
// questions, one of them also known there.
class VotingBallots : public VotingTest {
protected:
    // The order matters: the remote poll comes first because the local mirror needs its id, and
    // the voter must exist at the fake before amina registers with the same password and signs in.
    // A failed assertion here keeps the test body from running.
    void SetUp() override {
        FakeUrnwell::Poll p;
        p.title = "Survey";
        remote_poll_ = urnwell_.add_poll(p);
        poll_ = local_poll("Survey", remote_poll_);
        // Question 555 is known on both sides and the next one only here. The other poll has no
        // remote id, and its question carries 777, for answers that name a question of the wrong
        // poll.
        q_remote_ = local_candidate(poll_, "Why?", 0, 555);
        q_local_ = local_candidate(poll_, "Local only", 1);
        other_poll_ = local_poll("Other");
        other_q_ = local_candidate(other_poll_, "Elsewhere", 0, 777);
        urnwell_.add_voter("amina", "pw");
        ASSERT_EQ(amina().post("/api/voting/register-canvasser/" + std::to_string(amina_), Json{{"password", "pw"}}).status, 200);
        ASSERT_EQ(amina().post("/api/voting/urnwell-login", Json{{"password", "pw"}}).status, 200);
    }
    web::TestResponse vote(web::TestClient& c, const Json& body) { return c.post("/api/voting/submit-vote", body); }
    // The table name goes into the SQL as text, so pass fixed names only.
    std::int64_t count(const char* table) { return db().scalar(std::string("SELECT COUNT(*) FROM ") + table).as_int(); }

    std::int64_t remote_poll_ = 0, poll_ = 0, q_remote_ = 0, q_local_ = 0, other_poll_ = 0, other_q_ = 0;
};

// Sends requests that each get one step further than the last: the login, the content type, the
// JSON, the required fields, the voter check, the poll and finally the text answers.
TEST_F(VotingBallots, RefusalsComeInOrderAndStoreNothing) {
    EXPECT_EQ(vote(admin(), Json{{"poll_id", poll_}, {"vote", "c2VhbA=="}}).error(), "Canvasser login required");
    // brian is no voter, yet his malformed requests get 415 and 400 rather than 403, so the body
    // is checked before the voter.
    EXPECT_EQ(brian().post_body("/api/voting/submit-vote", "x", "text/plain").status, 415);
    EXPECT_EQ(brian().post_body("/api/voting/submit-vote", "{", "application/json").status, 400);
    // A poll_id of 0 counts as missing, with the same message as an absent vote.
    EXPECT_EQ(vote(brian(), Json{{"poll_id", 0}, {"vote", "x"}}).error(), "poll_id and vote required");
    EXPECT_EQ(vote(brian(), Json{{"poll_id", poll_}}).error(), "poll_id and vote required");
    EXPECT_EQ(vote(brian(), Json::array({1})).error(), "Send the request as a JSON object.");
    // The first well-formed request from brian, and so the first to reach the voter check.
    EXPECT_EQ(vote(brian(), Json{{"poll_id", poll_}, {"vote", "x"}}).status, 403);
    auto r = vote(amina(), Json{{"poll_id", 4242}, {"vote", "x"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error(), "Poll 4242 not found");
    // 1180591620717411303424 is 2 to the power 70, too large for 64 bits, so the body is sent as
    // raw text. The message must repeat every digit, which a value passed through a double or cut
    // to 64 bits would not do.
    r = amina().post_body("/api/voting/submit-vote", R"({"poll_id": 1180591620717411303424, "vote": "x"})",
                          "application/json");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error(), "Poll 1180591620717411303424 not found");
    // Bad text answers: 400 naming the element, no ballot.
    const Json bad[] = {
        {{"poll_id", poll_}, {"vote", "x"}, {"text_responses", "no"}},
        {{"poll_id", poll_}, {"vote", "x"}, {"text_responses", {1}}},
        {{"poll_id", poll_}, {"vote", "x"}, {"text_responses", {{{"candidate_id", "abc"}}}}},
        {{"poll_id", poll_}, {"vote", "x"}, {"text_responses", {{{"candidate_id", q_local_}, {"response", 5}}}}},
        {{"poll_id", poll_}, {"vote", "x"}, {"text_responses", {{{"candidate_id", q_local_}}, {{"candidate_id", other_q_}}}}},
    };
    // In turn: not a list, an element that is no object, an id that is no number, a response that
    // is no text, and a question of another poll.
    for (const auto& b : bad) {
        r = vote(amina(), b);
        EXPECT_EQ(r.status, 400) << b.dump();
        EXPECT_NE(r.error().find("text_responses"), std::string::npos) << r.error();
    }
    // r still holds the last case, whose first element is acceptable. The index counts from 0, so
    // the error must name element 1.
    EXPECT_NE(r.error().find("text_responses[1]"), std::string::npos) << r.error();
    // Zero also after the last case: its good first answer was not stored before the second one
    // was refused.
    EXPECT_EQ(count("vote"), 0);
    EXPECT_EQ(count("text_response"), 0);
}

// The four answers cover both ways to name a question and both one-sided cases. The local question
// has no remote id, so it is stored but not forwarded; 999 matches no local question, so it is
// forwarded but not stored.
TEST_F(VotingBallots, AnEncryptedBallotIsStoredWithItsAnswersAndForwarded) {
    auto r = vote(amina(), Json{{"poll_id", poll_},
                                {"vote", "c2VhbGVk"},
                                {"text_responses",
                                 {{{"candidate_id", q_remote_}, {"response", "by local id"}},
                                  {{"urnwell_cand_id", 555}, {"response", nullptr}},
                                  {{"candidate_id", q_local_}, {"response", "never forwarded"}},
                                  {{"urnwell_cand_id", 999}, {"response", "only forwarded"}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["urnwell_forwarded"], true);
    EXPECT_TRUE(r.json()["urnwell_error"].is_null());
    std::string stored;
    for (const auto& t : db().query("SELECT candidate_id, response FROM text_response ORDER BY id"))
        stored += std::to_string(t[0].as_int()) + ":" + t[1].as_text() + "\n";
    // The first two answers land on the same question, one named by its local id and one by 555,
    // and the null response is stored as an empty text.
    EXPECT_EQ(stored, std::to_string(q_remote_) + ":by local id\n" + std::to_string(q_remote_) + ":\n" +
                          std::to_string(q_local_) + ":never forwarded\n");
    ASSERT_EQ(urnwell_.ballots().size(), 1u);
    const auto ballot = urnwell_.ballots()[0];
    // The forwarded ballot uses the voting system's own ids for the poll and the user, not the
    // local ones.
    EXPECT_EQ(ballot.body["poll"], remote_poll_);
    EXPECT_EQ(ballot.body["user"], urnwell_.voters()[0].id);
    EXPECT_EQ(ballot.body["vote"], "c2VhbGVk");
    // The answer given by local id is sent as 555, and the null response goes out as an empty text
    // here too.
    EXPECT_EQ(ballot.body["text_responses"],
              (Json{{{"question_id", 555}, {"response", "by local id"}},
                    {{"question_id", 555}, {"response", ""}},
                    {{"question_id", 999}, {"response", "only forwarded"}}}));
    EXPECT_FALSE(ballot.session.empty());

    // Once only.
    r = vote(amina(), Json{{"poll_id", poll_}, {"vote", "c2Vjb25k"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), "You have already voted in this poll");
    // The refused second ballot left the first one and its three answers as they were.
    EXPECT_EQ(count("vote"), 1);
    EXPECT_EQ(count("text_response"), 3);
}

// An answer named by the voting system's id goes to the first question of the ballot's own poll
// that carries that id, however the id is written; an id only another poll knows is dropped.
TEST_F(VotingBallots, AnswersByTheVotingSystemsIdFindTheFirstQuestionOfTheirPoll) {
    // Twin shares the id 555 with the first question but comes after it, so it must get nothing.
    // The id 556 exists in both polls and must resolve to the one in the ballot's poll.
    const auto twin = local_candidate(poll_, "Twin", 2, 555);
    const auto later = local_candidate(poll_, "Later", 3, 556);
    local_candidate(other_poll_, "Elsewhere too", 1, 556);
    auto r = vote(amina(), Json{{"poll_id", poll_},
                                {"vote", "plain"},
                                {"text_responses",
                                 {{{"urnwell_cand_id", 555}, {"response", "number"}},
                                  {{"urnwell_cand_id", "555"}, {"response", "text"}},
                                  {{"urnwell_cand_id", 555.0}, {"response", "fraction"}},
                                  {{"urnwell_cand_id", 777}, {"response", "other poll"}},
                                  {{"urnwell_cand_id", 556}, {"response", "later"}},
                                  {{"urnwell_cand_id", 12345}, {"response", "unknown"}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    std::string stored;
    for (const auto& t : db().query("SELECT candidate_id, response FROM text_response ORDER BY id"))
        stored += std::to_string(t[0].as_int()) + ":" + t[1].as_text() + "\n";
    const std::string q = std::to_string(q_remote_) + ":";
    // Four of the six answers remain: 555 as number, text and fraction all reach the first
    // question, and 556 reaches Later. 777 and 12345 leave no row, and the ballot is accepted all
    // the same.
    EXPECT_EQ(stored, q + "number\n" + q + "text\n" + q + "fraction\n" + std::to_string(later) + ":later\n");
    EXPECT_NE(twin, q_remote_);
}

// Each ballot that passes the voter check is accepted and stored; only urnwell_error says why it
// was not forwarded. The cases show the order of the reasons: the poll first, then the canvasser's
// registration.
TEST_F(VotingBallots, TheReasonsABallotStaysLocal) {
    // A plain ballot, a vote given as a number, a voting system that is down.
    auto r = vote(amina(), Json{{"poll_id", poll_}, {"vote", "{\"choice\": 1}"},
                                {"text_responses", {{{"candidate_id", q_local_}, {"response", "x"}}}}});
    // The escapes are the UTF-8 bytes of a long dash, which the message must contain exactly.
    EXPECT_EQ(r.json()["urnwell_error"], "Vote payload is not SEAL-encrypted \xe2\x80\x94 Urnwell requires encrypted votes");
    EXPECT_EQ(r.json()["urnwell_forwarded"], false);
    // Every reason at once: the poll's comes first.
    const auto plain_local = local_poll("Local");
    r = vote(brian(), Json{{"poll_id", plain_local}, {"vote", "x"}});  // brian is no voter yet
    EXPECT_EQ(r.status, 403);
    {
        // Gives brian a local voter record without registering him at the voting system. That is
        // enough to pass the 403 check and leaves the missing registration as a reason. Both
        // statements go through one connection, so the commit covers them together.
        auto d = db();
        auto u = d.execute("INSERT INTO users (username, pass) VALUES ('brian', 'h')").lastrowid;
        d.execute("UPDATE canvassers SET urnwell_user_id=? WHERE id=?", {u, brian_});
        d.commit();
    }
    // Three reasons hold here: the poll has no remote id, brian is not registered there, and the
    // vote is not encrypted. Only the first is reported, and the number is stored as the text
    // 12345.
    r = vote(brian(), Json{{"poll_id", plain_local}, {"vote", 12345}});
    EXPECT_EQ(r.json()["urnwell_error"], "No Urnwell poll id \xe2\x80\x94 poll was created locally only");
    EXPECT_EQ(db().scalar("SELECT vote FROM vote WHERE poll_id=?", {plain_local}).as_text(), "12345");
    // The same voter with a mirrored poll and an encoded vote: now the registration is the reason
    // given.
    r = vote(brian(), Json{{"poll_id", poll_}, {"vote", "c2VhbA=="}});
    EXPECT_EQ(r.json()["urnwell_error"], "Canvasser not registered in Urnwell \xe2\x80\x94 call /register-canvasser first");
    // A second local poll on the same remote one, because amina has already voted in the first.
    const auto third = local_poll("Third", remote_poll_);
    urnwell_.peer().then("POST", "/submit-vote", PeerAnswer::json(400, R"({"detail": "bad ballot"})"));
    r = vote(amina(), Json{{"poll_id", third}, {"vote", "c2VhbA=="}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["urnwell_forwarded"], false);
    // The scripted answer has a space after the colon and the expected text has none: the body is
    // passed on as rewritten JSON, not as the raw text.
    EXPECT_EQ(r.json()["urnwell_error"], "{\"detail\":\"bad ballot\"}");
    // A ballot that the voting system refused is still stored here, so voting again gives 409.
    EXPECT_EQ(vote(amina(), Json{{"poll_id", third}, {"vote", "c2VhbA=="}}).status, 409);
    EXPECT_TRUE(urnwell_.ballots().empty());
}

// The threads may overlap or run one after the other; the outcome must be the same either way,
// with one ballot stored and one conflict.
TEST_F(VotingBallots, TwoBallotsAtOnceStoreOne) {
    // A second client with amina's session, so that each thread has its own client while both act
    // as the same voter.
    web::TestClient second(app_.app());
    set_session(second, session_of(amina()));
    std::atomic<int> ok{0}, conflict{0};
    auto cast = [&](web::TestClient& c) {
        auto r = vote(c, Json{{"poll_id", poll_}, {"vote", "c2VhbA=="}});
        (r.status == 200 ? ok : conflict)++;
        if (r.status == 409) {
            EXPECT_EQ(r.error(), "You have already voted in this poll");
        }
    };
    std::thread a([&] { cast(amina()); });
    std::thread b([&] { cast(second); });
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(conflict.load(), 1);
    EXPECT_EQ(count("vote"), 1);
}

TEST_F(VotingBallots, TwoEqualLinksAtOnceStoreOne) {
    web::TestClient second(app_.app());
    set_session(second, session_of(admin()));
    std::atomic<int> ok{0}, conflict{0};
    // A status other than 200 or 409 also raises ok, so one success and one server error give ok 2
    // and conflict 0, and the test fails.
    auto link = [&](web::TestClient& c) {
        auto r = c.post("/api/voting/polls/link", Json{{"campaign_id", campaign_}, {"poll_id", poll_}});
        (r.status == 200 ? ok : r.status == 409 ? conflict : ok)++;
    };
    std::thread a([&] { link(admin()); });
    std::thread b([&] { link(second); });
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(conflict.load(), 1);
    EXPECT_EQ(count("campaign_polls"), 1);
}

// One ballot with one answer and one linked poll are the data for all the reading endpoints below.
// Each is read with the voting system answering and, where it depends on it, with the system
// failing.
TEST_F(VotingBallots, BallotStatusAndResultsAndTextAnswersAndDashboard) {
    ASSERT_EQ(vote(amina(), Json{{"poll_id", poll_}, {"vote", "c2VhbA=="},
                                 {"text_responses", {{{"candidate_id", q_remote_}, {"response", "because"}}}}}).status,
              200);
    ASSERT_EQ(admin().post("/api/voting/polls/link", Json{{"campaign_id", campaign_}, {"poll_id", poll_}, {"label", "L"}}).status,
              200);
    // Who has voted.
    auto status = brian().get("/api/voting/ballot-status?campaign_id=" + std::to_string(campaign_) +
                              "&poll_id=" + std::to_string(poll_)).json();
    // The list holds both canvassers, not only those who voted, and has_voted is the number 1 or
    // 0. brian may read it although he is no voter.
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0]["username"], "amina");
    EXPECT_EQ(status[0]["has_voted"], 1);
    EXPECT_EQ(status[1]["has_voted"], 0);
    EXPECT_TRUE(status[1]["urnwell_user_id"].is_null());
    EXPECT_EQ(brian().get("/api/voting/ballot-status?campaign_id=" + std::to_string(campaign_)).status, 400);
    // An unknown campaign gives an empty list, whereas the missing poll_id above is an error.
    EXPECT_EQ(brian().get("/api/voting/ballot-status?campaign_id=999&poll_id=1").json(), Json::array());

    // Results beside the voting system's tally; then with the system refusing.
    auto results = amina().get("/api/voting/results/" + std::to_string(poll_)).json();
    // The total comes from the one local ballot, while the tally is what the voting system
    // reports.
    EXPECT_EQ(results["total_votes"], 1);
    EXPECT_EQ(results["urnwell_available"], true);
    EXPECT_EQ(results["urnwell_tally"]["status"], "active");
    EXPECT_TRUE(results["urnwell_tally"]["result"].is_null());
    EXPECT_EQ(results["candidates"].size(), 2u);
    urnwell_.peer().then("GET", "/poll/" + std::to_string(remote_poll_), PeerAnswer::json(500, "{}"));
    results = amina().get("/api/voting/results/" + std::to_string(poll_)).json();
    // A 500 from the voting system does not fail the request; the tally turns null.
    EXPECT_EQ(results["urnwell_available"], false);
    EXPECT_TRUE(results["urnwell_tally"].is_null());
    const auto local = local_poll("Local");
    const auto calls = urnwell_.peer().request_count();
    EXPECT_EQ(amina().get("/api/voting/results/" + std::to_string(local)).json()["urnwell_available"], false);
    // An unchanged request count shows that a poll without a remote id is answered without
    // contacting the voting system.
    EXPECT_EQ(urnwell_.peer().request_count(), calls);
    EXPECT_EQ(amina().get("/api/voting/results/4242").error(), "Poll not found");

    // Text answers: the voting system's object, else the local list.
    auto texts = amina().get("/api/voting/text-responses/" + std::to_string(poll_)).json();
    // The source key appears only with the local list, so its absence means that the voting system
    // answered. Its text is there because the ballot above was forwarded.
    EXPECT_FALSE(texts.contains("source"));
    EXPECT_EQ(texts["responses"][0]["response"], "because");
    urnwell_.peer().then("GET", "/poll/" + std::to_string(remote_poll_) + "/text-responses", PeerAnswer::dropped());
    texts = amina().get("/api/voting/text-responses/" + std::to_string(poll_)).json();
    EXPECT_EQ(texts["source"], "local");
    // The local list gives the question's local id and name, where the forwarded answers carry the
    // voting system's id.
    EXPECT_EQ(texts["responses"], (Json{{{"response", "because"}, {"question_name", "Why?"}, {"question_id", q_remote_}}}));
    EXPECT_EQ(amina().get("/api/voting/text-responses/" + std::to_string(local)).json()["responses"], Json::array());

    // The dashboard, reachable and not.
    auto dash = admin().get("/api/voting/dashboard?campaign_id=" + std::to_string(campaign_)).json();
    // amina and brian make two; only amina has registered.
    EXPECT_EQ(dash["total_canvassers"], 2);
    EXPECT_EQ(dash["registered_as_voters"], 1);
    EXPECT_EQ(dash["unregistered"], 1);
    EXPECT_EQ(dash["urnwell_reachable"], true);
    EXPECT_EQ(dash["urnwell_url"], urnwell_.url());
    ASSERT_EQ(dash["polls"].size(), 1u);
    EXPECT_EQ(dash["polls"][0]["votes_cast"], 1);
    EXPECT_EQ(dash["polls"][0]["label"], "L");
    EXPECT_EQ(dash["polls"][0]["urnwell_poll_id"], remote_poll_);
    // Dropping the list of active polls is enough to make the system count as unreachable. The
    // linked poll is still listed.
    urnwell_.peer().then("GET", "/get-active-polls", PeerAnswer::dropped());
    dash = admin().get("/api/voting/dashboard?campaign_id=" + std::to_string(campaign_)).json();
    EXPECT_EQ(dash["urnwell_reachable"], false);
    EXPECT_EQ(dash["polls"].size(), 1u);
    // A missing, empty, non-numeric or fractional id gets the same message; 1.5 is not cut down to
    // 1.
    for (const char* q : {"", "?campaign_id=", "?campaign_id=abc", "?campaign_id=1.5"})
        EXPECT_EQ(admin().get(std::string("/api/voting/dashboard") + q).error(), "campaign_id required") << q;
    // A client without a session must be turned away on each of these paths, whether or not the
    // ids in them exist.
    web::TestClient nobody(app_.app());
    for (const char* path : {"/api/voting/results/1", "/api/voting/text-responses/1", "/api/voting/dashboard?campaign_id=1",
                             "/api/voting/ballot-status?campaign_id=1&poll_id=1"})
        EXPECT_EQ(nobody.get(path).error(), "Sign in required") << path;
}

}  // namespace
}  // namespace canvass::testing
