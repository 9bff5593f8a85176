/*
 * Exercises reading and saving campaign settings over HTTP at /api/campaign/config, then compares
 * the answers with the rows left in the database. Reads go through GET and check how defaults fill
 * in for absent or unusable stored values. Saves go through the fixture's put helper and are
 * checked against campaign_settings and campaign_audit. The cases of a save test share one row, so
 * what an earlier request stored is the starting point of the next. Sign-in comes before the
 * requests, because the role decides which campaign is answered.
 */
#include <gtest/gtest.h>

#include <string>

#include "campaign/settings.h"
#include "campaign_fixture.h"
#include "core/text.h"

namespace canvass::testing {
namespace {

using Json = nlohmann::json;

class CampaignSettings : public CampaignTest {
protected:
    web::TestResponse put(const Json& body) { return client().put("/api/campaign/config", body); }
    // The stored row and the audit table, to show that a refusal changed neither.
    std::string stored() {
        // Flattens every column of every row into one string, so a change to a column no test
        // names still shows. Null becomes "~|" and empty text just "|", which keeps the two apart;
        // the row order is fixed by campaign_id, and the audit count comes last.
        std::string out;
        auto db = app_.db();
        for (const auto& r : db.query("SELECT * FROM campaign_settings ORDER BY campaign_id")) {
            for (const auto& v : r.values()) out += v.is_null() ? "~|" : (v.is_int() ? std::to_string(v.as_int()) : v.as_text()) + "|";
        }
        return out + std::to_string(db.scalar("SELECT COUNT(*) FROM campaign_audit").as_int());
    }
    // Returns the JSON text as stored, not as the GET answer shows it, so that defaults filled in
    // on reading cannot hide what was saved.
    std::string issues_of(std::int64_t campaign) {
        return app_.db().scalar("SELECT issues_json FROM campaign_settings WHERE campaign_id=?", {campaign}).as_text();
    }
};

// Gives labels only, so the server has to make the keys. The labels are distinct, which means a
// list that is refused is refused for its length and not for a repeat.
Json issues(int n) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) out.push_back({{"label", "Issue " + std::to_string(i)}});
    return out;
}

// Starts with no settings inserted, where an admin who names no campaign gets a null campaign_id
// and the built-in defaults. Rows with unusable issues are then added to show that the same 12
// issues stand in for them.
TEST_F(CampaignSettings, GetAnswersDefaultsAndTheRightCampaign) {
    as_admin();
    auto r = client().get("/api/campaign/config");
    ASSERT_EQ(r.status, 200);
    Json j = r.json();
    EXPECT_TRUE(j["campaign_id"].is_null());
    EXPECT_EQ(j["election_date"], "2027-08-10");
    EXPECT_EQ(j["period_start"], "2027-05-29");
    EXPECT_EQ(j["period_end"], "2027-08-07");
    EXPECT_EQ(j["issues"].size(), 12u);
    EXPECT_EQ(j["issues"][0], (Json{{"key", "cost_of_living"}, {"label", "Cost of living"}}));
    EXPECT_EQ(j["languages"][1], (Json{{"k", "sw"}, {"label", "Kiswahili"}}));
    EXPECT_EQ(j["support_scale"][4], (Json{{"v", 5}, {"label", "Opposed"}}));
    EXPECT_EQ(j["max_issues"], 3);
    EXPECT_EQ(j["retry_max_attempts"], 3);
    EXPECT_EQ(j["retry_after_hours"], 4);
    // Lengths are counted in code points, not bytes, so a character of several bytes counts once.
    // They pin the long default texts without repeating them here.
    EXPECT_EQ(core::code_points(j["consent_text"].get<std::string>()), 139u);
    EXPECT_EQ(core::code_points(j["script_en"].get<std::string>()), 551u);
    EXPECT_EQ(core::code_points(j["script_sw"].get<std::string>()), 557u);

    {
        auto db = app_.db();
        // Campaign 1 holds an empty script and campaign 2 a NULL one, while the three issues_json
        // values are an empty array, an object and text that does not parse. The rows are
        // committed before the requests that read them.
        db.execute_script(
            "INSERT INTO campaign_settings (campaign_id, candidate_name, issues_json, script_en) VALUES"
            " (1, 'Njeri', '[]', ''), (2, 'Otieno', '{\"key\": \"x\"}', NULL), (3, 'Three', 'not json', NULL);");
        db.commit();
    }
    struct Case {
        const char* target;
        // Held as Json so that a case can expect either a number or null. Digits alone are taken,
        // with 002 read as 2, and 0 or 99 come back although no row has that id. A minus sign, a
        // fraction or an empty value gives null.
        Json campaign_id;
        const char* name;
    } cases[] = {
        {"/api/campaign/config?campaign_id=2", 2, "Otieno"},
        {"/api/campaign/config?campaign_id=002", 2, "Otieno"},
        {"/api/campaign/config?campaign_id=3", 3, "Three"},
        {"/api/campaign/config?campaign_id=0", 0, ""},
        {"/api/campaign/config?campaign_id=-1", nullptr, ""},
        {"/api/campaign/config?campaign_id=1.5", nullptr, ""},
        {"/api/campaign/config?campaign_id=", nullptr, ""},
        {"/api/campaign/config?campaign_id=99", 99, ""},
    };
    for (const auto& c : cases) {
        j = client().get(c.target).json();
        EXPECT_EQ(j["campaign_id"], c.campaign_id) << c.target;
        EXPECT_EQ(j["candidate_name"], c.name) << c.target;
        EXPECT_EQ(j["issues"].size(), 12u) << c.target;  // empty array, object and broken JSON alike
    }

    // A canvasser reads his own campaign whatever the argument names; an empty stored script stays empty.
    as_canvasser(11, 1);
    // The three targets give no campaign, an unreadable one and somebody else's. The answer has to
    // be campaign 1 for each, the one passed to as_canvasser, and not Otieno's row.
    for (const char* target : {"/api/campaign/config", "/api/campaign/config?campaign_id=abc",
                               "/api/campaign/config?campaign_id=2"}) {
        j = client().get(target).json();
        EXPECT_EQ(j["campaign_id"], 1) << target;
        EXPECT_EQ(j["candidate_name"], "Njeri") << target;
        EXPECT_EQ(j["script_en"], "") << target;
    }
}

// Sends a single goal for a campaign that has no row yet. The save has to write the defaults into
// the new row, so the columns are read from the database and not from the answer, which could have
// filled them in itself.
TEST_F(CampaignSettings, FirstSaveCopiesEveryDefaultWithItsAuditLine) {
    as_admin();
    auto r = put({{"campaign_id", 1}, {"goal_contacts", 500}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto row = *app_.db().one("SELECT * FROM campaign_settings WHERE campaign_id=1");
    EXPECT_EQ(row["election_date"].as_text(), "2027-08-10");
    EXPECT_EQ(row["period_start"].as_text(), "2027-05-29");
    EXPECT_EQ(Json::parse(row["issues_json"].as_text()).size(), 12u);
    EXPECT_EQ(row["script_en"].as_text(), campaign::DEFAULT_SCRIPT_EN);
    EXPECT_EQ(row["script_sw"].as_text(), campaign::DEFAULT_SCRIPT_SW);
    EXPECT_EQ(row["goal_contacts"].as_int(), 500);
    auto audit = *app_.db().one("SELECT * FROM campaign_audit");
    EXPECT_EQ(audit["action"].as_text(), "config");
    EXPECT_EQ(audit["detail"].as_text(), "campaign 1");
    EXPECT_EQ(audit["admin_id"].as_int(), 1);
    // An exact time can match only while the application under test runs on a fixed clock.
    EXPECT_EQ(audit["at"].as_text(), "2024-06-01 12:00:00");
    EXPECT_EQ(r.json()["goal_contacts"], 500);
}

// The cases run in order on one row and lean on each other: "goal absent keeps" expects the 1 left
// by "goal true", and "name null keeps" expects the "42" stored just before. Moving or removing a
// case can break a later one.
TEST_F(CampaignSettings, SaveRulesAndCuts) {
    as_admin();
    // The date is one day off the default of 2027-08-10, so the "empty date keeps" case can tell a
    // kept value from one reset to the default.
    ASSERT_EQ(put({{"campaign_id", 1}, {"goal_contacts", 40}, {"election_date", "2027-08-09"}}).status, 200);
    // Two blanks and 98 letters make 100 characters. The stored name is the first 80 of them, the
    // two blanks and 78 letters, which shows that names are cut but not trimmed, unlike scripts.
    const std::string name100 = "  " + std::string(98, 'n');
    struct Case {
        const char* what;
        Json body;
        const char* column;
        Json want;
    } cases[] = {
        {"goal text -5", {{"goal_contacts", "-5"}}, "goal_contacts", 0},
        {"goal 12.9", {{"goal_contacts", 12.9}}, "goal_contacts", 12},
        {"goal text blanks", {{"goal_contacts", " 7 "}}, "goal_contacts", 7},
        {"goal null", {{"goal_contacts", nullptr}}, "goal_contacts", 0},
        {"goal true", {{"goal_contacts", true}}, "goal_contacts", 1},
        {"goal absent keeps", {{"goal_supporters", 3}}, "goal_contacts", 1},
        {"empty date keeps", {{"election_date", ""}}, "election_date", "2027-08-09"},
        {"30 February stored", {{"election_date", "2027-02-30"}}, "election_date", "2027-02-30"},
        {"name cut to 80, blanks kept", {{"candidate_name", name100}}, "candidate_name", name100.substr(0, 80)},
        {"name number", {{"candidate_name", 42}}, "candidate_name", "42"},
        {"name null keeps", {{"candidate_name", nullptr}}, "candidate_name", "42"},
        {"script trimmed", {{"script_en", "  Hello  "}}, "script_en", "Hello"},
        {"script emptied", {{"script_sw", " \n "}}, "script_sw", ""},
        {"script of 2000", {{"script_en", std::string(2000, 's')}}, "script_en", std::string(2000, 's')},
        {"issues null keeps", {{"issues", nullptr}}, "goal_supporters", 3},
    };
    for (const auto& c : cases) {
        Json body = c.body;
        body["campaign_id"] = 1;
        auto r = put(body);
        ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
        // The column name is joined into the SQL because a placeholder can stand only for a value.
        // The names come from the table above.
        auto v = (*app_.db().one(std::string("SELECT ") + c.column + " FROM campaign_settings WHERE campaign_id=1"))[0];
        EXPECT_EQ(v.is_int() ? Json(v.as_int()) : Json(v.as_text()), c.want) << c.what;
    }
    EXPECT_EQ(Json::parse(issues_of(1)).size(), 12u);  // never sent: the copied defaults

    // 25 issues pass, with keys made from labels or given keys, labels cut to 60 and keys to 40.
    Json list = issues(23);
    // With the 23 generated issues, this one and the next reach the limit of 25 exactly. Its label
    // loses the outer blanks before the cut to 60, and its key is made from the label in lower
    // case and cut to 40.
    list.push_back({{"label", "  " + std::string(70, 'L') + " "}});
    list.push_back({{"label", "Cost of Living!"}, {"key", "  Ünïcode Key " + std::string(45, 'k')}});
    ASSERT_EQ(put({{"campaign_id", 1}, {"issues", list}}).status, 200);
    Json saved = Json::parse(issues_of(1));
    ASSERT_EQ(saved.size(), 25u);
    EXPECT_EQ(saved[0], (Json{{"key", "issue_0"}, {"label", "Issue 0"}}));
    EXPECT_EQ(saved[23]["label"], std::string(60, 'L'));
    EXPECT_EQ(saved[23]["key"], std::string(60, 'l').substr(0, 40));
    // The given key wins over the label. Its leading blanks and first letter leave no underscore
    // in front, and the two-byte letter inside gives a single one. The 11 characters of
    // "n_code_key_" and 29 of the 45 k's make up the 40.
    EXPECT_EQ(saved[24]["key"], "n_code_key_" + std::string(29, 'k'));  // letters outside a-z become "_"
}

TEST_F(CampaignSettings, RefusalsLeaveRowAndAuditAsTheyWere) {
    as_admin();
    // Creates the row and its audit line first, so the snapshot holds real content that a refused
    // save could damage.
    ASSERT_EQ(put({{"campaign_id", 1}}).status, 200);
    const std::string before = stored();
    // The labels differ as text, yet the pair has to be refused: case and punctuation do not make
    // two issues distinct.
    Json dup = Json::array({Json{{"label", "Land"}}, Json{{"label", "LAND!"}}});
    struct Case {
        // The campaign_id has to be a JSON integer, so "1", 1.0 and true are refused, although
        // goals accept numeric text and true. The script case has 1999 letters and two blanks,
        // 2001 characters, and is refused because the length is checked before trimming.
        Json body;
        int status;
        // Left empty for the goal cases, where the loop looks for "whole number" inside the
        // message and does not compare the full text.
        std::string error;
    } cases[] = {
        {Json::object(), 400, "campaign_id required"},
        {{{"campaign_id", "1"}}, 400, "campaign_id required"},
        {{{"campaign_id", 1.0}}, 400, "campaign_id required"},
        {{{"campaign_id", true}}, 400, "campaign_id required"},
        {{{"campaign_id", 1}, {"election_date", "2027-6-1"}}, 400, "election_date must be YYYY-MM-DD"},
        {{{"campaign_id", 1}, {"period_end", 20270601}}, 400, "period_end must be YYYY-MM-DD"},
        {{{"campaign_id", 1}, {"issues", Json::array()}}, 400, "issues: 1 to 25 items"},
        {{{"campaign_id", 1}, {"issues", issues(26)}}, 400, "issues: 1 to 25 items"},
        {{{"campaign_id", 1}, {"issues", "jobs"}}, 400, "issues: 1 to 25 items"},
        {{{"campaign_id", 1}, {"issues", dup}}, 400, "each issue needs a unique label"},
        {{{"campaign_id", 1}, {"issues", {{{"label", "Good"}, {"key", "?!"}}}}}, 400, "each issue needs a unique label"},
        {{{"campaign_id", 1}, {"issues", {"Land"}}}, 400, "each issue needs a unique label"},
        {{{"campaign_id", 1}, {"script_en", std::string(1999, 's') + "  "}}, 400, "script_en: text up to 2000 characters"},
        {{{"campaign_id", 1}, {"script_sw", nullptr}}, 400, "script_sw: text up to 2000 characters"},
        {{{"campaign_id", 1}, {"candidate_name", Json::array({"x"})}}, 400, "candidate_name must be text."},
        {{{"campaign_id", 1}, {"candidate_name", false}}, 400, "candidate_name must be text."},
        {{{"campaign_id", 9}}, 404, "no such campaign"},
        {{{"campaign_id", 1}, {"goal_contacts", "12.5"}}, 400, ""},
        {{{"campaign_id", 1}, {"goal_supporters", Json::array()}}, 400, ""},
        {{{"campaign_id", 1}, {"goal_supporters", 1e300}}, 400, ""},
    };
    for (const auto& c : cases) {
        auto r = put(c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error) << c.body.dump();
        }
        if (c.error.empty()) {
            EXPECT_NE(r.error().find("whole number"), std::string::npos) << r.body;
        }
        // Compared after each case, so a refusal that had already written something is reported
        // with the body that caused it.
        EXPECT_EQ(stored(), before) << c.body.dump();
    }
    // Bodies that are not an object count as empty.
    EXPECT_EQ(client().post_body("/api/campaign/config", "[1]", "application/json").status, 405);
    // The body does name campaign 1, but with the last argument left empty it is answered as if it
    // named none.
    EXPECT_EQ(client().request("PUT", "/api/campaign/config", "{\"campaign_id\": 1}", {}).error(), "campaign_id required");
}

}  // namespace
}  // namespace canvass::testing
