// The admin copy's writers and roster copy on real PostgreSQL and local station files.
#include <gtest/gtest.h>

#include "copy_fixture.h"
#include "core/timefmt.h"
#include "hq/field/canvasser_accounts.h"

namespace canvass::store::admin_ingest {
namespace {

using sql::PgRow;

// Reads rows from station files with the copy's own queries, hands them to the walklist, result
// and track writers in one platform transaction and checks what PostgreSQL holds afterwards. The
// roster copy reads the canvassers itself and keeps its watermark in the station file. The tests
// pin down who wins when a row is already there: the device time decides for results, a walklist
// is replaced, the first track point stays, and a row held by one station is not taken over by
// another.
struct Writers : CopyDb {
    // The order is added here because tests pick rows by index, as in results(*d)[0]; cr, w and t
    // are aliases inside the shared queries, which must end where an ORDER BY can follow.
    std::vector<Row> results(StationDB& d) { return d.query(_RESULT_SQL + " ORDER BY cr.id"); }
    std::vector<Row> walklists(StationDB& d) { return d.query(_WALKLIST_SQL + " ORDER BY w.id"); }
    std::vector<Row> tracks(StationDB& d) { return d.query(_TRACK_SQL + " ORDER BY t.id"); }
    // One transaction around the three writers: a throw from a later one also undoes what the
    // earlier ones wrote. An empty list lets a test send one kind of row alone.
    void put(const std::string& tid, const std::vector<Row>& wl, const std::vector<Row>& res,
             const std::vector<Row>& tr) {
        platform->tx([&](sql::PgConnection& c) {
            _put_walklists(c, tid, wl);
            _put_results(c, tid, res);
            _put_tracks(c, tid, tr);
        });
    }
    // Expects the result to be stored, as the row is dereferenced unchecked. Reading received_at
    // as text gives a value that can be compared to see whether the row was rewritten.
    PgRow result(const std::string& tid) {
        return *platform->q1("SELECT *, received_at::text AS got FROM field_results WHERE result_tid = $1", {tid});
    }
};

TEST(AdminCopyHelpers, PlaceholdersAndClock) {
    // No placeholders for zero or a negative count, rather than a stray comma or a huge string.
    EXPECT_EQ(_ph(0), "");
    EXPECT_EQ(_ph(-2), "");
    EXPECT_EQ(_ph(1), "?");
    EXPECT_EQ(_ph(3), "?,?,?");
    // A null becomes a bare NULL and an empty string a quoted one, so the two stay apart; quotes
    // and backslashes are escaped, and numbers travel as quoted text.
    EXPECT_EQ(sql::pg_array({nullptr, "a\"b\\c", 1, 2.5, ""}), R"({NULL,"a\"b\\c","1","2.5",""})");
}

TEST_F(Writers, NowIsWholeSecondsOfTheContextClock) {
    // The fraction is cut off, not rounded: 0.9 past the second still gives that second.
    clock.set(core::parse_utc_z("2026-11-01T08:00:00Z").value() + 0.9);
    EXPECT_EQ(_now(ctx), "2026-11-01T08:00:00Z");
}

// Device time decides between a stored copy and a new one; equal replaces; received_at moves
// only with a replacement.
TEST_F(Writers, AResultReplacesOnlyACopyWhoseDeviceTimeIsNotLater) {
    auto d = db("ABC");
    walklist(*d, "walklist_1");
    // Times are compared as text. In the last case the two differ first after the date, where a
    // blank sorts before T, so the fresh time counts as earlier although it names the same moment.
    struct Case {
        const char* stored;
        const char* fresh;
        bool replaced;
    } cases[] = {{"2026-11-01T08:05:00Z", "2026-11-01T08:00:00Z", false},
                 {"2026-11-01T08:05:00Z", "2026-11-01T08:05:00Z", true},
                 {"2026-11-01T08:05:00Z", "2026-11-01T08:09:00Z", true},
                 // a device time sorts after the station form of the same moment (byte order)
                 {"2026-11-01T08:00:00Z", "2026-11-01 08:00:00", false}};
    for (const auto& c : cases) {
        // The same result id is written twice, so the second knock changes the station's row
        // instead of adding one.
        knock(*d, "result_1", "walklist_1_v0", "walklist_1", "Supporter", c.stored);
        put("station_A", walklists(*d), results(*d), {});
        const auto before = result("result_1");
        knock(*d, "result_1", "walklist_1_v0", "walklist_1", "Opposed", c.fresh);
        put("station_A", {}, results(*d), {});
        const auto after = result("result_1");
        EXPECT_EQ(after["result"], c.replaced ? "Opposed" : "Supporter") << c.fresh;
        EXPECT_EQ(after["canvassed_at"], c.replaced ? c.fresh : c.stored) << c.fresh;
        // This tells an equal time that replaced the row from one that was ignored, and shows that
        // a refused copy leaves received_at alone.
        EXPECT_EQ(after["got"] != before["got"], c.replaced) << c.fresh;
        // Each case needs an empty table: the 08:09 copy left by the third would refuse the 08:00
        // one the fourth wants to store.
        platform->q("DELETE FROM field_results");
    }
}

TEST_F(Writers, MissingJoinsNullsAndRepeatsFollowTheRules) {
    auto d = db("ABC");
    walklist(*d, "walklist_1", 3);
    walklist(*d, "walklist_gone", 1);
    walklist(*d, "walklist_empty", 1);
    knock(*d, "result_1", "walklist_1_v0", "walklist_1", "Supporter", "2026-11-01T08:00:00Z");
    // The latest of the three knocks though not the last one written; last_knock_at has to follow
    // the time and not the order.
    knock(*d, "result_2", "walklist_1_v1", "walklist_1", "Not Home", "2026-11-01T09:00:00Z");
    knock(*d, "result_3", "walklist_1_v2", "walklist_1", "Opposed", "2026-11-01T07:00:00Z");
    knock(*d, "result_4", "walklist_gone_v0", "walklist_gone", "Opposed", "2026-11-01T07:00:00Z");
    {
        // Rows gone behind the foreign keys' back: a connection of its own, with them off.
        auto raw = sql::Db::open(reg.data_dir() / "station_A.db", {.foreign_keys = false});
        raw.execute("DELETE FROM voters WHERE voter_tid = 'walklist_1_v2'");
        raw.execute("DELETE FROM walklists WHERE walklist_tid = 'walklist_gone'");
        // The copy queries run on another connection, which sees the deletes only once they are
        // committed.
        raw.commit();
    }
    track(*d, "canvasser_1", "2026-11-01T08:00:00Z", -1.28, sql::Value());
    track(*d, "canvasser_1", "2026-11-01T08:00:00Z", -1.30);  // the same point again, elsewhere
    put("station_A", walklists(*d), results(*d), tracks(*d));

    const auto gone_voter = result("result_3");
    // The knock is copied although its voter is gone: id and position become null, name and street
    // become empty text.
    EXPECT_TRUE(gone_voter["voter_tid"].is_null());
    EXPECT_TRUE(gone_voter["lat"].is_null());
    EXPECT_TRUE(gone_voter["lng"].is_null());
    EXPECT_EQ(gone_voter["voter_name"], "");
    EXPECT_EQ(gone_voter["street"], "");
    EXPECT_TRUE(result("result_4")["walklist_tid"].is_null());
    EXPECT_EQ(result("result_1")["lat"], -1.28);

    const auto wl = platform->q("SELECT walklist_tid, completed_doors, last_knock_at, distance_miles, note "
                                "FROM field_walklists ORDER BY walklist_tid");
    // walklist_gone has no row left in the station file, so only walklist_1 and walklist_empty
    // arrive; result_4 is still copied, with a null walklist.
    ASSERT_EQ(wl.size(), 2u);
    EXPECT_EQ(wl[0]["walklist_tid"], "walklist_1");
    EXPECT_EQ(wl[0]["completed_doors"], 3);  // a knocked voter counts even after the voter row went
    EXPECT_EQ(wl[0]["last_knock_at"], "2026-11-01T09:00:00Z");
    EXPECT_EQ(wl[0]["distance_miles"], 1.5);
    // A walklist without knocks gets a count of 0 and a null time.
    EXPECT_EQ(wl[1]["completed_doors"], 0);
    EXPECT_TRUE(wl[1]["last_knock_at"].is_null());

    const auto tr = platform->q("SELECT lat, accuracy_m, speed_ms FROM field_track_points");
    ASSERT_EQ(tr.size(), 1u);
    EXPECT_EQ(tr[0]["lat"], -1.28);  // the first stays
    // A missing reading is stored as 0 and not as null.
    EXPECT_EQ(tr[0]["accuracy_m"], 0);
    EXPECT_EQ(tr[0]["speed_ms"], 0);

    // A walklist's copy is replaced by every later copy; a track point copied again changes nothing.
    d->execute("UPDATE walklists SET name = 'Renamed', total_doors = 0 WHERE walklist_tid = 'walklist_1'");
    // Both points are sent again, -1.30 included, and the count below stays at 1.
    put("station_A", walklists(*d), {}, tracks(*d));
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_walklists WHERE name = 'Renamed' AND total_doors = 0"), 1);
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_track_points"), 1);
}

TEST_F(Writers, RowsInOneCallTakeEffectInOrder) {
    auto d = db("ABC");
    walklist(*d, "walklist_1");
    knock(*d, "result_1", "walklist_1_v0", "walklist_1", "Supporter", "2026-11-01T08:00:00Z");
    // Kept as a copy of the row, because the next knock overwrites the same result in the station
    // file.
    const Row first = results(*d)[0];
    knock(*d, "result_1", "walklist_1_v0", "walklist_1", "Opposed", "2026-11-01T07:00:00Z");
    const Row earlier = results(*d)[0];
    knock(*d, "result_1", "walklist_1_v0", "walklist_1", "Undecided", "2026-11-01T08:00:00Z");
    const Row equal = results(*d)[0];
    // The same id twice in one call: a single INSERT with ON CONFLICT DO UPDATE would raise an
    // error here, as PostgreSQL lets it touch a row only once. The 07:00 row comes second and
    // loses to 08:00.
    put("station_A", walklists(*d), {first, earlier}, {});
    EXPECT_EQ(result("result_1")["result"], "Supporter");
    // Starting from the stored Supporter, the first row replaces it at an equal time, Undecided
    // replaces that at an equal time, and the 07:00 row is refused.
    put("station_A", {}, {first, equal, earlier}, {});
    EXPECT_EQ(result("result_1")["result"], "Undecided");
}

// An aborted transaction serves as the probe for empty lists: a writer that sent even one
// statement would throw.
TEST_F(Writers, EmptyListsSendNothingAndAFailingThirdWriterUndoesTheFirstTwo) {
    platform->conn([&](sql::PgConnection& c) {
        c.begin();
        EXPECT_THROW(c.exec("SELECT 1/0"), sql::PgError);
        // The transaction is aborted: any statement would fail.
        EXPECT_NO_THROW(_put_results(c, "station_A", {}));
        EXPECT_NO_THROW(_put_walklists(c, "station_A", {}));
        EXPECT_NO_THROW(_put_tracks(c, "station_A", {}));
        // Ends the aborted transaction, so that the connection can be used again.
        c.rollback();
    });
    auto d = db("ABC");
    walklist(*d, "walklist_1");
    knock(*d, "result_1", "walklist_1_v0", "walklist_1", "Supporter", "2026-11-01T08:00:00Z");
    // A row the track writer cannot store, with walklist_tid and lat null. Tracks go last in
    // put(), so walklists and results have been written by the time it throws.
    const std::vector<Row> bad_track = make_rows({"canvasser_tid", "recorded_at", "walklist_tid", "lat", "lng",
                                                  "accuracy_m", "speed_ms"},
                                                 {{"canvasser_1", "2026-11-01T08:00:00Z", nullptr, nullptr, 1.0, 1.0, 1.0}});
    EXPECT_THROW(put("station_A", walklists(*d), results(*d), bad_track), sql::PgError);
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_walklists"), 0);
    EXPECT_EQ(pg_count("SELECT COUNT(*) FROM field_results"), 0);
}

TEST_F(Writers, AnotherStationsRowsKeepTheirStation) {
    auto a = db("ABC");
    auto x = db("XYZ");
    for (auto* d : {a.get(), x.get()}) {
        // Both stations get the same walklist, result and canvasser ids, so every row of the
        // second meets one the first already stored.
        walklist(*d, "walklist_1");
        field::create(reg, clock, d == a.get() ? row("ABC") : row("XYZ"), d == a.get() ? "amy" : "xan", "pw", "N");
        d->execute("UPDATE canvassers SET canvasser_tid = 'canvasser_same'");
    }
    knock(*a, "result_1", "walklist_1_v0", "walklist_1", "Supporter", "2026-11-01T08:00:00Z");
    // An hour later than station_A's knock, so by device time alone this one would win; only the
    // station keeps it out.
    knock(*x, "result_1", "walklist_1_v0", "walklist_1", "Opposed", "2026-11-01T09:00:00Z");
    put("station_A", walklists(*a), results(*a), {});
    replicate_roster(ctx, row("ABC"));
    // Whole rows as text, so a change in any column shows, received_at included. Each table holds
    // one row here, so the missing ORDER BY does not matter.
    const auto dump = [&] {
        std::string out;
        for (const char* t : {"field_results", "field_walklists", "field_canvassers"})
            for (const auto& r : platform->q(std::string("SELECT * FROM ") + t)) out += r.dump() + "\n";
        return out;
    };
    const std::string before = dump();
    ::testing::internal::CaptureStdout();
    // Gives the walklist a different name, so that a copy wrongly let through would show in the
    // dump.
    x->execute("UPDATE walklists SET name = 'Taken'");
    platform->tx([&](sql::PgConnection& c) {
        // The writers do not throw on a row held by another station; they return its id, and the
        // rest of the transaction can go on.
        EXPECT_EQ(_put_walklists(c, "station_X", walklists(*x)), std::vector<std::string>{"walklist_1"});
        EXPECT_EQ(_put_results(c, "station_X", results(*x)), std::vector<std::string>{"result_1"});
    });
    replicate_roster(ctx, row("XYZ"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(dump(), before);
    // The roster copy reports the clash on standard output, as a count for the station.
    EXPECT_NE(out.find("WARNING: admin copy of station station_X: 1 canvasser"), std::string::npos) << out;

    // Through the outbox: the other station's rows stay as stored, and its own rows are stamped.
    knock(*x, "result_1", "walklist_1_v0", "walklist_1", "Undecided", "2026-11-01T10:00:00Z");
    // The refused rows leave the outbox too; if they stayed pending, each later drain would meet
    // them again.
    drain_all(ctx, row("XYZ"));
    EXPECT_EQ(pending("XYZ"), 0);
    EXPECT_EQ(dump(), before);
}

TEST_F(Writers, TheRosterFollowsItsWatermark) {
    const auto r = row("ABC");
    auto d = db("ABC");
    EXPECT_EQ(replicate_roster(ctx, r), 0);  // no canvasser: no transaction, no watermark
    EXPECT_FALSE(d->one("SELECT * FROM sync_cursor WHERE name = 'admin_roster'"));

    const auto amy = field::create(reg, clock, r, "amy", "pw", "Amy");
    const auto ben = field::create(reg, clock, r, "ben", "pw", "");
    // Drops the statements recorded so far, since creating the accounts has to write pass_hash;
    // the check at the end covers only what follows.
    made.at("station_A")->clear();
    d->execute("UPDATE canvassers SET updated_at = '2026-11-01 08:00:00', created_at = '2026-10-01 08:00:00'");
    d->execute("UPDATE canvassers SET updated_at = '2026-11-01 09:00:00', active = 0 WHERE username = 'ben'");
    EXPECT_EQ(replicate_roster(ctx, r), 2);
    // The watermark is the latest updated_at among the copied rows, here ben's 09:00 and not amy's
    // 08:00.
    EXPECT_EQ(d->scalar("SELECT value FROM sync_cursor WHERE name = 'admin_roster'")->as_text(), "2026-11-01 09:00:00");
    auto b = *platform->q1("SELECT * FROM field_canvassers WHERE canvasser_tid = $1", {ben});
    EXPECT_EQ(b["active"], false);
    EXPECT_EQ(b["full_name"], "");
    EXPECT_EQ(b["station_tid"], "station_A");
    // The watermark itself is included, so a canvasser changed later within the same second is not
    // missed; the price is copying ben once more.
    EXPECT_EQ(replicate_roster(ctx, r), 1);  // the one at the watermark again
    // With true the watermark is ignored and the whole roster is copied.
    EXPECT_EQ(replicate_roster(ctx, r, true), 2);

    // A canvasser copied again keeps its station and first created_at.
    d->execute("UPDATE canvassers SET username = 'amy2', ward_code = 'w9', created_at = '2026-10-09 08:00:00', "
               "updated_at = '2026-11-01 10:00:00' WHERE username = 'amy'");
    EXPECT_EQ(replicate_roster(ctx, r), 2);  // ben at the watermark, and amy
    auto a = *platform->q1("SELECT * FROM field_canvassers WHERE canvasser_tid = $1", {amy});
    EXPECT_EQ(a["username"], "amy2");
    EXPECT_EQ(a["ward_code"], "w9");
    // The station file now says 2026-10-09, but the platform keeps the date of the first copy
    // while username and ward follow the change.
    EXPECT_EQ(a["created_at"], "2026-10-01 08:00:00");
    EXPECT_EQ(a["active"], true);
    // The password hash is not even read from the station file, let alone copied.
    for (const auto& s : made.at("station_A")->statements()) EXPECT_EQ(s.find("pass_hash"), std::string::npos) << s;
}

}  // namespace
}  // namespace canvass::store::admin_ingest
