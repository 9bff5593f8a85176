/*
 * Checks how unsent outbox rows become the JSON text of one batch. The Resolve tests fill the live
 * tables, let changes queue rows or queue them by hand, and run the rows in id order through
 * _resolve; they then compare the batch text, the orphan and resolved ids and the install noted
 * per row. Which writes get queued hangs on sync_control.applying, so background rows go in
 * through quietly and measured ones directly. WriteBatch needs no database: it sets write_batch's
 * text against the dumped record objects, and PlannedKm checks the distance rounding alone.
 */
#include "fieldsync/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fieldsync/outbox.h"
#include "fixture.h"
#include "support/fake_clock.h"

namespace canvass::fieldsync {
namespace {

using testing_support::Field;

// Rows written under the echo guard, so only what the test queues is in the outbox.
void quietly(Field& f, const std::string& script) {
    // The flag has to be back at 0 when this returns: the knocks and walklists that tests write
    // directly afterwards are expected to queue themselves, and under a flag of 1 they would leave
    // no outbox row.
    f.db.execute("UPDATE sync_control SET applying = 1");
    f.db.execute_script(script);
    f.db.execute("UPDATE sync_control SET applying = 0");
    f.db.commit();
}

// Adds an outbox row by hand, for payloads and entity types that a table change would not produce,
// or for a tid the test wants to choose. synced_at stays unset, so resolve_all picks the row up.
void queue(Field& f, const char* type, const char* tid, const char* payload) {
    // 'e' and 'q' are fillers, not times; the tests that queue rows this way compare no value
    // taken from them.
    f.db.execute("INSERT INTO sync_outbox(entity_type, entity_tid, payload, event_at, queued_at) "
                 "VALUES (?, ?, ?, 'e', 'q')",
                 {type, tid, payload});
    f.db.commit();
}

// Id order is queueing order, and the expected record lists, orphan_ids and resolved_ids all
// follow it.
Resolution resolve_all(Field& f) {
    auto rows = f.db.query("SELECT * FROM sync_outbox WHERE synced_at IS NULL ORDER BY id");
    return _resolve(f.db, rows, f.app.clock());
}

// Reads a single value, so a tid must be unique in the outbox of the test that asks for it. That
// is why each hand-queued row gets its own tid, even when two rows name the same record.
std::int64_t row_of(Field& f, const std::string& tid) {
    return f.db.scalar("SELECT id FROM sync_outbox WHERE entity_tid = ?", {tid}).as_int();
}

// The fixture around Field: doors with full, city-only, street-only and empty addresses, knocks
// in the three time forms, one without a time, one whose voter and one whose canvasser is gone;
// walklists of 10, 2.5 and no miles; a breadcrumb and an orphan breadcrumb; two phones.
class Resolve : public ::testing::Test {
protected:
    void SetUp() override {
        // Like the field sync's own connections: rows may point at records that are gone.
        f.db.execute_script("PRAGMA foreign_keys = OFF");
        // IF NOT EXISTS lets the set-up run whether or not the schema already brings these two
        // tables.
        f.db.execute_script(R"sql(
            CREATE TABLE IF NOT EXISTS app_installs (install_tid TEXT PRIMARY KEY, label TEXT NOT NULL DEFAULT '',
                user_agent TEXT NOT NULL DEFAULT '', app_version TEXT NOT NULL DEFAULT '',
                first_seen_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
            CREATE TABLE IF NOT EXISTS install_canvassers (install_tid TEXT NOT NULL, canvasser_id INTEGER NOT NULL,
                first_seen_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, PRIMARY KEY (install_tid, canvasser_id));
        )sql");
        // Ids continue after the records that Field already has, such as canvasser 1 and voter 1.
        // Canvasser 3 gets no canvasser_tid, so install_X, though linked to three canvassers, must
        // list only two. install_Y has no link at all and must come out with an empty list. Its
        // first_seen_at has a space where install_X has a T, to show that both forms end up alike.
        quietly(f, R"sql(
            INSERT INTO canvassers(id, username, canvasser_tid) VALUES (2, 'otieno', 'canvasser_B');
            INSERT INTO canvassers(id, username) VALUES (3, 'no_tid');
            INSERT INTO addresses(id, walklist_id, street, city, lat, lng) VALUES
                (2, 1, '', 'Westlands', NULL, NULL), (3, 1, 'Moi Avenue', NULL, 0, 0), (4, 1, '', '', 1.5, 2);
            INSERT INTO voters(id, address_id, full_name, voter_tid) VALUES
                (2, 2, 'Brian', 'voter_B'), (3, 3, '', 'voter_C'), (4, 4, 'Dan', 'voter_D'), (5, 1, 'Gone', 'voter_E');
            INSERT INTO app_installs(install_tid, label, user_agent, app_version, first_seen_at, last_seen_at) VALUES
                ('install_X', 'Phone 7', 'Mozilla/5.0', '1.4.2', '2024-05-01T08:00:00Z', 'x'),
                ('install_Y', '', '', '', '2024-05-02 09:00:00', 'x');
            INSERT INTO install_canvassers VALUES ('install_X', 1, 't', 't'), ('install_X', 2, 't', 't'),
                ('install_X', 3, 't', 't');
        )sql");
    }
    // Looks at the live schema first, because SQLite refuses an ALTER TABLE that adds a column
    // already there.
    bool has_install_column(const std::string& table) {
        for (const auto& c : f.db.columns(table))
            if (c == "install_tid") return true;
        return false;
    }
    // GoogleTest builds the fixture anew for each test, so every test starts from the same rows
    // and can use id 1 for its own knock or breadcrumb.
    Field f;
};

// One run over every entity type. The expected records are compared as dumped text, which pins the
// order of members and the form of numbers (0.0, not 0) as well as the values.
TEST_F(Resolve, BuildsEveryKindOfRecordFromTheLiveTables) {
    // Knocks, in the order they are queued.
    f.knock(1, "result_1", "2024-03-05 14:07:09");
    // Each knock bends one thing: 2 has an address with no street and no coordinates, 3 a time
    // with an offset and a voter with a blank name, and 6 names walklist 99 and canvasser 9, which
    // do not exist. Knocks 4 and 5 are bent further down, after they are queued.
    f.db.execute("INSERT INTO canvass_results(id, voter_id, walklist_id, canvasser_id, result, notes, canvassed_at, "
                 "result_tid) VALUES (2, 2, 1, 1, 'Canvassed', 'Dog at gate', '2024-03-05T14:07:09Z', 'result_2'), "
                 "(3, 3, 1, 1, 'Not Home', '', '2024-03-05T14:07:09+03:00', 'result_3'), "
                 "(4, 4, 1, 1, 'Moved', NULL, '2024-03-05 08:00:00', 'result_4'), "
                 "(5, 5, 1, 1, 'Not Home', NULL, '2024-03-05 08:00:00', 'result_5'), "
                 "(6, 1, 99, 9, 'Not Home', NULL, '2024-03-05 08:00:00', 'result_6')");
    f.db.commit();
    // Two edits of knock 1 while it waits travel once, with the second's values.
    f.db.execute("UPDATE canvass_results SET notes = 'first' WHERE id = 1");
    f.db.execute("UPDATE canvass_results SET notes = 'second', result = 'Canvassed' WHERE id = 1");
    f.db.commit();
    // Run after the rows were queued, so the batch must show the tables as they are at resolve
    // time. Knock 4 gets the clock's time in place of its NULL, and knock 5 stays in the batch
    // with blank voter fields instead of becoming an orphan.
    quietly(f, "UPDATE canvass_results SET canvassed_at = NULL WHERE id = 4;"
               "DELETE FROM voters WHERE id = 5;");
    // Walklists: 1 mile (assigned, in a campaign), 10, 2.5, none (unassigned, no campaign).
    f.db.execute("UPDATE walklists SET name = name WHERE id = 1");
    // The distances drive planned_km: 10 miles is 16.09344 km and is sent as 16.093, 2.5 miles is
    // 4.02336 km and is sent as 4.023, and a NULL distance is sent as 0.0.
    f.db.execute("INSERT INTO walklists(id, name, total_doors, target_voters, distance_miles, walklist_tid) VALUES "
                 "(2, 'Ten', 12, 40, 10, 'walklist_2'), (3, 'Two and a half', 0, 0, 2.5, 'walklist_3'), "
                 "(4, 'None', 0, 0, NULL, 'walklist_4')");
    f.db.commit();
    // Breadcrumbs: one that resolves, one whose canvasser has no identifier (queued by hand).
    f.db.execute("INSERT INTO track_points(id, canvasser_id, walklist_id, lat, lng, accuracy_m, speed_ms, recorded_at) "
                 "VALUES (1, 1, NULL, -1.3, 36.8, NULL, 1.25, '2024-03-05 14:07:09')");
    f.db.commit();
    // Breadcrumb 2 does exist, so its row becomes an orphan for want of a canvasser_tid and not
    // for want of a record.
    quietly(f, "INSERT INTO track_points(id, canvasser_id, lat, lng, recorded_at) VALUES (2, 3, 0, 0, 'T');");
    queue(f, "track_point", "@T", R"({"id": 2})");
    queue(f, "canvasser", "canvasser_A", R"({"id": 1})");
    queue(f, "canvasser", "canvasser_B", R"({"id": 2})");
    // For an install, the payload's id is the text install_tid, which is the table's key, not a
    // number.
    queue(f, "install", "install_X", R"({"id": "install_X"})");
    queue(f, "install", "install_Y", R"({"id": "install_Y"})");
    // Rows that can name no record.
    queue(f, "result", "no_id", R"({"x": 1})");
    queue(f, "result", "not_json", "{oops");
    // Well-formed payload with a usable id, but canvass_results has no row 999.
    queue(f, "result", "gone", R"({"id": 999})");
    // Id 1 exists in several tables, so it is the unknown entity type alone that makes this row an
    // orphan.
    queue(f, "mystery", "m", R"({"id": 1})");

    const auto r = resolve_all(f);
    // ordered_json keeps members in the order of the text. Plain nlohmann::json sorts keys, which
    // would hide a wrong order in the checks below.
    const auto b = nlohmann::ordered_json::parse(r.batch);
    std::vector<std::string> lists;
    for (const auto& [name, _] : b.items()) lists.push_back(name);
    EXPECT_EQ(lists, (std::vector<std::string>{"canvassers", "walklists", "results", "track_points", "installs"}));

    // The time the fixture's clock gives; only knock 4, which lost its own time, should show it.
    const std::string now = "2024-06-01T12:00:00Z";
    // Street and city are joined with a comma only when both are there: "Moi Avenue, Westlands",
    // but "Westlands" or "Moi Avenue" alone. NULL coordinates become 0.0. A stored time with a
    // space gains T and Z, while one that already has Z or an offset such as +03:00 goes out
    // unchanged. A missing voter, walklist or canvasser gives empty strings, not null.
    const std::vector<std::string> results = {
        R"({"result_tid":"result_1","canvasser_tid":"canvasser_A","walklist_tid":"walklist_A","voter_tid":"voter_A",)"
        R"("voter_name":"Achieng O","address":"Moi Avenue, Westlands","lat":-1.28,"lng":36.82,"result":"Canvassed",)"
        R"("notes":"second","device_recorded_at":"2024-03-05T14:07:09Z","install_tid":""})",
        R"({"result_tid":"result_2","canvasser_tid":"canvasser_A","walklist_tid":"walklist_A","voter_tid":"voter_B",)"
        R"("voter_name":"Brian","address":"Westlands","lat":0.0,"lng":0.0,"result":"Canvassed",)"
        R"("notes":"Dog at gate","device_recorded_at":"2024-03-05T14:07:09Z","install_tid":""})",
        R"({"result_tid":"result_3","canvasser_tid":"canvasser_A","walklist_tid":"walklist_A","voter_tid":"voter_C",)"
        R"("voter_name":"","address":"Moi Avenue","lat":0.0,"lng":0.0,"result":"Not Home",)"
        R"("notes":"","device_recorded_at":"2024-03-05T14:07:09+03:00","install_tid":""})",
        R"({"result_tid":"result_4","canvasser_tid":"canvasser_A","walklist_tid":"walklist_A","voter_tid":"voter_D",)"
        R"("voter_name":"Dan","address":"","lat":1.5,"lng":2.0,"result":"Moved",)"
        R"("notes":"","device_recorded_at":")" + now + R"(","install_tid":""})",
        R"({"result_tid":"result_5","canvasser_tid":"canvasser_A","walklist_tid":"walklist_A","voter_tid":"",)"
        R"("voter_name":"","address":"","lat":0.0,"lng":0.0,"result":"Not Home",)"
        R"("notes":"","device_recorded_at":"2024-03-05T08:00:00Z","install_tid":""})",
        R"({"result_tid":"result_6","canvasser_tid":"","walklist_tid":"","voter_tid":"voter_A",)"
        R"("voter_name":"Achieng O","address":"Moi Avenue, Westlands","lat":-1.28,"lng":36.82,"result":"Not Home",)"
        R"("notes":"","device_recorded_at":"2024-03-05T08:00:00Z","install_tid":""})",
    };
    // ASSERT, not EXPECT: b is const, and indexing a const array past its end is undefined, so a
    // short list has to stop the test before the loop.
    ASSERT_EQ(b["results"].size(), results.size());
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(b["results"][i].dump(), results[i]) << i;

    // walklist_A comes first because its no-change update was queued before the inserts. Its 1
    // mile is 1.609344 km, sent as 1.609. A walklist without a campaign or an assigned canvasser
    // gets empty strings.
    const std::vector<std::string> walklists = {
        R"({"walklist_tid":"walklist_A","name":"Kilimani 1","campaign":"Nairobi Central","assigned_tid":"canvasser_A",)"
        R"("total_doors":1,"target_voters":0,"planned_km":1.609})",
        R"({"walklist_tid":"walklist_2","name":"Ten","campaign":"","assigned_tid":"","total_doors":12,)"
        R"("target_voters":40,"planned_km":16.093})",
        R"({"walklist_tid":"walklist_3","name":"Two and a half","campaign":"","assigned_tid":"","total_doors":0,)"
        R"("target_voters":0,"planned_km":4.023})",
        R"({"walklist_tid":"walklist_4","name":"None","campaign":"","assigned_tid":"","total_doors":0,)"
        R"("target_voters":0,"planned_km":0.0})",
    };
    ASSERT_EQ(b["walklists"].size(), walklists.size());
    for (std::size_t i = 0; i < walklists.size(); ++i) EXPECT_EQ(b["walklists"][i].dump(), walklists[i]) << i;

    // Only breadcrumb 1 is here; the orphan leaves no gap or null in the list. Its missing
    // walklist becomes an empty string and its missing accuracy 0.0.
    EXPECT_EQ(b["track_points"].dump(),
              R"([{"canvasser_tid":"canvasser_A","walklist_tid":"","lat":-1.3,"lng":36.8,"accuracy_m":0.0,)"
              R"("speed_ms":1.25,"recorded_at":"2024-03-05T14:07:09Z","install_tid":""}])");
    EXPECT_EQ(b["canvassers"].dump(),
              R"([{"canvasser_tid":"canvasser_A","username":"wanjiru","full_name":"Wanjiru K",)"
              R"("campaign":"Nairobi Central","voting_username":"wanjiru"},)"
              R"({"canvasser_tid":"canvasser_B","username":"otieno","full_name":"","campaign":"",)"
              R"("voting_username":"otieno"}])");
    ASSERT_EQ(b["installs"].size(), 2u);
    // x is a copy, so it can be changed. The order of the canvasser tids is left open: they are
    // compared sorted, then emptied, and the rest of the record is compared as exact text.
    // Assigning to an existing member keeps its place in an ordered_json.
    auto x = b["installs"][0];
    auto tids = x["canvasser_tids"].get<std::vector<std::string>>();
    std::sort(tids.begin(), tids.end());
    EXPECT_EQ(tids, (std::vector<std::string>{"canvasser_A", "canvasser_B"}));
    x["canvasser_tids"] = nlohmann::ordered_json::array();
    EXPECT_EQ(x.dump(), R"({"install_tid":"install_X","label":"Phone 7","user_agent":"Mozilla/5.0",)"
                        R"("app_version":"1.4.2","first_seen_at":"2024-05-01T08:00:00Z","canvasser_tids":[]})");
    EXPECT_EQ(b["installs"][1].dump(), R"({"install_tid":"install_Y","label":"","user_agent":"","app_version":"",)"
                                       R"("first_seen_at":"2024-05-02T09:00:00Z","canvasser_tids":[]})");

    // Orphans in row order; resolved ids in row order; installs per row.
    std::vector<std::int64_t> orphans;
    // These tids are listed in the order they were queued, so their row ids ascend as orphan_ids
    // must.
    for (const char* tid : {"@T", "no_id", "not_json", "gone", "m"}) orphans.push_back(row_of(f, tid));
    EXPECT_EQ(r.orphan_ids, orphans);
    // Six knocks, four walklists, one breadcrumb, two canvassers and two installs make 15. With
    // the five orphans that accounts for 20 rows, knock 1 counting once despite its two edits.
    EXPECT_EQ(r.resolved_ids.size(), 6u + 4u + 1u + 2u + 2u);
    EXPECT_TRUE(std::is_sorted(r.resolved_ids.begin(), r.resolved_ids.end()));
    // A knock without an install still has an entry, holding an empty string. Canvasser and
    // walklist rows have no entry at all, so code that reads the map must tell "" from a missing
    // key.
    EXPECT_EQ(r.row_installs.at(row_of(f, "result_1")), "");
    EXPECT_EQ(r.row_installs.at(row_of(f, "install_Y")), "install_Y");
    EXPECT_EQ(r.row_installs.count(row_of(f, "canvasser_A")), 0u);
    EXPECT_EQ(r.row_installs.count(row_of(f, "walklist_2")), 0u);
    // Six knocks, the one resolved breadcrumb and two installs; the orphaned breadcrumb adds
    // nothing.
    EXPECT_EQ(r.row_installs.size(), 6u + 1u + 2u);
}

// With the column there and filled, both the record and row_installs must carry its value, where
// the test before expects an empty string.
TEST_F(Resolve, CarriesTheInstallColumnWhenTheTablesHaveIt) {
    for (const char* table : {"canvass_results", "track_points"}) {
        if (!has_install_column(table)) f.db.execute(std::string("ALTER TABLE ") + table + " ADD COLUMN install_tid TEXT");
    }
    f.db.commit();
    f.knock(1, "result_1", "2024-03-05 14:07:09");
    // The knock's row is already queued, so its install is picked up at resolve time. The
    // breadcrumb is written under the guard and then queued by hand, which gives it one row under
    // a tid the test knows.
    quietly(f, "UPDATE canvass_results SET install_tid = 'install_X';"
               "INSERT INTO track_points(id, canvasser_id, lat, lng, recorded_at, install_tid) "
               "VALUES (1, 1, 0, 0, 'T', 'install_X');");
    queue(f, "track_point", "canvasser_A@T", R"({"id": 1})");
    const auto r = resolve_all(f);
    const auto b = nlohmann::ordered_json::parse(r.batch);
    EXPECT_EQ(b["results"][0]["install_tid"], "install_X");
    EXPECT_EQ(b["track_points"][0]["install_tid"], "install_X");
    EXPECT_EQ(r.row_installs.at(row_of(f, "result_1")), "install_X");
    EXPECT_EQ(r.row_installs.at(row_of(f, "canvasser_A@T")), "install_X");
}

// All five lists are written even when empty, in a fixed order. The raw text is compared without
// parsing, so spacing counts too.
TEST_F(Resolve, ACanvasserOnlyBatchKeepsFourEmptyLists) {
    queue(f, "canvasser", "canvasser_A", R"({"id": 1})");
    const auto r = resolve_all(f);
    EXPECT_EQ(r.batch,
              R"({"canvassers":[{"canvasser_tid":"canvasser_A","username":"wanjiru","full_name":"Wanjiru K",)"
              R"("campaign":"Nairobi Central","voting_username":"wanjiru"}],"walklists":[],"results":[],)"
              R"("track_points":[],"installs":[]})");
    EXPECT_TRUE(r.orphan_ids.empty());
}

// The batch's text is what the records' JSON objects dump to: text with quotes, back slashes,
// control characters and other UTF-8, whole and tiny and huge fractions, a source id given as
// text or a whole fraction as the lone lookup would take it (a payload JSON refuses is an orphan),
// and text that is not UTF-8 refused.
TEST_F(Resolve, WritesTheRecordsAsTheirObjectsDumpThem) {
    // Numbers chosen for their written form: a whole 2 must come out as 2.0, 1e-7 as 1e-07, and
    // 12345678901234567890.0 as 1.2345678901234567e+19, the shortest text that reads back as the
    // same double.
    quietly(f, "INSERT INTO track_points(id, canvasser_id, walklist_id, lat, lng, accuracy_m, speed_ms, recorded_at) "
               "VALUES (1, 1, 1, 2, 36.0, 1e-7, 12345678901234567890.0, '2024-03-05 14:07:09');"
               "INSERT INTO voters(id, address_id, full_name, voter_tid) VALUES (6, 1, 'Wanjirũ 😀', 'voter_F');");
    // Written directly, so it queues result_1 itself. The notes are bound as a parameter, so the
    // control bytes reach the column unchanged.
    f.db.execute("INSERT INTO canvass_results(id, voter_id, walklist_id, canvasser_id, result, notes, canvassed_at, "
                 "result_tid) VALUES (1, 6, 1, 1, 'Canvassed', ?, '2024-03-05 14:07:09', 'result_1')",
                 {std::string("He said \"hi\" \\ \n\t\x01\x7f end")});
    f.db.commit();
    queue(f, "track_point", "canvasser_A@T", R"({"id": 1})");
    queue(f, "result", "as_text", R"({"id": "1"})");
    queue(f, "track_point", "as_fraction", R"({"id": 1.0})");
    // 1.5 matches no row, and 01 is not valid JSON because a number may not start with a zero.
    // Both must end up in orphan_ids, in this order.
    queue(f, "result", "half", R"({"id": 1.5})");
    queue(f, "result", "leading_zero", R"({"id":01})");

    const auto r = resolve_all(f);
    const auto b = nlohmann::ordered_json::parse(r.batch);
    // Parsing and dumping again gives the same bytes only if escapes and number forms are the
    // library's own. It cannot show a wrong value, so the checks below look at single members.
    EXPECT_EQ(b.dump(), r.batch) << "the library writes the same text again";
    ASSERT_EQ(b["results"].size(), 2u);
    // result_1 and as_text lead to the same knock, and a record holds nothing of the outbox row it
    // came from, so the two are equal.
    EXPECT_EQ(b["results"][0], b["results"][1]);
    EXPECT_NE(r.batch.find(R"("voter_name":"Wanjirũ 😀")"), std::string::npos) << r.batch;
    EXPECT_NE(r.batch.find(R"("notes":"He said \"hi\" \\ \n\t\u0001)" "\x7f" R"( end")"), std::string::npos) << r.batch;
    ASSERT_EQ(b["track_points"].size(), 2u);
    EXPECT_EQ(b["track_points"][0].dump(),
              R"({"canvasser_tid":"canvasser_A","walklist_tid":"walklist_A","lat":2.0,"lng":36.0,"accuracy_m":1e-07,)"
              R"("speed_ms":1.2345678901234567e+19,"recorded_at":"2024-03-05T14:07:09Z","install_tid":""})");
    EXPECT_EQ(b["track_points"][1], b["track_points"][0]);
    EXPECT_EQ(r.orphan_ids, (std::vector<std::int64_t>{row_of(f, "half"), row_of(f, "leading_zero")}));

    // 0x57 is a W and 0xff can occur nowhere in UTF-8. Knock 1 belongs to voter 6, so one bad name
    // must stop the whole batch, not drop a single record.
    quietly(f, "UPDATE voters SET full_name = CAST(X'57ff' AS TEXT) WHERE id = 6;");
    try {
        resolve_all(f);
        ADD_FAILURE() << "text that is not UTF-8 was written";
    } catch (const std::runtime_error& e) {
        // The message has to name the member, which tells a maintainer which column to look at.
        EXPECT_STREQ(e.what(), "cannot be put into a batch: voter_name holds text that is not UTF-8");
    }
}

// The batch's text against the record objects dumped, for each stored value in every member of
// every kind of record, two records a list: NULL, whole numbers past 2^53 and at both ends of 64
// bits, reals that JSON has no form for, -0.0 and the smallest and largest, text and blobs with
// escapes, NULs, other UTF-8 and long runs (the library's writer buffers 512 bytes at a time), and
// bytes that are not UTF-8, which both refuse. An install has no object maker: its reference is
// written here as the one-record form was.
TEST(WriteBatch, WritesWhatTheRecordObjectsDumpForEveryValue) {
    using sql::Value;
    using OJson = nlohmann::ordered_json;
    const double inf = std::numeric_limits<double>::infinity();
    // One piece is 14 bytes, or 22 once escaped, so the text comes to 56,000 bytes and is written
    // as 88,000, passing the 512-byte buffer many times.
    std::string long_text;
    for (int i = 0; i < 4000; ++i) long_text += "ab\"\\\n\x01 ũ😀/";
    // 9007199254740993 is 2^53 + 1: as an integer it must keep its final 3, while as a double it
    // is already rounded to 9007199254740992. NaN and the infinities are dumped as null. Texts
    // with a NUL inside are given a length, since a plain C string would end there. The refused
    // ones are a lone 0xff, a three-byte character cut short, an overlong form, a surrogate, and a
    // blob starting with 0xfe.
    const std::vector<Value> values = {
        Value(), Value(0), Value(-1), Value(9007199254740993LL), Value(std::numeric_limits<std::int64_t>::max()),
        Value(std::numeric_limits<std::int64_t>::min()), Value(0.0), Value(-0.0), Value(0.1), Value(1e-7),
        Value(5e-324), Value(1.7976931348623157e308), Value(9007199254740993.0), Value(-12.5),
        Value(std::numeric_limits<double>::quiet_NaN()), Value(inf), Value(-inf), Value(""), Value("plain text"),
        Value("2024-03-05 14:07:09"), Value("q\"b\\s/</script>"), Value(std::string("\x01\x1f\x7f\n\t\b\f\r\0z", 11)),
        Value("Wanjirũ 😀 \u2028"), Value(long_text), Value(std::string(70000, 'x')), Value("\xff"),
        Value("ok \xe2\x82"), Value("\xc0\xaf"), Value("\xed\xa0\x80"), Value(sql::Blob{""}),
        Value(sql::Blob{std::string("by\0tes ü", 9)}), Value(sql::Blob{"\xfe\xff"})};
    const canvass::testing::FakeClock clock;
    // The index is the list number that a Resolution::Record carries, and it must agree with the
    // cases in object_of and with widths.
    const char* const lists[] = {"canvassers", "walklists", "results", "track_points", "installs"};
    const std::size_t widths[] = {4, 7, 13, 8, 5};  // the values each kind's maker takes
    // Turns a stored value into JSON with no blanking or conversion; a blob's bytes become a JSON
    // string, so they meet the same UTF-8 check as text.
    auto as = [](const Value& x) -> OJson {
        if (x.is_null()) return nullptr;
        if (x.is_int()) return x.as_int();
        if (x.is_real()) return x.as_double();
        if (x.is_blob()) return x.as_blob().bytes;
        return x.as_text();
    };
    // Lists 0 to 3 return from the switch through the production makers; only 4, the installs,
    // goes on to the reference written out below.
    auto object_of = [&](int list, const std::vector<Value>& row, const std::vector<Value>& tids) -> OJson {
        switch (list) {
            case 0: return canvasser_record(row);
            case 1: return walklist_record(row);
            case 2: return result_record(row, clock);
            case 3: return track_record(row, clock);
        }
        OJson rec = OJson::object();
        rec["install_tid"] = as(row[0]);
        // A blank label, user_agent or app_version becomes an empty string, whereas install_tid
        // and the canvasser tids are taken as stored, so a NULL there is written as null.
        rec["label"] = record_blank(row[1]) ? OJson("") : as(row[1]);
        rec["user_agent"] = record_blank(row[2]) ? OJson("") : as(row[2]);
        rec["app_version"] = record_blank(row[3]) ? OJson("") : as(row[3]);
        rec["first_seen_at"] = _iso(row[4], clock);
        rec["canvasser_tids"] = OJson::array();
        for (const auto& t : tids) rec["canvasser_tids"].push_back(as(t));
        return rec;
    };
    // A walklist's distance is a number (text there fails before any text is written).
    auto row_of_kind = [&](int list, const Value& v) {
        std::vector<Value> row(widths[list], v);
        // Index 6 is the last of a walklist's seven values, the distance. With 2.5 put there, the
        // other six members still get the text or blob under test.
        if (list == 1 && (v.is_text() || v.is_blob())) row[6] = Value(2.5);
        return row;
    };
    // The text, or that it was refused.
    auto outcome = [](auto&& write) -> std::string {
        try {
            return write();
        } catch (const std::exception&) {
            // The two sides throw different exception types with different messages, so only the
            // fact of a refusal is compared.
            return "refused";
        }
    };
    // Counted because two refusals compare equal: without the total, a valid value that both sides
    // refused would pass unnoticed.
    std::size_t refused = 0;
    for (std::size_t at = 0; at < values.size(); ++at) {
        SCOPED_TRACE("value " + std::to_string(at));
        const Value& v = values[at];
        // The value under test is followed by an ordinary tid, so the separator inside
        // canvasser_tids is covered as well.
        const std::vector<Value> tids = {v, Value("canvasser_A")};
        const std::string expected = outcome([&] {
            OJson batch = OJson::object();
            // The empty lists are made first, in order, so filling them from 4 down to 0 does not
            // change the order of the batch's members.
            for (const char* name : lists) batch[name] = OJson::array();
            for (int list = 4; list >= 0; --list) {
                const auto row = row_of_kind(list, v);
                for (int copy = 0; copy < 2; ++copy) batch[lists[list]].push_back(object_of(list, row, tids));
            }
            return batch.dump();
        });
        const std::string written = outcome([&] {
            // Records go in from list 4 down to 0, so write_batch has to sort them into their
            // lists itself. Two copies of each make it write a comma between records.
            std::vector<Resolution::Record> records;
            for (int list = 4; list >= 0; --list) {
                std::vector<Value> with_key = {Value(7)};  // the position the readers put first
                const auto row = row_of_kind(list, v);
                with_key.insert(with_key.end(), row.begin(), row.end());
                // Every column has the same name, so the values can be told apart only by
                // position. Both copies of a row share this one list of names.
                auto names = std::make_shared<const std::vector<std::string>>(with_key.size(), "c");
                for (int copy = 0; copy < 2; ++copy)
                    records.push_back({list, sql::Row(names, with_key), 1, list == 4 ? tids : std::vector<Value>{}});
            }
            return write_batch(std::move(records), clock);
        });
        EXPECT_EQ(written, expected);
        refused += written == "refused";
    }
    EXPECT_EQ(refused, 5u) << "the four texts and the blob that are not UTF-8";
}

TEST(PlannedKm, MilesToKilometresHalvesToEven) {
    // Compared exactly, with no tolerance: half a mile is 0.804672 km and must give the very
    // double that 0.805 names, which is also what keeps the dumped number short.
    const struct {
        double miles, km;
    } cases[] = {{1, 1.609}, {10, 16.093}, {2.5, 4.023}, {0.5, 0.805}};
    for (const auto& c : cases) EXPECT_EQ(planned_km(c.miles), c.km) << c.miles;
}

}  // namespace
}  // namespace canvass::fieldsync
