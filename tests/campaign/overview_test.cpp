/*
 * Checks the campaign overview report: the rounding of its percentages, the figures for one
 * campaign on a fixed day, the status of the campaign period, and how the HTTP route reads its
 * query. The Overview fixture seeds settings, results, flags and surveys through SQL and
 * record_extras, then commits. Most tests go through data(), which hands overview_data an explicit
 * day, so the 2027 dates do not depend on the fixture's clock. The expected numbers are all worked
 * out from that one seed, so a changed row in SetUp moves several assertions at once.
 */
#include <gtest/gtest.h>

#include "campaign/extras.h"
#include "campaign/overview.h"
#include "campaign_fixture.h"

namespace canvass::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;

TEST(Percentages, RoundHalfEvenToOneDecimal) {
    struct Case {
        double a, b, want;
    } cases[] = {{1, 8, 12.5}, {1, 3, 33.3}, {2, 3, 66.7}, {1, 16, 6.2}, {3, 16, 18.8}, {5, 0, 0.0}, {7, 5, 140.0}};
    for (const auto& c : cases) EXPECT_EQ(campaign::_pct(c.a, c.b), c.want) << c.a << "/" << c.b;
}

class Overview : public CampaignTest {
protected:
    // The base SetUp runs first because the rows below refer to voters 1, 2 and 21 and walklists
    // 100 and 200, which this script does not insert.
    void SetUp() override {
        CampaignTest::SetUp();
        auto db = app_.db();
        // Some values are deliberately awkward: a bare 3 among the issue objects, an election date
        // of 30 February, and null period dates for campaign 3. Voter 21 is opted out with flag 1,
        // while voter 2 has a flag row with 0, which must not count as an opt-out.
        db.execute_script(
            "INSERT INTO campaigns (id, name) VALUES (3, 'Empty');"
            "INSERT INTO campaign_settings (campaign_id, candidate_name, election_date, period_start, period_end,"
            " issues_json, goal_contacts, goal_supporters) VALUES (1, 'Njeri', '2027-08-10', '2027-05-29', '2027-08-07',"
            " '[{\"key\": \"jobs\", \"label\": \"Jobs\"}, {\"key\": \"water\", \"label\": \"Water\"}, 3,"
            " {\"key\": \"roads\", \"label\": \"Roads\"}]', 8, 3),"
            " (3, '', '2027-02-30', NULL, NULL, NULL, NULL, NULL);"
            "INSERT INTO canvass_results (voter_id, walklist_id, canvasser_id, result, canvassed_at, result_tid) VALUES"
            " (1, 100, 11, 'Canvassed', '2027-06-01 10:00:00', 'result_1'),"
            " (2, 100, 11, 'Canvassed', '2027-06-01 09:00:00', 'result_2'),"
            " (21, 200, 12, 'Not Home', '2027-06-01 09:00:00', 'result_21');"
            "INSERT INTO voter_flags (voter_id, do_not_contact) VALUES (21, 1), (2, 0);");
        // Voter 1: knocked twice (Not Home, then Canvassed at level 2 naming roads and jobs);
        // voter 2: no level, naming water then jobs; a knock stored for tomorrow is not shown.
        const Json one = {{"survey", {{"support", 2}, {"issues", {"roads", "jobs"}}, {"volunteer", 1}, {"callback", 1},
                                      {"turnout", "will"}, {"registered", "no"}}}};
        const Json two = {{"survey", {{"issues", {"water", "jobs"}}, {"callback", 1}, {"registered", "yes"}}}};
        auto& ctx = app_.context();
        // The knock log and canvass_results disagree on purpose. Voter 1 has two logged knocks but
        // one result row, and voter 2's knock is logged on 30 May while the result row says 1
        // June. The daily series follows the log and the totals follow the result rows, so mixing
        // up the two sources changes the expected numbers.
        campaign::record_extras(ctx, db, Json::object(), 1, 100, 11, "Not Home", "2027-06-01 08:00:00", "created");
        campaign::record_extras(ctx, db, one, 1, 100, 11, "Canvassed", "2027-06-01 10:00:00", "updated");
        campaign::record_extras(ctx, db, two, 2, 100, 11, "Canvassed", "2027-05-30 09:00:00", "created");
        campaign::record_extras(ctx, db, two, 3, 100, 11, "Canvassed", "2027-06-02 09:00:00", "created");
        // Removing the survey leaves voter 3 with a knock but no answers, so the support, issue
        // and lead counts rest on voters 1 and 2.
        db.execute("DELETE FROM door_surveys WHERE voter_id=3");
        // Closes voter 2's follow-up. Both surveys ask for a callback, yet callbacks_open is then
        // 1.
        db.execute("UPDATE door_surveys SET followup_done_at='2027-06-01 12:00:00' WHERE voter_id=2");
        // The campaign then drops roads from its list.
        db.execute("UPDATE campaign_settings SET issues_json=replace(issues_json, ', {\"key\": \"roads\", \"label\": \"Roads\"}', '')");
        db.commit();
    }
    Json data(std::optional<std::int64_t> campaign, year_month_day today, int days = 14) {
        auto db = app_.db();
        return campaign::overview_data(db, app_.clock(), campaign, days, today);
    }
};

TEST_F(Overview, OneCampaignOnAFixedDay) {
    const Json j = data(1, 2027y / June / 1);
    EXPECT_EQ(j["candidate_name"], "Njeri");
    // 29 days remain in June after the 1st, then 31 in July and 10 in August: 70.
    EXPECT_EQ(j["days_to_election"], 70);
    EXPECT_EQ(j["campaign_period"], (Json{{"start", "2027-05-29"}, {"end", "2027-08-07"}, {"status", "during"}}));
    // Two of three voters have a result, hence 66.7 percent and one remaining. Voter 1's earlier
    // Not Home lives in the knock log alone, so not_home stays 0.
    EXPECT_EQ(j["totals"], (Json{{"doors", 3}, {"voters", 3}, {"knocked", 2}, {"conversations", 2},
                                 {"contact_rate", 100.0}, {"not_home", 0}, {"refused", 0}, {"remaining", 1},
                                 {"pct_of_list_knocked", 66.7}}));
    EXPECT_EQ(j["results"], (Json{{"Canvassed", 2}}));
    // Key "0" holds surveys without a level, here voter 2. Level 2 counts both as supporter and as
    // persuadable. The rate is taken over identified voters, 1 of 1; dividing by both surveys
    // would give 50.0.
    EXPECT_EQ(j["support"]["counts"], (Json{{"0", 1}, {"1", 0}, {"2", 1}, {"3", 0}, {"4", 0}, {"5", 0}}));
    EXPECT_EQ(j["support"]["identified"], 1);
    EXPECT_EQ(j["support"]["supporters"], 1);
    EXPECT_EQ(j["support"]["persuadable"], 1);
    EXPECT_EQ(j["support"]["support_rate"], 100.0);
    EXPECT_EQ(j["turnout"], (Json{{"will", 1}, {"maybe", 0}, {"wont", 0}}));
    EXPECT_EQ(j["registered"], (Json{{"yes", 1}, {"no", 1}, {"unsure", 0}}));
    // jobs twice; roads and water once each keep the order in which surveys first named them;
    // roads is no longer on the campaign's list, so its key is its label.
    EXPECT_EQ(j["top_issues"], (Json::parse(R"([{"key": "jobs", "label": "Jobs", "n": 2},
        {"key": "roads", "label": "roads", "n": 1}, {"key": "water", "label": "Water", "n": 1}])")));
    // opted_out is 1 although voter 21 belongs to walklist 200, outside this campaign: the figure
    // is not narrowed by campaign. The test for campaign 3 expects the same 1.
    EXPECT_EQ(j["leads"], (Json{{"volunteers", 1}, {"poster", 0}, {"host_event", 0}, {"callbacks_open", 1},
                                {"need_registration", 1}, {"retry_doors", 0}, {"opted_out", 1}}));
    // 2 conversations of 8 is 25.0, and 1 supporter of 3 is 33.3.
    EXPECT_EQ(j["goals"], (Json{{"contacts", 8}, {"supporters", 3}, {"contacts_pct", 25.0}, {"supporters_pct", 33.3}}));
    const Json& daily = j["pace"]["daily"];
    // Days run from oldest to newest and end with today, so index 13 is 1 June, index 11 is 30 May
    // and index 0 is 19 May. Days without knocks keep their entry. The size is asserted first
    // because the lines below index into the array.
    ASSERT_EQ(daily.size(), 14u);
    EXPECT_EQ(daily.back(), (Json{{"date", "2027-06-01"}, {"knocks", 2}, {"conversations", 1}}));
    EXPECT_EQ(daily[11], (Json{{"date", "2027-05-30"}, {"knocks", 1}, {"conversations", 1}}));
    EXPECT_EQ(daily.front()["date"], "2027-05-19");
    EXPECT_EQ(j["pace"]["avg_knocks_per_day_7d"], 0.4);  // 3 knocks / 7 days; the 2 June knock is not shown
    // One remaining voter divided by the unrounded pace of 3/7 is 2.33. Dividing by the already
    // rounded 0.4 would give 2.5.
    EXPECT_EQ(j["pace"]["days_to_finish_list"], 2.3);
}

TEST_F(Overview, CampaignWithoutWalklistsAndABadElectionDate) {
    const Json j = data(3, 2027y / June / 1, 7);
    // A date that is well formed but not in the calendar gives null, not a shifted day or an
    // error.
    EXPECT_TRUE(j["days_to_election"].is_null());
    EXPECT_EQ(j["totals"]["doors"], 0);
    EXPECT_EQ(j["totals"]["contact_rate"], 0.0);
    EXPECT_EQ(j["totals"]["remaining"], 0);
    // Empty results must stay an object and empty issues an array, since JSON null would compare
    // unequal to either.
    EXPECT_EQ(j["results"], Json::object());
    EXPECT_EQ(j["top_issues"], Json::array());
    EXPECT_EQ(j["support"]["counts"]["0"], 0);
    EXPECT_EQ(j["pace"]["daily"].size(), 7u);
    EXPECT_EQ(j["pace"]["avg_knocks_per_day_7d"], 0.0);
    // With no knocks there is no pace to divide by, so the estimate is null and not zero.
    EXPECT_TRUE(j["pace"]["days_to_finish_list"].is_null());
    EXPECT_EQ(j["leads"]["opted_out"], 1);
    // The stored period is null for this campaign, so a default start is reported.
    EXPECT_EQ(j["campaign_period"]["start"], "2027-05-29");
}

// Both end dates belong to the period: 29 May and 7 August are "during", and the days just outside
// are "before" and "after".
TEST_F(Overview, PeriodStatusAtItsEnds) {
    struct Case {
        year_month_day today;
        const char* status;
    } cases[] = {{2027y / May / 28, "before"}, {2027y / May / 29, "during"}, {2027y / August / 7, "during"},
                 {2027y / August / 8, "after"}};
    for (const auto& c : cases) EXPECT_EQ(data(1, c.today)["campaign_period"]["status"], c.status);
}

// The day count is clamped to 7 through 90. Text without a number, or no parameter, gives 14.
// Numbers too large for an integer are clamped by their sign, so the long positive one gives 90
// and the long negative one 7.
TEST_F(Overview, RouteReadsDaysAndCampaign) {
    as_admin();
    struct Case {
        const char* query;
        std::size_t entries;
    } cases[] = {{"days=3", 7},
                   {"days=365", 90},
                   {"days=abc", 14},
                   {"", 14},
                   {"days=30", 30},
                   {"days=99999999999999999999", 90},
                   {"days=-99999999999999999999", 7},
                   {"days=-", 14}};
    for (const auto& c : cases) {
        auto r = client().get(std::string("/api/campaign/overview?campaign_id=1&") + c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["pace"]["daily"].size(), c.entries) << c.query;
    }
    // A campaign id that is not a number means no filter: the 3 knocked voters are 1, 2 and 21,
    // across two walklists.
    auto all = client().get("/api/campaign/overview?campaign_id=abc").json();
    EXPECT_TRUE(all["campaign_id"].is_null());
    EXPECT_EQ(all["totals"]["knocked"], 3);
}

// 600 doors qualify for a retry but the count stops at 500. They are on walklist 300, which is
// outside campaign 1, so the filtered count is 0. The 2024 timestamps fit the fixture's clock,
// which overview_data receives along with the day.
TEST_F(Overview, RetryDoorsStopAt500) {
    auto db = app_.db();
    db.execute_script(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600)"
        " INSERT INTO addresses (id, walklist_id, seq_num) SELECT 10000+i, 300, i FROM n;"
        "INSERT INTO voters (id, address_id) SELECT id, id FROM addresses WHERE id>10000;"
        "INSERT INTO canvass_results (voter_id, walklist_id, result, canvassed_at, result_tid)"
        " SELECT id, 300, 'Not Home', '2024-06-01 08:00:00', 'result_' || id FROM voters WHERE id>10000;");
    db.commit();
    EXPECT_EQ(data(std::nullopt, 2024y / June / 1)["leads"]["retry_doors"], 500);
    EXPECT_EQ(data(1, 2024y / June / 1)["leads"]["retry_doors"], 0);
}

}  // namespace
}  // namespace canvass::testing
