// GET /api/v2/admin/quality on a seeded admin copy through the real start-up: access, the
// station and since filters, rows left out, names, the accuracy of fixes, the order of flags.
#include <gtest/gtest.h>

#include "hq/admin_ingest/dashboards_fixture.h"

namespace canvass::store::quality {
namespace {

using Json = nlohmann::json;
using Names = std::vector<std::string>;

constexpr double kLat = -1.28, kLng = 36.8;
constexpr double kReportMetresPerDegree = 12742.0176 / 2 * 1000 * M_PI / 180;

struct Report : admin_ingest::Dashboards {
    int n = 0;
    void knock(const std::string& station, const std::optional<std::string>& canvasser, const std::string& at,
               std::optional<double> lat = std::nullopt, std::optional<double> lng = std::nullopt,
               const std::string& result = "Supporter") {
        platform.q("INSERT INTO field_results (result_tid, station_tid, voter_tid, canvasser_tid, result, canvassed_at, "
                   "lat, lng) VALUES ($1, $2, 'voter_1', $3, $4, $5, $6, $7)",
                   {"result_" + std::to_string(++n), station, canvasser, result, at, lat, lng});
    }
    Json report(const std::string& query = "") {
        auto r = get("/api/v2/admin/quality" + query);
        EXPECT_EQ(r.status, 200) << query << r.body;
        return r.json();
    }
    static Names flag_keys(const Json& flags) {
        Names out;
        for (const auto& f : flags)
            out.push_back(f["canvasser_tid"].get<std::string>() + ":" + f["rule"].get<std::string>() + ":" +
                          std::to_string(f["count"].get<long long>()));
        return out;
    }
};

TEST_F(Report, AccessStationAndSince) {
    canvasser("canvasser_1", "station_A", "Ann");
    canvasser("canvasser_2", "station_X", "Xan");
    for (const char* t : {"2026-10-31 23:59:59", "2026-11-01 00:00:00", "2026-11-01T08:00:00Z", "2026-11-01 09:00:00"})
        knock("station_A", "canvasser_1", t);
    knock("station_X", "canvasser_2", "2026-11-02T10:00:00Z");

    struct Case {
        const char* query;
        int status;
        int knocks, canvassers;
    } cases[] = {
        {"", 200, 5, 2},
        {"?station=", 200, 5, 2},
        {"?station=ABC", 200, 4, 1},
        {"?station=%20ABC%20", 200, 4, 1},
        {"?station=station_X", 200, 1, 1},
        {"?station=XYZ&since=2026-11-03", 200, 0, 0},
        {"?station=NOPE", 404, 0, 0},
        {"?station=station_NOPE&since=2026-11-01", 404, 0, 0},
        {"?since=", 200, 5, 2},
        {"?since=2026-11-01", 200, 4, 2},  // a date alone keeps that day in either form
        {"?since=2026-11-01T08:00:00Z", 200, 3, 2},  // the T form and the blank form alike
        {"?since=2026-11-01%2008:00:00", 200, 3, 2},
        {"?since=2026-11-01T08:00:01Z", 200, 2, 2},
        {"?since=2026-11-01T08:00:00.5", 200, 2, 2},
        {"?since=zzz", 200, 0, 0},  // sorts after every time
        {"?station=ABC&since=2026-11-01T00:00:00Z", 200, 3, 1},
    };
    for (const auto& c : cases) {
        auto r = get(std::string("/api/v2/admin/quality") + c.query);
        ASSERT_EQ(r.status, c.status) << c.query << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.json(), Json({{"error", "Unknown polling station"}}));
            continue;
        }
        EXPECT_EQ(r.json()["checked"], Json({{"canvassers", c.canvassers}, {"knocks", c.knocks}})) << c.query;
    }

    for (bool signed_in : {false, true}) {
        if (signed_in)
            as_canvasser();
        else
            testing::set_session(client, web::Json::object());
        auto r = get("/api/v2/admin/quality?station=NOPE");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.json(), Json({{"error", "Admin only"}}));
    }
}

TEST_F(Report, AnEmptyCopyAnswersZerosWithoutReadingFixes) {
    knock("station_A", "", "2026-11-01 08:00:00");  // no canvasser: not a knock of anyone
    // Were the fixes read, the missing table would fail the request.
    platform.q("ALTER TABLE field_track_points RENAME TO field_track_points_away");
    const Json r = report();
    platform.q("ALTER TABLE field_track_points_away RENAME TO field_track_points");
    EXPECT_EQ(r, Json({{"checked", {{"canvassers", 0}, {"knocks", 0}}},
                       {"flags", Json::array()},
                       {"flagged_canvassers", 0},
                       {"note", "These are prompts for a person to look at, not proof. Wrong door coordinates, "
                                "poor GPS and shared phones all cause flags."},
                       {"thresholds",
                        {{"speed_kmh", 25.0},
                         {"burst", "6 in 60s"},
                         {"night", "20:00-06:00 EAT"},
                         {"uniform", "25+ knocks, 95% same"},
                         {"far_from_door_m", 250}}}}));
    EXPECT_EQ(get("/api/v2/admin/quality").body.find("\"speed_kmh\":25.0") != std::string::npos, true);
}

TEST_F(Report, SkippedRowsNamesAndTheFixesThatCount) {
    // canvasser_g (no copy row: "Unknown") knocks hourly at one door in station ABC from
    // 00:05 UTC. Knock 0 has its fix 7 minutes earlier, the day before; knocks 1 to 8 have a
    // fix each, half of them copied from another station; knock 9's fix has accuracy 60 (used);
    // knock 10's 60.5 and knock 11's none (both left out). So exactly ten fixes count, and
    // knocks 10 to 19 have none nearby: 10 of 20.
    for (int i = 0; i < 20; ++i) {
        char at[32];
        std::snprintf(at, sizeof at, "2026-11-01 %02d:05:00", i);
        knock("station_A", "canvasser_g", i % 2 ? at : std::string(at).replace(10, 1, "T") + "Z", kLat, kLng);
        std::optional<double> accuracy = 5.0;
        if (i == 9) accuracy = 60.0;
        if (i == 10) accuracy = 60.5;
        if (i == 11) accuracy = std::nullopt;
        if (i > 11) continue;
        const std::string when = i == 0 ? "2026-10-31T23:58:00Z" : std::string(at);
        fix(i % 2 ? "station_X" : "station_A", "canvasser_g", when, kLat, accuracy, std::nullopt, kLng);
    }
    // Rows that are not knocks of anyone checked.
    knock("station_A", "canvasser_g", "");
    knock("station_A", "canvasser_g", "not a time");
    knock("station_A", std::nullopt, "2026-11-01 08:00:00");
    // canvasser_e has an empty name in the copy and 25 uniform knocks.
    canvasser("canvasser_e", "station_A", "");
    for (int i = 0; i < 25; ++i) {
        char at[32];
        std::snprintf(at, sizeof at, "2026-11-02 08:%02d:00", i);
        knock("station_A", "canvasser_e", at);
    }

    for (const char* query : {"?station=ABC&since=2026-11-01", "?station=station_A"}) {
    SCOPED_TRACE(query);
    const Json r = report(query);
    EXPECT_EQ(r["checked"], Json({{"canvassers", 2}, {"knocks", 45}}));
    Json nogps;
    for (const auto& f : r["flags"])
        if (f["rule"] == "no_gps_nearby") nogps = f;
    ASSERT_FALSE(nogps.is_null()) << r.dump(1);
    EXPECT_EQ(nogps, Json({{"canvasser_tid", "canvasser_g"},
                           {"name", "Unknown"},
                           {"station", "ABC"},
                           {"rule", "no_gps_nearby"},
                           {"count", 10},
                           {"why", "10 of 20 knocks have no GPS fix within 15 minutes, although this canvasser records GPS."},
                           {"examples", {"knock at 2026-11-01 10:05:00: no GPS fix within 15 minutes",
                                         "knock at 2026-11-01 11:05:00: no GPS fix within 15 minutes",
                                         "knock at 2026-11-01 12:05:00: no GPS fix within 15 minutes"}},
                           {"knocks", 20}}));
    EXPECT_EQ(flag_keys(r["flags"]),
              (Names{"canvasser_e:uniform_results:25", "canvasser_g:no_gps_nearby:10", "canvasser_g:night_work:6"}));
    EXPECT_EQ(r["flags"][0]["name"], "Unknown");
    EXPECT_EQ(r["flagged_canvassers"], 2);
    }
}

TEST_F(Report, FlagsSortByCountThenNameThenRule) {
    canvasser("canvasser_a", "station_A", "Cal");
    canvasser("canvasser_b", "station_X", "Ann");
    canvasser("canvasser_c", "station_A", "Ann");
    canvasser("canvasser_d", "station_A", "Bea");
    // Cal: six knocks in 45 s, the first two at doors 1 km apart: one burst and one impossible pair.
    // Ann (twice) and Bea: one burst each; Bea also knocks three times at night.
    for (int i = 0; i < 6; ++i) {
        const std::string at = "2026-11-01 08:00:" + std::to_string(10 + i * 9);
        if (i < 2)
            knock("station_A", "canvasser_a", at, kLat + i * 1000 / kReportMetresPerDegree, kLng);
        else
            knock("station_A", "canvasser_a", at);
        knock("station_X", "canvasser_b", at);
        knock("station_A", "canvasser_c", at);
        knock("station_A", "canvasser_d", at);
    }
    for (const char* t : {"2026-11-01 18:00:00", "2026-11-01 19:00:00", "2026-11-01 20:00:00"})
        knock("station_A", "canvasser_d", t);
    const Json r = report();
    EXPECT_EQ(flag_keys(r["flags"]),
              (Names{"canvasser_d:night_work:3", "canvasser_b:burst:1", "canvasser_c:burst:1", "canvasser_d:burst:1",
                     "canvasser_a:burst:1", "canvasser_a:impossible_speed:1"}));
    EXPECT_EQ(r["flags"][1]["station"], "XYZ");
    EXPECT_EQ(r["flags"][4]["knocks"], 6);
    EXPECT_EQ(r["flags"][4]["examples"], Json({"6 knocks within 45 s from 2026-11-01 08:00:10"}));
    EXPECT_EQ(r["flags"][5]["examples"],
              Json({"2026-11-01 08:00:10 to 08:00:19: doors 1000 m apart in 9 s (about 400 km/h)"}));
    EXPECT_EQ(r["flagged_canvassers"], 4);
    EXPECT_EQ(r["checked"], Json({{"canvassers", 4}, {"knocks", 27}}));
}

}  // namespace
}  // namespace canvass::store::quality
