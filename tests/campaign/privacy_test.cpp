/*
 * Drives the voter privacy routes over HTTP, namely opt-out, search, export and erasure, and then
 * reads the tables directly to see what was kept, blanked or deleted. Each test seeds rows with
 * exec(), picks a role with as_admin() or as_canvasser(), sends requests and checks both the
 * answer and the stored state. The flag and audit helpers are shared by the tests. Audit totals
 * build up within a test, so the order of requests matters to the numbers expected.
 */
#include <gtest/gtest.h>

#include "campaign_fixture.h"

namespace canvass::testing {
namespace {

using Json = nlohmann::json;

class Privacy : public CampaignTest {
protected:
    // Dereferences the lookup directly, so the voter must already have a flag row. Where a row
    // should be absent, the tests use count() instead.
    sql::Row flag(std::int64_t vid) { return *app_.db().one("SELECT * FROM voter_flags WHERE voter_id=?", {vid}); }
    // Counts audit rows of all actions together, so searches and exports made earlier in a test
    // would be included.
    std::int64_t audits() { return count("SELECT COUNT(*) FROM campaign_audit"); }
};

// Opting out deletes the voter's surveys on both walklists but keeps the knock log. Clearing the
// opt-out sets the flag to 0 and keeps the row, which is how the first set_at and set_by survive a
// later marking by someone else.
TEST_F(Privacy, OptOutKeepsTheFirstMarking) {
    exec("INSERT INTO door_surveys (voter_id, walklist_id) VALUES (1, 100), (1, 300);"
         "INSERT INTO knock_log (voter_id, walklist_id, recorded_at, result) VALUES (1, 100, 'x', 'Not Home');");
    as_admin();
    EXPECT_EQ(client().post("/api/campaign/voters/1/opt-out", Json::object()).json(), (Json{{"ok", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM door_surveys WHERE voter_id=1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM knock_log"), 1);
    const auto first = flag(1);
    EXPECT_EQ(first["set_by"].as_text(), "admin:1");
    EXPECT_EQ(client().del("/api/campaign/voters/1/opt-out").json(), (Json{{"ok", true}}));
    EXPECT_EQ(flag(1)["do_not_contact"].as_int(), 0);
    // Moves the clock an hour so that a rewritten set_at would differ from the first one.
    app_.clock().advance(3600);
    as_canvasser(11);
    ASSERT_EQ(client().post("/api/campaign/voters/1/opt-out", Json::object()).status, 200);
    EXPECT_EQ(flag(1)["do_not_contact"].as_int(), 1);
    EXPECT_EQ(flag(1)["set_at"], first["set_at"]);
    EXPECT_EQ(flag(1)["set_by"].as_text(), "admin:1");
    EXPECT_EQ(audits(), 1);  // the clear only

    // A canvasser opts out only voters behind doors of his own walklists.
    const auto before = audits();
    // Voter 21 is on another canvasser's walklist and gets 403, while an unknown voter gets 404.
    // Neither refusal may leave a flag row or an audit entry.
    auto r = client().post("/api/campaign/voters/21/opt-out", Json::object());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.error(), "not your walklist");
    EXPECT_EQ(client().post("/api/campaign/voters/777/opt-out", Json::object()).status, 404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM voter_flags WHERE voter_id IN (21, 777)"), 0);
    EXPECT_EQ(audits(), before);
    as_admin();
    EXPECT_EQ(client().del("/api/campaign/voters/777/opt-out").status, 200);  // no such voter: still audited
    EXPECT_EQ(audits(), before + 1);
}

TEST_F(Privacy, SearchEscapesAndCaps) {
    // The names come in pairs: one holds a literal underscore, percent sign or backslash, and its
    // twin has a plain letter in that place. If the sign acted as a wildcard, the twin would match
    // too. Voter 37 matches "a_b" by name but refers to address 9999, and the expected ids leave
    // it out.
    exec("INSERT INTO voters (id, address_id, full_name) VALUES (31, 1000, 'a_b Otieno'), (32, 1000, 'axb Otieno'),"
         " (33, 1000, '50% Wafula'), (34, 1000, '50x Wafula'), (35, 1000, 'back\\slash'), (36, 1000, 'backXslash'),"
         " (37, 9999, 'a_b Lost');");
    as_admin();
    // The q values are already URL encoded: %25 is a percent sign, %5C a backslash and %20 a
    // space. The fourth case also shows that letter case is ignored.
    struct Case {
        const char* q;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"a_b", {31}}, {"50%25", {33}}, {"k%5Cs", {35}}, {"A_B%20OTIENO", {31}}, {"zzz", {}},
    };
    for (const auto& c : cases) {
        auto r = client().get(std::string("/api/campaign/voters?q=") + c.q);
        ASSERT_EQ(r.status, 200) << c.q << r.body;
        std::vector<std::int64_t> ids;
        // Copied into a named value before the loop, so the iteration does not depend on how long
        // the result of r.json() lives.
        const Json found = r.json()["voters"];
        for (const auto& v : found) ids.push_back(v["id"]);
        EXPECT_EQ(ids, c.ids) << c.q;
    }
    EXPECT_EQ(client().get("/api/campaign/voters?q=zzz").json()["voters"], Json::array());
    // The search is audited even when nothing is found, and the detail holds the number of
    // results, not the text searched for.
    EXPECT_EQ(app_.db().scalar("SELECT detail FROM campaign_audit ORDER BY id DESC LIMIT 1").as_text(), "0 results");
    // The length is measured after trimming: " ab " leaves two characters and is refused. A space
    // inside counts, so "a b" has three and passes.
    auto r = client().get("/api/campaign/voters?q=%20ab%20");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "type at least 3 letters");
    EXPECT_EQ(client().get("/api/campaign/voters?q=a%20b").status, 200);

    // Names run backwards against ids: i=1 gives 'Zed Y' with id 101 and i=25 gives 'Zed A' with
    // id 125. Sorting by name therefore puts 125 first, and the cap of 20 ends at 'Zed T'. Sorting
    // by id would fail both checks.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<25)"
         " INSERT INTO voters (id, address_id, full_name) SELECT 100+i, 1000, 'Zed ' || char(90-i) FROM n;");
    auto j = client().get("/api/campaign/voters?q=zed").json()["voters"];
    ASSERT_EQ(j.size(), 20u);
    EXPECT_EQ(j[19]["full_name"], "Zed T");
    EXPECT_EQ(j[0], (Json{{"id", 125}, {"full_name", "Zed A"}, {"age", nullptr}, {"street", "Moi Ave 1"},
                          {"city", "Nairobi"}, {"walklist", "North A"}}));

    // A text too long for a LIKE pattern is still looked for, with the same rules: ASCII case
    // folded, the wildcard signs taken as they stand.
    auto db = raw();
    // SQLite's default limit for a LIKE pattern is 50000 bytes, so a search text of 50000 letters
    // leaves no room for wildcards around it. The stored names are longer still and differ only in
    // their endings, "%_y" and "xy".
    db.execute("INSERT INTO voters (id, address_id, full_name) VALUES (200, 1000, ?), (201, 1000, ?)",
               {"x" + std::string(60000, 'A') + "%_y", "x" + std::string(60000, 'A') + "xy"});
    db.commit();
    // The first text matches both names through case folding. Adding "%_" leaves only voter 200,
    // who has those signs literally, and "__" matches neither, as it would if underscores were
    // wildcards.
    for (const auto& [q, ids] : std::vector<std::pair<std::string, std::vector<std::int64_t>>>{
             {std::string(50000, 'a'), {200, 201}}, {std::string(50000, 'a') + "%25_", {200}},
             {std::string(50000, 'a') + "__", {}}, {std::string(50000, 'b'), {}}}) {
        auto r = client().get("/api/campaign/voters?q=" + q);
        ASSERT_EQ(r.status, 200) << r.body;
        std::vector<std::int64_t> found;
        const Json voters = r.json()["voters"];
        for (const auto& v : voters) found.push_back(v["id"]);
        // Prints the length on failure, since the text itself is 50000 characters or more.
        EXPECT_EQ(found, ids) << q.size();
    }
}

TEST_F(Privacy, ExportAndErase) {
    // Voters 1, 41 and 42 share address 1000, and 42 has no name. Setting synced_at on the whole
    // outbox marks the seeded result as already sent, so a null found there later must come from
    // the erasure.
    exec("INSERT INTO voters (id, address_id, full_name, age) VALUES (41, 1000, 'Second', 30), (42, 1000, NULL, 1);"
         "INSERT INTO canvass_results (voter_id, walklist_id, canvasser_id, result, notes, canvassed_at, result_tid) VALUES"
         " (1, 100, 11, 'Canvassed', 'spoke long', '2024-06-01 09:00:00', 'result_erase');"
         "UPDATE sync_outbox SET synced_at='2024-06-01T11:00:00Z';"
         "INSERT INTO door_surveys (voter_id, walklist_id, support, phone, consent_contact, issues) VALUES"
         " (1, 100, 2, '+254712345678', 1, '[\"land\"]');"
         "INSERT INTO knock_log (voter_id, walklist_id, recorded_at, result) VALUES (1, 100, 'a', 'x'), (1, 300, 'b', 'y');"
         "INSERT INTO voter_flags (voter_id, do_not_contact, set_at, set_by) VALUES (1, 1, '2024-05-01 00:00:00', 'canvasser:11');");
    as_admin();
    EXPECT_EQ(client().get("/api/campaign/voters/777/export").status, 404);
    // The export that ended in 404 leaves no audit row.
    EXPECT_EQ(audits(), 0);
    Json doc = client().get("/api/campaign/voters/1/export").json();
    EXPECT_EQ(doc["voter"]["full_name"], "Achieng");
    EXPECT_EQ(doc["voter"]["street"], "Moi Ave 1");
    EXPECT_EQ(doc["results"], Json::parse(R"([{"result": "Canvassed", "notes": "spoke long",
        "canvassed_at": "2024-06-01 09:00:00", "walklist_id": 100}])"));
    EXPECT_EQ(doc["surveys"][0]["phone"], "+254712345678");
    // The issues come out as the stored text, not as a parsed array.
    EXPECT_EQ(doc["surveys"][0]["issues"], "[\"land\"]");
    EXPECT_EQ(doc["do_not_contact"], true);
    // Visits are counted from the knock log over walklists 100 and 300, not from the single result
    // row.
    EXPECT_EQ(doc["visits"], 2);

    // A missing reason, one with two letters after trimming, and a boolean are all refused. A
    // number is accepted further down, where 12345 is recorded as text.
    for (const auto& body : {Json::object(), Json{{"reason", " ab "}}, Json{{"reason", false}}}) {
        auto r = client().post("/api/campaign/voters/1/erase", body);
        EXPECT_EQ(r.status, 400) << body.dump();
        EXPECT_EQ(r.error(), "a reason is required");
    }
    EXPECT_EQ(client().post_body("/api/campaign/voters/1/erase", "[1,2,3]", "application/json").status, 400);
    EXPECT_EQ(client().post("/api/campaign/voters/777/erase", {{"reason", "asked by phone"}}).status, 404);

    // Longer than the audit detail keeps: 200 of the 250 characters are stored after the "voter 1:
    // " prefix.
    const std::string reason(250, 'r');
    auto r = client().post("/api/campaign/voters/1/erase", {{"reason", reason}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["limits"].get<std::string>().substr(0, 24), "Does not reach backups, ");
    auto voter = *app_.db().one("SELECT * FROM voters WHERE id=1");
    EXPECT_EQ(voter["full_name"].as_text(), "Erased");
    EXPECT_TRUE(voter["age"].is_null());
    EXPECT_EQ(app_.db().scalar("SELECT notes FROM canvass_results WHERE voter_id=1").as_text(), "");
    // The knock record is queued again for the next sync batch, which reads the erased values.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE entity_type='result' AND entity_tid='result_erase'"
                    " AND synced_at IS NULL"),
              1);
    // Survey answers are deleted, while the knock log rows stay, so visit counts survive an
    // erasure.
    EXPECT_EQ(count("SELECT COUNT(*) FROM door_surveys WHERE voter_id=1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM knock_log WHERE voter_id=1"), 2);
    // The voter had already opted out, so the erasure keeps who set the flag. Voter 41 had no flag
    // row and gets one marked "erasure" below.
    EXPECT_EQ(flag(1)["set_by"].as_text(), "canvasser:11");
    EXPECT_EQ(app_.db().scalar("SELECT street FROM addresses WHERE id=1000").as_text(), "Moi Ave 1");  // Second lives there
    EXPECT_EQ(app_.db().scalar("SELECT detail FROM campaign_audit WHERE action='voter_erase'").as_text(),
              "voter 1: " + reason.substr(0, 200));

    // With voters 1 and 41 erased, only the nameless voter 42 remains at the address, and that
    // does not keep the street from being blanked. The sequence number stays, so the door keeps
    // its place in the walklist.
    ASSERT_EQ(client().post("/api/campaign/voters/41/erase", {{"reason", 12345}}).status, 200);
    auto address = *app_.db().one("SELECT * FROM addresses WHERE id=1000");
    EXPECT_EQ(address["street"].as_text(), "Erased");
    EXPECT_EQ(address["city"].as_text(), "");
    EXPECT_TRUE(address["lat"].is_null());
    EXPECT_EQ(address["seq_num"].as_int(), 1);
    EXPECT_EQ(flag(41)["set_by"].as_text(), "erasure");
    EXPECT_EQ(app_.db().scalar("SELECT detail FROM campaign_audit WHERE action='voter_erase' ORDER BY id DESC").as_text(),
              "voter 41: 12345");
    // An erased voter can still be exported, because the row is blanked and not deleted.
    EXPECT_EQ(client().get("/api/campaign/voters/1/export").json()["voter"]["full_name"], "Erased");
}

// The trigger makes one step of the erasure fail. RAISE(ABORT) undoes only the failing statement
// and leaves the transaction open, so the name, flag and audit row are unchanged only if the route
// treats its writes as one transaction.
TEST_F(Privacy, FailureHalfwayLeavesNothing) {
    exec("INSERT INTO door_surveys (voter_id, walklist_id) VALUES (2, 100);"
         "CREATE TRIGGER fail_survey_delete BEFORE DELETE ON door_surveys BEGIN SELECT RAISE(ABORT, 'no'); END;");
    as_admin();
    auto r = client().post("/api/campaign/voters/2/erase", {{"reason", "asked at the door"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(app_.db().scalar("SELECT full_name FROM voters WHERE id=2").as_text(), "Brian");
    EXPECT_EQ(count("SELECT COUNT(*) FROM voter_flags"), 0);
    EXPECT_EQ(audits(), 0);
}

}  // namespace
}  // namespace canvass::testing
