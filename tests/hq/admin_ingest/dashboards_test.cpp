// The admins' read routes on a seeded copy through the real start-up: progress and results with
// their filters and limits, live positions and trails on the test clock, walklist coverage, and
// the reading of station times.
#include <gtest/gtest.h>

#include "core/numbers.h"
#include "core/timefmt.h"
#include "hq/admin_ingest/dashboards.h"
#include "hq/admin_ingest/dashboards_fixture.h"

namespace canvass::store::admin_ingest {
namespace {

TEST_F(Dashboards, EveryRouteRefusesACanvasser) {
    as_canvasser();
    // The unknown station would earn a 404 from an admin. Getting 403 shows that the role is
    // checked before the arguments.
    for (const char* path : {"/progress?station=NOPE", "/results?station=NOPE", "/live?station=NOPE",
                             "/canvassers/canvasser_1/track", "/coverage?station=NOPE", "/summary"}) {
        auto r = get(std::string("/api/v2/admin") + path);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.json(), Json({{"error", "Admin only"}})) << path;
    }
}

TEST_F(Dashboards, AnUnreachablePlatformDatabaseIs503OnEveryRoute) {
    // Seeded while the relay still passes traffic, since this insert needs the same database that
    // is cut off next.
    canvasser("canvasser_1", "station_A", "Ann");
    relay.cut();
    for (const char* path : {"/progress?station=ABC", "/results", "/live", "/canvassers/canvasser_1/track",
                             "/coverage", "/summary"}) {
        auto r = get(std::string("/api/v2/admin") + path);
        EXPECT_EQ(r.status, 503) << path << r.body;
        EXPECT_EQ(r.error(), PLATFORM_UNREACHABLE_MESSAGE) << path;
    }
    relay.restore();
}

// PostgreSQL text holds no NUL: such a value names no station (each route's own answer, and no
// outage on the way) and is otherwise refused as the caller's to mend, never a server error.
TEST_F(Dashboards, ANulInAnArgumentIsTheCallersToMendOnEveryRoute) {
    // With this canvasser present, the 404 for "canvasser%001" comes from the NUL in the path and
    // not from an empty table.
    canvasser("canvasser_1", "station_A", "Ann");
    const std::string kNul = "Remove the NUL characters from the text and send it again.";
    struct Case {
        std::string path;
        int status;
        std::string error;
    };
    // The NUL is placed alone, in the middle and at the end of a value. Filters answer 400 with
    // the mending text, while a station or a canvasser in the path answers as unknown.
    const Case cases[] = {
        {"/results?canvasser_tid=canvasser_1%00", 400, kNul},
        {"/results?walklist_tid=%00", 400, kNul},
        {"/results?result=Canvassed%00x", 400, kNul},
        {"/results?since=2026%00", 400, kNul},
        {"/progress?campaign_tid=%00", 400, kNul},
        {"/canvassers/canvasser_1/track?since=%00", 400, kNul},
        {"/canvassers/canvasser_1/track?walklist_tid=a%00b", 400, kNul},
        {"/canvassers/canvasser%001/track", 404, "Unknown canvasser"},
        {"/results?station=%00", 404, "Unknown polling station"},
        {"/progress?station=AB%00C", 404, "Unknown polling station"},
        {"/live?station=station_A%00", 404, "Unknown polling station"},
        {"/coverage?station=%00", 404, "Unknown polling station"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        auto r = get("/api/v2/admin" + c.path);
        // Taking the text also ends the capture. GoogleTest allows one stdout capture at a time,
        // so each round must close its own before the next begins.
        const std::string said = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        EXPECT_EQ(r.json(), Json({{"error", c.error}})) << c.path;
        // The log is checked as well as the status: a database error over a bad argument must not
        // be reported as an outage.
        EXPECT_EQ(said.find("unreachable"), std::string::npos) << c.path << ": " << said;
    }
    // The explicit length of 4 keeps the NUL in the string. Built from the bare literal it would
    // stop at "ABC", which is a real station.
    auto r = client.post("/api/v2/admin/backfill", Json{{"station", std::string("ABC\0", 4)}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "Name the station");
}

// Three walklists at two stations and three hand-made results are set beside 501 bulk rows, so
// filters can be checked by exact ids and limits by row counts.
TEST_F(Dashboards, ProgressAndResultsFilterByTheirRules) {
    canvasser("canvasser_1", "station_A", "Ann");
    walklist("walklist_1", "station_A", "North", "canvasser_1", 10, 4, 1.5, "2026-11-01 09:00:00", "campaign_1");
    walklist("walklist_2", "station_A", "South", std::nullopt, 5, 0, 0, std::nullopt, "campaign_2");
    // canvasser_ghost has no row in field_canvassers, so this walklist and result_3 show how a
    // missing name is answered.
    walklist("walklist_3", "station_S", "East", "canvasser_ghost", 3, 1, 0, "2026-11-01T08:00:00Z", "campaign_1");
    result("result_1", "station_A", "walklist_1", "canvasser_1", "Supporter", "2026-11-01 08:00:00");
    // The receipt time is pinned so that its rendered form can be compared below; the .7 seconds
    // show that fractions are cut and not rounded.
    platform.q("UPDATE field_results SET received_at = '2026-11-01 08:00:05.7+00' WHERE result_tid = 'result_1'");
    // The same moment as result_1, written with a T. Times are compared as text, and "T" sorts
    // after a blank, so this row counts as the newer of the two.
    result("result_2", "station_A", "walklist_1", "canvasser_1", "Not Home", "2026-11-01T08:00:00Z");
    result("result_3", "station_S", "walklist_3", "canvasser_ghost", "Supporter", "2026-10-31 23:59:59");
    // 501 rows are one more than the largest answer of 500, so the cap shows. Their January times
    // sort behind the three results above, and their station has no walklists, which keeps it out
    // of the progress answer.
    platform.q("INSERT INTO field_results (result_tid, station_tid, canvasser_tid, result, canvassed_at) "
               "SELECT 'bulk_' || g, 'station_X', 'canvasser_9', 'Moved', '2026-01-01 ' || lpad(g::text, 6, '0') "
               "FROM generate_series(1, 501) g");

    // Station and campaign filters combine. An empty station means no filter, a station may be
    // named by code or by tid, and an unknown one is a 404 even when the campaign matches rows.
    struct ProgressCase {
        const char* query;
        int status;
        Names stations;
        Names walklists;
    } progress_cases[] = {
        {"", 200, {"ABC", "SUS"}, {"walklist_1", "walklist_2", "walklist_3"}},
        {"?station=", 200, {"ABC", "SUS"}, {"walklist_1", "walklist_2", "walklist_3"}},
        {"?campaign_tid=campaign_1", 200, {"ABC", "SUS"}, {"walklist_1", "walklist_3"}},
        {"?station=ABC&campaign_tid=campaign_1", 200, {"ABC"}, {"walklist_1"}},
        {"?station=station_S", 200, {"SUS"}, {"walklist_3"}},
        {"?station=NOPE&campaign_tid=campaign_1", 404, {}, {}},
    };
    for (const auto& c : progress_cases) {
        auto r = get(std::string("/api/v2/admin/progress") + c.query);
        ASSERT_EQ(r.status, c.status) << c.query;
        if (c.status != 200) {
            EXPECT_EQ(r.error(), "Unknown polling station");
            continue;
        }
        EXPECT_EQ(col(r.json()["stations"], "code"), c.stations) << c.query;
        EXPECT_EQ(col(r.json()["walklists"], "walklist_tid"), c.walklists) << c.query;
    }
    const Json all = get("/api/v2/admin/progress").json();
    // The station line sums its two walklists: 10 + 5 doors, 4 + 0 done, one of them unassigned.
    // The last knock is that of walklist_1, as walklist_2 has none.
    EXPECT_EQ(all["stations"][0], Json({{"code", "ABC"}, {"name", "Alpha"}, {"ward_code", "ward1"}, {"walklists", 2},
                                        {"doors", 15}, {"done", 4}, {"last_knock_at", "2026-11-01 09:00:00"},
                                        {"unassigned", 1}}));
    EXPECT_EQ(all["walklists"][0],
              Json({{"walklist_tid", "walklist_1"}, {"station", "ABC"}, {"name", "North"}, {"assigned_to_tid", "canvasser_1"},
                    {"canvasser", "Ann"}, {"total_doors", 10}, {"completed_doors", 4}, {"distance_miles", 1.5},
                    {"scope_level", "ward"}, {"ward_code", "w1"}, {"last_knock_at", "2026-11-01 09:00:00"}}));
    EXPECT_EQ(all["walklists"][2]["canvasser"], nullptr);  // assigned, but not in the copy

    // The since filter compares text too: "2026-11-01T08:00:00Z" leaves out result_1, whose blank
    // sorts before the T although the moment is the same. Limits of 0 and -5 become 1, while 1000
    // and a number too long for an integer become 500. "lots" and "2.5" fall back to 100, and
    // blanks around 37 are ignored.
    struct ResultsCase {
        const char* query;
        int status;
        Names tids;       // exact, or empty with `count` set
        std::size_t count;
    } results_cases[] = {
        {"?station=ABC", 200, {"result_2", "result_1"}, 2},  // the T form sorts after the blank
        {"?station=&result=Supporter", 200, {"result_1", "result_3"}, 2},
        {"?since=2026-11-01", 200, {"result_2", "result_1"}, 2},
        {"?since=2026-11-01T08:00:00Z", 200, {"result_2"}, 1},
        {"?canvasser_tid=canvasser_1&walklist_tid=walklist_1&limit=1", 200, {"result_2"}, 1},
        {"?station=SUS", 200, {"result_3"}, 1},
        {"?station=NOPE&result=Supporter", 404, {}, 0},
        {"", 200, {}, 100},
        {"?limit=0", 200, {}, 1},
        {"?limit=-5", 200, {}, 1},
        {"?limit=1000", 200, {}, 500},
        {"?limit=99999999999999999999", 200, {}, 500},
        {"?limit=lots", 200, {}, 100},
        {"?limit=2.5", 200, {}, 100},
        {"?limit=%2037%20", 200, {}, 37},
    };
    for (const auto& c : results_cases) {
        auto r = get(std::string("/api/v2/admin/results") + c.query);
        ASSERT_EQ(r.status, c.status) << c.query;
        if (c.status != 200) {
            EXPECT_EQ(r.error(), "Unknown polling station");
            continue;
        }
        ASSERT_TRUE(r.json().is_array()) << c.query;
        EXPECT_EQ(r.json().size(), c.count) << c.query;
        // The limit cases leave the ids empty and are checked by size alone.
        if (!c.tids.empty()) {
            EXPECT_EQ(col(r.json(), "result_tid"), c.tids) << c.query;
        }
    }
    const Json sus = get("/api/v2/admin/results?station=SUS").json()[0];
    // Answers name the station by its code, although the rows store its tid.
    EXPECT_EQ(sus["station"], "SUS");
    EXPECT_EQ(sus["canvasser"], nullptr);
    const Json one = get("/api/v2/admin/results?station=ABC&result=Supporter").json()[0];
    EXPECT_EQ(one, Json({{"result_tid", "result_1"}, {"station", "ABC"}, {"walklist_tid", "walklist_1"},
                         {"voter_tid", "voter_result_1"}, {"voter_name", "Voter Secret"}, {"street", "Moi Avenue"},
                         {"canvasser_tid", "canvasser_1"}, {"canvasser", "Ann"}, {"result", "Supporter"},
                         {"notes", "note"}, {"lat", -1.2345}, {"lng", 36.8765},
                         {"canvassed_at", "2026-11-01 08:00:00"}, {"received_at", "Sun, 01 Nov 2026 08:00:05 GMT"}}));
}

TEST(StationTimes, ReadInBothForms) {
    // The reference moment, taken from the UTC form that the other spellings must equal.
    const double eight = at("2026-11-01T08:00:00Z");
    // Station times come with a blank or a T, with or without a zone; one without a zone is read
    // as UTC. 11:00 at +03:00 is 08:00 UTC, and a bare date is its midnight. Two blanks, plain
    // words, null and a number give no time instead of an error.
    struct Case {
        Json t;
        std::optional<double> unix;
    } cases[] = {
        {"2026-11-01 08:00:00", eight},
        {"2026-11-01T08:00:00Z", eight},
        {"2026-11-01T11:00:00+03:00", eight},  // a written offset is applied
        {"2026-11-01 08:00:00.25", eight + 0.25},
        {"2026-11-01", at("2026-11-01T00:00:00Z")},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {"letters", std::nullopt},
        {"2026-11-01  08:00:00", std::nullopt},
        {5, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(_parse_ts(c.t), c.unix) << c.t.dump();
    // The overload for an optional text gives no time when the optional is empty.
    EXPECT_EQ(_parse_ts(std::optional<std::string>()), std::nullopt);
}

TEST_F(Dashboards, LiveShowsTheNewestUsableFixWithinTheWindow) {
    // Ages are counted from this fixed noon, so the expected minutes do not depend on when the
    // test runs.
    app.clock().set(at("2026-11-01T12:00:00Z"));
    canvasser("canvasser_1", "station_A", "Ann");
    canvasser("canvasser_2", "station_A", "Ben");
    canvasser("canvasser_4", "station_A", "Dee");
    canvasser("canvasser_5", "station_A", "Eve");
    fix("station_A", "canvasser_1", "2026-11-01 11:30:00", -1.28, 10.0);
    fix("station_A", "canvasser_1", "2026-11-01 11:50:00", -1.29, 80.0);        // poor: passed over
    fix("station_A", "canvasser_1", "2026-11-01 11:55:00", -1.30, std::nullopt);  // no accuracy: passed over
    // canvasser_2 has a row at station_A but the newest fix at station_S. Without a station filter
    // that fix wins, 2 minutes old; asking for ABC falls back to the one at 11:40, 20 minutes old.
    fix("station_S", "canvasser_2", "2026-11-01T11:58:00Z", -1.31);
    fix("station_A", "canvasser_2", "2026-11-01 11:40:00", -1.32);
    // A fix ahead of the clock is shown as 0 minutes old, never as a negative age.
    fix("station_A", "canvasser_3", "2026-11-01T13:00:00Z", -1.33);  // in the future; not in the copy
    fix("station_A", "canvasser_4", "2026-11-01T11:00:00+03:00", -1.34);  // 08:00 UTC
    // A time that cannot be read has no age, so canvasser_5 appears in none of the answers.
    fix("station_A", "canvasser_5", "yesterday", -1.35);

    // The window includes its edge: a fix 30 minutes old is in at 30 and out at 29. At -1 even the
    // future fix, counted as 0, is out. A window that is not a number gives the same rows as no
    // window, whose default reaches back at least the 240 minutes of canvasser_4.
    struct Case {
        const char* query;
        int status;
        Names order;
        std::vector<long long> minutes;
    } cases[] = {
        {"?within_minutes=30", 200, {"canvasser_3", "canvasser_2", "canvasser_1"}, {0, 2, 30}},
        {"?within_minutes=29", 200, {"canvasser_3", "canvasser_2"}, {0, 2}},
        {"?within_minutes=-1", 200, {}, {}},
        {"?within_minutes=soon", 200, {"canvasser_3", "canvasser_2", "canvasser_1", "canvasser_4"}, {0, 2, 30, 240}},
        {"", 200, {"canvasser_3", "canvasser_2", "canvasser_1", "canvasser_4"}, {0, 2, 30, 240}},
        {"?station=ABC", 200, {"canvasser_3", "canvasser_2", "canvasser_1", "canvasser_4"}, {0, 20, 30, 240}},
        {"?station=SUS&within_minutes=", 200, {"canvasser_2"}, {2}},
        {"?station=NOPE", 404, {}, {}},
    };
    for (const auto& c : cases) {
        auto r = get(std::string("/api/v2/admin/live") + c.query);
        ASSERT_EQ(r.status, c.status) << c.query;
        if (c.status != 200) {
            EXPECT_EQ(r.error(), "Unknown polling station");
            continue;
        }
        const Json rows = r.json()["canvassers"];
        EXPECT_EQ(col(rows, "canvasser_tid"), c.order) << c.query;
        std::vector<long long> minutes;
        for (const auto& row : rows) minutes.push_back(row["minutes_ago"]);
        EXPECT_EQ(minutes, c.minutes) << c.query;
        EXPECT_EQ(r.json()["count"], c.order.size()) << c.query;
    }
    const Json all = get("/api/v2/admin/live").json()["canvassers"];
    // The station given is the one the fix came from, SUS, and not the ABC of the canvasser's own
    // row. The recorded time is returned as it was stored.
    EXPECT_EQ(all[1], Json({{"canvasser_tid", "canvasser_2"}, {"lat", -1.31}, {"lng", 36.8},
                            {"recorded_at", "2026-11-01T11:58:00Z"}, {"accuracy_m", 5.0}, {"full_name", "Ben"},
                            {"station", "SUS"}, {"minutes_ago", 2}}));
    // canvasser_3 has fixes but no canvasser row, so the position is kept and the name is null.
    EXPECT_EQ(all[0]["full_name"], nullptr);
}

// Each trail is laid along a meridian with one fix a minute, so a distance in metres north is also
// the distance walked. Unlike the live view, trails accept a fix without accuracy and leave out
// only the poor one.
TEST_F(Dashboards, TrailsDrawUsableFixesAndMeasureTheWalk) {
    const double lat = -1.28;
    // Steps of 500 m in a minute and of 3 m add no distance, yet their fixes stay usable and are
    // drawn. In "poor" the middle fix is dropped, and the 100 m between its neighbours counts as
    // 0.1 km.
    struct Case {
        const char* who;
        std::vector<std::pair<double, std::optional<double>>> fixes;  // metres north, accuracy
        std::size_t usable;
        double km;
    } cases[] = {
        {"none", {}, 0, 0.0},
        {"one", {{0, 5.0}}, 1, 0.0},
        {"jump", {{0, 5.0}, {500, 5.0}}, 2, 0.0},
        {"still", {{0, 5.0}, {3, 5.0}}, 2, 0.0},
        {"walk", {{0, 5.0}, {100, 5.0}}, 2, 0.1},
        {"poor", {{0, 5.0}, {50, 80.0}, {100, std::nullopt}}, 2, 0.1},
    };
    for (const auto& c : cases) {
        const std::string tid = std::string("canvasser_") + c.who;
        canvasser(tid, "station_A", c.who);
        // The minute is added as a single digit after "08:0", so a trail in this table may hold at
        // most ten fixes.
        int minute = 0;
        for (const auto& [m, acc] : c.fixes)
            fix("station_A", tid, "2026-11-01 08:0" + std::to_string(minute++) + ":00", north(lat, m), acc);
        auto r = get("/api/v2/admin/canvassers/" + tid + "/track");
        ASSERT_EQ(r.status, 200) << c.who;
        const Json t = r.json();
        EXPECT_EQ(t["canvasser_tid"], tid);
        EXPECT_EQ(t["canvasser_name"], c.who);
        EXPECT_EQ(t["station"], "ABC");
        EXPECT_EQ(t["fixes"], c.fixes.size()) << c.who;
        EXPECT_EQ(t["usable_fixes"], c.usable) << c.who;
        EXPECT_EQ(t["polyline"].size(), c.usable) << c.who;
        // Miles come from the rounded kilometres: 0.1 times 0.621371 is 0.0621, kept as 0.062.
        EXPECT_EQ(t["covered"], Json({{"km", c.km}, {"miles", core::round_half_even(c.km * 0.621371, 3)}})) << c.who;
        // The source depends on usable fixes and not on distance, so "jump" answers "gps" with 0.0
        // km.
        EXPECT_EQ(t["covered_source"], c.usable ? "gps" : "none") << c.who;
        if (c.usable) {
            EXPECT_EQ(t["last_fix"], t["polyline"].back()) << c.who;
            // Fifteen characters reach up to the tens of the minute, which suits trails of
            // different lengths.
            EXPECT_EQ(t["last_seen"].get<std::string>().substr(0, 15), "2026-11-01 08:0") << c.who;
        } else {
            EXPECT_EQ(t["last_fix"], nullptr);
            EXPECT_EQ(t["last_seen"], nullptr);
        }
    }
    // The poor fix is left out of the drawing; the one without accuracy is drawn and last.
    const Json poor = get("/api/v2/admin/canvassers/canvasser_poor/track").json();
    EXPECT_EQ(poor["last_seen"], "2026-11-01 08:02:00");
    EXPECT_NEAR(poor["polyline"][1][0].get<double>(), north(lat, 100), 1e-12);

    // Fixes from every station count, filtered by walklist and time; an unknown canvasser is a 404.
    canvasser("canvasser_far", "station_A", "Far");
    // The first fix is at another station. Without it the trail would measure 0.1 km and not the
    // 0.2 km expected below.
    fix("station_S", "canvasser_far", "2026-11-01 09:00:00", lat, 5.0, "walklist_9");
    fix("station_A", "canvasser_far", "2026-11-01 09:01:00", north(lat, 100), 5.0, "walklist_9");
    fix("station_A", "canvasser_far", "2026-11-01 09:02:00", north(lat, 200), 5.0);
    // A fix alone does not make a canvasser known: with no canvasser row, the track route answers
    // 404.
    fix("station_A", "canvasser_ghost", "2026-11-01 09:00:00", lat);
    // The since filter keeps a fix at exactly the given time, so 09:01:00 leaves two of three.
    // Adding the walklist removes the 09:02 fix, which has none. Empty values filter nothing.
    struct Filter {
        const char* query;
        int fixes;
    } filters[] = {{"", 3}, {"?walklist_tid=walklist_9", 2}, {"?since=2026-11-01%2009:01:00", 2},
                   {"?walklist_tid=walklist_9&since=2026-11-01%2009:01:00", 1}, {"?walklist_tid=&since=", 3}};
    for (const auto& f : filters)
        EXPECT_EQ(get(std::string("/api/v2/admin/canvassers/canvasser_far/track") + f.query).json()["fixes"], f.fixes)
            << f.query;
    EXPECT_EQ(get("/api/v2/admin/canvassers/canvasser_far/track").json()["covered"]["km"], 0.2);
    auto ghost = get("/api/v2/admin/canvassers/canvasser_ghost/track");
    EXPECT_EQ(ghost.status, 404);
    EXPECT_EQ(ghost.error(), "Unknown canvasser");
}

TEST_F(Dashboards, CoverageSetsDoorsAndDistanceAgainstPlan) {
    const double lat = -1.28;
    // No walklists anywhere: zero totals.
    const Json zero = {{"km", 0.0}, {"miles", 0.0}};
    // With no walklists the door total is 0, and the share must come out as 0.0 instead of a
    // division by zero.
    EXPECT_EQ(get("/api/v2/admin/coverage").json(),
              Json({{"walklists", Json::array()},
                    {"totals", {{"walklists", 0}, {"doors", 0}, {"done", 0}, {"pct_done", 0.0}, {"planned", zero}, {"walked", zero}}}}));

    canvasser("canvasser_1", "station_A", "Ann");
    canvasser("canvasser_2", "station_A", "Ben");
    // Door shares round to one decimal with halves to the even digit: 1 of 16 is 6.25 and becomes
    // 6.2. 12 of 10 gives 120, as the share is not capped, and 4 of 0 gives 0.0. One planned mile
    // is 1.609 km. Of the walks only "c" counts: "b" has poor fixes, "d" jumps 500 m and "e" moves
    // 3 m.
    struct Case {
        const char* name;
        int doors, done;
        double miles;
        std::vector<std::pair<double, std::optional<double>>> fixes;  // metres north, accuracy
        double pct;
        Json planned;
        double walked_km;
    } cases[] = {
        {"a", 3, 1, 1.0, {}, 33.3, {{"km", 1.609}, {"miles", 1.0}}, 0.0},
        {"b", 3, 2, 0.0, {{0, 80.0}, {100, 80.0}}, 66.7, zero, 0.0},
        {"c", 8, 1, 0.0, {{0, 5.0}, {100, 5.0}}, 12.5, zero, 0.1},
        {"d", 16, 1, 0.0, {{0, 5.0}, {500, 5.0}}, 6.2, zero, 0.0},
        {"e", 10, 12, 0.0, {{0, 5.0}, {3, 5.0}}, 120.0, zero, 0.0},
        {"f", 0, 4, 0.0, {}, 0.0, zero, 0.0},
    };
    // Starting at 10 keeps the minute at two digits. It runs on across the walklists, so no two of
    // these fixes by the same canvasser share a time.
    int minute = 10;
    for (const auto& c : cases) {
        const std::string tid = std::string("walklist_") + c.name;
        // Walklist "f" is assigned to a tid with no canvasser row, to check that the assignment
        // survives while the name is null.
        walklist(tid, "station_A", c.name, c.name[0] == 'f' ? "canvasser_gone" : "canvasser_1", c.doors, c.done, c.miles);
        for (const auto& [m, acc] : c.fixes)
            fix("station_A", "canvasser_1", "2026-11-01 08:" + std::to_string(minute++) + ":00", north(lat, m), acc, tid);
    }
    // Fixes without a walklist count for none.
    fix("station_A", "canvasser_1", "2026-11-01 09:00:00", north(lat, 1000), 5.0);
    // This pair lies 100 m apart and would add 0.1 km if it were counted.
    fix("station_A", "canvasser_1", "2026-11-01 09:01:00", north(lat, 1100), 5.0);

    const Json all = get("/api/v2/admin/coverage?station=").json();
    ASSERT_EQ(all["walklists"].size(), std::size(cases));
    // Answers are matched to cases by position, so the names a to f must stay in the order in
    // which the route lists them.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const Json& w = all["walklists"][i];
        EXPECT_EQ(w["name"], c.name);
        EXPECT_EQ(w["pct_done"], c.pct) << c.name;
        EXPECT_EQ(w["planned"], c.planned) << c.name;
        EXPECT_EQ(w["walked"]["km"], c.walked_km) << c.name;
    }
    EXPECT_EQ(all["walklists"][0],
              Json({{"walklist_tid", "walklist_a"}, {"station", "ABC"}, {"name", "a"}, {"ward_code", "w1"},
                    {"assigned_to_tid", "canvasser_1"}, {"canvasser", "Ann"}, {"total_doors", 3},
                    {"completed_doors", 1}, {"distance_miles", 1.0}, {"last_knock_at", nullptr},
                    {"walked", zero}, {"planned", {{"km", 1.609}, {"miles", 1.0}}}, {"pct_done", 33.3}}));
    EXPECT_EQ(all["walklists"][5]["canvasser"], nullptr);
    EXPECT_EQ(all["walklists"][5]["assigned_to_tid"], "canvasser_gone");
    // The sums are 3 + 3 + 8 + 16 + 10 + 0 doors and 1 + 2 + 1 + 1 + 12 + 4 done.
    EXPECT_EQ(all["totals"]["doors"], 40);
    EXPECT_EQ(all["totals"]["done"], 21);
    // Only walklist "c" contributes. A total of 0.2 would mean that the fixes without a walklist
    // had been added.
    EXPECT_EQ(all["totals"]["walked"]["km"], 0.1);

    // Another station: the totals' share is of the sums; two canvassers a kilometre apart walking
    // 100 m each on one walklist, their fixes interleaved, walked 0.2 km between them.
    walklist("walklist_t1", "station_X", "t1", "canvasser_1", 10, 5);
    walklist("walklist_t2", "station_X", "t2", std::nullopt, 30, 0);
    // Read as one trail in time order, these four fixes would be steps of 900 to 1000 m in 30
    // seconds, faster than the 500 m a minute that counts as nothing above. The 0.2 km appears
    // only when each canvasser's fixes are measured apart.
    fix("station_X", "canvasser_1", "2026-11-02 08:00:00", lat, 5.0, "walklist_t1");
    fix("station_X", "canvasser_2", "2026-11-02 08:00:30", north(lat, 1000), 5.0, "walklist_t1");
    fix("station_X", "canvasser_1", "2026-11-02 08:01:00", north(lat, 100), 5.0, "walklist_t1");
    fix("station_X", "canvasser_2", "2026-11-02 08:01:30", north(lat, 1100), 5.0, "walklist_t1");
    const Json xyz = get("/api/v2/admin/coverage?station=XYZ").json();
    EXPECT_EQ(col(xyz["walklists"], "walklist_tid"), Names({"walklist_t1", "walklist_t2"}));
    EXPECT_EQ(xyz["walklists"][0]["pct_done"], 50.0);
    EXPECT_EQ(xyz["walklists"][1]["pct_done"], 0.0);
    EXPECT_EQ(xyz["walklists"][0]["walked"]["km"], 0.2);
    // 5 of 40 doors is 12.5 percent; averaging the two walklists' shares, 50 and 0, would give 25.
    EXPECT_EQ(xyz["totals"]["pct_done"], 12.5);
    // A known station without walklists answers with zero totals, while an unknown one is a 404.
    EXPECT_EQ(get("/api/v2/admin/coverage?station=SUS").json()["totals"]["walklists"], 0);
    auto unknown = get("/api/v2/admin/coverage?station=NOPE");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.error(), "Unknown polling station");
}

}  // namespace
}  // namespace canvass::store::admin_ingest
