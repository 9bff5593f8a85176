/*
 * Checks the outbox from its SQL triggers through migration, start-up and backfill to pruning, by
 * writing station records and then reading sync_outbox and sync_runs directly. The triggers keep
 * one unsent row per record, re-arm it when the record changes again and stay quiet while
 * sync_control.applying is 1. Several tests raise that flag to plant records that have no queue
 * row, and lower it before the step under test. Nothing is sent here: deliveries, failed tries and
 * batches are imitated by setting the outbox columns. Each test builds its own application, so
 * none depends on another's rows.
 */
#include "fieldsync/outbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.h"
#include "support/test_app.h"

namespace canvass::fieldsync {
namespace {

using testing::TestApp;
using testing_support::Field;

// A copy of the outbox columns that the trigger cases compare. The batch id is reduced to whether
// one is set, because the cases only ask if a row is still tied to a batch.
struct OutboxRow {
    std::int64_t id;
    std::string event_at, next_attempt_at, last_error, payload;
    std::int64_t attempts;
    bool has_batch;
};

// Records a failure unless exactly one row is unsent, but does not stop the test, since a function
// that returns a value cannot use ASSERT. With no row it returns an empty one instead of reading
// past the end; with several it returns the first.
OutboxRow only_unsynced(Field& f) {
    const auto rows = f.db.query("SELECT * FROM sync_outbox WHERE synced_at IS NULL");
    EXPECT_EQ(rows.size(), 1u);
    if (rows.empty()) return {};
    const auto& r = rows[0];
    return {r["id"].as_int(), r["event_at"].as_text(), r["next_attempt_at"].as_text(), r["last_error"].as_text(),
            r["payload"].as_text(), r["attempts"].as_int(), !r["batch_id"].is_null()};
}

// Imitates a row whose delivery has failed three times and which still belongs to a batch; the
// caller's time decides whether it is parked or just backed off. There is no WHERE, so every row
// in the outbox is changed, delivered ones included.
void park(Field& f, const std::string& next) {
    f.db.execute("UPDATE sync_outbox SET attempts = 3, next_attempt_at = ?, last_error = 'HTTP 503', "
                 "batch_id = 'batch_inflight'",
                 {next});
    f.db.commit();
}

TEST(OutboxTriggers, QueueAndRefreshByTheRules) {
    // The first function makes the writes and the second judges the outbox afterwards. Each pair
    // gets its own application in the loop below, so cases can be added or reordered freely.
    struct Case {
        const char* name;
        std::function<void(Field&)> act;
        std::function<void(Field&)> check;
    };
    const std::vector<Case> cases = {
        {"a knock corrected before any send keeps one row with the correction's time",
         [](Field& f) {
             f.knock(1, "result_A", "2024-06-01 10:00:00");
             f.db.execute("UPDATE canvass_results SET result = 'Canvassed', canvassed_at = '2024-06-01 10:05:00'");
             f.db.commit();
         },
         [](Field& f) {
             const auto first_id = f.db.scalar("SELECT MIN(id) FROM sync_outbox").as_int();
             const auto r = only_unsynced(f);
             EXPECT_EQ(r.id, first_id);
             // For a knock, event_at follows canvassed_at, so the correction moves it from 10:00
             // to 10:05.
             EXPECT_EQ(r.event_at, "2024-06-01 10:05:00");
             EXPECT_EQ(r.attempts, 0);
             EXPECT_EQ(r.next_attempt_at, kEpoch);
             // The payload names the row by id and holds none of its values, so a correction
             // leaves it unchanged.
             EXPECT_EQ(r.payload, R"({"id":1})");
             EXPECT_EQ(f.db.scalar("SELECT entity_type || ' ' || entity_tid || ' ' || canvasser_tid FROM sync_outbox"),
                       sql::Value("result result_A canvasser_A"));
         }},
        {"correcting a parked or backed-off knock makes it due at once and forgets its batch",
         [](Field& f) {
             // Both waiting times go through the same steps, so the checks sit inside the loop and
             // the second function is empty. Clearing both tables first lets each round reuse id 1
             // and result_A.
             for (const char* next : {kParkedAt, "2030-01-01T00:00:00Z"}) {
                 f.db.execute("DELETE FROM sync_outbox");
                 f.db.execute("DELETE FROM canvass_results");
                 f.db.commit();
                 f.knock(1, "result_A", "2024-06-01 10:00:00");
                 park(f, next);
                 // Only the result changes here, not canvassed_at, and that alone must re-arm the
                 // row.
                 f.db.execute("UPDATE canvass_results SET result = 'Canvassed'");
                 f.db.commit();
                 const auto r = only_unsynced(f);
                 EXPECT_EQ(r.attempts, 0) << next;
                 EXPECT_EQ(r.next_attempt_at, kEpoch) << next;
                 EXPECT_EQ(r.last_error, "") << next;
                 EXPECT_FALSE(r.has_batch) << next;
             }
         },
         [](Field&) {}},
        {"a second track point with the same canvasser and time adds nothing",
         [](Field& f) {
             // Both inserts must succeed: a repeated point is not an error for the writer, it just
             // leaves the queue as it was.
             for (int i = 0; i < 2; ++i)
                 f.db.execute("INSERT INTO track_points(canvasser_id, walklist_id, lat, lng, recorded_at) "
                              "VALUES (1, 1, -1.28, 36.8, '2024-06-01T10:00:00Z')");
             f.db.commit();
         },
         [](Field& f) {
             EXPECT_EQ(f.count(), 1);
             // The key is the canvasser's tid, an @ and the recorded time. Two points that agree
             // in both get the same key, which is how the second finds the first one's waiting
             // row.
             EXPECT_EQ(f.db.scalar("SELECT entity_tid || ' ' || canvasser_tid || ' ' || event_at FROM sync_outbox"),
                       sql::Value("canvasser_A@2024-06-01T10:00:00Z canvasser_A 2024-06-01T10:00:00Z"));
         }},
        {"a walklist edit while its row waits keeps event_at and re-arms the row",
         [](Field& f) {
             // The fixture emptied the outbox, so this first edit is what creates the row that the
             // second edit must refresh.
             f.db.execute("UPDATE walklists SET name = 'Kilimani 1a' WHERE id = 1");
             // An old, recognisable time is planted so the check can tell whether the second edit
             // touched event_at. Unlike a knock, a walklist edit must leave it alone, which also
             // keeps the row's place in a read ordered by event_at.
             f.db.execute("UPDATE sync_outbox SET event_at = '2000-01-01 00:00:00'");
             f.db.commit();
             park(f, kParkedAt);
             f.db.execute("UPDATE walklists SET name = 'Kilimani 1b' WHERE id = 1");
             f.db.commit();
         },
         [](Field& f) {
             const auto r = only_unsynced(f);
             EXPECT_EQ(r.event_at, "2000-01-01 00:00:00");
             EXPECT_EQ(r.attempts, 0);
             EXPECT_EQ(r.next_attempt_at, kEpoch);
             EXPECT_FALSE(r.has_batch);
         }},
        {"an UPDATE that changes no value still queues or refreshes",
         [](Field& f) {
             f.knock(1, "result_A", "2024-06-01 10:00:00");
             park(f, kParkedAt);
             // The triggers react to the UPDATE itself, not to a difference in values. The knock's
             // parked row is therefore re-armed, while the walklist, which has no row yet, gets a
             // new one.
             f.db.execute("UPDATE canvass_results SET result = result");
             f.db.execute("UPDATE walklists SET name = name");
             f.db.commit();
         },
         [](Field& f) {
             EXPECT_EQ(f.count("entity_type = 'result' AND attempts = 0 AND next_attempt_at = '1970-01-01T00:00:00Z'"), 1);
             EXPECT_EQ(f.count("entity_type = 'walklist'"), 1);
         }},
        {"writes under the echo guard, a canvasser rename and deletes add nothing",
         [](Field& f) {
             // From here until the flag is lowered, inserts and a walklist update run that would
             // otherwise be queued, so a trigger that forgets to test the flag shows up as a row.
             f.db.execute("UPDATE sync_control SET applying = 1");
             f.db.execute("INSERT INTO canvassers(id, username, canvasser_tid) VALUES (2, 'otieno', 'canvasser_B')");
             f.db.execute("INSERT INTO walklists(id, name, walklist_tid) VALUES (2, 'Kibera 2', 'walklist_B')");
             f.db.execute("UPDATE walklists SET name = 'Kibera 2a'");
             f.db.execute("INSERT INTO canvass_results(id, voter_id, walklist_id, canvasser_id, canvassed_at, result_tid) "
                          "VALUES (1, 1, 1, 1, '2024-06-01 10:00:00', 'result_A')");
             f.db.execute("INSERT INTO track_points(canvasser_id, lat, lng, recorded_at) VALUES (1, 0, 0, 't')");
             f.db.execute("UPDATE sync_control SET applying = 0");
             // The flag is down again for the rename and the deletes, so the empty outbox shows
             // that these writes are not queued at all, rather than being held back by the guard.
             f.db.execute("UPDATE canvassers SET full_name = 'Otieno J', pass = 'x'");
             f.db.execute("DELETE FROM canvass_results");
             f.db.execute("DELETE FROM track_points");
             f.db.commit();
         },
         [](Field& f) { EXPECT_EQ(f.count(), 0); }},
        {"an edit after delivery starts a new row",
         [](Field& f) {
             f.knock(1, "result_A", "2024-06-01 10:00:00");
             // Stands in for a delivery. Only an unsent row may be refreshed, so the next edit has
             // to leave this one and its batch id as they are.
             f.db.execute("UPDATE sync_outbox SET synced_at = '2024-06-01T11:00:00Z', batch_id = 'batch_1'");
             f.db.execute("UPDATE canvass_results SET result = 'Canvassed'");
             f.db.commit();
         },
         [](Field& f) {
             // One delivered row kept as history plus one new unsent row without a batch.
             EXPECT_EQ(f.count(), 2);
             EXPECT_EQ(f.count("synced_at IS NULL AND batch_id IS NULL"), 1);
         }},
        {"new canvassers and walklists are queued once with their keys",
         [](Field& f) {
             f.db.execute("INSERT INTO canvassers(id, username, canvasser_tid) VALUES (2, 'otieno', 'canvasser_B')");
             f.db.execute("INSERT INTO walklists(id, name, walklist_tid) VALUES (2, 'Kibera 2', 'walklist_B')");
             f.db.commit();
         },
         [](Field& f) {
             // A canvasser's own tid fills both key columns, whereas a walklist row leaves
             // canvasser_tid NULL.
             EXPECT_EQ(f.count("entity_type = 'canvasser' AND entity_tid = 'canvasser_B' AND "
                               "canvasser_tid = 'canvasser_B' AND payload = '{\"id\":2}'"),
                       1);
             EXPECT_EQ(f.count("entity_type = 'walklist' AND entity_tid = 'walklist_B' AND canvasser_tid IS NULL"), 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Field f;
        c.act(f);
        c.check(f);
    }
}

// The outbox demands a key and a time, and the triggers run inside the statement that fired them.
// A missing value thus fails the station's own write with a NOT NULL error, and no record is
// stored that could not be queued.
TEST(OutboxTriggers, AWriteWithoutItsKeyOrTimeFailsWhole) {
    Field f;
    // The flag lets a canvasser without a tid into the table; with it down, that insert would
    // itself try to queue a row lacking a key.
    f.db.execute("UPDATE sync_control SET applying = 1");
    f.db.execute("INSERT INTO canvassers(id, username) VALUES (2, 'no_tid')");
    f.db.execute("UPDATE sync_control SET applying = 0");
    f.db.commit();
    // The first knock has no result_tid and the second no time. The track point belongs to
    // canvasser 2, who has no tid, and in SQL joining NULL to text gives NULL, so its composed key
    // is missing too.
    const char* writes[] = {
        "INSERT INTO canvass_results(voter_id, walklist_id, canvasser_id, canvassed_at) VALUES (1, 1, 1, '2024-06-01')",
        "INSERT INTO canvass_results(voter_id, walklist_id, canvasser_id, canvassed_at, result_tid) "
        "VALUES (1, 1, 1, NULL, 'result_A')",
        "INSERT INTO track_points(canvasser_id, lat, lng, recorded_at) VALUES (2, 0, 0, '2024-06-01T10:00:00Z')",
    };
    for (const char* write : writes) {
        SCOPED_TRACE(write);
        try {
            f.db.execute(write);
            ADD_FAILURE() << "the write went through";
        } catch (const sql::Error& e) {
            EXPECT_EQ(e.kind, sql::ErrorKind::not_null) << e.what();
        }
        // Ends any transaction the failed write left open, so the counts and the next write start
        // from the committed state.
        f.db.rollback();
        EXPECT_EQ(f.db.scalar("SELECT (SELECT COUNT(*) FROM canvass_results) + (SELECT COUNT(*) FROM track_points)"),
                  sql::Value(0));
        EXPECT_EQ(f.count(), 0);
    }
}

// Flattens the schema into one text in a fixed order, so two states can be compared with a single
// equality. SQLite stores NULL as the sql of the indexes it makes itself, hence the COALESCE.
std::string schema_of(sql::Db& db) {
    std::string text;
    for (const auto& row : db.query("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name"))
        text += row[0].as_text() + " " + row[1].as_text() + " " + row[2].as_text() + "\n";
    return text;
}

TEST(OutboxMigration, ASecondStartChangesNothing) {
    Field f;
    f.knock(1, "result_A", "2024-06-01 10:00:00");
    const auto schema = schema_of(f.db);
    const auto rows = f.db.query("SELECT * FROM sync_outbox");
    f.db.close();

    // The fixture's start-up has already migrated this file, so this is the second run over the
    // same tables, triggers and queued knock.
    apply_sync_migration(f.app.db_path());
    auto db = f.app.db();
    EXPECT_EQ(schema_of(db), schema);
    EXPECT_EQ(db.query("SELECT * FROM sync_outbox").size(), rows.size());
    // One control row with the flag down gives 1:0. A second run that inserted another control row
    // would give 2:0, and a flag left up would end in 1 and silence the triggers.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) || ':' || MAX(applying) FROM sync_control"), sql::Value("1:0"));
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), sql::Value("wal"));
    std::vector<std::string> triggers;
    // Triggers on the two install tables are left out of the comparison. The list has no delete
    // trigger and no update trigger for canvassers, which matches the case above where those
    // writes queue nothing.
    for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg_outbox_%' "
                                  "AND tbl_name <> 'app_installs' AND tbl_name <> 'install_canvassers' ORDER BY name"))
        triggers.push_back(r[0].as_text());
    EXPECT_EQ(triggers, (std::vector<std::string>{"trg_outbox_canvasser_ins", "trg_outbox_result_ins",
                                                  "trg_outbox_result_upd", "trg_outbox_track_ins",
                                                  "trg_outbox_walklist_ins", "trg_outbox_walklist_upd"}));
}

// A station file from before the unsent-row indexes, with rows queued and sent: the start
// replaces the two older indexes, keeps every row, and the sender's reads and the runs' updates
// are served by an index.
TEST(OutboxMigration, AnOlderFileGetsTheUnsentRowIndexesAndKeepsItsRows) {
    Field f;
    f.knock(1, "result_A", "2024-06-01 10:00:00");
    // Adds a delivered row beside the knock's unsent one, so the file holds both kinds when the
    // indexes are replaced.
    f.db.execute("INSERT INTO sync_outbox(entity_type, entity_tid, payload, event_at, queued_at, synced_at, batch_id) "
                 "VALUES ('result', 'result_B', '{\"id\":2}', 'e', 'q', '2024-06-02T00:00:00Z', 'batch_B')");
    // Takes the file back to the older index layout. The first two drops have no IF EXISTS, so
    // they also fail the test if the start-up did not create those indexes.
    f.db.execute_script("DROP INDEX ix_outbox_unsent_ready; DROP INDEX ix_outbox_unsent_due; DROP INDEX IF EXISTS ix_sync_runs_batch;"
                        "CREATE INDEX ix_outbox_ready ON sync_outbox(synced_at, next_attempt_at);"
                        "CREATE INDEX ix_outbox_due ON sync_outbox(synced_at, event_at);");
    f.db.commit();
    const auto rows = f.db.query("SELECT * FROM sync_outbox ORDER BY id");
    f.db.close();

    apply_sync_migration(f.app.db_path());
    auto db = f.app.db();
    std::vector<std::string> indexes;
    for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'ix_%' "
                                  "AND tbl_name IN ('sync_outbox', 'sync_runs') ORDER BY name"))
        indexes.push_back(r[0].as_text());
    // The exact list shows both that the new indexes exist and that ix_outbox_ready and
    // ix_outbox_due are gone.
    EXPECT_EQ(indexes, (std::vector<std::string>{"ix_outbox_unsent_due", "ix_outbox_unsent_ready", "ix_sync_runs_batch"}));
    EXPECT_EQ(db.query("SELECT * FROM sync_outbox ORDER BY id").size(), rows.size());
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), sql::Value("ok"));

    // Joins the detail text of each plan step, so one search covers the whole plan of a statement.
    auto plan = [&](const std::string& sql) {
        std::string text;
        for (const auto& r : db.query("EXPLAIN QUERY PLAN " + sql)) text += r["detail"].as_text() + "; ";
        return text;
    };
    // In the first read, the unary plus stops SQLite from using an index for next_attempt_at,
    // which steers it to the index that already delivers rows by event_at. IS NOT also keeps rows
    // whose batch_id is NULL; a plain <> would drop them.
    const struct {
        const char* sql;
        const char* index;
    } reads[] = {
        {"SELECT id FROM sync_outbox WHERE synced_at IS NULL AND +next_attempt_at <= 'now' AND batch_id IS NOT 'b' "
         "ORDER BY event_at, id LIMIT 200",
         "USING INDEX ix_outbox_unsent_due"},
        {"SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND next_attempt_at > '2090-01-01'",
         "USING INDEX ix_outbox_unsent_ready"},
        {"UPDATE sync_runs SET finished_at = 'now', ok = 1 WHERE batch_id = 'b'", "USING INDEX ix_sync_runs_batch"},
    };
    for (const auto& r : reads) {
        const auto p = plan(r.sql);
        EXPECT_NE(p.find(r.index), std::string::npos) << r.sql << "\n" << p;
        // SQLite reports a temporary B-tree when it has to sort. Its absence means the ORDER BY is
        // answered by the index, so the LIMIT can stop early instead of reading the whole backlog
        // first.
        EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << r.sql << "\n" << p;
    }
}

TEST(OutboxMigration, AMissingTrackPointsTableStopsItWithTheTablesInPlace) {
    // No start-up has run on this file, so track_points does not exist and the trigger on it
    // cannot be created.
    TestApp t(TestApp::Options{.load = false});
    EXPECT_THROW(apply_sync_migration(t.db_path()), sql::Error);
    auto db = t.db();
    // The outbox table outlives the error, so the migration is not one all-or-nothing step, and a
    // later run must accept tables that are already there.
    EXPECT_TRUE(db.table_exists("sync_outbox"));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'trg_outbox_track_ins'"),
              sql::Value(0));
    EXPECT_THROW(apply_sync_migration(""), std::invalid_argument);
}

TEST(OutboxStartup, LegacyKnocksWithoutATimeGetTheEpochAndAreQueuedOnce) {
    TestApp t(TestApp::Options{.load = false});
    {
        auto db = t.db();
        db.execute("INSERT INTO walklists(id, name) VALUES (1, 'W')");
        db.execute("INSERT INTO addresses(id, walklist_id) VALUES (1, 1)");
        db.execute("INSERT INTO voters(id, address_id) VALUES (1, 1), (2, 1)");
        // Adding the column by hand lets one old knock carry a key before the start, so the
        // start-up also has to cope with a column that is already present.
        db.execute("ALTER TABLE canvass_results ADD COLUMN result_tid TEXT");
        // Neither knock has a time; the first also lacks a key and must be given one, while the
        // second must keep result_legacy.
        db.execute("INSERT INTO canvass_results(id, voter_id, walklist_id, canvassed_at, result_tid) "
                   "VALUES (1, 1, 1, NULL, NULL), (2, 2, 1, NULL, 'result_legacy')");
        db.commit();
    }
    // Runs the start-up over the rows planted above. They were written before any outbox trigger
    // existed, so it is the start-up that has to queue them.
    t.load();
    auto db = t.db();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM canvass_results WHERE canvassed_at = '1970-01-01 00:00:00' "
                        "AND result_tid LIKE 'result_%'"),
              sql::Value(2));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sync_outbox WHERE entity_type = 'result' AND "
                        "event_at = '1970-01-01 00:00:00'"),
              sql::Value(2));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sync_outbox WHERE entity_tid = 'result_legacy'"), sql::Value(1));
}

TEST(OutboxBackfill, QueuesOnlyWhatHasNoUnsyncedRow) {
    Field f;
    f.db.execute("DROP TABLE IF EXISTS app_installs");
    // With the flag up, the knock, the track point and the second canvasser are stored without
    // queue rows, which is the gap the backfill has to close.
    f.db.execute("UPDATE sync_control SET applying = 1");
    f.db.execute("INSERT INTO canvass_results(id, voter_id, walklist_id, canvasser_id, canvassed_at, result_tid) "
                 "VALUES (1, 1, 1, 1, '2024-06-01 10:00:00', 'result_A')");
    f.db.execute("INSERT INTO track_points(id, canvasser_id, lat, lng, recorded_at) VALUES (5, 1, 0, 0, 'T1')");
    f.db.execute("INSERT INTO canvassers(id, username, canvasser_tid, created_at) VALUES (2, 'b', 'canvasser_B', '')");
    f.db.execute("UPDATE sync_control SET applying = 0");
    f.db.commit();

    EXPECT_EQ(backfill_outbox(f.fs()), 5);  // knock, two canvassers, walklist, track point
    // This row's event_at is the test clock's time, while the track point and the knock below keep
    // the times of their own records.
    EXPECT_EQ(f.count("entity_type = 'canvasser' AND entity_tid = 'canvasser_B' AND event_at = '2024-06-01T12:00:00Z'"),
              1);
    // The backfill composes the same kind of key as the insert trigger, canvasser tid, @ and time,
    // so both agree on which record a row stands for.
    EXPECT_EQ(f.count("entity_type = 'track_point' AND entity_tid = 'canvasser_A@T1' AND payload = '{\"id\":5}' "
                      "AND event_at = 'T1'"),
              1);
    EXPECT_EQ(f.count("entity_type = 'result' AND canvasser_tid = 'canvasser_A' AND event_at = '2024-06-01 10:00:00'"),
              1);
    // Each record now has an unsent row, so a repeat adds none.
    EXPECT_EQ(backfill_outbox(f.fs()), 0);

    // Delivered rows do not hold the backfill off: once the five are marked as sent, the next call
    // queues the same five records again.
    f.db.execute("UPDATE sync_outbox SET synced_at = '2024-06-01T11:00:00Z'");
    f.db.commit();
    EXPECT_EQ(backfill_outbox(f.fs(), f.app.db_path()), 5);
}

TEST(OutboxBackfill, QueuesInstallsWhenTheTableExists) {
    Field f;
    // IF NOT EXISTS lets the test work whether or not the start-up has already made this table.
    f.db.execute("CREATE TABLE IF NOT EXISTS app_installs (install_tid TEXT PRIMARY KEY, label TEXT NOT NULL DEFAULT '',"
                 " user_agent TEXT NOT NULL DEFAULT '', app_version TEXT NOT NULL DEFAULT '', first_seen_at TEXT NOT NULL,"
                 " last_seen_at TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0)");
    f.db.execute("UPDATE sync_control SET applying = 1");
    f.db.execute("INSERT INTO app_installs(install_tid, first_seen_at, last_seen_at) "
                 "VALUES ('install_X', '2024-05-01T08:00:00Z', '2024-05-01T08:00:00Z')");
    f.db.execute("UPDATE sync_control SET applying = 0");
    f.db.commit();
    // Canvasser 1, walklist 1 and the install make three; the fixture's address and voter are not
    // queued.
    EXPECT_EQ(backfill_outbox(f.fs()), 3);
    // Installs are keyed by text, so the id in the payload is a quoted string, not a number as for
    // the other records.
    EXPECT_EQ(f.count("entity_type = 'install' AND entity_tid = 'install_X' AND canvasser_tid IS NULL AND "
                      "payload = '{\"id\":\"install_X\"}' AND event_at = '2024-05-01T08:00:00Z'"),
              1);
}

TEST(OutboxBackfill, AnErrorMidWayQueuesNothing) {
    Field f;
    f.knock(1, "result_A", "2024-06-01 10:00:00");
    // Removes the row the knock's own trigger queued, so the backfill has the knock to add as well
    // as the canvasser and the walklist.
    f.db.execute("DELETE FROM sync_outbox");
    f.db.commit();
    // RAISE(ABORT) undoes only the statement that failed. Rows the backfill added before reaching
    // the walklist disappear only if it runs as one transaction and rolls back, and the zero count
    // below checks that.
    f.db.execute_script("CREATE TRIGGER test_refuse BEFORE INSERT ON sync_outbox WHEN NEW.entity_type = 'walklist' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(backfill_outbox(f.fs()), sql::Error);
    EXPECT_EQ(f.count(), 0);
}

TEST(OutboxPrune, DeletesOnlyOldDeliveredRowsAndFinishedRuns) {
    Field f;  // the clock stands at 2024-06-01T12:00:00Z
    const auto seed = [&] {
        f.db.execute("DELETE FROM sync_outbox");
        f.db.execute("DELETE FROM sync_runs");
        // Against the clock, the four delivered rows are about 31 days, 7 days and one second old,
        // and far in the future. The last two are unsent, one due and one waiting until 2099.
        const char* synced[] = {"'2024-05-01T00:00:00Z'", "'2024-05-25T00:00:00Z'", "'2024-06-01T11:59:59Z'",
                                "'9998-01-01T00:00:00Z'", "NULL", "NULL"};
        const char* next[] = {"'x'", "'x'", "'x'", "'x'", "'1970-01-01T00:00:00Z'", "'2099-01-01T00:00:00Z'"};
        for (int i = 0; i < 6; ++i)
            f.db.execute(std::string("INSERT INTO sync_outbox(entity_type, entity_tid, payload, event_at, queued_at, "
                                     "synced_at, next_attempt_at) VALUES ('result', 'r") +
                         std::to_string(i) + "', '{}', 'e', 'q', " + synced[i] + ", " + next[i] + ")");
        f.db.execute("INSERT INTO sync_runs(batch_id, started_at, finished_at) VALUES "
                     "('old', '2024-05-01T00:00:00Z', '2024-05-01T00:00:01Z'), ('open', '2024-05-01T00:00:00Z', NULL),"
                     "('new', '2024-05-31T00:00:00Z', '2024-05-31T00:00:01Z')");
        f.db.commit();
    };
    struct Case {
        double keep_days;
        std::int64_t deleted;
        std::int64_t runs_left;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Keeping 14 days puts the limit at 2024-05-18T12:00:00Z: only the row of 1 May and the run
    // 'old' go, leaving two runs. Keeping 0 days removes the three rows before now and both
    // finished runs. Huge and infinite values must act as a limit before or after all dates
    // instead of overflowing, so the negative ones also take the row from 9998.
    const Case cases[] = {{14, 1, 2}, {0, 3, 1}, {1e300, 0, 3}, {inf, 0, 3}, {-1e300, 4, 1}, {-inf, 4, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep_days);
        seed();
        EXPECT_EQ(prune_outbox(f.fs(), c.keep_days), c.deleted);
        // Unsent rows survive whatever the limit is, because they are the only record of what is
        // still to be delivered.
        EXPECT_EQ(f.count("synced_at IS NULL"), 2);
        EXPECT_EQ(f.db.scalar("SELECT COUNT(*) FROM sync_runs").as_int(), c.runs_left);
        // The open run is as old as the deleted one but has no finished_at, so age alone must not
        // remove it.
        EXPECT_EQ(f.db.scalar("SELECT COUNT(*) FROM sync_runs WHERE batch_id = 'open'"), sql::Value(1));
    }
    seed();
    // NaN gives no usable limit, so it is refused before anything is deleted and the six seeded
    // rows are still there.
    EXPECT_THROW(prune_outbox(f.fs(), std::nan("")), std::invalid_argument);
    EXPECT_EQ(f.count(), 6);
    EXPECT_EQ(_pending_count(f.fs()), 2);  // pending and parked
}

}  // namespace
}  // namespace canvass::fieldsync
