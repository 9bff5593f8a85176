// A linked computer reading its own station's admin copy back page by page.
#include <gtest/gtest.h>

#include <set>

#include "core/url.h"
#include "premises_fixture.h"

namespace canvass::store::premises_link {
namespace {

// Two stations but a computer for only one of them: every page is requested with KE-001's key, and
// KE-002 is there so that tests can give it rows that must not show up.
struct ExportTest : PremisesTest {
    StationRow mine, theirs;
    Computer pc;
    void SetUp() override {
        PremisesTest::SetUp();
        mine = add_station("KE-001");
        theirs = add_station("KE-002");
        pc = linked_computer("KE-001");
    }
    // The query goes into the URL as given, so callers encode special characters themselves, such
    // as "|" as %7C.
    web::TestResponse page(const std::string& query) {
        return station.get("/api/v2/premises/export?" + query, pc.header());
    }
    // `n` track points of the station: canvassers c0..c(n/10), ten points each.
    void add_points(const StationRow& s, int n) {
        // Integer division groups the points: i = 37 gives canvasser c0003 at minute 07. Padding
        // to four digits makes text order equal number order, which the expected cursors rely on.
        pg().q("INSERT INTO field_track_points (station_tid, canvasser_tid, recorded_at, lat, lng) "
               "SELECT $1, 'c' || lpad((i / 10)::text, 4, '0'), '2026-05-01T10:' || lpad((i % 10)::text, 2, '0'), "
               "-1.2, 36.8 FROM generate_series(0, $2 - 1) AS i",
               {s.station_tid, n});
    }
    // Numbering starts at 1 here, so prefix "r" gives r0001, r0002 and so on. The latitude -1.25
    // is exact in binary, so a whole row can be compared as JSON.
    void add_results(const StationRow& s, const std::string& prefix, int n) {
        pg().q("INSERT INTO field_results (result_tid, station_tid, result, canvassed_at, lat) "
               "SELECT $2 || lpad(i::text, 4, '0'), $1, 'supporter', '2026-05-01T10:00:00Z', -1.25 "
               "FROM generate_series(1, $3) AS i",
               {s.station_tid, prefix, n});
    }
};

TEST_F(ExportTest, TheQueryIsCheckedBeforeAnythingIsRead) {
    struct Case {
        std::string query;
        std::string error;
    };
    // Table names are case-sensitive. A track_points cursor is two parts joined by one bar, so
    // none or two bars are refused, while the other tables take a single key and refuse any bar.
    const std::vector<Case> cases = {
        {"", "Unknown table"},
        {"table=", "Unknown table"},
        {"table=voters", "Unknown table"},
        {"table=Results", "Unknown table"},
        {"table=track_points&after=c0001", "Bad cursor"},
        {"table=track_points&after=c0001%7Ca%7Cb", "Bad cursor"},
        {"table=results&after=r1%7Cr2", "Bad cursor"},
        {"table=canvassers&after=%7C", "Bad cursor"},
    };
    for (const auto& c : cases) {
        auto r = page(c.query);
        EXPECT_EQ(r.status, 400) << c.query << ": " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.query;
    }
    // The four real names are accepted even with no rows stored: an empty table is a normal answer
    // with a null next, not an error.
    for (const char* table : {"canvassers", "walklists", "results", "track_points"}) {
        auto r = page(std::string("table=") + table);
        ASSERT_EQ(r.status, 200) << table;
        EXPECT_EQ(r.json(), (Json{{"table", table}, {"rows", Json::array()}, {"next", nullptr}}));
    }
}

TEST_F(ExportTest, PagesEndExactlyAndLimitsAreBroughtIntoRange) {
    add_results(mine, "r", 3);
    add_results(theirs, "r-theirs", 5);
    // Three rows at a limit of three: next is already null, so a reader is not sent to fetch an
    // empty fourth page.
    auto exact = page("table=results&limit=3").json();
    EXPECT_EQ(exact["rows"].size(), 3u);
    EXPECT_TRUE(exact["next"].is_null());

    auto first = page("table=results&limit=2").json();
    ASSERT_EQ(first["rows"].size(), 2u);
    // The cursor is the key of the last row given, and the next page starts strictly after it, so
    // r0003 comes alone.
    EXPECT_EQ(first["next"], "r0002");
    auto last = page("table=results&limit=2&after=r0002").json();
    ASSERT_EQ(last["rows"].size(), 1u);
    EXPECT_EQ(last["rows"][0]["result_tid"], "r0003");
    EXPECT_TRUE(last["next"].is_null());

    // A result row as it travels: its columns only, numbers as numbers.
    EXPECT_EQ(last["rows"][0],
              (Json{{"result_tid", "r0003"}, {"walklist_tid", nullptr}, {"voter_tid", nullptr},
                    {"canvasser_tid", nullptr}, {"result", "supporter"}, {"notes", ""}, {"voter_name", ""},
                    {"street", ""}, {"lat", -1.25}, {"lng", nullptr}, {"canvassed_at", "2026-05-01T10:00:00Z"}}));

    // Zero and negative limits are raised to 1. The last value is " 1 " once decoded, and the
    // spaces around the number are ignored.
    for (const char* limit : {"0", "-5", "%201%20"}) {
        auto r = page(std::string("table=results&limit=") + limit).json();
        EXPECT_EQ(r["rows"].size(), 1u) << limit;
        EXPECT_EQ(r["next"], "r0001") << limit;
    }
    // Another station's rows never show, whatever the cursor.
    auto after_theirs = page("table=results&after=r-theirs0001").json();
    // The second character tells the stations apart: "r0001" has '0' there, "r-theirs0001" has
    // '-'. The row count is left open, as it depends on where the foreign cursor sorts.
    for (const auto& row : after_theirs["rows"]) EXPECT_EQ(row["result_tid"].get<std::string>()[1], '0');
    EXPECT_EQ(page("table=results&after=a").json()["rows"].size(), 3u);

    // Two points more than the largest page of 5000. Point 4999 is c0499 at 10:09, the expected
    // cursor, which leaves c0500 at 10:00 and 10:01 for the tail.
    add_points(mine, 5002);
    // A limit that is too large and one that is not a whole number, the empty one included, both
    // end up at 5000.
    for (const char* limit : {"99999", "abc", "2.5", ""}) {
        auto r = page(std::string("table=track_points&limit=") + limit).json();
        EXPECT_EQ(r["rows"].size(), 5000u) << limit;
        EXPECT_EQ(r["next"], "c0499|2026-05-01T10:09") << limit;
    }
    auto tail = page("table=track_points&after=" + core::percent_encode("c0499|2026-05-01T10:09")).json();
    ASSERT_EQ(tail["rows"].size(), 2u);
    EXPECT_EQ(tail["rows"][0]["canvasser_tid"], "c0500");
    EXPECT_EQ(tail["rows"][1]["recorded_at"], "2026-05-01T10:01");
    EXPECT_TRUE(tail["next"].is_null());
}

// A track point's time is kept as the phone sent it and may hold a "|", which no cursor can
// carry: no page ends on such a point, so the walk never asks for a page it would be refused.
TEST_F(ExportTest, TrackPointsWhoseTimeHoldsABarNeverEndAPage) {
    // Listed in the order the export gives them, by canvasser and then time, so the walk can be
    // compared with this list directly.
    const std::vector<std::pair<std::string, std::string>> points = {
        {"c1", "10:00|a"}, {"c1", "10:01"}, {"c1", "10:02|b"}, {"c1", "10:02|c"}, {"c1", "10:03"},
        {"c2", "10:00"},   {"c2", "10:01|d"}};
    for (const auto& [canvasser, at] : points)
        pg().q("INSERT INTO field_track_points (station_tid, canvasser_tid, recorded_at, lat, lng) "
               "VALUES ($1, $2, $3, -1.2, 36.8)",
               {mine.station_tid, canvasser, at});
    for (int limit : {1, 2, 3, 7}) {
        SCOPED_TRACE(limit);
        std::vector<std::pair<std::string, std::string>> walked;
        std::string after;
        // The bound turns a cursor that never moves on into a failed comparison instead of an
        // endless loop.
        for (int calls = 0; calls < 20; ++calls) {
            std::string query = "table=track_points&limit=" + std::to_string(limit);
            if (!after.empty()) query += "&after=" + core::percent_encode(after);
            auto r = page(query);
            ASSERT_EQ(r.status, 200) << after << ": " << r.body;
            const Json body = r.json();
            // A page may run past its limit to reach a point that can end it. The longest run of
            // barred times is two, so with limit 1 the page after 10:01 holds 10:02|b, 10:02|c and
            // 10:03, three rows.
            EXPECT_LE(body["rows"].size(), static_cast<std::size_t>(limit) + 2);
            for (const auto& row : body["rows"]) walked.emplace_back(row["canvasser_tid"], row["recorded_at"]);
            if (body["next"].is_null()) break;
            after = body["next"];
            EXPECT_EQ(after.find('|'), after.rfind('|')) << after;
        }
        // Comparing the ordered lists catches a point that was lost, repeated or moved.
        EXPECT_EQ(walked, points);
    }
}

TEST_F(ExportTest, AWalkOfTheFourTablesGivesEachOwnRowOnce) {
    add_results(mine, "r", 23);
    add_results(theirs, "q", 23);
    add_points(mine, 37);
    // Both stations get the same canvasser tids and times, so a foreign point cannot be told by
    // its key. It would show up as a repeat, or, for the three points beyond 37, as a wrong total.
    add_points(theirs, 40);
    for (int i = 0; i < 9; ++i) {
        for (const auto* s : {&mine, &theirs}) {
            // The letter marks the owner, giving cv-m0 for the reader's station and cv-t0 for the
            // other, which the check for "-t" below depends on.
            const std::string id = (s == &mine ? "m" : "t") + std::to_string(i);
            pg().q("INSERT INTO field_canvassers (canvasser_tid, station_tid, username, active, created_at) "
                   "VALUES ($1, $2, $1, $3, '2026-05-01 10:00:00')",
                   {"cv-" + id, s->station_tid, i % 2 == 0});
            pg().q("INSERT INTO field_walklists (walklist_tid, station_tid, name, total_doors, distance_miles) "
                   "VALUES ($1, $2, 'W', $3, 1.5)",
                   {"wl-" + id, s->station_tid, i});
        }
    }
    // Own rows only. None of the counts divides by the page size of 4, so each walk ends on a
    // partly filled page: 9 rows come as 4, 4 and 1.
    const std::map<std::string, std::size_t> expected = {
        {"canvassers", 9}, {"walklists", 9}, {"results", 23}, {"track_points", 37}};
    // Track points are left out because no single column identifies them; their key is built from
    // canvasser and time in the loop.
    const std::map<std::string, std::string> key_of = {
        {"canvassers", "canvasser_tid"}, {"walklists", "walklist_tid"}, {"results", "result_tid"}};
    for (const auto& [table, n] : expected) {
        std::set<std::string> seen;
        std::string after;
        for (int pages = 0; pages < 100; ++pages) {
            auto r = page("table=" + table + "&limit=4" + (after.empty() ? "" : "&after=" + core::percent_encode(after)));
            ASSERT_EQ(r.status, 200) << r.body;
            const Json j = r.json();
            for (const auto& row : j["rows"]) {
                const std::string key = table == "track_points"
                                            ? row["canvasser_tid"].get<std::string>() + "|" +
                                                  row["recorded_at"].get<std::string>()
                                            : row[key_of.at(table)].get<std::string>();
                EXPECT_TRUE(seen.insert(key).second) << table << " twice: " << key;
                EXPECT_FALSE(row.contains("station_tid"));
                EXPECT_FALSE(row.contains("received_at"));
            }
            if (j["next"].is_null()) break;
            after = j["next"];
        }
        EXPECT_EQ(seen.size(), n) << table;
        for (const auto& key : seen) {
            EXPECT_NE(key.rfind("q", 0), 0u) << key;
            EXPECT_EQ(key.find("-t"), std::string::npos) << key;
        }
    }
    // The canvassers' and walklists' own forms.
    const Json c = page("table=canvassers&limit=1").json()["rows"][0];
    EXPECT_EQ(c["canvasser_tid"], "cv-m0");
    EXPECT_EQ(c["active"], true);
    EXPECT_EQ(c["created_at"], "2026-05-01 10:00:00");
    // The second walklist is wl-m1, seeded with i = 1 as its total_doors. Its distance_miles was
    // stored as 1.5 but is not exported, and the exact size catches any column added to the row.
    const Json w = page("table=walklists&limit=2").json()["rows"][1];
    EXPECT_EQ(w["total_doors"], 1);
    EXPECT_FALSE(w.contains("distance_miles"));
    EXPECT_EQ(w.size(), 12u);
}

// Suspending the station does not close the export to its linked computer.
TEST_F(ExportTest, ASuspendedStationsComputerStillReadsItsRows) {
    add_results(mine, "r", 1);
    set_station_status(mine.station_tid, "suspended");
    EXPECT_EQ(page("table=results").json()["rows"].size(), 1u);
}

}  // namespace
}  // namespace canvass::store::premises_link
