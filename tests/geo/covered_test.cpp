#include "geo/covered.h"

#include <gtest/gtest.h>

#include "runtime/local_db.h"
#include "support/test_app.h"

namespace canvass::geo {
namespace {

using testing::TestApp;

// Breadcrumbs along the meridian 36.8 from latitude -1.3, `step` degrees apart.
std::vector<Breadcrumb> along(int n, double step, std::optional<double> accuracy = 5.0) {
    std::vector<Breadcrumb> out;
    for (int i = 0; i < n; ++i) out.push_back({-1.3 + step * i, 36.8, accuracy});
    return out;
}

double metres_apart(double degrees) { return haversine_km(-1.3, 36.8, -1.3 + degrees, 36.8) * 1000; }

TEST(TrailLength, AccuracyJitterAndJumps) {
    struct Case {
        const char* name;
        std::vector<Breadcrumb> rows;
        double km;
        int fixes_used, legs;
    };
    const double d3 = 3.0 / 111195.08, d50 = 50.0 / 111195.08;
    const Case cases[] = {
        {"none", {}, 0.0, 0, 0},
        {"one", along(1, 0.0001), 0.0, 1, 0},
        {"11 m steps all count", along(5, 0.0001), 4 * metres_apart(0.0001) / 1000, 5, 4},
        {"5.6 m steps never add up", along(20, 0.00005), 0.0, 20, 0},
        {"a 400.3 m jump is left out", along(2, 0.0036), 0.0, 2, 0},
        {"accuracy 60 used, 60.5 not, null and 0 used",
         {{-1.3, 36.8, 60.0}, {-1.3001, 36.8, 60.5}, {-1.3002, 36.8, std::nullopt}, {-1.3003, 36.8, 0.0}},
         (metres_apart(0.0002) + metres_apart(0.0001)) / 1000, 3, 2},
        {"a short leg does not bridge", {{-1.3, 36.8, 5.0}, {-1.3 + d3, 36.8, 5.0}, {-1.3 + d3 + d50, 36.8, 5.0}},
         metres_apart(d3 + d50) / 1000 - metres_apart(d3) / 1000, 3, 1},
        {"a poor fix in the middle is skipped", {{-1.3, 36.8, 5.0}, {-1.2995, 36.8, 100.0}, {-1.3001, 36.8, 5.0}},
         metres_apart(0.0001) / 1000, 2, 1},
        {"rows are measured in the order given", {{-1.3002, 36.8, 5.0}, {-1.3, 36.8, 5.0}, {-1.3001, 36.8, 5.0}},
         metres_apart(0.0002) / 1000 + metres_apart(0.0001) / 1000, 3, 2},
    };
    for (const auto& c : cases) {
        const auto t = track_distance_km(c.rows);
        EXPECT_NEAR(t.km, c.km, 1e-9) << c.name;
        EXPECT_EQ(t.fixes_used, c.fixes_used) << c.name;
        EXPECT_EQ(t.legs, c.legs) << c.name;
    }
}

class CoveredDistance : public ::testing::Test {
protected:
    void SetUp() override {
        db.execute("INSERT INTO canvassers(id, username, canvasser_tid) VALUES (7, 'c7', 'canvasser_7'), "
                   "(8, 'c8', 'canvasser_8')");
        db.execute("INSERT INTO walklists(id, name, walklist_tid) VALUES (1, 'A', 'walklist_1'), (2, 'B', 'walklist_2')");
        db.commit();
    }
    void crumb(int cv, int wl, double lat, double lng, const char* at, std::optional<double> acc = 5.0) {
        db.execute("INSERT INTO track_points(canvasser_id, walklist_id, lat, lng, accuracy_m, recorded_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   {cv, wl, lat, lng, acc, at});
        db.commit();
    }
    // A door of walklist `wl` with one voter knocked by `cv` at `at`; returns the door id.
    std::int64_t worked(int wl, std::optional<double> lat, std::optional<double> lng, const char* at, int cv = 7) {
        const auto door = db.execute("INSERT INTO addresses(walklist_id, lat, lng) VALUES (?, ?, ?)", {wl, lat, lng});
        const auto voter = db.execute("INSERT INTO voters(address_id) VALUES (?)", {door.lastrowid});
        knock(voter.lastrowid, wl, at, cv);
        return door.lastrowid;
    }
    void knock(std::int64_t voter, int wl, const char* at, int cv = 7) {
        db.execute("INSERT INTO canvass_results(voter_id, walklist_id, canvasser_id, result, canvassed_at, result_tid) "
                   "VALUES (?, ?, ?, 'Not Home', ?, ?)",
                   {voter, wl, cv, at, "result_" + std::to_string(voter) + "_" + std::to_string(wl)});
        db.commit();
    }
    TestApp t;
    sql::Db db = runtime::get_db(t.db_path());
};

TEST_F(CoveredDistance, GpsWhenTheTrailMeasuresSomething) {
    // Ten crumbs of walklist 1, two of them poor: eight fixes make seven legs, five of them
    // between 6 and 400 m (one 5.6 m jitter, one 444 m jump).
    const double lats[] = {-1.3, -1.2999, -1.29985, -1.29975, -1.2958, -1.2957, -1.2956, -1.2955};
    const char* times[] = {"08:00:01", "08:00:02", "08:00:03", "08:00:04", "08:00:05",
                           "08:00:06", "08:00:07", "08:00:08"};
    for (int i = 0; i < 8; ++i) crumb(7, 1, lats[i], 36.8, (std::string("2026-05-01T") + times[i] + "Z").c_str());
    crumb(7, 1, -1.25, 36.8, "2026-05-01T08:00:09Z", 80.0);
    crumb(7, 1, -1.35, 36.8, "2026-05-01T08:00:10Z", 80.0);
    crumb(8, 2, -1.1, 36.9, "2026-05-01T08:00:00Z");  // another walklist: narrows away

    const auto c = covered_km(db, 1);
    EXPECT_EQ(c.source, "gps");
    EXPECT_EQ(c.detail, (Json{{"fixes", 10}, {"fixes_used", 8}, {"legs", 5}}));
    const double expected =
        (metres_apart(0.0001) + metres_apart(0.0001) + 3 * metres_apart(0.0001)) / 1000;  // 5 counted legs
    EXPECT_NEAR(c.km, expected, 1e-6);
    // Without a walklist (or with 0) every crumb of every canvasser is one trail.
    EXPECT_EQ(covered_km(db, 0).detail["fixes"], 11);
    EXPECT_EQ(covered_km(db).detail["fixes"], 11);
    EXPECT_EQ(covered_km(db, {}, 8).detail, (Json{{"doors_in_chain", 0}}));
}

TEST_F(CoveredDistance, FallsBackToTheVisitsThenToNothing) {
    // One crumb only, then crumbs whose every leg is jitter: both fall back.
    crumb(7, 1, -1.3, 36.8, "2026-05-01T08:00:00Z");
    EXPECT_EQ(covered_km(db, 1).detail, (Json{{"doors_in_chain", 0}}));
    crumb(7, 1, -1.30001, 36.8, "2026-05-01T08:00:01Z");
    EXPECT_EQ(covered_km(db, 1).source, "none");

    const auto first = worked(1, -1.29, 36.80, "2026-05-01 09:00:00");
    EXPECT_EQ(covered_km(db, 1).detail, (Json{{"doors_in_chain", 1}}));
    worked(1, std::nullopt, std::nullopt, "2026-05-01 09:01:00");  // no position: not chained
    worked(1, -1.29, 36.81, "2026-05-01 09:05:00");
    worked(1, -1.30, 36.81, "2026-05-01 09:05:00");  // same first time: by door id
    // A second voter of the first door knocked later: the door is chained once, at its first time.
    knock(db.execute("INSERT INTO voters(address_id) VALUES (?)", {first}).lastrowid, 1, "2026-05-01 09:10:00");
    const auto c = covered_km(db, 1);
    EXPECT_EQ(c.source, "visits");
    EXPECT_EQ(c.detail, (Json{{"doors_in_chain", 3}}));
    EXPECT_NEAR(c.km, haversine_km(-1.29, 36.80, -1.29, 36.81) + haversine_km(-1.29, 36.81, -1.30, 36.81), 1e-12);
    // The canvasser filter applies to the knocks.
    EXPECT_EQ(covered_km(db, 1, 8).detail, (Json{{"doors_in_chain", 0}}));

    // Two worked doors at one position chain to 0.0 and still count as visits.
    worked(2, -1.2, 36.7, "2026-05-01 10:00:00");
    worked(2, -1.2, 36.7, "2026-05-01 10:01:00");
    const auto same = covered_km(db, 2);
    EXPECT_EQ(same.source, "visits");
    EXPECT_EQ(same.km, 0.0);
}

}  // namespace
}  // namespace canvass::geo
