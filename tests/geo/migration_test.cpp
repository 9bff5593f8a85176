/*
 * Runs apply_geo_migration against databases in different states: base tables only, half migrated,
 * already migrated, and empty. The first tests ask TestApp not to load the application, so that
 * the explicit call is the one under test; the last lets start-up do it and checks the resulting
 * foreign keys.
 */
#include "geo/migration.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "runtime/local_db.h"
#include "sql/db.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace canvass::geo {
namespace {

using testing::TestApp;

// Flattens the schema to text so two states can be compared with one equality. SQLite keeps NULL
// as the sql of its automatic indexes, hence the COALESCE; the ordering keeps the text independent
// of creation order.
std::string schema_of(sql::Db& db) {
    std::string text;
    for (const auto& row : db.query("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name"))
        text += row[0].as_text() + " " + row[1].as_text() + " " + row[2].as_text() + "\n";
    return text;
}

TEST(GeoMigration, CreatesTablesIndexesAndColumnsOnceAndChangesNothingOnTheSecondRun) {
    TestApp t(TestApp::Options{.load = false});
    {
        auto db = t.db();
        // This row exists before the new columns do, so it shows later which defaults old rows
        // receive.
        db.execute("INSERT INTO walklists(id, name) VALUES (1, 'A')");
        db.commit();
    }
    apply_geo_migration(t.db_path());
    auto db = t.db();
    for (const char* name : {"track_points", "route_cache"}) EXPECT_TRUE(db.table_exists(name)) << name;
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                        "('ix_track_cv_time','ix_track_wl')")
                  .as_int(),
              2);
    EXPECT_EQ(db.columns("track_points"),
              (std::vector<std::string>{"id", "canvasser_id", "walklist_id", "lat", "lng", "accuracy_m", "speed_ms",
                                        "recorded_at"}));
    EXPECT_EQ(db.columns("route_cache"),
              (std::vector<std::string>{"walklist_id", "ordered_ids", "planned_km", "hull", "computed_at"}));
    auto row = db.one("SELECT target_voters, target_date FROM walklists WHERE id = 1");
    EXPECT_EQ((*row)[0], sql::Value(0));
    EXPECT_EQ((*row)[1], sql::Value(""));
    // SQLite rewrites a table's stored sql when a column is added, so this snapshot would also
    // reveal a column added twice.
    const auto before = schema_of(db);
    db.close();

    apply_geo_migration(t.db_path());
    auto again = t.db();
    EXPECT_EQ(schema_of(again), before);
}

TEST(GeoMigration, AddsOnlyTheMissingTargetColumnAndKeepsExistingTargets) {
    TestApp t(TestApp::Options{.load = false});
    {
        auto db = t.db();
        // Builds the half-migrated state by hand: one target column is present and holds 40, the
        // other is absent. Adding both blindly would fail on the duplicate name.
        db.execute("ALTER TABLE walklists ADD COLUMN target_voters INTEGER NOT NULL DEFAULT 0");
        db.execute("INSERT INTO walklists(id, name, target_voters) VALUES (1, 'A', 40)");
        db.commit();
    }
    apply_geo_migration(t.db_path());
    auto db = t.db();
    auto row = db.one("SELECT target_voters, target_date FROM walklists WHERE id = 1");
    EXPECT_EQ((*row)[0], sql::Value(40));
    EXPECT_EQ((*row)[1], sql::Value(""));
}

TEST(GeoMigration, RefusesAnEmptyPathAndRaisesWithoutBaseTables) {
    // SQLite opens a private temporary database for an empty name, so the path has to be refused
    // before it gets that far.
    EXPECT_THROW(apply_geo_migration(""), std::invalid_argument);
    testing::TempDir dir;
    // The directory is new, so there is no walklists table to extend.
    EXPECT_THROW(apply_geo_migration(dir / "canvassing.db"), sql::Error);
}

TEST(GeoMigration, ForeignKeysOnRequestConnections) {
    TestApp t;  // the start-up runs the migration
    // SQLite enforces foreign keys per connection and only when asked, so the connection must come
    // from get_db for the deletes below to mean anything.
    auto db = runtime::get_db(t.db_path());
    db.execute("INSERT INTO canvassers(id, username, canvasser_tid) VALUES (7, 'c7', 'canvasser_7')");
    db.execute("INSERT INTO walklists(id, name, walklist_tid) VALUES (1, 'A', 'walklist_1'), (2, 'B', 'walklist_2')");
    db.execute("INSERT INTO route_cache(walklist_id, ordered_ids, computed_at) VALUES (1, '0:0', '2026-01-01 00:00:00')");
    db.execute("INSERT INTO track_points(canvasser_id, walklist_id, lat, lng, recorded_at) "
               "VALUES (7, 2, 1.0, 1.0, '2026-01-01T00:00:00Z')");
    db.commit();
    // A stored route goes with its walklist, whereas the breadcrumb on walklist 2 blocks the
    // deletion of both its walklist and its canvasser.
    db.execute("DELETE FROM walklists WHERE id = 1");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM route_cache").as_int(), 0);
    db.commit();
    EXPECT_THROW(db.execute("DELETE FROM walklists WHERE id = 2"), sql::Error);
    EXPECT_THROW(db.execute("DELETE FROM canvassers WHERE id = 7"), sql::Error);
}

}  // namespace
}  // namespace canvass::geo
