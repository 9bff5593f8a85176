// Batches of the outbox into the field tables, the stamp after the commit, the re-queue mark
// and the whole-station re-copy; on local files and on a station at the hosted provider.
#include <gtest/gtest.h>

#include <limits>

#include "copy_fixture.h"
#include "fakes/fake_pipeline.h"
#include "platform/stations/local_backend.h"
#include "platform/stations/station_migrations.h"
#include "platform/stations/station_schema.h"

namespace canvass::store::admin_ingest {
namespace {

using Json = nlohmann::json;

// Writes rows to a station's tables, lets the station's triggers queue them in sync_outbox, drains
// that queue into the platform's field tables and then compares both sides. `made` holds a
// recorder of the calls sent to a station, so a test clears it just before the step it measures.
// The hooks in `st` let a test change data in the middle of a drain, between the read, the write
// and the stamp. RemoteDrain puts the same fixture in front of a station reached over HTTP.
struct Drain : CopyDb {
    // `n` queued track points in one station transaction.
    void points(StationDB& d, int n) {
        // Needed for the 0-row case: the recursive query emits its first row before testing the
        // limit, so n = 0 would still insert one point.
        if (n <= 0) return;
        // Each i becomes a zero-padded, distinct recorded_at (i = 7 gives 2026-11-01T000007Z), so
        // no two points of one call share a time.
        d.execute("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
                  "INSERT INTO track_points (canvasser_tid, lat, lng, recorded_at) "
                  "SELECT 'canvasser_1', -1.0, 36.0, printf('2026-11-01T%06dZ', i) FROM k",
                  {n});
    }
    // Counts from the last clear() of the station's recorder, not from the start of the test.
    long long batches_sent(const std::string& tid) {
        long long n = 0;
        for (const auto& c : made.at(tid)->calls())
            if (c.op == "batch") ++n;
        return n;
    }
};

TEST_F(Drain, BatchCountsFollowTheBacklog) {
    // A batch takes up to 500 rows and a full one is followed by another read. So 500 rows need 2
    // batches (500, then 0), 1201 need 3 (500, 500, 201), and an empty queue still counts 1. With
    // 30000 rows the cap of 50 batches stops at 25000 and leaves 5000; a cap of 0 reads nothing.
    struct Case {
        int rows;
        int max_batches;
        long long copied;
        int batches;
        long long left;
    } cases[] = {{0, 50, 0, 1, 0}, {500, 50, 500, 2, 0}, {1201, 50, 1201, 3, 0}, {30000, 50, 25000, 50, 5000}, {10, 0, 0, 0, 10}};
    for (const auto& c : cases) {
        auto d = db("ABC");
        // The cases share one station, so both tables are emptied first. Otherwise the 5000 rows
        // left by the fourth case would be added to the 10 of the fifth.
        d->execute("DELETE FROM track_points");
        d->execute("DELETE FROM sync_outbox");
        points(*d, c.rows);
        const Json got = drain_all(ctx, row("ABC"), c.max_batches);
        EXPECT_EQ(got, (Json{{"copied", c.copied}, {"batches", c.batches}})) << c.rows;
        EXPECT_EQ(pending("ABC"), c.left) << c.rows;
    }
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_track_points"), 25000);  // the cases repeat their times
}

TEST_F(Drain, AnEmptyOutboxCopiesTheRosterAndWritesNothingElse) {
    auto d = db("ABC");
    field::create(reg, clock, row("ABC"), "amy", "pw", "Amy");
    made.at("station_A")->clear();
    EXPECT_EQ(drain_admin(ctx, row("ABC")), (Json{{"copied", 0}, {"roster", 1}, {"more", false}}));
    // With no queued rows there is nothing to stamp, so not even an empty batch goes to the
    // station.
    EXPECT_EQ(batches_sent("station_A"), 0);
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_canvassers"), 1);
}

TEST_F(Drain, OddRowsAreStampedAndAKnockRewritesItsWalklist) {
    auto d = db("ABC");
    walklist(*d, "walklist_1", 2);
    walklist(*d, "walklist_2", 1);
    knock(*d, "result_1", "walklist_1_v0", "walklist_1", "Supporter", "2026-11-01T08:00:00Z");
    knock(*d, "result_gone", "walklist_2_v0", "walklist_2", "Opposed", "2026-11-01T08:00:00Z");
    // Two walklists and two knocks make four queue rows.
    ASSERT_EQ(drain_all(ctx, row("ABC"))["copied"], 4);
    d->execute("DELETE FROM canvass_results WHERE result_tid = 'result_gone'");
    // Payloads that lead to no result row: text that is no JSON, an array, a null id and an entity
    // type the copy does not know. They must still be stamped, or they would be read again by
    // every later drain.
    d->execute("INSERT INTO sync_outbox (entity_type, entity_tid, payload, event_at, queued_at) VALUES "
               "('result', 'x1', 'not json', '', '2026-11-01 08:00:00'), ('result', 'x2', '[1]', '', 'q'), "
               "('result', 'x3', '{\"id\": null}', '', 'q'), ('voter', 'x4', '{\"id\": 1}', '', 'q'), "
               "('result', 'x5', '{\"id\": 2}', '', 'q')");
    knock(*d, "result_2", "walklist_1_v1", "walklist_1", "Not Home", "2026-11-01T09:00:00Z");
    made.at("station_A")->clear();
    // `copied` counts queue rows handled, not rows written: the five inserted above plus result_2.
    // The knock queued no walklist row, so the new door count checked below reaches the platform
    // through the result.
    EXPECT_EQ(drain_admin(ctx, row("ABC")), (Json{{"copied", 6}, {"roster", 0}, {"more", false}}));
    EXPECT_EQ(pending("ABC"), 0);
    EXPECT_EQ(batches_sent("station_A"), 1);  // one stamp batch for the six rows
    const auto wl = *platform->q1("SELECT completed_doors, last_knock_at FROM field_walklists WHERE walklist_tid = 'walklist_1'");
    EXPECT_EQ(wl["completed_doors"], 2);
    EXPECT_EQ(wl["last_knock_at"], "2026-11-01T09:00:00Z");
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_results WHERE result_tid = 'result_gone'"), 1);  // last copy kept
}

// A number the platform's `real` columns cannot hold (a phone's accuracy of 1e39 m, a speed too
// small to be told from zero, a planned route of 1e300 miles) is copied as the nearest value they
// hold, and never stops the station's later rows from reaching the admins.
TEST_F(Drain, NumbersBeyondARealColumnAreCopiedAsTheNearestItHolds) {
    auto d = db("ABC");
    walklist(*d, "walklist_1");
    d->execute("UPDATE walklists SET distance_miles = 1e300");
    track(*d, "canvasser_1", "2026-11-01T08:00:00Z", -1.28, 1e39);
    // Has no WHERE, so it must run before the second point is added; only the first fix gets the
    // tiny speed.
    d->execute("UPDATE track_points SET speed_ms = -1e-50");
    track(*d, "canvasser_1", "2026-11-01T08:01:00Z", -1.28, -1e39);
    knock(*d, "result_1", "walklist_1_v0", "walklist_1", "Supporter", "2026-11-01T08:02:00Z");
    EXPECT_EQ(drain_all(ctx, row("ABC")), (Json{{"copied", 4}, {"batches", 1}}));
    EXPECT_EQ(pending("ABC"), 0);
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_results WHERE result_tid = 'result_1'"), 1);
    // The largest float is exact as a double, and the queries cast to float8, so plain equality is
    // enough here.
    const double most = std::numeric_limits<float>::max();
    const auto fixes = platform->q("SELECT accuracy_m::float8 AS a, speed_ms::float8 AS s FROM field_track_points "
                                   "ORDER BY recorded_at");
    ASSERT_EQ(fixes.size(), 2u);
    EXPECT_EQ(fixes[0]["a"], most);
    EXPECT_EQ(fixes[0]["s"], 0.0);
    EXPECT_EQ(fixes[1]["a"], -most);
    EXPECT_EQ(platform->q1("SELECT distance_miles::float8 AS m FROM field_walklists")->at("m"), most);
}

// An edit in the second the batch was read is not stamped away: the next batch copies it.
TEST_F(Drain, AnEditBetweenReadAndStampIsCopiedByTheNextBatch) {
    auto d = db("ABC");
    walklist(*d, "walklist_1");
    knock(*d, "result_1", "walklist_1_v0", "walklist_1", "Supporter", "2026-11-01T08:00:00Z");
    for (const char* edit : {"knock", "walklist"}) {
        int calls = 0;
        st.before_stamp = [&](const StationRow&) {
            // Only the first stamp is disturbed. Editing again during the second drain would queue
            // the row once more and pending would never reach 0.
            if (calls++) return;
            if (std::string(edit) == "knock")
                knock(*d, "result_1", "walklist_1_v0", "walklist_1", "Opposed", "2026-11-01T08:00:01Z");
            else
                d->execute("UPDATE walklists SET name = 'Edited'");
            // Forced into the second that was read, as a fast edit would be.
            d->execute("UPDATE sync_outbox SET queued_at = '2026-11-01 08:00:00'");
        };
        // The knock round ended with an empty queue, so the walklist round needs a fresh row for
        // its first drain to read.
        if (std::string(edit) == "walklist") d->execute("UPDATE walklists SET note = 'queued again'");
        // Gives the rows the same queue time the hook sets later, so that time cannot tell the
        // edit from the row that was read.
        d->execute("UPDATE sync_outbox SET queued_at = '2026-11-01 08:00:00'");
        drain_admin(ctx, row("ABC"));
        EXPECT_GE(pending("ABC"), 1) << edit;
        drain_admin(ctx, row("ABC"));
        EXPECT_EQ(pending("ABC"), 0) << edit;
        st.before_stamp = nullptr;
    }
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_results WHERE result = 'Opposed'"), 1);
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_walklists WHERE name = 'Edited'"), 1);
}

// A walklist deleted (on the station, then in the copy) after the batch read it is not put back.
TEST_F(Drain, AWalklistDeletedBetweenReadAndWriteStaysOutOfTheCopy) {
    auto d = db("ABC");
    walklist(*d, "walklist_1");
    walklist(*d, "walklist_2");
    ASSERT_EQ(drain_all(ctx, row("ABC"))["copied"], 2);
    d->execute("UPDATE walklists SET note = 'queued again'");
    // Runs once the batch has been read but before it is written, when the drain already holds
    // walklist_2's old row.
    st.before_write = [&](const StationRow&) {
        d->execute("DELETE FROM walklists WHERE walklist_tid = 'walklist_2'");
        platform->q("DELETE FROM field_walklists WHERE walklist_tid = 'walklist_2'");
    };
    drain_admin(ctx, row("ABC"));
    st.before_write = nullptr;
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_walklists WHERE walklist_tid = 'walklist_2'"), 0);
    // The new note on walklist_1 shows that the batch was written, so walklist_2 is not absent
    // merely because nothing was copied.
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_walklists WHERE walklist_tid = 'walklist_1' AND note = 'queued again'"), 1);
}

TEST_F(Drain, AnOlderStationFileGainsTheMarkAndKeepsItsQueue) {
    const std::string url = "file:" + (dir / "old.db").string();
    StationDB d(std::make_unique<LocalBackend>(url), url, "old");
    run_migrations(d);
    d.execute("INSERT INTO sync_outbox (entity_type, entity_tid, payload, event_at, queued_at) "
              "VALUES ('walklist', 'w', '{\"id\": 1}', 'e', 'q')");
    // Takes a current file back to the older layout. The triggers go first because SQLite refuses
    // to drop a column that a trigger still uses.
    for (const auto& name : TRIGGER_NAMES) d.execute("DROP TRIGGER " + name);
    d.execute("ALTER TABLE sync_outbox DROP COLUMN queue_rev");
    d.execute("UPDATE meta SET value = '2' WHERE key = 'triggers_version'");
    run_migrations(d);
    EXPECT_EQ(d.scalar("SELECT value FROM meta WHERE key = 'triggers_version'")->as_text(), "3");
    // Finding a row at all shows that the queued walklist survived unstamped; 0 is the mark it
    // gets when the column is added.
    EXPECT_EQ(d.scalar("SELECT queue_rev FROM sync_outbox WHERE admin_synced_at IS NULL")->as_int(), 0);
}

TEST_F(Drain, BackfillPagesTheWholeStationAndLeavesTheOutbox) {
    auto d = db("ABC");
    walklist(*d, "walklist_1", 1000);
    for (int i = 0; i < 1000; ++i)
        knock(*d, "result_" + std::to_string(i), "walklist_1_v" + std::to_string(i), "walklist_1", "Supporter",
              "2026-11-01T08:00:00Z");
    field::create(reg, clock, row("ABC"), "amy", "pw", "Amy");
    // The ids are kept rather than a count, so a row stamped and another queued in its place would
    // also show.
    const auto before = d->query("SELECT id FROM sync_outbox WHERE admin_synced_at IS NULL ORDER BY id");
    made.at("station_A")->clear();
    EXPECT_EQ(backfill(ctx, row("ABC")),
              (Json{{"canvassers", 1}, {"walklists", 1}, {"results", 1000}, {"track_points", 0}}));
    EXPECT_EQ(d->query("SELECT id FROM sync_outbox WHERE admin_synced_at IS NULL ORDER BY id"), before);
    // The two fragments together pick out the result reads that continue after the last id seen.
    long long pages = 0;
    for (const auto& s : made.at("station_A")->statements())
        if (s.find("FROM canvass_results cr") != std::string::npos && s.find("cr.id > ?") != std::string::npos) ++pages;
    EXPECT_EQ(pages, 3);  // 500, 500, then the empty read
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_results"), 1000);
}

struct RemoteDrain : Drain {
    testing::FakePipeline pipeline{{.db = dir / "remote.db", .token = "remote-token"}};
    StationRow remote;
    void SetUp() override {
        Drain::SetUp();
        // The fake provider listens on the loopback address, so that host has to be on the allowed
        // list for the station's URL. Drain::SetUp comes first because it prepares the registry
        // used below.
        env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
        remote = reg.register_station({.code = "REM", .name = "Remote", .campaign_tid = "campaign_1",
                                       .turso_url = "libsql://127.0.0.1:" + std::to_string(pipeline.port()),
                                       .turso_token = "remote-token"});
    }
};

TEST_F(RemoteDrain, TheStampIsOneRequest) {
    auto d = reg.db_for(remote);
    // Stops here if the station opened as a local file, since the request counts below would then
    // mean nothing.
    ASSERT_EQ(d->kind(), "turso");
    walklist(*d, "walklist_r", 3);
    for (int i = 0; i < 3; ++i)
        knock(*d, "result_r" + std::to_string(i), "walklist_r_v" + std::to_string(i), "walklist_r", "Supporter",
              "2026-11-01T08:00:00Z");
    std::size_t posts = 0;
    // Measuring starts just before the stamp, so the requests that read the batch are left out of
    // both counts.
    st.before_stamp = [&](const StationRow&) {
        made.at(remote.station_tid)->clear();
        posts = pipeline.posts().size();
    };
    EXPECT_EQ(drain_admin(ctx, remote), (Json{{"copied", 4}, {"roster", 0}, {"more", false}}));
    const auto calls = made.at(remote.station_tid)->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "batch");
    // Four statements for four copied rows (one walklist, three results), all carried by the
    // single POST counted next.
    EXPECT_EQ(calls[0].sqls.size(), 4u);
    EXPECT_EQ(pipeline.posts().size(), posts + 1);
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM sync_outbox WHERE admin_synced_at IS NULL")->as_int(), 0);
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_results WHERE station_tid = $1", {remote.station_tid}), 3);
}

}  // namespace
}  // namespace canvass::store::admin_ingest
