/*
 * Runs the region migration on databases in different starting states and checks what it adds,
 * what it leaves alone and what the new table refuses. Each test makes its own temporary file,
 * migrates it by path and opens it again to look at the result. The last test covers two
 * neighbouring helpers, the connection opener and the timestamp text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "regions/regions.h"
#include "regions/region_fixture.h"
#include "support/fake_clock.h"

namespace canvass::testing {
namespace {

// Flattens the schema to one line per object, sorted by name, so that two states compare as
// strings. SQLite stores a null sql for indexes it creates itself, hence the fallback to empty
// text.
std::string schema(const std::filesystem::path& path) {
    auto db = sql::Db::open(path);
    std::string out;
    for (const auto& r : db.query("SELECT type, name, sql FROM sqlite_master ORDER BY name")) {
        out += r["name"].as_text() + ":" + r["sql"].opt_text().value_or("") + "\n";
    }
    return out;
}

TEST(RegionMigration, SecondRunChangesNothing) {
    RegionDb f;
    const auto before = schema(f.path());
    // The fixture's constructor has already migrated the file, so this is the second run.
    regions::apply_region_migration(f.path());
    EXPECT_EQ(schema(f.path()), before);
    EXPECT_NE(before.find("ix_regions_parent"), std::string::npos);
}

TEST(RegionMigration, AddsExactlyTheMissingColumnsAndOldWalklistsAreNational) {
    TempDir dir;
    const auto path = dir / "canvassing.db";
    {
        auto db = sql::Db::open(path);
        db.execute_script(
            "CREATE TABLE canvassers (id INTEGER PRIMARY KEY, county_code INTEGER);"
            "CREATE TABLE walklists (id INTEGER PRIMARY KEY, name TEXT);"
            "CREATE TABLE registrations (id INTEGER PRIMARY KEY);"
            "INSERT INTO canvassers VALUES (1, 7);"
            "INSERT INTO walklists VALUES (1, 'old');");
    }
    regions::apply_region_migration(path);
    auto db = sql::Db::open(path);
    // The old county_code keeps its place and the four missing columns follow it.
    EXPECT_EQ(db.columns("canvassers"), (std::vector<std::string>{"id", "county_code", "constituency_code", "ward_code",
                                                                  "region_set_at", "region_locked_at"}));
    EXPECT_EQ(db.columns("registrations"),
              (std::vector<std::string>{"id", "county_code", "constituency_code", "ward_code"}));
    // The existing column keeps its own declaration and value.
    EXPECT_EQ(db.scalar("SELECT county_code FROM canvassers WHERE id=1").as_int(), 7);
    // This row names no scope, so "national" has to come from the table itself.
    db.execute("INSERT INTO walklists (id, name) VALUES (2, 'new')");
    for (const auto& r : db.query("SELECT scope_level, county_code, constituency_code, ward_code FROM walklists")) {
        EXPECT_EQ(r["scope_level"].as_text(), "national");
        EXPECT_TRUE(r["county_code"].is_null() && r["constituency_code"].is_null() && r["ward_code"].is_null());
    }
}

TEST(RegionMigration, WithoutRegistrationsTheOtherColumnsStillArrive) {
    TempDir dir;
    const auto path = dir / "canvassing.db";
    {
        auto db = sql::Db::open(path);
        db.execute_script("CREATE TABLE canvassers (id INTEGER PRIMARY KEY); CREATE TABLE walklists (id INTEGER PRIMARY KEY);");
    }
    regions::apply_region_migration(path);
    auto db = sql::Db::open(path);
    // Five is id, scope_level and three codes; six is id, three codes and the set and lock times.
    EXPECT_EQ(db.columns("walklists").size(), 5u);
    EXPECT_EQ(db.columns("canvassers").size(), 6u);
}

TEST(RegionMigration, RegionsTableRefusesBadLevelAndRepeatedPairButAllowsOneCodeAtTwoLevels) {
    RegionDb f;
    auto db = f.db();
    db.execute("INSERT INTO regions VALUES('county','01','A',NULL)");
    // Parent 'x' names no region, and the row is still accepted and committed: the table does not
    // tie parent_code to an existing row.
    db.execute("INSERT INTO regions VALUES('ward','01','W','x')");
    EXPECT_THROW(db.execute("INSERT INTO regions VALUES('village','02','V',NULL)"), sql::Error);
    try {
        db.execute("INSERT INTO regions VALUES('county','01','B',NULL)");
        FAIL() << "a repeated (level, code) went in";
    } catch (const sql::Error& e) {
        EXPECT_EQ(e.kind, sql::ErrorKind::unique);
    }
    db.commit();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM regions").as_int(), 2);
}

TEST(RegionMigration, DbOpenerEnforcesForeignKeysAndNowHasTheIsoForm) {
    RegionDb f;
    auto db = f.db();
    // SQLite sets this per connection and normally starts with it off.
    EXPECT_EQ(db.scalar("PRAGMA foreign_keys").as_int(), 1);
    FakeClock clock;
    clock.set(1700000000.25);
    // A fraction is written with six digits, but a whole second has none, so the texts differ in
    // length.
    EXPECT_EQ(regions::_now(clock), "2023-11-14T22:13:20.250000+00:00");
    clock.set(1700000000.0);
    EXPECT_EQ(regions::_now(clock), "2023-11-14T22:13:20+00:00");
}

}  // namespace
}  // namespace canvass::testing
