/*
 * Runs run_migrations on real SQLite files and checks both the schema it leaves and the calls it
 * makes. A run sends the table batch, then looks at the outbox columns, the index names and the
 * stored trigger version, and changes only what these show to be lacking or different. The calls
 * are seen through st.rec, which wraps the local back end, is cleared before a run whose calls are
 * counted, and can be told to fail a statement. Several tests reach an old or damaged state by
 * migrating first and then dropping or editing parts.
 */
#include <gtest/gtest.h>

#include "station_fixture.h"
#include "platform/stations/station_migrations.h"
#include "platform/stations/station_schema.h"

namespace canvass::store {
namespace {

using testing::LocalStation;

// Leaves out the objects SQLite makes for itself, such as the automatic indexes behind UNIQUE
// columns. The underscore in the pattern is a LIKE wildcard for one character, so a name like
// sqliteX would be left out as well.
std::vector<std::string> names_of(StationDB& db, const std::string& type) {
    std::vector<std::string> out;
    for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name",
                                  {type}))
        out.push_back(r["name"].as_text());
    return out;
}

// Takes a copy, so that sorting does not disturb shared lists such as TRIGGER_NAMES.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(StationMigrations, AnEmptyDatabaseGetsTheWholeSchema) {
    LocalStation st;
    run_migrations(st.db);
    EXPECT_EQ(names_of(st.db, "table"),
              sorted({"meta", "scripts", "imports", "canvassers", "walklists", "addresses", "voters", "canvass_results",
                      "track_points", "route_cache", "sync_outbox", "sync_control", "sync_cursor", "sync_runs"}));
    // The expected index names come from INDEXES itself, so a new index needs no change here,
    // while a new table must be added to the list above.
    std::vector<std::string> indexes;
    for (const auto& [name, _] : INDEXES) indexes.push_back(name);
    EXPECT_EQ(names_of(st.db, "index"), sorted(indexes));
    EXPECT_EQ(names_of(st.db, "trigger"), sorted(TRIGGER_NAMES));
    // group_concat would show a second row too, so this proves that there is exactly one switch
    // row, with applying at 0.
    EXPECT_EQ(st.db.scalar("SELECT group_concat(id || ':' || applying) FROM sync_control")->as_text(), "1:0");
    EXPECT_EQ(st.db.scalar("SELECT group_concat(key || '=' || value) FROM meta")->as_text(), "triggers_version=3");
    // The CREATE statement for the outbox does not have this column; even a new database gets it
    // from the ALTER TABLE step.
    EXPECT_EQ(st.db.scalar("SELECT count(*) FROM pragma_table_info('sync_outbox') WHERE name = 'admin_synced_at'")->as_int(), 1);
}

TEST(StationMigrations, AnUpToDateDatabaseCostsTheTableBatchAndThreeReads) {
    LocalStation st;
    run_migrations(st.db);
    st.db.execute("DELETE FROM sync_control");  // the seed comes back with the next run
    // Forgets the calls of the first run and of the DELETE, so that only the second run is
    // counted.
    st.rec->clear();
    run_migrations(st.db);
    auto calls = st.rec->calls();
    // One batch and three reads are the fixed cost of a run that finds nothing to do. A further
    // call in run_migrations would be paid on each such run and breaks this count.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].op, "batch");
    EXPECT_EQ(calls[0].sqls, TABLES);
    EXPECT_EQ(calls[1].sqls[0], "PRAGMA table_info(sync_outbox)");
    EXPECT_EQ(calls[2].sqls[0], "SELECT name FROM sqlite_master WHERE type = 'index'");
    EXPECT_EQ(calls[3].sqls[0], "SELECT value FROM meta WHERE key = ?");
    // The three other calls only read, so the switch row was put back by a statement inside the
    // table batch.
    EXPECT_EQ(st.db.scalar("SELECT applying FROM sync_control WHERE id = 1")->as_int(), 0);
}

TEST(StationMigrations, AnOldOutboxGainsTheAdminColumnWithNullInItsRows) {
    LocalStation st;
    // The outbox as it was before the admin copy.
    std::string old = TABLES[10];
    // Position 10 is fixed by hand. If the tables are put in another order, the test stops here
    // and does not go on with the wrong one.
    ASSERT_NE(old.find("sync_outbox"), std::string::npos);
    st.db.execute(old);
    // The row goes in before the migration, to show that the column can be added to a table that
    // already holds data.
    st.db.execute("INSERT INTO sync_outbox (entity_type, entity_tid, payload, event_at, queued_at) VALUES ('walklist', 'W', '{}', 'e', 'q')");
    run_migrations(st.db);
    auto stmts = st.rec->statements();
    EXPECT_EQ(std::count(stmts.begin(), stmts.end(), "ALTER TABLE sync_outbox ADD COLUMN admin_synced_at TEXT"), 1);
    EXPECT_TRUE(st.db.one("SELECT admin_synced_at FROM sync_outbox WHERE entity_tid = 'W' AND admin_synced_at IS NULL"));
}

TEST(StationMigrations, IndexesAreKnownByNameOnly) {
    LocalStation st;
    run_migrations(st.db);
    st.db.execute("DROP INDEX ix_wl_assigned");
    st.db.execute("DROP INDEX ix_track_cv");
    // Same name but another column. The migration finds the name and leaves this index alone,
    // while the dropped ix_track_cv is built again. A changed definition therefore reaches an
    // existing database only under a new name.
    st.db.execute("CREATE INDEX ix_wl_assigned ON walklists(name)");
    run_migrations(st.db);
    EXPECT_EQ(st.db.scalar("SELECT sql FROM sqlite_master WHERE name = 'ix_wl_assigned'")->as_text(),
              "CREATE INDEX ix_wl_assigned ON walklists(name)");
    EXPECT_EQ(st.db.scalar("SELECT sql FROM sqlite_master WHERE name = 'ix_track_cv'")->as_text(),
              "CREATE INDEX ix_track_cv ON track_points(canvasser_tid, recorded_at)");
}

TEST(StationMigrations, ADifferentTriggerVersionReplacesTheWholeSet) {
    // A harmless trigger under a real name: if it is still there after the run, the set was not
    // replaced.
    const std::string marker = "CREATE TRIGGER trg_outbox_track_ins AFTER INSERT ON track_points BEGIN SELECT 1; END";
    struct Case {
        std::optional<std::string> stored;
        bool replaced;
    };
    // The stored version is compared for equality, not order: "4" is replaced just like "2", and
    // only "3" keeps the set. An absent, empty or unreadable version counts as different.
    const Case cases[] = {{std::nullopt, true}, {"", true}, {"2", true}, {"3", false}, {"4", true}, {"x", true}};
    for (const auto& c : cases) {
        LocalStation st;
        run_migrations(st.db);
        st.db.execute("DROP TRIGGER trg_outbox_track_ins");
        st.db.execute(marker);
        if (c.stored)
            st.db.execute("UPDATE meta SET value = ? WHERE key = 'triggers_version'", {*c.stored});
        else
            st.db.execute("DELETE FROM meta");
        st.rec->clear();
        run_migrations(st.db);
        auto calls = st.rec->calls();
        const std::string label = c.stored.value_or("<absent>");
        EXPECT_EQ(st.db.scalar("SELECT value FROM meta WHERE key = 'triggers_version'")->as_text(), "3") << label;
        auto track = st.db.scalar("SELECT sql FROM sqlite_master WHERE name = 'trg_outbox_track_ins'")->as_text();
        if (c.replaced) {
            // The usual four calls, then the trigger batch and the write of the version. The batch
            // holds five drops followed by five creates, so the first create stands at position 5.
            ASSERT_EQ(calls.size(), 6u) << label;
            EXPECT_EQ(calls[4].op, "batch");
            ASSERT_EQ(calls[4].sqls.size(), 10u);
            EXPECT_EQ(calls[4].sqls[0], "DROP TRIGGER IF EXISTS trg_outbox_result_ins");
            EXPECT_EQ(calls[4].sqls[5], TRIGGERS[0]);
            EXPECT_EQ(track, TRIGGERS[2]) << label;
        } else {
            EXPECT_EQ(calls.size(), 4u) << label;
            EXPECT_EQ(track, marker) << label;
        }
    }
}

TEST(StationMigrations, AFailingTriggerBatchKeepsTheOldSetAndVersion) {
    LocalStation st;
    run_migrations(st.db);
    st.db.execute("UPDATE meta SET value = '1' WHERE key = 'triggers_version'");
    // Leaves a gap in the old set, so that the old set can be told from the new one after the
    // failed run.
    st.db.execute("DROP TRIGGER trg_outbox_walklist_upd");
    // This failure strikes once: the run at the end sends the same statement again and succeeds.
    st.rec->fail_on("CREATE TRIGGER trg_outbox_walklist_ins", OperationalError(sql::ErrorKind::other, "disk trouble"));
    EXPECT_THROW(run_migrations(st.db), OperationalError);
    // The version is written only after the trigger batch has succeeded. Written earlier, it would
    // make the next run believe that the triggers are up to date.
    EXPECT_EQ(st.db.scalar("SELECT value FROM meta WHERE key = 'triggers_version'")->as_text(), "1");
    EXPECT_EQ(names_of(st.db, "trigger"),
              sorted({"trg_outbox_result_ins", "trg_outbox_result_upd", "trg_outbox_track_ins", "trg_outbox_walklist_ins"}));
    run_migrations(st.db);  // the next run finishes the job
    EXPECT_EQ(names_of(st.db, "trigger"), sorted(TRIGGER_NAMES));
}

TEST(StationMigrations, TheMetaViewForgivesOnlyAMissingTable) {
    LocalStation st;
    auto kv = _meta_kv(st.db);
    // Reading before the migration is allowed and gives an absent value, but a write must fail,
    // since the value would otherwise be lost unnoticed.
    EXPECT_FALSE(kv.get("schema_version"));
    testing::expect_operational(sql::ErrorKind::no_such_table, [&] { kv.set("k", "v"); });
    // A locked database must reach the caller as an error; answered as absent, it would look like
    // a key that was never stored.
    st.rec->fail_on("SELECT value FROM meta", OperationalError(sql::ErrorKind::busy, "database is locked"));
    EXPECT_THROW(kv.get("k"), OperationalError);
    run_migrations(st.db);
    EXPECT_FALSE(kv.get("k"));
    kv.set("k", "v1");
    EXPECT_EQ(kv.get("k"), "v1");
    kv.set("k", "v2");
    EXPECT_EQ(kv.get("k"), "v2");
    EXPECT_EQ(st.db.scalar("SELECT count(*) FROM meta WHERE key = 'k'")->as_int(), 1);
}

TEST(StationMigrations, DuplicateKnocksNameTheIndexAndStayUntouched) {
    LocalStation st;
    run_migrations(st.db);
    // Without this index the table accepts two results for the same voter and walklist.
    st.db.execute("DROP INDEX uix_cr_voter_wl");
    // The ids written as 1 rely on new tables and on this order: walklist, address and voter each
    // become row 1 before a later statement refers to them.
    st.db.batch({
        {"INSERT INTO walklists (walklist_tid, name) VALUES ('WL1', 'w')", {}},
        {"INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES ('A1', 1, 1, 's', 'c')", {}},
        {"INSERT INTO voters (voter_tid, address_id, full_name) VALUES ('V1', 1, 'n')", {}},
        {"INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid) VALUES ('R1', 1, 1, 'C1')", {}},
        {"INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid) VALUES ('R2', 1, 1, 'C1')", {}},
    });
    auto what = testing::expect_operational(sql::ErrorKind::unique, [&] { run_migrations(st.db); });
    // The message starts with the index name and still carries SQLite's own text, which names the
    // columns that clash.
    EXPECT_EQ(what.rfind("cannot create the unique index uix_cr_voter_wl", 0), 0u) << what;
    EXPECT_NE(what.find("UNIQUE constraint failed: canvass_results.voter_id, canvass_results.walklist_id"),
              std::string::npos)
        << what;
    // The migration does not choose between the duplicates: both rows stay, and the run keeps
    // failing until one of them is changed or removed.
    EXPECT_EQ(st.db.scalar("SELECT group_concat(result_tid) FROM canvass_results")->as_text(), "R1,R2");
}

}  // namespace
}  // namespace canvass::store
