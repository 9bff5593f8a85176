#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "voting_fixture.h"

namespace canvass::testing {
namespace {

class VotingSync : public VotingTest {
protected:
    // Posts as the admin, since a canvasser gets 403 on this route. A status other than 200 is
    // recorded but does not stop the test, so the caller still gets the parsed answer to compare.
    Json sync() {
        auto r = admin().post("/api/voting/sync-polls", Json::object());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    // Candidate A carries its own ord, required flag and options, while B has only a name. That
    // pair lets one sync show both copied values and filled-in ones.
    FakeUrnwell::Poll poll(const std::string& title, const std::string& status = "active") {
        FakeUrnwell::Poll p;
        p.title = title;
        p.status = status;
        p.lasts_from = "2025-03-01T08:00";
        p.lasts_until = "2025-03-01T18:00";
        p.candidates = {{{"name", "A"}, {"ord", 0}, {"required", false}, {"options", {"x"}}}, {{"name", "B"}}};
        return p;
    }
    // Puts each poll on one line in id order, with "-" for a missing link, so a single string
    // comparison covers the number of rows, their order and their contents.
    std::string local_rows() {
        std::string out;
        for (const auto& r : db().query("SELECT title, lasts_from, lasts_until, poll_type, urnwell_poll_id FROM poll ORDER BY id"))
            out += r[0].as_text() + "|" + r[1].as_text() + "|" + r[2].as_text() + "|" + r[3].as_text() + "|" +
                   (r[4].is_null() ? "-" : std::to_string(r[4].as_int())) + "\n";
        return out;
    }
};

TEST_F(VotingSync, ListsFailingEmptyAndOneFailing) {
    local_poll("Here");
    // Two kinds of failure are queued: an error status, and a 200 whose body holds no list. Both
    // must count as a failed list, and only with both lists failed does the answer fall back to
    // the local polls.
    urnwell_.peer().then("GET", "/get-active-polls", PeerAnswer::json(500, R"({"detail": "down"})"));
    urnwell_.peer().then("GET", "/get-finished-polls", PeerAnswer::json(200, R"({"other": 1})"));
    auto r = sync();
    EXPECT_EQ(r["source"], "local");
    EXPECT_EQ(r["total"], 1);
    EXPECT_EQ(r["local_polls"][0]["title"], "Here");
    ASSERT_EQ(r["urnwell_errors"].size(), 2u);
    // The error is the path followed by the body written out again as compact JSON, so the space
    // after the colon in the queued text is gone.
    EXPECT_EQ(r["urnwell_errors"][0], "/get-active-polls: {\"detail\":\"down\"}");
    EXPECT_EQ(r["urnwell_errors"][1], "/get-finished-polls: {\"other\":1}");

    EXPECT_EQ(sync(), (Json{{"ok", true}, {"source", "urnwell"}, {"synced", 0}, {"total", 0}}));

    urnwell_.add_poll(poll("Done", "finished"));
    urnwell_.peer().then("GET", "/get-active-polls", PeerAnswer::dropped());
    // One readable list is enough for a normal answer. The exact comparison also shows that the
    // other list's failure adds no urnwell_errors member.
    EXPECT_EQ(sync(), (Json{{"ok", true}, {"source", "urnwell"}, {"synced", 1}, {"total", 1}}));
    urnwell_.lists_as_object(true);
    // The poll was stored by the sync before, so synced, which counts new rows, is 0 while total
    // stays 1.
    EXPECT_EQ(sync(), (Json{{"ok", true}, {"source", "urnwell"}, {"synced", 0}, {"total", 1}}));
}

TEST_F(VotingSync, NewPollsWithCandidatesAndTheSamePollTwice) {
    const auto id = urnwell_.add_poll(poll("Chair"));
    // The same summary in both lists.
    urnwell_.peer().then("GET", "/get-finished-polls",
                         PeerAnswer::json(200, Json::array({{{"id", id}, {"title", "Chair"}, {"until", ""},
                                                             {"lasts_until", "L"}}, "junk", {{"title", "no id"}}})
                                                   .dump()));
    // total counts raw entries, one active plus three finished, which makes 4. The text entry and
    // the one without an id are skipped, and the repeated id makes no second row, so synced is 1.
    EXPECT_EQ(sync(), (Json{{"ok", true}, {"source", "urnwell"}, {"synced", 1}, {"total", 4}}));
    // The end time is the one from the poll's detail; the "L" in the second summary must not
    // replace it.
    EXPECT_EQ(local_rows(), "Chair|2025-03-01T08:00|2025-03-01T18:00|election|" + std::to_string(id) + "\n");
    std::string cands;
    for (const auto& c : db().query("SELECT name, ord, question_type, required, options, urnwell_cand_id FROM candidate ORDER BY id"))
        cands += c[0].as_text() + "|" + std::to_string(c[1].as_int()) + "|" + c[2].as_text() + "|" +
                 std::to_string(c[3].as_int()) + "|" + c[4].as_text() + "|" + (c[5].is_null() ? "-" : "n") + "\n";
    // A keeps the values it was given. B, which had only a name, ends with ord 1, required 1 and
    // an empty options list.
    EXPECT_EQ(cands, "A|0|choice|0|[\"x\"]|n\nB|1|choice|1|[]|n\n");
}

TEST_F(VotingSync, FailedDetailsKeepTimesAndCandidatesComeLater) {
    const auto id = urnwell_.add_poll(poll("Chair"));
    const std::string detail = "/poll/" + std::to_string(id);
    // First sight without a detail: the summary's end, no candidates.
    urnwell_.peer().then("GET", detail, PeerAnswer::json(503, "{}"));
    sync();
    // The start reads as empty text here because the summary supplied only the end; this gap is
    // what the next sync has to fill.
    EXPECT_EQ(local_rows(), "Chair||2025-03-01T18:00|election|" + std::to_string(id) + "\n");
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM candidate").as_int(), 0);
    // A later detail fills the times and the candidates.
    EXPECT_EQ(sync()["synced"], 0);
    EXPECT_EQ(local_rows(), "Chair|2025-03-01T08:00|2025-03-01T18:00|election|" + std::to_string(id) + "\n");
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM candidate").as_int(), 2);
    // A known poll whose detail fails keeps its start; its end changes only to a non-empty summary end.
    urnwell_.peer().then("GET", detail, PeerAnswer::dropped());
    // This summary has a new title and an empty end. The title is taken over, the empty end is
    // ignored, and the candidates survive the failed detail.
    urnwell_.peer().then("GET", "/get-active-polls",
                         PeerAnswer::json(200, Json::array({{{"id", id}, {"title", "Renamed"}, {"until", ""}}}).dump()));
    sync();
    EXPECT_EQ(local_rows(), "Renamed|2025-03-01T08:00|2025-03-01T18:00|election|" + std::to_string(id) + "\n");
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM candidate").as_int(), 2);
}

TEST_F(VotingSync, APollCreatedHereIsRefreshedNotDuplicated) {
    auto made = admin().post("/api/voting/polls/create",
                             Json{{"title", "Mine"}, {"lasts_from", "2025-03-01T08:00:00Z"}, {"lasts_until", "2025-03-01T18:00:00Z"},
                                  {"candidates", {{{"name", "A"}}}}});
    // Stops the test here if the poll did not reach the voting system, since the lines below read
    // its id as an integer.
    ASSERT_EQ(made.json()["urnwell_synced"], true) << made.body;
    // The create route stored the remote id in the local row, so the sync recognises the poll by
    // it and adds neither a second poll nor a second candidate.
    EXPECT_EQ(sync(), (Json{{"ok", true}, {"source", "urnwell"}, {"synced", 0}, {"total", 1}}));
    EXPECT_EQ(local_rows(), "Mine|2025-03-01T08:00:00Z|2025-03-01T18:00:00Z|election|" +
                                std::to_string(made.json()["urnwell_poll_id"].get<std::int64_t>()) + "\n");
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM candidate").as_int(), 1);
}

TEST_F(VotingSync, OddIdsArrivePercentEncoded) {
    // Both ids contain characters with a meaning in an address. Unencoded, the slashes would lead
    // to another path and the question mark would start a query.
    urnwell_.peer().then("GET", "/get-active-polls",
                         PeerAnswer::json(200, Json::array({{{"id", "9/../x"}}, {{"id", "1?a=b"}}}).dump()));
    sync();
    std::vector<std::string> targets;
    // The two list requests begin with "/get-" and are left out, so only the requests for details
    // remain. The target is compared because it shows the encoding as sent.
    for (const auto& r : urnwell_.peer().requests())
        if (r.path.rfind("/get-", 0) != 0) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/poll/9%2F..%2Fx", "/poll/1%3Fa%3Db"}));
}

TEST_F(VotingSync, PublicKeys) {
    const auto active = urnwell_.add_poll(poll("Open"));
    auto finished = poll("Closed", "finished");
    const auto closed = urnwell_.add_poll(finished);
    auto keyless = poll("No key");
    keyless.secretkey = "";
    const auto nokey = urnwell_.add_poll(keyless);
    // The last three cover the refusals: a remote poll without a key, a local poll with no link,
    // and a link of 0, which must be treated like no link.
    const auto p_active = local_poll("Open", active), p_closed = local_poll("Closed", closed),
               p_nokey = local_poll("No key", nokey), p_local = local_poll("Local"), p_zero = local_poll("Zero", 0);
    const auto key = [&](std::int64_t p) { return amina().get("/api/voting/pubkey/" + std::to_string(p)); };
    auto r = key(p_active);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["pubkey_b64"], "UFVCS0VZ");
    EXPECT_EQ(r.json()["status"], "active");
    EXPECT_EQ(r.json()["candidates"].size(), 2u);
    EXPECT_EQ(key(p_closed).status, 409);
    EXPECT_EQ(key(p_closed).error(), "Poll is finished, not active");
    EXPECT_EQ(key(p_nokey).status, 502);
    EXPECT_EQ(key(p_nokey).error(), "No public key returned by Urnwell");
    // 4242 is the id of no poll. It gets the same 404 and body as an unlinked poll, with
    // pubkey_b64 present as null.
    for (auto p : {p_local, p_zero, std::int64_t{4242}}) {
        EXPECT_EQ(key(p).status, 404);
        EXPECT_EQ(key(p).json(), (Json{{"error", "No Urnwell poll linked"}, {"pubkey_b64", nullptr}}));
    }
    // The answer is valid JSON with status 200 but is an array, not an object. It counts as
    // unavailable, and the array is handed on as detail.
    urnwell_.peer().then("GET", "/poll/" + std::to_string(active), PeerAnswer::json(200, "[1]"));
    EXPECT_EQ(key(p_active).json(), (Json{{"error", "Urnwell unavailable"}, {"detail", {1}}}));
    // A client that never signed in gets 401, while a signed-in canvasser asking for a sync gets
    // 403.
    web::TestClient nobody(app_.app());
    EXPECT_EQ(nobody.get("/api/voting/pubkey/" + std::to_string(p_active)).status, 401);
    EXPECT_EQ(amina().post("/api/voting/sync-polls", Json::object()).status, 403);
}

// The write lock is not held while the voting system is asked.
TEST_F(VotingSync, OtherWritersAreNotBlockedDuringASync) {
    const auto id = urnwell_.add_poll(poll("Slow"));
    auto slow = PeerAnswer::json(200, "{}");
    // Long enough for the check below to happen while the sync is still waiting for this answer.
    slow.delay = std::chrono::milliseconds(3000);
    urnwell_.peer().then("GET", "/poll/" + std::to_string(id), slow);
    std::thread syncing([&] { sync(); });
    // Waits until the detail request has arrived. Trying the lock earlier could succeed merely
    // because the sync had not started.
    while (urnwell_.peer().requests_to("GET", "/poll/" + std::to_string(id)).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // With a busy time of 0 a held lock fails at once. A longer wait could outlast the slow answer
    // and hide a lock held during the call.
    auto other = sql::Db::open(app_.db_path(), sql::OpenOptions{.busy_ms = 0});
    EXPECT_NO_THROW(other.begin_immediate());
    other.rollback();
    other.close();
    // The thread must be joined before the count, so that the sync has finished writing, and
    // before the fixture it uses is destroyed.
    syncing.join();
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM poll").as_int(), 1);
}

}  // namespace
}  // namespace canvass::testing
