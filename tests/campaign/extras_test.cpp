/*
 * Tests what is stored beside a knock: the log row, the door survey, the opt-out flag and the
 * audit line, as well as the migration that creates their tables. Most cases call the recorder
 * directly with a result, a time and an outcome, then read the tables back; one goes through the
 * HTTP route to prove the wiring. The recorder leaves the commit to its caller, so the helpers
 * differ in who commits. Migration tests work on their own temporary files instead of the shared
 * fixture, and run the migration on new, old and locked databases.
 */
#include <gtest/gtest.h>

#include "campaign/extras.h"
#include "campaign/tables.h"
#include "campaign_fixture.h"
#include "web/session.h"

namespace canvass::testing {
namespace {

using Json = nlohmann::json;
using Note = std::optional<std::pair<std::int64_t, std::int64_t>>;

// The first number must lie in 0 to 200000 and the second in 0 to 10000, both ends included; a
// value outside refuses the whole pair instead of being clamped. Numeric strings are accepted and
// fractions cut, so 12.9 becomes 12. A missing or null second value counts as 0, but without the
// first there is no note. 1e300 fits no 64-bit integer, so the range has to be checked before
// converting.
TEST(GpsNote, KeepsOnlyWholeInRangePairs) {
    struct Case {
        Json rec;
        Note want;
    } cases[] = {
        {{{"gps", {{"m", 35}}}}, std::pair{35, 0}},
        {{{"gps", {{"m", "35"}, {"a", "12"}}}}, std::pair{35, 12}},
        {{{"gps", {{"m", 12.9}, {"a", 4.2}}}}, std::pair{12, 4}},
        {{{"gps", {{"m", 200000}, {"a", 10000}}}}, std::pair{200000, 10000}},
        {{{"gps", {{"m", 35}, {"a", nullptr}}}}, std::pair{35, 0}},
        {{{"gps", {{"m", 200001}}}}, std::nullopt},
        {{{"gps", {{"m", -1}}}}, std::nullopt},
        {{{"gps", {{"m", 35}, {"a", 10001}}}}, std::nullopt},
        {{{"gps", {{"a", 5}}}}, std::nullopt},
        {{{"gps", {{"m", nullptr}}}}, std::nullopt},
        {{{"gps", {{"m", 1e300}}}}, std::nullopt},
        {{{"gps", {{"m", "ten"}}}}, std::nullopt},
        {{{"gps", "35"}}, std::nullopt},
        {Json::array(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(campaign::_gps(c.rec), c.want) << c.rec.dump();
}

class KnockExtras : public CampaignTest {
protected:
    // Works on the caller's connection and does not commit, so several knocks can be kept or
    // rolled back together.
    void knock(sql::Db& db, const Json& rec, const std::string& result, const std::string& when,
               const std::string& outcome, std::int64_t voter = 1, std::int64_t wl = 100) {
        campaign::record_extras(app_.context(), db, rec, voter, wl, 11, result, when, outcome);
    }
    // Opens its own connection and commits, so the checks that follow can read the result from
    // another one.
    void knock(const Json& rec, const std::string& result, const std::string& when, const std::string& outcome,
               std::int64_t voter = 1, std::int64_t wl = 100) {
        auto db = app_.db();
        knock(db, rec, result, when, outcome, voter, wl);
        db.commit();
    }
    // Empty when there is no row, which is how tests see that a survey was removed.
    std::optional<sql::Row> survey(std::int64_t voter = 1, std::int64_t wl = 100) {
        return app_.db().one("SELECT * FROM door_surveys WHERE voter_id=? AND walklist_id=?", {voter, wl});
    }
    std::int64_t logged(std::int64_t voter = 1) {
        return app_.db().scalar("SELECT COUNT(*) FROM knock_log WHERE voter_id=?", {voter}).as_int();
    }
};

// The phone is in local form on purpose: finding +254712345678 in the table proves that it was
// cleaned before storing. Tests copy this record when they need to change it.
const Json kFull = {{"result_tid", "result_first"},
                    {"gps", {{"m", 20}, {"a", 5}}},
                    {"survey",
                     {{"support", 2}, {"turnout", "will"}, {"issues", {"jobs", "water"}}, {"callback", 1},
                      {"consent_contact", 1}, {"phone", "0712345678"}}}};

TEST_F(KnockExtras, ResentKnockLogsOnceAndRewritesSurveyReopeningFollowUp) {
    knock(kFull, "Canvassed", "2027-06-01 09:00:00", "created");
    auto first = survey();
    ASSERT_TRUE(first);
    // Issues are stored as JSON text with a space after the comma, which a plain dump() of the
    // JSON library would not write.
    EXPECT_EQ((*first)["issues"].as_text(), "[\"jobs\", \"water\"]");
    EXPECT_EQ((*first)["phone"].as_text(), "+254712345678");
    {
        auto db = app_.db();
        // Marks the follow-up as done, so the resent knock has something to reopen.
        db.execute("UPDATE door_surveys SET followup_done_at='2027-06-01 10:00:00', followup_done_by=1");
        db.commit();
    }
    // Without this step the second write would carry the same updated_at and the last check could
    // not tell a rewrite from no write.
    app_.clock().advance(60);
    Json again = kFull;
    again["result_tid"] = "result_second";
    again["gps"] = {{"m", 90}};
    // The knock time is unchanged, and voter, walklist and time together identify a log row. So no
    // second row is added, although the survey is written again.
    knock(again, "Canvassed", "2027-06-01 09:00:00", "updated");

    EXPECT_EQ(logged(), 1);
    EXPECT_EQ(app_.db().scalar("SELECT gps_m FROM knock_log").as_int(), 20);  // the first note stays
    auto second = survey();
    // The survey keeps the identifier it was first given, even though the resent record brings
    // another.
    EXPECT_EQ((*second)["result_tid"].as_text(), "result_first");
    EXPECT_TRUE((*second)["followup_done_at"].is_null());
    EXPECT_TRUE((*second)["followup_done_by"].is_null());
    EXPECT_NE((*second)["updated_at"].as_text(), (*first)["updated_at"].as_text());
}

TEST_F(KnockExtras, StateTable) {
    // A stale knock only logs.
    knock(kFull, "Canvassed", "2027-06-01 09:00:00", "created");
    // The earlier time makes this a new log row. Outcome "stale" stops everything after that, so
    // neither the "Not Home" result nor the opt-out touches the stored state.
    knock({{"survey", {{"do_not_contact", 1}}}}, "Not Home", "2027-05-30 09:00:00", "stale");
    EXPECT_EQ(logged(), 2);
    EXPECT_TRUE(survey());
    EXPECT_EQ(count("SELECT COUNT(*) FROM voter_flags"), 0);

    // "Canvassed" without a survey object keeps the stored survey.
    knock(Json::object(), "Canvassed", "2027-06-01 10:00:00", "updated");
    EXPECT_EQ((*survey())["support"].as_int(), 2);

    // An empty cleaned survey replaces a fuller one.
    knock({{"survey", {{"support", "lots"}, {"issues", "jobs"}}}}, "Canvassed", "2027-06-01 11:00:00", "updated");
    // "lots" is no support level and "jobs" is a string where a list is expected, so cleaning
    // drops both. The row is replaced as a whole, not merged: turnout and phone from the fuller
    // survey are gone too.
    auto emptied = survey();
    EXPECT_TRUE((*emptied)["support"].is_null());
    EXPECT_TRUE((*emptied)["turnout"].is_null());
    EXPECT_TRUE((*emptied)["phone"].is_null());
    EXPECT_EQ((*emptied)["issues"].as_text(), "[]");
    EXPECT_EQ((*emptied)["callback"].as_int(), 0);

    // Any other result removes it, "Canvassed (Refused Survey)" too.
    knock(kFull, "Canvassed (Refused Survey)", "2027-06-01 12:00:00", "updated");
    EXPECT_FALSE(survey());
    // Puts a survey back so that the "Not Home" knock after it has one to remove.
    knock(kFull, "Canvassed", "2027-06-01 13:00:00", "updated");
    knock(Json::object(), "Not Home", "2027-06-01 14:00:00", "updated");
    EXPECT_FALSE(survey());
    // Seven different times were knocked, and each is logged whatever it did to the survey.
    EXPECT_EQ(logged(), 7);
}

TEST_F(KnockExtras, OptOutSetsFlagOnceAndRemovesSurvey) {
    knock(kFull, "Canvassed", "2027-06-01 09:00:00", "created");
    // The opt-out is honoured with a result other than "Canvassed", and "yes" is accepted as well
    // as 1.
    knock({{"survey", {{"do_not_contact", "yes"}}}}, "Not Home", "2027-06-01 10:00:00", "updated");
    EXPECT_FALSE(survey());
    auto flag = *app_.db().one("SELECT * FROM voter_flags WHERE voter_id=1");
    EXPECT_EQ(flag["set_by"].as_text(), "canvasser:11");
    const auto set_at = flag["set_at"].as_text();
    {
        auto db = app_.db();
        // Lowers the flag but leaves set_at and set_by, as the checks below need the first values
        // still in the row.
        db.execute("UPDATE voter_flags SET do_not_contact=0");
        db.commit();
    }
    app_.clock().advance(3600);
    auto db = app_.db();
    // Another canvasser, an hour later, reports the opt-out again. The flag must go back to 1,
    // while the time and canvasser of the first report stay.
    campaign::record_extras(app_.context(), db, {{"survey", {{"do_not_contact", 1}}}}, 1, 100, 12, "Canvassed",
                            "2027-06-01 11:00:00", "created");
    db.commit();
    flag = *app_.db().one("SELECT * FROM voter_flags WHERE voter_id=1");
    EXPECT_EQ(flag["do_not_contact"].as_int(), 1);
    EXPECT_EQ(flag["set_at"].as_text(), set_at);
    EXPECT_EQ(flag["set_by"].as_text(), "canvasser:11");
}

TEST_F(KnockExtras, IssueKeysComeFromTheWalklistsCampaign) {
    {
        auto db = app_.db();
        // Of the four entries only the first is usable; the bare number, the key that is not a
        // string and the entry without a key must be skipped without losing the good one.
        db.execute("INSERT INTO campaign_settings (campaign_id, issues_json) VALUES (1, ?)",
                   {R"([{"key": "matatu", "label": "Matatu fares"}, 5, {"key": 7}, {"label": "no key"}])"});
        db.commit();
    }
    const Json rec = {{"survey", {{"issues", {"jobs", "matatu"}}}}};
    knock(rec, "Canvassed", "2027-06-01 09:00:00", "created");
    // A campaign's own list replaces the default keys instead of adding to them, so "jobs" is
    // dropped here.
    EXPECT_EQ((*survey())["issues"].as_text(), "[\"matatu\"]");
    // A walklist that no longer exists gives the default keys.
    knock(rec, "Canvassed", "2027-06-01 09:00:00", "created", 1, 999);
    // The same record now keeps the other key: "jobs" is a default and "matatu" is not.
    EXPECT_EQ((*survey(1, 999))["issues"].as_text(), "[\"jobs\"]");
}

TEST_F(KnockExtras, CallersRollbackLeavesNothing) {
    {
        auto db = app_.db();
        knock(db, kFull, "Canvassed", "2027-06-01 09:00:00", "created");
        // Voter 2's opt-out writes a flag and voter 1's knock a survey, so all three tables have
        // pending rows when the rollback comes. A commit inside the recorder would leave some
        // behind.
        knock(db, {{"survey", {{"do_not_contact", 1}}}}, "Canvassed", "2027-06-01 09:00:00", "created", 2);
        db.rollback();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM knock_log"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM door_surveys"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM voter_flags"), 0);
}

// ---- Migration ------------------------------------------------------------------------------

std::vector<std::string> columns(sql::Db& db, const char* table) { return db.columns(table); }

// The migration runs at each start, so a second run on the same file must pass and leave the
// tables as they are.
TEST(CampaignMigration, TwiceOnANewFileGivesTheTables) {
    TempDir dir;
    const auto path = dir / "canvassing.db";
    campaign::apply_campaign_migration(path);
    campaign::apply_campaign_migration(path);
    auto db = sql::Db::open(path);
    EXPECT_EQ(columns(db, "knock_log"),
              (std::vector<std::string>{"voter_id", "walklist_id", "recorded_at", "result", "canvasser_id", "gps_m",
                                        "gps_acc"}));
    EXPECT_EQ(columns(db, "campaign_settings").back(), "script_sw");
    EXPECT_EQ(columns(db, "door_surveys").size(), 21u);
    for (const char* t : {"voter_flags", "campaign_audit", "incidents", "team_presence"}) EXPECT_TRUE(db.table_exists(t));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN ('ix_ds_wl','ix_inc_open')")
                  .as_int(),
              2);
}

TEST(CampaignMigration, OldFileGainsLateColumnsWithNulls) {
    TempDir dir;
    const auto path = dir / "canvassing.db";
    {
        // The connection is closed at the end of this block, before the migration opens the file
        // by its path. These tables lack the two script columns and the two gps columns.
        auto db = sql::Db::open(path);
        db.execute_script(
            "CREATE TABLE campaign_settings (campaign_id INTEGER PRIMARY KEY, candidate_name TEXT, election_date TEXT,"
            " period_start TEXT, period_end TEXT, issues_json TEXT, goal_contacts INTEGER, goal_supporters INTEGER,"
            " updated_at TEXT);"
            "CREATE TABLE knock_log (voter_id INTEGER NOT NULL, walklist_id INTEGER NOT NULL, recorded_at TEXT NOT NULL,"
            " result TEXT NOT NULL, canvasser_id INTEGER, PRIMARY KEY (voter_id, walklist_id, recorded_at));"
            "INSERT INTO campaign_settings (campaign_id, candidate_name) VALUES (1, 'Old');"
            "INSERT INTO knock_log VALUES (1, 2, '2027-01-01 00:00:00', 'Not Home', 3);");
    }
    campaign::apply_campaign_migration(path);
    auto db = sql::Db::open(path);
    auto s = *db.one("SELECT script_en, script_sw FROM campaign_settings");
    auto k = *db.one("SELECT gps_m, gps_acc FROM knock_log");
    // Rows written before the columns existed read as NULL, not as 0 or empty text.
    EXPECT_TRUE(s[0].is_null() && s[1].is_null() && k[0].is_null() && k[1].is_null());
}

TEST(CampaignMigration, LockedDatabaseStopsTheStart) {
    TempDir dir;
    const auto path = dir / "canvassing.db";
    {
        auto db = sql::Db::open(path);
        // Created without the gps columns, so the first migration adds them at the end of the
        // table and one can be dropped again below.
        db.execute_script(
            "CREATE TABLE knock_log (voter_id INTEGER NOT NULL, walklist_id INTEGER NOT NULL, recorded_at TEXT NOT NULL,"
            " result TEXT NOT NULL, canvasser_id INTEGER, PRIMARY KEY (voter_id, walklist_id, recorded_at));");
    }
    campaign::apply_campaign_migration(path);  // every table in place
    {
        auto db = sql::Db::open(path);
        // Leaves a single missing column, so the next run has to write and the error can be tied
        // to that column.
        db.execute_script("ALTER TABLE knock_log DROP COLUMN gps_acc;");
    }
    auto holder = sql::Db::open(path);
    // SQLite allows one writer at a time. This transaction stays open until holder goes out of
    // scope at the end of the test, so the migration cannot get the write lock.
    holder.begin_immediate();
    holder.execute("INSERT INTO voter_flags (voter_id) VALUES (1)");
    try {
        campaign::apply_campaign_migration(path);
        FAIL() << "the migration passed over a locked database";
    } catch (const std::runtime_error& e) {
        // The message has to name the table and column that could not be added and tell the
        // operator to start again; carrying on without the column would break later writes to it.
        EXPECT_NE(std::string(e.what()).find("knock_log.gps_acc"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("start again"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace canvass::testing

namespace canvass::testing {
namespace {

// The field API's knock route reaches the extras through the start-up's wiring.
TEST_F(KnockExtras, KnockRouteStoresTheExtras) {
    as_canvasser(11, 1);
    // The survey is stored because the result is "Canvassed"; with another result the last check
    // would find no row to read.
    auto r = client().post("/api/canvass", {{"voter_id", 1},
                                            {"walklist_id", 100},
                                            {"canvasser_id", 11},
                                            {"result", "Canvassed"},
                                            {"recorded_at", "2024-06-01T11:00:00Z"},
                                            {"gps", {{"m", 12}}},
                                            {"survey", {{"support", 2}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM knock_log WHERE voter_id=1 AND gps_m=12"), 1);
    EXPECT_EQ((*survey())["support"].as_int(), 2);
}

}  // namespace
}  // namespace canvass::testing

namespace canvass::testing {
namespace {

TEST_F(KnockExtras, AuditLineCutsItsDetailAndNamesTheSignedInUser) {
    auto db = app_.db();
    // A request without a session still gets its audit line, with a NULL admin_id, and a detail
    // that is left out is stored as empty text.
    web::Request nobody;
    campaign::_audit(db, app_.context(), nobody, "a");
    // The request holds a plain pointer to the session, so the session has to outlive the call.
    web::Session session(Json{{"user_id", 7}, {"role", "admin"}});
    web::Request admin;
    admin.session = &session;
    // 600 characters, or 601 bytes as the last letter takes two in UTF-8, are cut to the first
    // 500.
    campaign::_audit(db, app_.context(), admin, "b", std::string(599, 'x') + "é");
    db.commit();
    const auto rows = app_.db().query("SELECT * FROM campaign_audit ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0]["admin_id"].is_null());
    EXPECT_EQ(rows[0]["detail"].as_text(), "");
    EXPECT_EQ(rows[0]["at"].as_text(), "2024-06-01 12:00:00");
    EXPECT_EQ(rows[1]["admin_id"].as_int(), 7);
    EXPECT_EQ(rows[1]["detail"].as_text(), std::string(500, 'x'));
}

}  // namespace
}  // namespace canvass::testing
