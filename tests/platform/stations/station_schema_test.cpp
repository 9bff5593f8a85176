/*
 * Checks what the triggers on results, track points and walklists write to sync_outbox, and some
 * limits on the tables around them. Each test calls seed on a new station, which migrates it and
 * adds a walklist, an address and a voter while the triggers are switched off. The case table then
 * runs its statements one by one and compares the whole outbox, turned into one text by kOutbox,
 * with the text expected.
 */
#include <gtest/gtest.h>

#include "station_fixture.h"
#include "platform/stations/station_migrations.h"

namespace canvass::store {
namespace {

using testing::LocalStation;

// One walklist with a door and a voter, stored with the triggers silenced so the outbox starts empty.
void seed(StationDB& db) {
    // Must come first, as it makes the tables and the switch row that the batch updates.
    run_migrations(db);
    // The switch is set to 1 before the inserts and back to 0 after them; left at 1, it would keep
    // the tests' own statements from queuing anything.
    db.batch({
        {"UPDATE sync_control SET applying = 1", {}},
        {"INSERT INTO walklists (walklist_tid, name) VALUES ('WL1', 'w')", {}},
        {"INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES ('A1', 1, 1, 's', 'c')", {}},
        {"INSERT INTO voters (voter_tid, address_id, full_name) VALUES ('V1', 1, 'n')", {}},
        {"UPDATE sync_control SET applying = 0", {}},
    });
}

// Gives one text per outbox row, with | between fields and ; between rows. The inner ifnull calls
// matter because joining NULL to text gives NULL, and group_concat would then skip the row. The
// outer one turns an empty outbox into '', since scalar answers NULL as absent. queued_at is left
// out here and has its own test below.
const char* kOutbox =
    "SELECT ifnull(group_concat(line, ' ; '), '') FROM (SELECT entity_type || '|' || entity_tid || '|' || "
    "ifnull(canvasser_tid, '-') || '|' || payload || '|' || event_at || '|' || attempts || '|' || next_attempt_at || "
    "'|' || last_error || '|' || ifnull(synced_at, '-') || '|' || ifnull(admin_synced_at, '-') AS line "
    "FROM sync_outbox ORDER BY id)";

const char* kResult = "INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, canvassed_at) "
                      "VALUES ('R1', 1, 1, 'C1', '2024-06-01T10:00:00Z')";

TEST(StationTriggers, QueueKeyOnlyRowsAsTheTableSays) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::string outbox;
    };
    // Type, id, canvasser and payload of the result R1. The payload carries only the row id, not
    // the data of the row.
    const std::string r1 = "result|R1|C1|{\"id\":1}|";
    // After the payload come event time, attempts, next attempt, last error and the two sent
    // times. A change to a record whose outbox row is still pending reuses that row: attempts go
    // from 3 back to 0, the error is emptied and admin_synced_at is cleared. Once synced_at is
    // set, the next change adds a new row. A result's event time follows canvassed_at, while a
    // pending walklist keeps its own, E0 in the example.
    const Case cases[] = {
        {"new result", {kResult}, r1 + "2024-06-01T10:00:00Z|0|1970-01-01T00:00:00Z||-|-"},
        {"update of a pending result re-queues it, also a notes-only one",
         {kResult,
          "UPDATE sync_outbox SET attempts = 3, next_attempt_at = '2999-01-01', last_error = 'x', admin_synced_at = 'y'",
          "UPDATE canvass_results SET canvassed_at = '2024-06-01T11:00:00Z'",
          "UPDATE sync_outbox SET attempts = 3, last_error = 'x'", "UPDATE canvass_results SET notes = ''"},
         r1 + "2024-06-01T11:00:00Z|0|1970-01-01T00:00:00Z||-|-"},
        {"update after the row was sent adds a second row",
         {kResult, "UPDATE sync_outbox SET synced_at = 'sent'", "UPDATE canvass_results SET result = 'Home'"},
         r1 + "2024-06-01T10:00:00Z|0|1970-01-01T00:00:00Z||sent|- ; " + r1 +
             "2024-06-01T10:00:00Z|0|1970-01-01T00:00:00Z||-|-"},
        {"second track point at the same device time while pending adds nothing",
         {"INSERT INTO track_points (canvasser_tid, lat, lng, recorded_at) VALUES ('C1', 1, 2, 'T1')",
          "INSERT INTO track_points (canvasser_tid, lat, lng, recorded_at) VALUES ('C1', 3, 4, 'T1')"},
         "track_point|C1@T1|C1|{\"id\":1}|T1|0|1970-01-01T00:00:00Z||-|-"},
        {"walklist update while pending keeps event_at",
         {"UPDATE walklists SET note = 'a'",
          "UPDATE sync_outbox SET event_at = 'E0', queued_at = 'Q0', attempts = 2, admin_synced_at = 'y'",
          "UPDATE walklists SET note = 'b'"},
         "walklist|WL1|-|{\"id\":1}|E0|0|1970-01-01T00:00:00Z||-|-"},
        {"deletions queue nothing and leave the pending row",
         {kResult, "DELETE FROM canvass_results",
          "INSERT INTO track_points (canvasser_tid, lat, lng, recorded_at) VALUES ('C1', 1, 2, 'T1')",
          "DELETE FROM track_points"},
         r1 + "2024-06-01T10:00:00Z|0|1970-01-01T00:00:00Z||-|- ; track_point|C1@T1|C1|{\"id\":1}|T1|0|1970-01-01T00:00:00Z||-|-"},
        {"applying 1 silences the triggers until set back",
         {"UPDATE sync_control SET applying = 1", kResult, "UPDATE sync_control SET applying = 0",
          "INSERT INTO track_points (canvasser_tid, lat, lng, recorded_at) VALUES ('C1', 1, 2, 'T1')"},
         "track_point|C1@T1|C1|{\"id\":1}|T1|0|1970-01-01T00:00:00Z||-|-"},
        {"a deleted switch row silences the triggers", {"DELETE FROM sync_control", kResult}, ""},
    };
    for (const auto& c : cases) {
        // A new station for each case, so that row ids start at 1 again, as the expected payloads
        // require.
        LocalStation st;
        seed(st.db);
        for (const auto& s : c.steps) st.db.execute(s);
        EXPECT_EQ(st.db.scalar(kOutbox)->as_text(), c.outbox) << c.name;
    }
}

TEST(StationTriggers, WalklistQueuingRenewsQueuedAtOnUpdate) {
    LocalStation st;
    seed(st.db);
    // WL1 was stored with the triggers off and has no outbox row, so a second walklist is needed
    // to see what an insert queues.
    st.db.execute("INSERT INTO walklists (walklist_tid, name) VALUES ('WL2', 'w')");
    auto row = st.db.one("SELECT canvasser_tid, event_at, queued_at FROM sync_outbox WHERE entity_tid = 'WL2'");
    ASSERT_TRUE(row);
    EXPECT_TRUE((*row)["canvasser_tid"].is_null());
    EXPECT_EQ((*row)["event_at"].as_text(), (*row)["queued_at"].as_text());
    // A fixed text in place of the time makes the renewal visible even if both statements run
    // within the same clock tick.
    st.db.execute("UPDATE sync_outbox SET queued_at = 'Q0' WHERE entity_tid = 'WL2'");
    st.db.execute("UPDATE walklists SET name = 'x' WHERE walklist_tid = 'WL2'");
    EXPECT_NE(st.db.scalar("SELECT queued_at FROM sync_outbox WHERE entity_tid = 'WL2'")->as_text(), "Q0");
}

TEST(StationTriggers, AResultWithoutDeviceTimeIsRefusedWhole) {
    LocalStation st;
    seed(st.db);
    testing::expect_operational(sql::ErrorKind::not_null, [&] {
        st.db.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, canvassed_at) "
                      "VALUES ('R1', 1, 1, 'C1', NULL)");
    });
    // The statement fails as a whole, so neither the result nor a queued row for it is left
    // behind.
    EXPECT_EQ(st.db.scalar("SELECT count(*) FROM canvass_results")->as_int(), 0);
    EXPECT_EQ(st.db.scalar("SELECT count(*) FROM sync_outbox")->as_int(), 0);
    // The default '' is accepted.
    st.db.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid) VALUES ('R2', 1, 1, 'C1')");
    EXPECT_EQ(st.db.scalar("SELECT event_at FROM sync_outbox")->as_text(), "");
}

TEST(StationTriggers, TheSwitchTableHoldsOnlyRowOne) {
    LocalStation st;
    seed(st.db);
    // The check on id keeps the switch to a single row; a second one could contradict the first
    // about applying.
    testing::expect_operational(sql::ErrorKind::check,
                                [&] { st.db.execute("INSERT INTO sync_control (id, applying) VALUES (2, 0)"); });
}

}  // namespace
}  // namespace canvass::store
