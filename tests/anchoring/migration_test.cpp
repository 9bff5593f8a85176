/*
 * Runs the anchoring migration on database files in temporary folders and looks at the schema it
 * leaves: new tables and their defaults, no change on a second run, and no change to a table that
 * was there before. A last test uses the full fixture to see which rows go when a canvasser is
 * deleted.
 */
#include <gtest/gtest.h>

#include "anchor_fixture.h"
#include "anchoring/anchoring.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {

const std::vector<std::string> kTables = {"anchor_elections", "anchor_stations", "anchor_assignments",
                                          "anchor_keys", "anchor_submissions", "anchor_disputes"};

// Joins the stored definitions into one text, so two states of a file can be compared at once.
// Indexes SQLite makes by itself have no sql and are left out.
std::string schema(sql::Db& db) {
    std::string out;
    for (const auto& row : db.query("SELECT name, sql FROM sqlite_master WHERE name LIKE '%anchor%' AND sql IS NOT NULL ORDER BY name")) {
        out += row["name"].as_text() + ": " + row["sql"].as_text() + "\n";
    }
    return out;
}

TEST(AnchorMigration, CreatesEveryTableOnANewFileAndChangesNothingWhenRunAgain) {
    TempDir dir;
    const auto path = dir / "canvassing.db";
    {
        auto db = sql::Db::open(path);  // canvassers is referenced; it need not exist to create the tables
        db.execute_script("CREATE TABLE canvassers (id INTEGER PRIMARY KEY, username TEXT)");
    }
    anchoring::apply_anchoring_migration(path);
    auto db = sql::Db::open(path);
    for (const auto& table : kTables) EXPECT_TRUE(db.table_exists(table)) << table;
    EXPECT_TRUE(db.one("SELECT 1 FROM sqlite_master WHERE type='index' AND name='ix_anchor_sub_station'"));
    const std::string first = schema(db);
    db.close();
    anchoring::apply_anchoring_migration(path);
    auto again = sql::Db::open(path);
    // Comparing the definitions and not just the names would also catch a table that was dropped
    // and made anew in another form.
    EXPECT_EQ(schema(again), first);
    // Submissions keep a rowid: the order of insertion readers sort by.
    again.execute_script("INSERT INTO anchor_elections (name, candidates, created_at) VALUES ('E', '[]', 1);"
                         "INSERT INTO anchor_stations (election_id, code) VALUES (1, 'A');");
    again.execute("INSERT INTO anchor_submissions (client_id, election_id, station_id, canvasser_id, key_id, "
                  "result_hash, submission_hash, core_json, signature, received_at) VALUES ('zzzzzzzz',1,1,1,1,'r','s','{}','g',5)");
    again.commit();
    // This query fails on a table made WITHOUT ROWID, and the flush needs rowid to order
    // submissions received in the same second.
    EXPECT_EQ(again.scalar("SELECT rowid FROM anchor_submissions").as_int(), 1);
    // Defaults as the tables give them.
    const auto e = *again.one("SELECT * FROM anchor_elections");
    EXPECT_EQ(e["quorum"].as_int(), 2);
    EXPECT_EQ(e["veto_window_seconds"].as_int(), 86400);
    EXPECT_EQ(e["status"].as_text(), "open");
}

TEST(AnchorMigration, ATableLackingAColumnIsLeftAsItIs) {
    TempDir dir;
    const auto path = dir / "canvassing.db";
    {
        auto db = sql::Db::open(path);
        // Stands in for a table of the same name with only two columns. The block closes the file
        // before the migration opens it.
        db.execute_script("CREATE TABLE anchor_submissions (client_id TEXT PRIMARY KEY, station_id INTEGER)");
    }
    anchoring::apply_anchoring_migration(path);
    auto db = sql::Db::open(path);
    // Neither column is lost and none is added, and the migration still goes on to create the
    // other tables.
    EXPECT_EQ(db.columns("anchor_submissions"), (std::vector<std::string>{"client_id", "station_id"}));
    EXPECT_TRUE(db.table_exists("anchor_disputes"));
}

TEST_F(AnchorTest, ADeletedCanvasserTakesHisKeysAndAssignmentsButNotHisSubmissions) {
    std::int64_t id = 0;
    auto agent_client = agent("wanjiru", &id);
    const auto sid = stations(election(), {"A1"})[0];
    // These two steps stop the test if they fail, because the zero counts below would prove
    // nothing had the rows never been made.
    ASSERT_EQ(admin.post("/api/anchoring/stations/" + std::to_string(sid) + "/assign", {{"canvasser_id", id}}).status, 200);
    ASSERT_EQ(agent_client->post("/api/anchoring/keys", {{"public_key", AgentKey().spki_b64()}}).status, 201);
    store_submission("sub-of-wanjiru", sid, 100, id);

    // SQLite carries out cascading deletes only on a connection that has foreign keys switched on,
    // so the handle used for the delete matters.
    auto db = t.db();  // foreign keys on
    db.execute("DELETE FROM canvassers WHERE id=?", {id});
    db.commit();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM anchor_keys").as_int(), 0);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM anchor_assignments").as_int(), 0);
    // The submission keeps the id of the deleted canvasser, so a result already sent in stays on
    // record, and readers must expect a canvasser_id with no matching row.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM anchor_submissions WHERE canvasser_id=?", {id}).as_int(), 1);
}

}  // namespace
}  // namespace canvass::testing
