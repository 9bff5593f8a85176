/*
 * Drives the sign-in, listing, creation and linking of polls over HTTP and compares up to three
 * places: the answer, the local rows and what the scripted voting system received. Answers queued
 * with then() are used up one per matching call, and back() reads the latest request, so the steps
 * inside a test depend on their order. The rule behind the creation tests is that the local poll
 * is stored first and counts as made even if the voting system never learns of it.
 */
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "voting/polls.h"
#include "voting_fixture.h"

namespace canvass::testing {
namespace {

class VotingSignIn : public VotingTest {};

// One continuing session: each step starts from what the last one left, which is why 42 is checked
// again after the failures.
TEST_F(VotingSignIn, TheLoginAnswersOfTheVotingSystem) {
    urnwell_.add_voter("amina", "  spaced  ");
    // Blanks are a password, sent as typed; the session then holds the voting system's session.
    auto r = amina().post("/api/voting/urnwell-login", Json{{"password", "  spaced  "}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["ok"], true);
    const auto answer = r.json()["urnwell_user"];
    EXPECT_EQ(session_of(amina())["urnwell_cookie"], (Json{{"JSESSIONID", answer["session_id"]}}));
    EXPECT_EQ(session_of(amina())["urnwell_user_id"], answer["id"]);
    // The route takes "password" but sends "pass", and the username comes from the canvasser, as
    // the request names none.
    EXPECT_EQ(Json::parse(urnwell_.peer().requests_to("POST", "/login").back().body),
              (Json{{"username", "amina"}, {"pass", "  spaced  "}}));
    EXPECT_FALSE(urnwell_.peer().requests_to("POST", "/login").back().header("cookie"));

    // 42 with a session id; then an answer without one leaves the session as it was.
    urnwell_.peer().then("POST", "/login", PeerAnswer::json(200, R"({"id": 42, "session_id": "S42"})"));
    ASSERT_EQ(amina().post("/api/voting/urnwell-login", Json{{"password", "x"}}).status, 200);
    EXPECT_EQ(session_of(amina())["urnwell_cookie"], (Json{{"JSESSIONID", "S42"}}));
    EXPECT_EQ(session_of(amina())["urnwell_user_id"], 42);
    urnwell_.peer().then("POST", "/login", PeerAnswer::json(200, R"({"id": 43})"));
    r = amina().post("/api/voting/urnwell-login", Json{{"password", "x"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["urnwell_user"], (Json{{"id", 43}}));
    // The caller sees 43 while the session keeps 42. Id and cookie change together or not at all;
    // storing 43 beside the cookie S42 would mix two sign-ins.
    EXPECT_EQ(session_of(amina())["urnwell_user_id"], 42);

    // A refusal and an unreachable system are 502 with what came back.
    r = amina().post("/api/voting/urnwell-login", Json{{"password", "wrong"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.error(), "Urnwell login failed");
    EXPECT_EQ(r.json()["detail"], (Json{{"detail", "Invalid username or password"}}));
    urnwell_.peer().then("POST", "/login", PeerAnswer::dropped());
    r = amina().post("/api/voting/urnwell-login", Json{{"password", "x"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.json()["detail"].is_string());
    EXPECT_EQ(session_of(amina())["urnwell_user_id"], 42);
}

TEST_F(VotingSignIn, RefusalsInOrder) {
    EXPECT_EQ(admin().post("/api/voting/urnwell-login", Json{{"password", "x"}}).error(), "Canvasser login required");
    EXPECT_EQ(amina().post("/api/voting/urnwell-login", Json{{"password", ""}}).error(), "password required");
    web::TestClient ghost(app_.app());
    // A session with the right role whose canvasser has no row. It sends a password, so the absent
    // row is all that is left to refuse.
    sign_in(ghost, {.user_id = 9999, .role = "canvasser"});
    auto r = ghost.post("/api/voting/urnwell-login", Json{{"password", "x"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error(), "Canvasser not found");
    // All three refusals are decided locally, before any call goes out.
    EXPECT_EQ(urnwell_.peer().request_count(), 0u);
}

// Two candidates and three ballots on one poll catch a count taken over a plain join, which would
// give 6 for both. The second poll has neither and must still be listed, with zeros.
TEST_F(VotingSignIn, PollListsCountCandidatesBallotsAndCampaignVotes) {
    const auto p1 = local_poll("Two and three");
    const auto p2 = local_poll("Empty");
    local_candidate(p1, "A", 1);
    // B is inserted after A but has the lower ord, so it has to be listed first. Its options are
    // not JSON and must be read as an empty list without failing the request.
    local_candidate(p1, "B", 0, std::nullopt, "not json");
    {
        auto d = db();
        for (int i = 0; i < 3; ++i) {
            auto u = d.execute("INSERT INTO users (username, pass) VALUES (?, 'x')", {"u" + std::to_string(i)}).lastrowid;
            d.execute("INSERT INTO vote (user_id, poll_id, vote) VALUES (?, ?, 'v')", {u, p1});
            // Only the first voter is tied to amina, so of the three ballots one counts for her
            // campaign and none for the other.
            if (i == 0) d.execute("UPDATE canvassers SET urnwell_user_id=? WHERE id=?", {u, amina_});
        }
        // The same poll is linked to two campaigns and so appears twice in the list of links, each
        // time with that campaign's own votes_cast. The unlinked poll does not appear there.
        d.execute("INSERT INTO campaign_polls (campaign_id, poll_id) VALUES (?, ?)", {campaign_, p1});
        d.execute("INSERT INTO campaign_polls (campaign_id, poll_id) VALUES (?, ?)", {other_campaign_, p1});
        d.commit();
    }
    auto all = amina().get("/api/voting/polls/all").json();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& p : all) {
        const bool full = p["id"] == p1;
        EXPECT_EQ(p["candidate_count"], full ? 2 : 0);
        EXPECT_EQ(p["total_votes"], full ? 3 : 0);
        EXPECT_EQ(p["poll_config"], "{}");
    }
    (void)p2;
    // An empty campaign_id means no filter, so both links come back. "abc" below is a filter that
    // matches nothing, and gives an empty list and not an error.
    auto links = admin().get("/api/voting/polls?campaign_id=").json();
    ASSERT_EQ(links.size(), 2u);
    for (const auto& l : links) {
        EXPECT_EQ(l["votes_cast"], l["campaign_id"] == campaign_ ? 1 : 0);
        ASSERT_EQ(l["candidates"].size(), 2u);
        EXPECT_EQ(l["candidates"][0]["name"], "B");
        EXPECT_EQ(l["candidates"][0]["options"], Json::array());
    }
    EXPECT_EQ(admin().get("/api/voting/polls?campaign_id=" + std::to_string(campaign_)).json().size(), 1u);
    EXPECT_EQ(admin().get("/api/voting/polls?campaign_id=abc").json().size(), 0u);
    web::TestClient nobody(app_.app());
    EXPECT_EQ(nobody.get("/api/voting/polls").error(), "Sign in required");
}

// Fixes the time zone for the tests that turn local times into milliseconds; without it the
// expected numbers would depend on the machine.
class VotingPolls : public VotingTest {
protected:
    ScopedEnv tz_{{"TZ", "Africa/Nairobi"}};  // the server's local time
    // For bodies that should be accepted. A failed mirror is still a 200, so callers look at the
    // urnwell_ members of the result to learn how it went.
    Json create(const Json& body) {
        auto r = admin().post("/api/voting/polls/create", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    // The latest poll sent out. Call it only after a creation that reached the voting system, as
    // back() needs at least one request.
    Json sent() { return Json::parse(urnwell_.peer().requests_to("POST", "/create-poll").back().body); }
};

TEST_F(VotingPolls, TimesAreReadInLocalTimeUnlessATrailingZSaysUtc) {
    struct Case {
        const char* text;
        // Empty when the text must be refused.
        std::optional<std::int64_t> ms;
    };
    // Nairobi is three hours ahead of UTC all year. 08:00 without Z is therefore 05:00 UTC,
    // 1740805200000, and 08:00Z is 1740816000000, which is 10800000 ms later. 30 February has the
    // right form but is no day, and must be refused instead of rolling over to 2 March.
    const Case cases[] = {
        {"2025-03-01T08:00", 1740805200000},        {"2025-03-01T08:00:00", 1740805200000},
        {"2025-03-01 08:00:00", 1740805200000},     {"2025-03-01 08:00", 1740805200000},
        {"2025-03-01T08:00:00Z", 1740816000000},    {"2025-03-01T08:00:00.000Z", std::nullopt},
        {"2025-03-01", std::nullopt},               {"2025-03-01TZ08:00", std::nullopt},
        {"2025-02-30T08:00", std::nullopt},         {"2025-03-01T08:00ZZ", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.ms) {
            EXPECT_EQ(voting::_iso_to_ms(c.text), *c.ms) << c.text;
        } else {
            try {
                voting::_iso_to_ms(c.text);
                ADD_FAILURE() << c.text << " was read";
            } catch (const voting::TimeFormError& e) {
                // The message quotes the text as it was given, with any Z still in place.
                EXPECT_EQ(std::string(e.what()), std::string("Cannot parse datetime: '") + c.text + "'");
            }
        }
    }
    // Through the route: the forms that fit are sent, one that does not is stored but not sent.
    auto made = create({{"title", "T"}, {"lasts_from", "2025-03-01T08:00:00Z"}, {"lasts_until", "2025-03-01 08:00"}});
    EXPECT_EQ(sent()["startTime"], 1740816000000);
    EXPECT_EQ(sent()["endTime"], 1740805200000);
    EXPECT_EQ(made["urnwell_synced"], true);
    // Kept to show that the next creation sends nothing: a time that cannot be read stops the
    // mirror before the call.
    const auto calls = urnwell_.peer().request_count();
    made = create({{"title", "T"}, {"lasts_from", "2025-03-01T08:00:00.000Z"}, {"lasts_until", "2025-03-01"}});
    EXPECT_EQ(urnwell_.peer().request_count(), calls);
    EXPECT_EQ(made["urnwell_synced"], false);
    // Both times are unreadable here; the start is the one reported.
    EXPECT_EQ(made["urnwell_error"], "Cannot parse datetime: '2025-03-01T08:00:00.000Z'");
    EXPECT_TRUE(db().one("SELECT 1 FROM poll WHERE id=?", {made["poll_id"].get<std::int64_t>()}));
}

TEST_F(VotingPolls, CreationStoresThePollAndMirrorsIt) {
    // Each candidate leaves out different members to bring out the defaults. The name counts from
    // 1 and ord from 0, so the third becomes "Item 3" with ord 2, while the fourth keeps its own
    // ord 9 and is still called "Item 4".
    const Json body = {{"title", "  Chair  "},
                       {"lasts_from", "2025-03-01T18:00"},
                       {"lasts_until", "2025-03-01T08:00"},  // earlier than the start: accepted
                       {"poll_config", {{"z", 1}, {"a", 2}}},
                       {"campaign_id", campaign_},
                       {"candidates",
                        {Json::object(),
                         {{"name", "Q"}, {"required", false}, {"options", {"yes", "no"}}, {"question_type", "text"}},
                         {{"required", 0}},
                         {{"required", "yes"}, {"ord", 9}}}}};
    // Sent as written, so that the order of poll_config's members is the caller's.
    std::string text = body.dump();
    // dump() writes "a" before "z" although the body lists them the other way round, so the two
    // are swapped in the finished text. If dump() ever spaced its output differently, find would
    // miss and replace would throw.
    const std::string sorted_config = "\"poll_config\":{\"a\":2,\"z\":1}";
    text.replace(text.find(sorted_config), sorted_config.size(), "\"poll_config\":{\"z\":1,\"a\":2}");
    auto posted = admin().post_body("/api/voting/polls/create", text, "application/json");
    ASSERT_EQ(posted.status, 200) << posted.body;
    const Json made = posted.json();
    EXPECT_EQ(made["urnwell_synced"], true);
    EXPECT_TRUE(made["urnwell_error"].is_null());
    const auto id = made["poll_id"].get<std::int64_t>();
    auto d = db();
    auto poll = d.one("SELECT * FROM poll WHERE id=?", {id});
    EXPECT_EQ((*poll)["title"].as_text(), "Chair");
    EXPECT_EQ((*poll)["poll_type"].as_text(), "election");
    EXPECT_EQ((*poll)["urnwell_poll_id"], sql::Value(made["urnwell_poll_id"].get<std::int64_t>()));
    // The stored text has blanks after colons and commas, unlike the compact form sent out. The
    // comparison is exact, so spacing and member order both matter.
    EXPECT_EQ((*poll)["poll_config"].as_text(), "{\"z\": 1, \"a\": 2}");
    std::string rows;
    for (const auto& c : d.query("SELECT name, ord, question_type, required, options FROM candidate WHERE poll=? ORDER BY id", {id}))
        rows += c[0].as_text() + "|" + std::to_string(c[1].as_int()) + "|" + c[2].as_text() + "|" +
                std::to_string(c[3].as_int()) + "|" + c[4].as_text() + "\n";
    // The required column holds 1 or 0: left out gives 1, false and 0 give 0, and the text "yes"
    // gives 1.
    EXPECT_EQ(rows, "Item 1|0|choice|1|[]\nQ|1|text|0|[\"yes\", \"no\"]\nItem 3|2|choice|0|[]\nItem 4|9|choice|1|[]\n");
    // The body named a campaign, but creating a poll does not link it; that takes a call to the
    // link route.
    EXPECT_FALSE(d.one("SELECT 1 FROM campaign_polls"));
    // What went out, in order, with the values as given.
    const auto req = urnwell_.peer().requests_to("POST", "/create-poll").back();
    // Position 0 means the body starts with this text. It is compared raw because parsing would
    // lose the order of the members.
    EXPECT_EQ(req.body.find("{\"title\":\"Chair\",\"poll_type\":\"election\",\"poll_config\":{\"z\":1,\"a\":2},\"startTime\":"), 0u)
        << req.body;
    // Unlike the row, the outgoing contact keeps required as the caller wrote it, so 0 and "yes"
    // are not turned into true or false. Only a missing value is filled in, with true. The ord is
    // not sent.
    const Json contacts = sent()["contacts"];
    EXPECT_EQ(contacts[0], (Json{{"name", "Item 1"}, {"question_type", "choice"}, {"required", true}, {"options", Json::array()}}));
    EXPECT_EQ(contacts[1]["required"], false);
    EXPECT_EQ(contacts[2]["required"], 0);
    EXPECT_EQ(contacts[3]["required"], "yes");
    EXPECT_FALSE(contacts[3].contains("ord"));
}

TEST_F(VotingPolls, TheVotingSystemsAnswersAndRefusedDefinitions) {
    // 200 without id, id 0, a refusal, a dropped call: the local poll stays every time.
    urnwell_.peer().then("POST", "/create-poll", PeerAnswer::json(200, R"({"made": true})"));
    urnwell_.peer().then("POST", "/create-poll", PeerAnswer::json(200, R"({"id": 0})"));
    urnwell_.peer().then("POST", "/create-poll", PeerAnswer::json(500, R"({"detail": "boom"})"));
    urnwell_.peer().then("POST", "/create-poll", PeerAnswer::dropped());
    const Json base = {{"title", "T"}, {"lasts_from", "2025-03-01T08:00"}, {"lasts_until", "2025-03-02T08:00"}};
    auto a = create(base);
    EXPECT_EQ(a["urnwell_synced"], false);
    // Without an id the answer counts as a failure despite its 200, and the whole body is handed
    // back as the error.
    EXPECT_EQ(a["urnwell_error"], (Json{{"made", true}}));
    auto b = create(base);
    // The presence of an id decides, not its truth value: 0 is a valid id and the poll counts as
    // synced.
    EXPECT_EQ(b["urnwell_synced"], true);
    EXPECT_EQ(b["urnwell_poll_id"], 0);
    auto c = create(base);
    EXPECT_EQ(c["urnwell_error"], (Json{{"detail", "boom"}}));
    auto d = create(base);
    EXPECT_TRUE(d["urnwell_error"].is_string());
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM poll").as_int(), 4);

    struct Bad {
        Json body;
        const char* error_start;
    };
    // "x" and "y" are no times, yet they are not the reason for the 400: unreadable times alone
    // would still be stored. A blank title counts as missing, and a poll_type of null is refused
    // although leaving it out is fine.
    const Bad bad[] = {
        {{{"title", "   "}, {"lasts_from", "x"}, {"lasts_until", "y"}}, "title, lasts_from, lasts_until required"},
        {{{"title", "T"}, {"lasts_from", "x"}}, "title, lasts_from, lasts_until required"},
        {{{"title", 5}, {"lasts_from", "x"}, {"lasts_until", "y"}}, "title must be a text"},
        {{{"title", "T"}, {"lasts_from", "x"}, {"lasts_until", "y"}, {"poll_type", nullptr}}, "poll_type must be a text"},
        {{{"title", "T"}, {"lasts_from", "x"}, {"lasts_until", "y"}, {"candidates", {1}}}, "candidates[0] must be an object"},
        {{{"title", "T"}, {"lasts_from", "x"}, {"lasts_until", "y"}, {"candidates", Json::object()}}, "candidates must be a list"},
        {{{"title", "T"}, {"lasts_from", "x"}, {"lasts_until", "y"}, {"candidates", {{{"name", nullptr}}}}},
         "candidates[0].name must be a text"},
    };
    for (const auto& b : bad) {
        auto r = admin().post("/api/voting/polls/create", b.body);
        EXPECT_EQ(r.status, 400) << b.body.dump();
        // rfind with position 0 is a test for how the text starts.
        EXPECT_EQ(r.error().rfind(b.error_start, 0), 0u) << r.error();
    }
    // Still the four from above, so a refused definition leaves no row behind.
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM poll").as_int(), 4);
    EXPECT_EQ(amina().post("/api/voting/polls/create", base).status, 403);
}

TEST_F(VotingPolls, LinksAndUnlinks) {
    // 77 is the poll's id in the voting system; the link is expected to carry a copy of it.
    const auto poll = local_poll("P", 77);
    const std::string pid = std::to_string(poll);
    struct Case {
        Json body;
        int status;
        std::string error;
    };
    // The order matters: the first case makes the link that turns the second into a duplicate. An
    // id of 0 counts as missing and gives 400, while an id without a row gives 404, even one that
    // is no number, like "9/x".
    const Case cases[] = {
        {{{"campaign_id", campaign_}, {"poll_id", poll}, {"label", nullptr}}, 200, ""},
        {{{"campaign_id", campaign_}, {"poll_id", poll}}, 409, "Poll already linked to this campaign"},
        {{{"campaign_id", 0}, {"poll_id", poll}}, 400, "campaign_id and poll_id required"},
        {{{"campaign_id", campaign_}}, 400, "campaign_id and poll_id required"},
        {{{"campaign_id", campaign_}, {"poll_id", 4242}}, 404, "Poll 4242 not found"},
        {{{"campaign_id", campaign_}, {"poll_id", "9/x"}}, 404, "Poll 9/x not found"},
        {{{"campaign_id", 8888}, {"poll_id", poll}}, 404, "Campaign 8888 not found"},
    };
    for (const auto& c : cases) {
        auto r = admin().post("/api/voting/polls/link", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
        EXPECT_EQ(r.error(), c.error);
    }
    // A whole number past 64 bits is named with the digits sent.
    for (const std::string id : {"1180591620717411303424", "9223372036854775808", "-9223372036854775809"}) {
        auto r = admin().post_body("/api/voting/polls/link",
                                   "{\"campaign_id\": " + std::to_string(campaign_) + ", \"poll_id\": " + id + "}",
                                   "application/json");
        EXPECT_EQ(r.status, 404) << id << r.body;
        EXPECT_EQ(r.error(), "Poll " + id + " not found");
    }
    auto link = db().one("SELECT id, label, urnwell_poll_id FROM campaign_polls");
    ASSERT_TRUE(link);
    // The null label of the first case was stored as empty text.
    EXPECT_EQ((*link)["label"].as_text(), "");
    EXPECT_EQ((*link)["urnwell_poll_id"].as_int(), 77);
    // One link in all: none of the refused requests left a row.
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM campaign_polls").as_int(), 1);
    // The canvasser's attempt must leave the link in place, or the admin's call after it would
    // have nothing to remove.
    EXPECT_EQ(amina().del("/api/voting/polls/unlink/" + std::to_string((*link)["id"].as_int())).status, 403);
    EXPECT_EQ(admin().del("/api/voting/polls/unlink/" + std::to_string((*link)["id"].as_int())).json(), (Json{{"ok", true}}));
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM campaign_polls").as_int(), 0);
    // Unlinking removes the link alone; the poll stays.
    EXPECT_TRUE(db().one("SELECT 1 FROM poll WHERE id=?", {poll}));
}

}  // namespace
}  // namespace canvass::testing
