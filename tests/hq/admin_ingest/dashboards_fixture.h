// The admin copy's field tables seeded directly on a fresh PostgreSQL database, with the
// whole application through the real start-up and an admin signed in.
#pragma once
#include <gtest/gtest.h>

#include <cmath>

#include "core/timefmt.h"
#include "hq/field/api_fixture.h"

namespace canvass::store::admin_ingest {

using Json = nlohmann::json;
using Names = std::vector<std::string>;

// Earth's mean radius in metres times one degree in radians, about 111195 m. It holds for steps in
// latitude only; a degree of longitude shrinks away from the equator.
inline constexpr double kMetresPerDegree = 6371.0088 * 1000 * M_PI / 180;  // along a meridian

// The parsed value is dereferenced unchecked, so the text must be a time that parse_utc_z accepts.
inline double at(const char* iso) { return *core::parse_utc_z(iso); }

// Gives the dashboard tests three stations to tell apart: ABC (station_A), SUS (station_S) and XYZ
// (station_X). The helpers insert rows as given and derive nothing from one another, so a test can
// seed combinations such as a walklist whose canvasser has no row.
struct Dashboards : field::FieldApi {
    void SetUp() override {
        FieldApi::SetUp();
        // The tables are emptied after the base start-up, so the counts and totals in the tests
        // come from their own rows alone.
        for (const char* t : {"field_results", "field_track_points", "field_walklists", "field_canvassers"})
            platform.q(std::string("DELETE FROM ") + t);
        add("station_X", "XYZ", "Xray");
        as_admin();
    }
    // The tid doubles as the username, which keeps usernames distinct when names repeat.
    void canvasser(const std::string& tid, const std::string& station, const std::string& name) {
        platform.q("INSERT INTO field_canvassers (canvasser_tid, station_tid, username, full_name) VALUES ($1, $2, $1, $3)",
                   {tid, station, name});
    }
    void walklist(const std::string& tid, const std::string& station, const std::string& name,
                  const std::optional<std::string>& assigned, int doors, int done, double miles = 0,
                  const std::optional<std::string>& last_knock = std::nullopt,
                  const std::optional<std::string>& campaign = std::nullopt) {
        // Door counts and the last knock are stored as passed and are not worked out from results,
        // so they may disagree with the result rows.
        platform.q("INSERT INTO field_walklists (walklist_tid, station_tid, name, campaign_tid, assigned_to_tid, "
                   "total_doors, completed_doors, distance_miles, scope_level, ward_code, last_knock_at) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 'ward', 'w1', $9)",
                   {tid, station, name, campaign, assigned, doors, done, miles, last_knock});
    }
    // A result received `age` ago (a PostgreSQL interval).
    void result(const std::string& tid, const std::string& station, const std::optional<std::string>& walklist,
                const std::string& canvasser, const std::string& outcome, const std::string& canvassed_at,
                const std::string& age = "0 seconds") {
        // The voter's tid is built from the result's, so result_1 belongs to voter_result_1. The
        // receipt time runs on the database server's clock, not on the test clock.
        platform.q("INSERT INTO field_results (result_tid, station_tid, walklist_tid, voter_tid, voter_name, street, "
                   "canvasser_tid, result, notes, lat, lng, canvassed_at, received_at) VALUES ($1, $2, $3, 'voter_' || $1, "
                   "'Voter Secret', 'Moi Avenue', $4, $5, 'note', -1.2345, 36.8765, $6, now() - $7::interval)",
                   {tid, station, walklist, canvasser, outcome, canvassed_at, age});
    }
    void fix(const std::string& station, const std::string& canvasser, const std::string& recorded_at, double lat,
             const std::optional<double>& accuracy = 5.0, const std::optional<std::string>& walklist = std::nullopt,
             double lng = 36.8) {
        // The time is stored as the text given, so tests can mix formats or store text that is no
        // time; an empty accuracy becomes NULL.
        platform.q("INSERT INTO field_track_points (station_tid, canvasser_tid, recorded_at, walklist_tid, lat, lng, "
                   "accuracy_m) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                   {station, canvasser, recorded_at, walklist, lat, lng, accuracy});
    }
    // `m` metres north of `lat`.
    static double north(double lat, double m) { return lat + m / kMetresPerDegree; }
    web::TestResponse get(const std::string& target) { return client.get(target); }
    // Pulls one text column out in row order. A null becomes the word "null", so it keeps its
    // place in the comparison.
    static std::vector<std::string> col(const Json& rows, const char* key) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.at(key).is_null() ? "null" : r.at(key).get<std::string>());
        return out;
    }
};

}  // namespace canvass::store::admin_ingest
