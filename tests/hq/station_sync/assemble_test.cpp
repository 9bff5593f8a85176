// A batch's records read from a station's live tables, the pending accounts, and the number of
// station statements one batch costs on a local file and on a hosted station.
#include <gtest/gtest.h>

#include "fakes/fake_pipeline.h"
#include "support/scoped_env.h"
#include "sync_fixture.h"

namespace canvass::store::station_sync {
namespace {

// Checks how queued outbox rows become one batch, which pending accounts join it, and how many
// database calls a batch costs. Writes to the station's tables queue their own outbox rows; the
// cases read those rows back in id order and pass them to _resolve, which sorts them into the
// batch's lists and into sendable and orphaned ids. _roster is called by itself because accounts
// come from the canvassers table, not the outbox. The Statements cases build on the same setup and
// run a whole drain, counting the calls recorded in made.
struct Assemble : SyncDb {
    void SetUp() override {
        SyncDb::SetUp();
        use(defaults());
    }
    std::vector<Row> rows(StationDB& d) { return d.query("SELECT * FROM sync_outbox ORDER BY id"); }
    // Comparing dumped text also pins what a value comparison would miss: the order of the
    // members, and 0 against 0.0.
    static std::string texts(const Json& list) {
        std::string out;
        for (const auto& r : list) out += r.dump() + "\n";
        return out;
    }
};

TEST_F(Assemble, RecordsFollowTheirFallbacksAndTheRowOrder) {
    const auto s = station();
    auto d = reg.db_for(s);
    // A voter and a walklist gone from under their rows: written past the foreign keys.
    sql::Db raw = sql::Db::open(reg.data_dir() / (s.station_tid + ".db"), sql::OpenOptions{.foreign_keys = false});
    // walklist_a's distance of 1 mile must come out as planned_km 1.609. walklist_b names a
    // campaign that has no row and nobody assigned, so both fields fall back to an empty string.
    d->execute("INSERT INTO walklists (walklist_tid, name, campaign_tid, assigned_to_tid, total_doors, distance_miles, "
               "target_voters) VALUES ('walklist_a', 'A', 'campaign_1', 'canvasser_1', 3, 1, 40), "
               "('walklist_b', 'B', 'campaign_gone', NULL, 0, 0, 0)");
    // The second address has a blank street and a NULL lng, which must reach the record as "" and
    // 0.0 and not as null.
    d->execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city, lat, lng) VALUES "
               "('ad1', 1, 1, 'Moi Ave', '', -1.5, 36.5), ('ad2', 1, 2, '', '', 0, NULL)");
    d->execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES ('voter_1', 1, 'Wanjiru'), "
               "('voter_2', 2, ''), ('voter_3', 2, 'Gone')");
    // Three time forms are covered: a time with a space gains the T and Z, an empty one falls back
    // to 2024-06-01T12:00:00Z, and one with a +03:00 offset passes through unchanged.
    d->execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, notes, "
               "canvassed_at, install_tid) VALUES "
               "('result_1', 1, 1, 'canvasser_1', 'Supporter', 'gate', '2026-11-01 08:00:00', 'install_1'), "
               "('result_2', 2, 1, 'canvasser_1', 'Opposed', NULL, '', ''), "
               "('result_3', 3, 2, 'canvasser_2', 'Not Home', '', '2026-11-01T09:00:00+03:00', NULL)");
    // The voter goes after result_3 was queued, so its outbox row still leads to a result whose
    // voter_id matches nothing.
    raw.execute("DELETE FROM voters WHERE voter_tid = 'voter_3'");
    raw.commit();
    // NULL accuracy and speed become 0.0. The second point names walklist 9, which does not exist,
    // yet is still sent with a blank walklist_tid; the third has no canvasser and becomes an
    // orphan.
    raw.execute("INSERT INTO track_points (canvasser_tid, walklist_id, lat, lng, accuracy_m, speed_ms, recorded_at, "
               "install_tid) VALUES ('canvasser_1', 1, -1.25, 36.75, NULL, NULL, '2026-11-01 08:00:05', 'install_1'), "
               "('canvasser_2', 9, 0, 0, 7.5, 1.25, '2026-11-01T08:00:06Z', NULL), "
               "('', 1, 0, 0, 0, 0, '2026-11-01T08:00:07Z', NULL)");
    raw.commit();
    // Five payloads that lead to no record: a kind not resolved from the outbox, text that is not
    // JSON, an id without a row, an array, and an id given as a string. The last fails although
    // result 1 exists, so the id's type matters.
    d->execute("INSERT INTO sync_outbox (entity_type, entity_tid, payload, event_at, queued_at) VALUES "
               "('canvasser', 'c', '{\"id\": 1}', '', 'q'), ('result', 'x', 'not json', '', 'q'), "
               "('result', 'y', '{\"id\": 99}', '', 'q'), ('walklist', 'z', '[3]', '', 'q'), "
               "('result', 'w', '{\"id\": \"1\"}', '', 'q')");
    // Queue order: walklist_a, walklist_b, three results, three points, then the odd rows.
    const Resolved got = _resolve(ctx, *d, rows(*d));
    EXPECT_EQ(texts(got.batch["walklists"]),
              R"({"walklist_tid":"walklist_a","name":"A","campaign":"One","assigned_tid":"canvasser_1","total_doors":3,"target_voters":40,"planned_km":1.609})"
              "\n"
              R"({"walklist_tid":"walklist_b","name":"B","campaign":"","assigned_tid":"","total_doors":0,"target_voters":0,"planned_km":0.0})"
              "\n");
    // A missing voter blanks the voter and address fields of result_3 but does not drop the
    // result; a lost knock would be worse than a bare one.
    EXPECT_EQ(texts(got.batch["results"]),
              R"({"result_tid":"result_1","canvasser_tid":"canvasser_1","walklist_tid":"walklist_a","voter_tid":"voter_1","voter_name":"Wanjiru","address":"Moi Ave","lat":-1.5,"lng":36.5,"result":"Supporter","notes":"gate","device_recorded_at":"2026-11-01T08:00:00Z","install_tid":"install_1"})"
              "\n"
              R"({"result_tid":"result_2","canvasser_tid":"canvasser_1","walklist_tid":"walklist_a","voter_tid":"voter_2","voter_name":"","address":"","lat":0.0,"lng":0.0,"result":"Opposed","notes":"","device_recorded_at":"2024-06-01T12:00:00Z","install_tid":""})"
              "\n"
              R"({"result_tid":"result_3","canvasser_tid":"canvasser_2","walklist_tid":"walklist_b","voter_tid":"","voter_name":"","address":"","lat":0.0,"lng":0.0,"result":"Not Home","notes":"","device_recorded_at":"2026-11-01T09:00:00+03:00","install_tid":""})"
              "\n");
    EXPECT_EQ(texts(got.batch["track_points"]),
              R"({"canvasser_tid":"canvasser_1","walklist_tid":"walklist_a","lat":-1.25,"lng":36.75,"accuracy_m":0.0,"speed_ms":0.0,"recorded_at":"2026-11-01T08:00:05Z","install_tid":"install_1"})"
              "\n"
              R"({"canvasser_tid":"canvasser_2","walklist_tid":"","lat":0.0,"lng":0.0,"accuracy_m":7.5,"speed_ms":1.25,"recorded_at":"2026-11-01T08:00:06Z","install_tid":""})"
              "\n");
    // The queued canvasser row adds nothing here: _resolve leaves this list empty, and accounts
    // are read by _roster.
    EXPECT_EQ(got.batch["canvassers"], Json::array());
    EXPECT_EQ(got.batch["installs"], Json::array());
    std::vector<std::string> members;
    for (const auto& [k, v] : got.batch.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"canvassers", "walklists", "results", "track_points", "installs"}));
    EXPECT_EQ(got.ok_ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(got.orphan_ids, (std::vector<std::int64_t>{8, 9, 10, 11, 12, 13}));  // blank canvasser, then the odd rows
    // Results and points get an entry, with "" for a NULL install; walklists 1 and 2 and the
    // orphans have none.
    EXPECT_EQ(got.row_install,
              (std::map<std::int64_t, std::string>{{3, "install_1"}, {4, ""}, {5, ""}, {6, "install_1"}, {7, ""}}));

    // Mixed kinds keep their own order within each list, and an empty list yields empty lists.
    d->execute("DELETE FROM sync_outbox");
    d->execute("INSERT INTO sync_outbox (entity_type, entity_tid, payload, event_at, queued_at) VALUES "
               "('walklist', 'b', '{\"id\": 2}', '', 'q'), ('result', 'r', '{\"id\": 1}', '', 'q'), "
               "('walklist', 'a', '{\"id\": 1}', '', 'q')");
    const Resolved mixed = _resolve(ctx, *d, rows(*d));
    // Walklist 2 was queued first, so sorting by record id would put walklist_a here.
    EXPECT_EQ(mixed.batch["walklists"][0]["walklist_tid"], "walklist_b");
    EXPECT_EQ(mixed.batch["walklists"][1]["walklist_tid"], "walklist_a");
    EXPECT_EQ(mixed.batch["results"].size(), 1u);
    EXPECT_EQ(mixed.ok_ids.size(), 3u);
    const Resolved none = _resolve(ctx, *d, {});
    EXPECT_EQ(none.batch.dump(), R"({"canvassers":[],"walklists":[],"results":[],"track_points":[],"installs":[]})");
    EXPECT_TRUE(none.ok_ids.empty() && none.orphan_ids.empty() && none.row_install.empty());
}

TEST_F(Assemble, TheRosterTakesActivePendingAccountsOldestFirst) {
    const auto s = station();
    auto d = reg.db_for(s);
    // With none pending the platform database is not asked: it may be down.
    {
        testing::ScopedEnv down{{"DATABASE_URL", pg.unreachable_url()}};
        // The pool has to be closed after the address changes, or a connection that is already
        // open could still answer.
        platform->close_pool();
        EXPECT_TRUE(_roster(ctx, *d, 200).empty());
        account(*d, "canvasser_x");
        // One pending account is enough to need the platform database, since the campaign's name
        // is looked up there.
        EXPECT_THROW(_roster(ctx, *d, 200), std::exception);
        d->execute("DELETE FROM canvassers");
    }
    // The old address is back once the block ends; closing the pool again makes the next lookup
    // connect with it.
    platform->close_pool();
    // Accounts are added out of order, so the expected a, b, c can come from the creation time
    // alone.
    account(*d, "canvasser_c", "2026-01-03 00:00:00", nullptr);
    account(*d, "canvasser_a", "2026-01-01 00:00:00");
    // Both this inactive account and canvasser_done below are older than the rest, so a missing
    // filter would put them first.
    account(*d, "canvasser_off", "2025-01-01 00:00:00", "campaign_1", 0);
    account(*d, "canvasser_b", "2026-01-02 00:00:00", "campaign_unknown");
    account(*d, "canvasser_done", "2025-01-01 00:00:00");
    d->execute("UPDATE canvassers SET urnwell_synced_at = '2026-01-05T00:00:00Z' WHERE canvasser_tid = 'canvasser_done'");
    std::string got;
    for (const auto& e : _roster(ctx, *d, 200)) got += e.dump() + "\n";
    // An unknown campaign keeps its tid with a blank name, while an account without a campaign
    // keeps a null tid.
    EXPECT_EQ(got,
              R"({"canvasser_tid":"canvasser_a","username":"u_canvasser_a","full_name":"Name canvasser_a","campaign_tid":"campaign_1","campaign":"One"})"
              "\n"
              R"({"canvasser_tid":"canvasser_b","username":"u_canvasser_b","full_name":"Name canvasser_b","campaign_tid":"campaign_unknown","campaign":""})"
              "\n"
              R"({"canvasser_tid":"canvasser_c","username":"u_canvasser_c","full_name":"Name canvasser_c","campaign_tid":null,"campaign":""})"
              "\n");
    // The limit applies after the ordering: two of the three leaves the oldest two.
    const auto two = _roster(ctx, *d, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1]["canvasser_tid"], "canvasser_b");
}

// One batch costs the same few station statements whatever its size: the roster, the due rows,
// one read per kind, the run row, the marks and the stamps.
struct Statements : Assemble {
    // Queues knocks + 3 records: the results, their walklist, one track point and one account.
    void prepare(StationDB& d, const std::string& tid, int knocks) {
        walklist(d, "walklist_" + tid, knocks);
        for (int i = 0; i < knocks; ++i)
            knock(d, "result_" + tid + std::to_string(i), "walklist_" + tid + "_v" + std::to_string(i),
                  "walklist_" + tid, "Supporter", "2026-11-01T08:00:00Z");
        track(d, "canvasser_1", "2026-11-01T08:00:01Z");
        account(d, "canvasser_" + tid);
    }
    std::vector<std::string> send(const StationRow& s, int knocks) {
        // Drops the calls made while preparing. at() throws if the station's database was not
        // opened before, so prepare must run first.
        made.at(s.station_tid)->clear();
        const Json got = drain_station(ctx, s);
        EXPECT_TRUE(got["ok"].get<bool>()) << got.dump();
        EXPECT_EQ(got["sent"], knocks + 3);
        std::vector<std::string> ops;
        for (const auto& c : made.at(s.station_tid)->calls()) ops.push_back(c.op);
        return ops;
    }
};

TEST_F(Statements, ABatchIsEightStationCallsLocalOrHosted) {
    // The six executes are the roster, the due rows, three reads for walklists, results and
    // points, and the run row; the two batches are the marks and the stamps.
    const std::vector<std::string> expected = {"execute", "execute", "execute", "execute", "execute",
                                               "execute", "batch",   "batch"};
    // A statement per row would show as 118 more calls in the second round; 123 records still fit
    // one batch.
    for (int knocks : {2, 120}) {
        const auto s = station();
        prepare(*reg.db_for(s), std::to_string(knocks), knocks);
        EXPECT_EQ(send(s, knocks), expected) << knocks;
    }
    testing::FakePipeline pipeline{{.db = dir / "remote.db", .token = "remote-token"}};
    env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
    const auto remote = reg.register_station({.code = "REM", .name = "Remote", .campaign_tid = "campaign_1",
                                              .turso_url = "libsql://127.0.0.1:" + std::to_string(pipeline.port()),
                                              .turso_token = "remote-token"});
    auto d = reg.db_for(remote);
    // Without this check the count below could pass on a local file and prove nothing about a
    // hosted one.
    ASSERT_EQ(d->kind(), "turso");
    prepare(*d, "r", 60);
    // Preparing the data posts too, so the drain's cost is the difference.
    const auto posts = pipeline.posts().size();
    EXPECT_EQ(send(remote, 60), expected);
    // Eight calls make eight posts, so a batch travels in one request however many statements it
    // holds.
    EXPECT_EQ(pipeline.posts().size() - posts, 8u);
    EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL"), 0);
}

}  // namespace
}  // namespace canvass::store::station_sync
