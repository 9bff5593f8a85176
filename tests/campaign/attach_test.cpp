/*
 * Checks the step that adds the stored survey, opt-out flag and attempt count to voter lists held
 * as JSON. Setup writes some rows through the knock recorder and others as plain SQL, and commits
 * before a test reads them. The first test pins the added fields; the second compares a normal run
 * with one whose parameter limit was lowered.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "campaign/attach.h"
#include "campaign/extras.h"
#include "campaign_fixture.h"

namespace canvass::testing {
namespace {

using Json = nlohmann::json;

class SurveyAttachment : public CampaignTest {
protected:
    void SetUp() override {
        CampaignTest::SetUp();
        auto db = app_.db();
        const Json rec = {{"survey",
                           {{"support", 1}, {"issues", {"land"}}, {"consent_contact", 1}, {"phone", "0712345678"}}},
                          {"result_tid", "result_x"}};
        for (const char* when : {"2027-06-01 09:00:00", "2027-06-01 10:00:00", "2027-06-01 11:00:00"}) {
            campaign::record_extras(app_.context(), db, rec, 1, 100, 11, "Canvassed", when, "updated");
        }
        // Same voter, walklist and time as the loop's last knock, so voter 1's count must stay at
        // 3.
        campaign::record_extras(app_.context(), db, rec, 1, 100, 11, "Canvassed", "2027-06-01 11:00:00", "updated");
        campaign::record_extras(app_.context(), db, Json::object(), 2, 100, 11, "Not Home", "2027-06-01 09:00:00",
                                "created");
        // Voter 3 gets a survey and a flag but no knock, hence 0 attempts beside a filled survey.
        // Empty and NULL issues must both come back as an empty array.
        db.execute_script(
            "INSERT INTO voter_flags (voter_id, do_not_contact) VALUES (2, 0), (3, 1);"
            "INSERT INTO door_surveys (voter_id, walklist_id, issues) VALUES (21, 200, ''), (3, 100, NULL);");
        db.commit();
    }
};

TEST_F(SurveyAttachment, AddsSurveyFlagAndAttempts) {
    Json wl100 = Json::array({{{"id", 1}, {"name", "kept"}}, {{"id", 2}}, {{"id", 3}}});
    Json wl200 = Json::array({{{"id", 21}}});
    Json empty = Json::array();
    auto db = app_.db();
    // The lists are passed by pointer and changed in place; the empty one sits between two filled
    // ones.
    campaign::attach_surveys(db, {{100, &wl100}, {300, &empty}, {200, &wl200}});

    const Json& one = wl100[0];
    EXPECT_EQ(one["name"], "kept");
    EXPECT_EQ(one["attempts"], 3);  // three times logged, the resent knock once
    EXPECT_EQ(one["do_not_contact"], false);
    const Json& s = one["survey"];
    EXPECT_EQ(s["issues"], Json::array({"land"}));
    EXPECT_EQ(s["support"], 1);
    EXPECT_EQ(s["consent_contact"], 1);
    EXPECT_EQ(s["voter_id"], 1);
    EXPECT_TRUE(s.contains("followup_done_at") && s["followup_done_at"].is_null());
    for (const char* gone : {"phone", "id", "result_tid", "canvasser_id"}) EXPECT_FALSE(s.contains(gone)) << gone;

    EXPECT_EQ(wl100[1], (Json{{"id", 2}, {"survey", nullptr}, {"do_not_contact", false}, {"attempts", 1}}));
    EXPECT_EQ(wl100[2]["do_not_contact"], true);
    EXPECT_EQ(wl100[2]["attempts"], 0);
    EXPECT_EQ(wl100[2]["survey"]["issues"], Json::array());
    EXPECT_EQ(wl200[0]["survey"]["issues"], Json::array());
    EXPECT_TRUE(empty.empty());

    Json again = Json::array({{{"id", 1}}});
    campaign::attach_surveys(db, {{100, &again}}, true);
    EXPECT_EQ(again[0]["survey"]["phone"], "+254712345678");
}

TEST_F(SurveyAttachment, ListsLongerThanTheParameterLimitGiveTheSameResult) {
    auto db = app_.db();
    Json all = Json::array();
    for (int id = 1; id <= 25; ++id) all.push_back({{"id", id}});
    Json expected = all;
    campaign::attach_surveys(db, {{100, &expected}});
    // The limit belongs to this connection, so the expected result is taken first and the second
    // call must use the same db. With 4 parameters, 25 ids cannot be bound in one statement.
    sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 4);
    ASSERT_EQ(campaign::_param_limit(db), 4);
    campaign::attach_surveys(db, {{100, &all}});
    EXPECT_EQ(all, expected);
    EXPECT_EQ(all[0]["attempts"], 3);
    EXPECT_EQ(all[2]["do_not_contact"], true);
}

}  // namespace
}  // namespace canvass::testing
