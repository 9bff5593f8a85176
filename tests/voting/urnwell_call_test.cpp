/*
 * Checks how the voting routes cope when the voting system answers with something other than JSON,
 * answers too late, asks for a session or cannot be reached. The first test uses the shared
 * fixture and builds up state as it goes: the poll linked for the slow answer is used again once
 * sessions are required. The second builds its own application, because its configured address
 * must be one where nothing listens.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "voting_fixture.h"

namespace canvass::testing {
namespace {

class VotingCalls : public VotingTest {};

// Answers of other shapes: HTML, a slow system cut off after 8 seconds, the session required.
TEST_F(VotingCalls, OtherShapesSlowAnswersAndSessions) {
    PeerAnswer html;
    html.status = 200;
    html.body = "<html>maintenance</html>";
    html.content_type = "text/html";
    urnwell_.peer().then("POST", "/login", html);
    auto r = amina().post("/api/voting/urnwell-login", Json{{"password", "x"}});
    EXPECT_EQ(r.status, 200);
    // A body that is not JSON is passed on as plain text. The answer set no cookie, so none may
    // appear in the canvasser's session.
    EXPECT_EQ(r.json()["urnwell_user"], "<html>maintenance</html>");
    EXPECT_FALSE(session_of(amina()).contains("urnwell_cookie"));

    const auto remote = urnwell_.add_poll(FakeUrnwell::Poll{.title = "Slow"});
    const auto poll = local_poll("Slow", remote);
    auto slow = PeerAnswer::json(200, "{}");
    slow.delay = std::chrono::seconds(30);
    urnwell_.peer().then("GET", "/poll/" + std::to_string(remote), slow);
    const auto started = std::chrono::steady_clock::now();
    r = amina().get("/api/voting/results/" + std::to_string(poll));
    // The limit lies between the 8 second cut-off and the 30 second answer, which leaves room for
    // a slow machine without letting a full wait pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // cut off long before the answer
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["urnwell_available"], false);

    // A system that wants its session: an admin without one gets the refusal in the answer.
    urnwell_.require_session(true);
    auto made = admin().post("/api/voting/polls/create",
                             Json{{"title", "T"}, {"lasts_from", "2025-03-01T08:00"}, {"lasts_until", "2025-03-01T09:00"}});
    EXPECT_EQ(made.json()["urnwell_synced"], false);
    EXPECT_EQ(made.json()["urnwell_error"], (Json{{"detail", "Not signed in"}}));
    // A canvasser signed in there sends his session with each call.
    urnwell_.add_voter("amina", "pw");
    ASSERT_EQ(amina().post("/api/voting/urnwell-login", Json{{"password", "pw"}}).status, 200);
    EXPECT_EQ(amina().get("/api/voting/pubkey/" + std::to_string(poll)).status, 200);
    // The public key request was the latest call, so it is the last one recorded. Its cookie must
    // be the one that the sign-in stored in amina's session.
    const auto last = urnwell_.peer().requests().back();
    EXPECT_EQ(last.header("cookie"), "JSESSIONID=" + session_of(amina())["urnwell_cookie"]["JSESSIONID"].get<std::string>());
}

// Nothing listens at the configured address.
TEST(VotingUnreachable, EveryRouteAnswersAndTheLocalRowsAreMade) {
    std::string closed;
    {
        // The peer lives only inside this block. It supplies a real address, and once it is
        // destroyed nothing answers there.
        FakePeer gone;
        closed = gone.url();
    }
    // The added slash checks that the dashboard shows the address exactly as configured.
    TestApp app(TestApp::Env{{"URNWELL_URL", closed + "/"}});
    Fixture rows(app.db_path());
    const auto camp = rows.campaign("C").id;
    const auto cv = rows.canvasser("eve", camp).id;
    sign_in(app.client(), {.user_id = rows.admin("a").id, .role = "admin"});
    auto r = app.client().post("/api/voting/register-canvasser/" + std::to_string(cv), Json{{"password", "pw"}});
    EXPECT_EQ(r.json()["urnwell_synced"], false);
    // The local users row is made although the voting system got nothing, which is why the
    // dashboard below counts one registered voter.
    EXPECT_FALSE(r.json()["urnwell_user_id"].is_null());
    auto dash = app.client().get("/api/voting/dashboard?campaign_id=" + std::to_string(camp)).json();
    EXPECT_EQ(dash["urnwell_reachable"], false);
    EXPECT_EQ(dash["urnwell_url"], closed + "/");
    EXPECT_EQ(dash["registered_as_voters"], 1);
    r = app.client().post("/api/voting/sync-polls", Json::object());
    EXPECT_EQ(r.json()["source"], "local");
    EXPECT_EQ(r.json()["urnwell_errors"].size(), 2u);
}

}  // namespace
}  // namespace canvass::testing
