/*
 * Follows an agent's signing key from registration through approval to revocation, and checks the
 * lists agents and admins read. Agents post the key text and get back a row id with a status; the
 * admin client moves that status on, and a repeated registration reports it. A key row belongs to
 * one agent and one key text, and this must hold even when two requests arrive together. The last
 * part of the flow is access: who may call each route, and what a session must contain to count as
 * an agent's.
 */
#include <gtest/gtest.h>

#include <thread>

#include "anchor_fixture.h"
#include "support/scoped_env.h"

namespace canvass::testing {
namespace {

const char* const kBadKey = "public_key must be a base64 SPKI ECDSA P-256 key";

using Keys = AnchorTest;

// Posting a known key again is a lookup: it returns the same key_id with whatever status the row
// has now. It must not put an approved or revoked key back to pending, or an agent could undo a
// revocation by registering again.
TEST_F(Keys, RegisteringTheSameKeyAnswersItsRowAndItsStatusNow) {
    std::int64_t id = 0;
    auto a = agent("amina", &id);
    const std::string key = AgentKey().spki_b64();
    auto first = a->post("/api/anchoring/keys", {{"public_key", key}});
    EXPECT_EQ(first.status, 201);
    const auto kid = first.json()["key_id"].get<std::int64_t>();
    EXPECT_EQ(first.json(), (Json{{"key_id", kid}, {"status", "pending"}}));
    const auto row = *t.db().one("SELECT * FROM anchor_keys WHERE id=?", {kid});
    EXPECT_EQ(row["canvasser_id"].as_int(), id);
    EXPECT_EQ(row["public_key"].as_text(), key);
    EXPECT_EQ(row["created_at"].as_int(), 1717243200);

    const std::string kpath = "/api/anchoring/keys/" + std::to_string(kid);
    EXPECT_EQ(admin.post(kpath + "/approve", Json(nullptr)).status, 200);
    EXPECT_EQ(a->post("/api/anchoring/keys", {{"public_key", key}}).json(), (Json{{"key_id", kid}, {"status", "approved"}}));
    EXPECT_EQ(admin.post(kpath + "/revoke", Json(nullptr)).status, 200);
    EXPECT_EQ(a->post("/api/anchoring/keys", {{"public_key", key}}).json(), (Json{{"key_id", kid}, {"status", "revoked"}}));

    // Another agent with the same key text gets a row of his own.
    auto b = agent("baraka");
    auto other = b->post("/api/anchoring/keys", {{"public_key", key}});
    EXPECT_EQ(other.status, 201);
    EXPECT_NE(other.json()["key_id"], kid);
    EXPECT_EQ(other.json()["status"], "pending");
}

// Only the exact text "1" approves at once. "01" and " 1" stay pending, so the value is compared
// as text, neither trimmed nor read as a number.
TEST_F(Keys, AutoApprovalIsReadAtEachRegistrationAndOnlyForExactlyOne) {
    auto a = agent("amina");
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"1", "approved"}, {"true", "pending"}, {"yes", "pending"}, {"01", "pending"}, {" 1", "pending"},
        {std::nullopt, "pending"},
    };
    for (const auto& [value, status] : cases) {
        // Made anew in each turn of the loop, so every case sets the variable for its own
        // registration alone.
        ScopedEnv env{{"ANCHOR_AUTO_APPROVE", value}};
        auto r = a->post("/api/anchoring/keys", {{"public_key", AgentKey().spki_b64()}});
        EXPECT_EQ(r.json()["status"], status) << value.value_or("(unset)");
    }
    // This key is registered while the variable is not "1", so it starts as pending. Posting it
    // again with "1" set still answers pending, because automatic approval applies to new rows
    // only. The check relies on the variable not being "1" outside the loop.
    const std::string earlier = AgentKey().spki_b64();
    a->post("/api/anchoring/keys", {{"public_key", earlier}});
    ScopedEnv env{{"ANCHOR_AUTO_APPROVE", "1"}};
    EXPECT_EQ(a->post("/api/anchoring/keys", {{"public_key", earlier}}).json()["status"], "pending");
}

TEST_F(Keys, KeysThatAreNotBase64P256SpkiAreRefused) {
    auto a = agent("amina");
    const std::string good = AgentKey().spki_b64();
    // The base64 is read strictly: a line break inside the text or missing "=" padding refuses a
    // key that is otherwise good. The bodies null and 0 count as empty objects, so they get the
    // key error and not the one about the JSON object.
    const Json refused[] = {
        Json::object(),
        {{"public_key", ""}},
        {{"public_key", 5}},
        {{"public_key", Json::array({good})}},
        {{"public_key", good.substr(0, 40) + "\n" + good.substr(40)}},
        {{"public_key", good.substr(0, good.find('='))}},
        {{"public_key", "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"}},  // cut short
        Json(nullptr),
        Json(0),
    };
    for (const auto& body : refused) {
        auto r = a->post("/api/anchoring/keys", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.json(), (Json{{"error", kBadKey}})) << body;
    }
    // A list with something in it is not taken as an empty body, so it gets the general error even
    // though it holds a good key.
    EXPECT_EQ(a->post("/api/anchoring/keys", Json::array({good})).error(), "Send the request as a JSON object.");
    EXPECT_EQ(t.db().scalar("SELECT COUNT(*) FROM anchor_keys").as_int(), 0);
    // P-384, RSA and PEM keys: the shared vectors' refused keys are checked in the record tests.
}

TEST_F(Keys, ApprovingAndRevokingFollowTheKeysStates) {
    auto a = agent("amina");
    // Two keys of one agent: the first is approved, while the second is revoked straight from
    // pending.
    const auto kid = a->post("/api/anchoring/keys", {{"public_key", AgentKey().spki_b64()}}).json()["key_id"].get<std::int64_t>();
    const auto revoked_kid = a->post("/api/anchoring/keys", {{"public_key", AgentKey().spki_b64()}}).json()["key_id"].get<std::int64_t>();
    const auto p = [](std::int64_t k, const char* what) { return "/api/anchoring/keys/" + std::to_string(k) + "/" + what; };
    EXPECT_EQ(admin.get("/api/anchoring/keys/pending").json().size(), 2u);

    struct Step {
        std::string path;
        int status;
        Json answer;
    };
    // The steps depend on their order. Approving works from pending only, so the second approval
    // of kid answers 404, as does approving a key already revoked. Revoking may be repeated and
    // answers ok each time. An unknown id gives 404 on both routes, but with different texts.
    const Step steps[] = {
        {p(kid, "approve"), 200, {{"ok", true}}},
        {p(kid, "approve"), 404, {{"error", "No pending key with that id"}}},
        {p(revoked_kid, "revoke"), 200, {{"ok", true}}},
        {p(revoked_kid, "revoke"), 200, {{"ok", true}}},
        {p(revoked_kid, "approve"), 404, {{"error", "No pending key with that id"}}},
        {p(999, "approve"), 404, {{"error", "No pending key with that id"}}},
        {p(999, "revoke"), 404, {{"error", "No such key"}}},
    };
    for (const auto& s : steps) {
        auto r = admin.post(s.path, Json(nullptr));
        EXPECT_EQ(r.status, s.status) << s.path;
        EXPECT_EQ(r.json(), s.answer) << s.path;
    }
    // The refused approval must also have left the row alone, not just answered 404.
    EXPECT_EQ(t.db().scalar("SELECT status FROM anchor_keys WHERE id=?", {revoked_kid}).as_text(), "revoked");
    EXPECT_EQ(admin.get("/api/anchoring/keys/pending").json(), Json::array());
    // An id that is not a number gives 404 even for a GET, where a known path with the wrong
    // method would give 405.
    EXPECT_EQ(admin.get("/api/anchoring/keys/x/approve").status, 404);
}

TEST_F(Keys, PendingKeysListTheAgentWithoutTheKeyText) {
    std::int64_t id = 0;
    auto a = agent("amina", &id);
    const auto kid = a->post("/api/anchoring/keys", {{"public_key", AgentKey().spki_b64()}}).json()["key_id"];
    // Moves the clock on so the two rows differ: the second is created at 1717243200 + 60 =
    // 1717243260 and is listed after the older one.
    t.clock().advance(60);
    const auto kid2 = a->post("/api/anchoring/keys", {{"public_key", AgentKey().spki_b64()}}).json()["key_id"];
    // The list is compared whole, so a public_key field in an entry would fail the test.
    EXPECT_EQ(admin.get("/api/anchoring/keys/pending").json(),
              (Json{{{"id", kid}, {"canvasser_id", id}, {"created_at", 1717243200}, {"username", "amina"}, {"full_name", "Agent amina"}},
                    {{"id", kid2}, {"canvasser_id", id}, {"created_at", 1717243260}, {"username", "amina"}, {"full_name", "Agent amina"}}}));
}

TEST_F(Keys, MeAndTheAgentsOwnLists) {
    std::int64_t id = 0;
    auto a = agent("amina", &id);
    EXPECT_EQ(nobody.get("/api/anchoring/me").status, 401);
    EXPECT_EQ(nobody.get("/api/anchoring/me").json(), (Json{{"error", "Not signed in"}}));
    EXPECT_EQ(admin.get("/api/anchoring/me").json()["role"], "admin");
    EXPECT_EQ(admin.get("/api/anchoring/me").json()["id"], session_of(admin)["user_id"]);
    // The answer holds the id and role and nothing more.
    EXPECT_EQ(a->get("/api/anchoring/me").json(), (Json{{"id", id}, {"role", "canvasser"}}));

    // With nothing to show, both lists are empty arrays and not errors or null.
    EXPECT_EQ(a->get("/api/anchoring/keys/mine").json(), Json::array());
    EXPECT_EQ(a->get("/api/anchoring/my-stations").json(), Json::array());
    const std::string key = AgentKey().spki_b64();
    const auto kid = a->post("/api/anchoring/keys", {{"public_key", key}}).json()["key_id"];
    EXPECT_EQ(a->get("/api/anchoring/keys/mine").json(), (Json{{{"id", kid}, {"public_key", key}, {"status", "pending"}}}));

    // Stations of open, closed and final elections, by election and then by code as text.
    const auto e1 = election({{"name", "First"}, {"candidates", {"Ann", "Bo"}}});
    const auto e2 = election({{"name", "Second"}, {"candidates", {"Cy", "Di"}}});
    // The codes are chosen to tell text order from number order: as text "10" comes before "9", so
    // s1[1] is expected first.
    const auto s1 = stations(e1, {"9", "10"});
    const auto s2 = stations(e2, {"A"});
    // The station of the second election is assigned first, so a list in order of assignment would
    // not pass.
    for (auto sid : {s2[0], s1[0], s1[1]}) {
        admin.post("/api/anchoring/stations/" + std::to_string(sid) + "/assign", {{"canvasser_id", id}});
    }
    auto db = t.db();
    db.execute("UPDATE anchor_elections SET status='final' WHERE id=?", {e2});
    db.commit();
    const Json list = a->get("/api/anchoring/my-stations").json();
    ASSERT_EQ(list.size(), 3u);
    // The stations were made from codes alone, which is why the name is empty and registered is 0.
    EXPECT_EQ(list[0], (Json{{"id", s1[1]}, {"code", "10"}, {"name", ""}, {"registered", 0}, {"election_id", e1},
                             {"election", "First"}, {"candidates", {"Ann", "Bo"}}, {"status", "open"}}));
    EXPECT_EQ(list[1]["code"], "9");
    EXPECT_EQ(list[2]["code"], "A");
    EXPECT_EQ(list[2]["status"], "final");
    EXPECT_EQ(list[2]["candidates"], (Json{"Cy", "Di"}));
}

TEST_F(Keys, EachRouteRefusesTheWrongCaller) {
    auto a = agent("amina");
    web::TestClient typed_id{t.app()};  // the second-generation sign-in keeps a typed identifier text
    // Has the right role but a text user_id. The agent routes need a numeric id, so the role by
    // itself must not let this session in.
    set_session(typed_id, {{"role", "canvasser"}, {"user_id", "canvasser_01HX"}});
    web::TestClient no_user_id{t.app()};
    set_session(no_user_id, {{"role", "canvasser"}});
    // An admin is refused here like the others: these routes are for agents, and the admin role
    // does not include them. The first request sends broken JSON, so getting "Agents only" shows
    // that the caller is checked before the body is read.
    for (auto* client : {&admin, &nobody, &typed_id, &no_user_id}) {
        EXPECT_EQ(client->post_body("/api/anchoring/keys", "{", "application/json").json(), (Json{{"error", "Agents only"}}));
        EXPECT_EQ(client->get("/api/anchoring/keys/mine").json(), (Json{{"error", "Agents only"}}));
        EXPECT_EQ(client->get("/api/anchoring/my-stations").status, 403);
    }
    // There is no key 1 in this test. The answer must be the refusal and not a 404, so a caller
    // without rights learns nothing about which ids exist.
    for (auto* client : {a.get(), &nobody}) {
        EXPECT_EQ(client->post("/api/anchoring/keys/1/approve", Json(nullptr)).json(), (Json{{"error", "Admin only"}}));
        EXPECT_EQ(client->post("/api/anchoring/keys/1/revoke", Json(nullptr)).status, 403);
        EXPECT_EQ(client->get("/api/anchoring/keys/pending").status, 403);
    }
    EXPECT_EQ(a->get("/api/anchoring/keys").status, 405);
}

TEST_F(Keys, AKeyOfAnAgentWhoseRowIsGoneIsRefused) {
    std::int64_t id = 0;
    auto a = agent("amina", &id);
    auto db = t.db();
    // The session outlives the row: the client is still signed in with an id that no longer
    // belongs to a canvasser. Registering must then end in a plain 403 and not in a server error
    // from the database.
    db.execute("DELETE FROM canvassers WHERE id=?", {id});
    db.commit();
    auto r = a->post("/api/anchoring/keys", {{"public_key", AgentKey().spki_b64()}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.error(), "Agents only");
}

TEST_F(Keys, TwoThreadsRegisteringOneKeyGetOneRow) {
    std::int64_t id = 0;
    auto a = agent("amina", &id);
    // A second client signed in as the same agent, so each thread has its own client and the two
    // requests meet only in the server.
    web::TestClient a2{t.app()};
    sign_in(a2, {.user_id = id, .role = "canvasser"});
    for (int round = 0; round < 10; ++round) {
        const std::string key = AgentKey().spki_b64();
        // Declared outside the threads that fill them, and read only after both joins, so the test
        // itself has no race on them.
        web::TestResponse r1, r2;
        std::thread t1([&] { r1 = a->post("/api/anchoring/keys", {{"public_key", key}}); });
        std::thread t2([&] { r2 = a2.post("/api/anchoring/keys", {{"public_key", key}}); });
        t1.join();
        t2.join();
        // The request that loses the race must not show it: both answer 201 with the same key_id,
        // and the table holds one row for that key text.
        EXPECT_EQ(r1.status, 201) << r1.body;
        EXPECT_EQ(r2.status, 201) << r2.body;
        EXPECT_EQ(r1.json()["key_id"], r2.json()["key_id"]);
        EXPECT_EQ(t.db().scalar("SELECT COUNT(*) FROM anchor_keys WHERE public_key=?", {key}).as_int(), 1);
    }
}

}  // namespace
}  // namespace canvass::testing
