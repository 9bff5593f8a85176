/*
 * Checks the per-turf figures (target, contacts, arrears, planned and covered length, area) and
 * the endpoints that report them: the turf map, the coverage league, live positions and target
 * setting. Tests build walklists, doors, voters and knocks in the database, then either call the
 * statistics function directly or go through the HTTP client. Planned lengths pass through the
 * route_cache table, and some tests overwrite it to tell a stored value from a fresh solve.
 */
#include <gtest/gtest.h>

#include "geo/distance.h"
#include "geo/geo.h"
#include "geo/geo_fixture.h"
#include "geo/handlers.h"
#include "geo/turfs.h"
#include "core/numbers.h"

namespace canvass::geo {
namespace {

using web::Json;

// Adds bulk voters and knocks to the shared fixture. A door made by door() already has one voter,
// so tests add one fewer than the roll they want.
class Turfs : public GeoApi {
protected:
    // `n` more voters at a door, the first `priority` of them priority voters.
    void voters(std::int64_t door_id, int n, int priority = 0) {
        for (int i = 0; i < n; ++i)
            db.execute("INSERT INTO voters(address_id, is_priority) VALUES (?, ?)", {door_id, i < priority ? 1 : 0});
        db.commit();
    }
    // Knocks on the first `n` voters of a door who have none on this walklist yet.
    void knocks(std::int64_t door_id, std::int64_t wl, int n, const std::string& result = "Canvassed", int cv = 7) {
        // The NOT IN clause makes repeated calls move on to voters not yet knocked on, so two
        // calls with n = 1 reach two people. If fewer than n are left, fewer rows are written. The
        // result_tid joins the walklist id and the voter id, which keeps it distinct for each
        // pair.
        db.execute("INSERT INTO canvass_results(voter_id, walklist_id, canvasser_id, result, canvassed_at, result_tid) "
                   "SELECT id, ?, ?, ?, '2026-05-01 09:00:00', ? || id FROM voters WHERE address_id = ? AND id NOT IN "
                   "(SELECT voter_id FROM canvass_results WHERE walklist_id = ?) ORDER BY id LIMIT ?",
                   {wl, cv, result, "result_" + std::to_string(wl) + "_", door_id, wl, n});
        db.commit();
    }
    void set(const std::string& sql, const sql::Params& params = {}) {
        db.execute(sql, params);
        db.commit();
    }
    // Reads the stored target and hands it over, because _turf_stats takes the target as an
    // argument. The walklist must exist.
    TurfStats stats(std::int64_t wl) {
        const auto target = db.scalar("SELECT target_voters FROM walklists WHERE id = ?", {wl}).as_int();
        return _turf_stats(db, route_cache(t.context()), wl, target);
    }
};

TEST_F(Turfs, TargetsContactsAndArrears) {
    struct Case {
        const char* name;
        int voters, target, contacted;
        std::int64_t target_in_effect;
        bool is_explicit;
        std::int64_t arrears;
        double pct;
    };
    // A stored target of 0 means the whole roll, so 120 voters give a target of 120 that is not
    // explicit. Arrears stop at 0 when contacts pass the target, but the percentage does not stop
    // at 100: 60 of 50 is 120.0. The last case is 1 / 16 = 6.25 %, which rounds to 6.2.
    const Case cases[] = {
        {"whole roll", 120, 0, 0, 120, false, 120, 0.0},
        {"beyond the target", 60, 50, 60, 50, true, 0, 120.0},
        {"a third", 3, 3, 1, 3, true, 2, 33.3},
        {"a tie goes to the even digit", 16, 16, 1, 16, true, 15, 6.2},
    };
    for (const auto& c : cases) {
        const auto wl = walklist(c.name);
        const auto d = door(wl, -1.3, 36.8);
        // One voter came with the door, hence the minus one. The two priority voters are among
        // those added here.
        voters(d, c.voters - 1, 2);
        knocks(d, wl, c.contacted);
        set("UPDATE walklists SET target_voters = ? WHERE id = ?", {c.target, wl});
        const auto s = stats(wl);
        EXPECT_EQ(s.voters_on_roll, c.voters) << c.name;
        EXPECT_EQ(s.priority_voters, 2) << c.name;
        EXPECT_EQ(s.target_voters, c.target_in_effect) << c.name;
        EXPECT_EQ(s.target_is_explicit, c.is_explicit) << c.name;
        EXPECT_EQ(s.arrears, c.arrears) << c.name;
        EXPECT_EQ(s.pct_to_target, c.pct) << c.name;
    }
    // "Not Home" is an attempt, not a contact.
    const auto wl = walklist("Not home");
    const auto d = door(wl, -1.3, 36.8);
    voters(d, 1);
    knocks(d, wl, 1, "Not Home");
    // This knock lands on the door's second voter, as the first already has a result. A refused
    // survey counts as a contact, so there are two attempts and one contact.
    knocks(d, wl, 1, "Canvassed (Refused Survey)");
    const auto s = stats(wl);
    EXPECT_EQ(s.attempted, 2);
    EXPECT_EQ(s.contacted, 1);
}

TEST_F(Turfs, EmptyTurfAndSmallArea) {
    const auto empty = walklist("Empty");
    auto s = stats(empty);
    EXPECT_EQ(s.json(), Json::parse(R"({"voters_on_roll": 0, "priority_voters": 0, "target_voters": 0,
        "target_is_explicit": false, "contacted": 0, "attempted": 0, "arrears": 0, "pct_to_target": 0.0,
        "doors": 0, "doors_mapped": 0, "planned": {"km": 0.0, "miles": 0.0}, "covered": {"km": 0.0, "miles": 0.0},
        "covered_source": "none", "area_km2": 0.0, "voter_density_km2": 0.0})"));
    // A turf without doors still gets a cache row, which the next step overwrites.
    EXPECT_EQ(db.scalar("SELECT ordered_ids FROM route_cache WHERE walklist_id = ?", {empty}).as_text().substr(0, 4),
              "0:0:");
    set("UPDATE route_cache SET planned_km = 7.5");
    EXPECT_EQ(stats(empty).planned_km, 7.5);  // read back, not solved again

    // A right triangle of 100 m legs: 0.005 km2, too small for a density.
    const auto wl = walklist("Small");
    // Turns 0.1 km into degrees: about 110.574 km to a degree of latitude, and 111.32 km times the
    // cosine of the latitude to a degree of longitude. The area is 0.1 * 0.1 / 2 = 0.005 km2.
    const double dlat = 0.1 / 110.574, dlng = 0.1 / (111.32 * std::cos(-1.3 * M_PI / 180));
    door(wl, -1.3, 36.8);
    door(wl, -1.3 + dlat, 36.8);
    door(wl, -1.3, 36.8 + dlng);
    s = stats(wl);
    EXPECT_EQ(s.json()["area_km2"], 0.005);
    // Three voters on 0.005 km2 would come to 600 per km2; a turf this small reports 0 instead.
    EXPECT_EQ(s.json()["voter_density_km2"], 0.0);
}

TEST_F(Turfs, StoredPlannedLengthIsReusedUntilTheMappedDoorsChange) {
    const auto wl = walklist();
    const auto a = door(wl, -1.30, 36.80);
    const auto b = door(wl, -1.29, 36.80);
    const auto c = door(wl, -1.28, 36.81);
    const auto unmapped = door(wl, std::nullopt, std::nullopt);
    // The stats call makes sure a current cache row exists before its length is replaced. Reading
    // 99 afterwards means the row was reused, and any other number means the route was solved
    // again.
    auto pin = [&] {  // a length no solve would give
        stats(wl);
        set("UPDATE route_cache SET planned_km = 99 WHERE walklist_id = ?", {wl});
    };
    struct Change {
        const char* name;
        std::string sql;
        sql::Params params;
    };
    const auto d = door(wl, -1.27, 36.82);
    set("DELETE FROM addresses WHERE id = ?", {d});
    // The changes build on one another: the door removed in the second is the one added in the
    // first. The swap leaves the set of positions as it was and only changes which door stands
    // where, so a cache key made from positions alone would miss it.
    const Change changes[] = {
        {"a door added", "INSERT INTO addresses(walklist_id, lat, lng) VALUES (?, -1.27, 36.82)", {wl}},
        {"a door removed", "DELETE FROM addresses WHERE walklist_id = ? AND lat = -1.27", {wl}},
        {"a first fix", "UPDATE addresses SET lat = -1.26, lng = 36.8 WHERE id = ?", {unmapped}},
        {"a door moved", "UPDATE addresses SET lat = -1.285 WHERE id = ?", {c}},
        {"two doors swapped", "UPDATE addresses SET lat = CASE id WHEN ? THEN -1.29 ELSE -1.30 END WHERE id IN (?, ?)",
         {a, a, b}},
    };
    for (const auto& change : changes) {
        // Pinned anew for each change, since the solve that the previous change caused has
        // replaced the 99.
        pin();
        set(change.sql, change.params);
        EXPECT_NE(stats(wl).planned_km, 99.0) << change.name;
    }
    pin();
    EXPECT_EQ(stats(wl).planned_km, 99.0);  // nothing changed: a hit
}

TEST_F(Turfs, TurfMapDrawsMappedTurfsWithTotals) {
    EXPECT_EQ(client().get("/api/geo/turfs").status, 403);
    as_canvasser();
    // With nothing to draw, the totals still carry all their keys, set to zero.
    EXPECT_EQ(client().get("/api/geo/turfs").json(), Json::parse(R"({"type": "FeatureCollection", "features": [],
        "totals": {"target": 0, "contacted": 0, "arrears": 0, "planned_km": 0.0, "covered_km": 0.0, "doors": 0,
        "pct_to_target": 0.0}})"));

    // A: 50 voters, 37 contacted, no stored target; B (another campaign): one door, target 250;
    // C: no door with a position; D: no doors.
    const auto a = walklist("A");
    const auto a1 = door(a, -1.30, 36.80);
    door(a, -1.30 + kDegPerKm, 36.80);
    door(a, -1.30 + kDegPerKm, 36.81);
    // 47 voters here and one from each of the three doors make a roll of 50.
    voters(a1, 47);
    knocks(a1, a, 37);
    set("INSERT INTO campaigns(id, name) VALUES (2, 'Kibra')");
    set("INSERT INTO walklists(name, campaign_id, target_voters, walklist_tid) VALUES ('B', 2, 250, 'walklist_B')");
    const auto b = db.scalar("SELECT id FROM walklists WHERE name = 'B'").as_int();
    door(b, -1.20, 36.70);
    const auto c = walklist("C");
    // C has a contacted voter but no position. It must stay out of the totals as well as off the
    // map.
    knocks(door(c, std::nullopt, std::nullopt), c, 1);
    walklist("D");

    const Json one = client().get("/api/geo/turfs?campaign_id=1").json();
    ASSERT_EQ(one["features"].size(), 1u);
    const Json& props = one["features"][0]["properties"];
    EXPECT_EQ(props["name"], "A");
    EXPECT_EQ(props["target_voters"], 50);
    EXPECT_EQ(props["target_is_explicit"], false);
    EXPECT_FALSE(props.contains("hull"));
    // 37 of 50 is 74.0. Had C been counted, 38 of 51 would give 74.5.
    EXPECT_EQ(one["totals"]["pct_to_target"], 74.0);
    EXPECT_EQ(one["totals"]["doors"], 3);

    // An empty campaign_id means no filter, so B from the other campaign appears too.
    const Json all = client().get("/api/geo/turfs?campaign_id=").json();
    ASSERT_EQ(all["features"].size(), 2u);
    EXPECT_EQ(all["features"][1]["properties"]["target_voters"], 250);
    EXPECT_EQ(all["features"][1]["properties"]["target_is_explicit"], true);
    EXPECT_EQ(all["totals"]["target"], 300);
    double planned = 0;
    for (const auto& f : all["features"]) {
        planned += f["properties"]["planned"]["km"].get<double>();
        const Json& ring = f["geometry"]["coordinates"][0];
        // A closed ring needs at least four positions with the first repeated at the end, even for
        // a turf of one door.
        ASSERT_GE(ring.size(), 4u);
        EXPECT_EQ(ring.front(), ring.back());
        double signed_area = 0;
        // The shoelace sum over [lng, lat] pairs is twice the signed area, and a positive result
        // means counter-clockwise. The loop stops one short because the ring already repeats its
        // first position.
        for (std::size_t i = 0; i + 1 < ring.size(); ++i)
            signed_area += ring[i][0].get<double>() * ring[i + 1][1].get<double>() -
                           ring[i + 1][0].get<double>() * ring[i][1].get<double>();
        EXPECT_GT(signed_area, 0.0);  // counter-clockwise, the one-door turf included
    }
    // The total is compared with the sum of the lengths the features report, rounded to two
    // decimals, so the map's figures add up for the reader.
    EXPECT_EQ(all["totals"]["planned_km"], core::round_half_even(planned, 2));
    EXPECT_EQ(client().get("/api/geo/turfs?campaign_id=9").json()["features"], Json::array());
}


// The route takes any target up to the 64-bit limit; the totals over several such turfs stay at
// that limit instead of wrapping round to a negative number.
TEST_F(Turfs, TotalsOfTheLargestTargetsStayAtTheLimit) {
    as_admin();
    // One such target fits in 64 bits, so it takes two turfs to push the sum over the limit.
    for (const char* name : {"A", "B"}) {
        const auto wl = walklist(name);
        door(wl, -1.30, 36.80);
        door(wl, -1.30 + kDegPerKm, 36.80);
        const std::string path = "/api/geo/walklists/" + std::to_string(wl) + "/target";
        ASSERT_EQ(client().post(path, {{"target_voters", INT64_MAX}}).status, 200);
    }
    const Json map = client().get("/api/geo/turfs").json();
    EXPECT_EQ(map["totals"]["target"], INT64_MAX);
    // Nobody has been contacted, so each turf's arrears equal its target. A plain sum of the two
    // would wrap round to -2.
    EXPECT_EQ(map["totals"]["arrears"], INT64_MAX);
    EXPECT_EQ(map["totals"]["pct_to_target"], 0.0);

    set("UPDATE walklists SET assigned_to = 7");
    // Both turfs now belong to canvasser 7, so the sum per canvasser has to stop at the limit as
    // well as the overall totals.
    const Json league = client().get("/api/geo/coverage").json();
    EXPECT_EQ(league["totals"]["target"], INT64_MAX);
    EXPECT_EQ(league["totals"]["arrears"], INT64_MAX);
    ASSERT_EQ(league["canvassers"].size(), 1u);
    EXPECT_EQ(league["canvassers"][0]["target"], INT64_MAX);
    EXPECT_EQ(league["canvassers"][0]["arrears"], INT64_MAX);
}
TEST(TurfTarget, WholeNumberReading) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> n;
    };
    // Numbers are cut towards zero, so 12.9 gives 12 and -0.5 gives 0, while text must already be
    // whole: "12.5" is refused. Spaces around the digits are ignored. The last value is 2^64 - 1,
    // beyond the signed range, and gives no number instead of wrapping. Negative numbers are read
    // as they are; refusing them is left to the route.
    const Case cases[] = {
        {"40", 40}, {"\"40\"", 40}, {"\" -7 \"", -7}, {"12.9", 12}, {"-0.5", 0}, {"-1", -1}, {"true", 1},
        {"false", 0}, {"\"12.5\"", std::nullopt}, {"\"ten\"", std::nullopt}, {"null", std::nullopt},
        {"[1]", std::nullopt}, {"{}", std::nullopt}, {"1e300", std::nullopt}, {"18446744073709551615", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(target_number(Json::parse(c.value)), c.n) << c.value;
}

TEST_F(Turfs, SettingATarget) {
    const auto wl = walklist();
    const std::string path = "/api/geo/walklists/" + std::to_string(wl) + "/target";
    // The body is not JSON, yet the answer is about the role: permission is checked before the
    // body is read.
    EXPECT_EQ(client().post_body(path, "not json", "text/plain").error(), "Only an admin can set a turf target");
    as_canvasser();
    EXPECT_EQ(client().post_body(path, "not json", "text/plain").status, 403);
    as_admin();
    struct Case {
        Json body;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {{{"target_voters", -1}}, 400, "target_voters cannot be negative"},
        {{{"target_voters", "12.5"}}, 400, "target_voters must be a whole number"},
        {{{"target_voters", nullptr}}, 400, "target_voters must be a whole number"},
        {{{"target_voters", 1e300}}, 400, "target_voters must be a whole number"},
        {{{"target_date", 5}}, 400, "target_date must be text"},
        {Json::array({1}), 400, "Send the target as a JSON object"},
    };
    for (const auto& c : cases) {
        const auto r = client().post(path, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.error(), c.error) << c.body;
    }
    EXPECT_EQ(client().post("/api/geo/walklists/999/target", {{"target_voters", 5}}).error(), "Walklist not found");

    // Reads the row afresh at each call, so the checks see what was stored and not what the
    // response claims.
    auto stored = [&] { return *db.one("SELECT target_voters, target_date FROM walklists WHERE id = ?", {wl}); };
    const auto r = client().post(path, {{"target_voters", "40"}, {"target_date", "2026-08-01"}});
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"walklist_id", wl}, {"target_voters", 40}}));
    EXPECT_EQ(stored()[1], sql::Value("2026-08-01"));
    // An explicit null date is stored as NULL, and 12.9 is cut to 12 just as in the reading test.
    client().post(path, {{"target_voters", 12.9}, {"target_date", nullptr}});
    EXPECT_EQ(stored()[0], sql::Value(12));
    EXPECT_TRUE(stored()[1].is_null());
    // Leaving the fields out is not a no-op: the target goes back to 0, which means the whole
    // roll, and the date becomes an empty string, not NULL.
    client().post(path, Json::object());
    EXPECT_EQ(stored()[0], sql::Value(0));
    EXPECT_EQ(stored()[1], sql::Value(""));
}

TEST_F(Turfs, CoverageLeague) {
    EXPECT_EQ(client().get("/api/geo/coverage").status, 403);
    as_canvasser();
    // Comparing the dumped text also fixes the order of the keys and that the zero lengths are
    // written as 0 and not 0.0, a difference a comparison by value could let through.
    EXPECT_EQ(client().get("/api/geo/coverage?campaign_id=9").json().dump(),
              R"({"canvassers":[],"totals":{"arrears":0,"contacted":0,"covered_km":0,"planned_km":0,"target":0,)"
              R"("turf_count":0,"turfs_behind":0},"turfs":[]})");

    set("INSERT INTO campaigns(id, name) VALUES (2, 'Kibra')");
    // Makes a turf with two doors 1 km apart. The second is inserted directly and so has no voter,
    // which keeps the roll at exactly voter_count. An absent assignee is stored as NULL.
    auto turf = [&](const char* name, int voter_count, int contacted, std::optional<int> assignee) {
        const auto wl = walklist(name);
        const auto d = door(wl, -1.3, 36.8);
        set("INSERT INTO addresses(walklist_id, lat, lng) VALUES (?, ?, 36.8)", {wl, -1.3 + kDegPerKm});
        voters(d, voter_count - 1);
        knocks(d, wl, contacted);
        set("UPDATE walklists SET assigned_to = ? WHERE id = ?", {assignee, wl});
        return wl;
    };
    turf("B", 31, 1, 8);             // arrears 30
    turf("A", 3, 3, 7);              // arrears 0, one door done
    turf("D", 1, 1, std::nullopt);   // unassigned: totals only
    turf("C", 30, 0, 7);             // arrears 30
    set("INSERT INTO walklists(id, name, campaign_id, walklist_tid) VALUES (50, 'Elsewhere', 2, 'walklist_50')");
    crumb(7, 50, -1.0, 36.0, "2026-05-01T08:00:00Z");  // another campaign's walklist still counts
    // Canvasser 7 walks 51 m and canvasser 8 walks 49 m, one on each side of the 0.05 km below
    // which no doors-per-km rate is given.
    crumb(7, 50, -1.0 + 0.051 * kDegPerKm, 36.0, "2026-05-01T08:01:00Z");
    crumb(8, std::nullopt, -1.0, 36.0, "2026-05-01T08:00:00Z");
    crumb(8, std::nullopt, -1.0 + 0.049 * kDegPerKm, 36.0, "2026-05-01T08:01:00Z");

    const Json j = client().get("/api/geo/coverage?campaign_id=1").json();
    std::vector<std::string> order;
    for (const auto& t : j["turfs"]) order.push_back(t["name"]);
    // The largest arrears come first: B and C with 30 each, then A and D with none.
    EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A", "D"}));
    EXPECT_EQ(j["totals"]["turfs_behind"], 2);
    EXPECT_EQ(j["totals"]["turf_count"], 4);
    // 31 + 3 + 1 + 30 = 65. The unassigned turf D is included here although no canvasser's line
    // has it.
    EXPECT_EQ(j["totals"]["target"], 65);
    EXPECT_EQ(j["totals"]["contacted"], 5);
    EXPECT_EQ(j["totals"]["covered_km"], 0.1);

    ASSERT_EQ(j["canvassers"].size(), 2u);
    const Json& first = j["canvassers"][0];  // equal arrears: B's canvasser comes first
    const Json& second = j["canvassers"][1];
    EXPECT_EQ(first["canvasser_id"], 8);
    EXPECT_EQ(first["canvasser_name"], "Baraka");
    EXPECT_EQ(first["covered_km"], 0.05);
    // The length is shown as 0.05 but is 0.049 before rounding, so the limit is applied to the
    // unrounded value.
    EXPECT_EQ(first["doors_per_km"], 0.0);  // below 0.05 km
    EXPECT_EQ(second["canvasser_id"], 7);
    EXPECT_EQ(second["turfs"], 2);
    EXPECT_EQ(second["arrears"], 30);
    EXPECT_EQ(second["target"], 33);
    EXPECT_EQ(second["contacted"], 3);
    EXPECT_EQ(second["doors"], 4);
    // Only A's first door counts as done, with all three of its voters contacted. The doors
    // without voters do not count.
    EXPECT_EQ(second["doors_done"], 1);
    EXPECT_EQ(second["covered_source"], "gps");
    // 3 contacts / 0.051 km = 58.8. Dividing by the rounded 0.05 would give 60, and using the one
    // finished door would give 19.6.
    EXPECT_EQ(second["doors_per_km"], 58.8);
    // 3 of 33 is 9.09 %, shown as 9.1.
    EXPECT_EQ(second["pct_to_target"], 9.1);
}

TEST_F(Turfs, LivePositions) {
    as_canvasser();
    EXPECT_EQ(client().get("/api/geo/live").error(), "Only an admin can view everyone's live position");
    set("INSERT INTO campaigns(id, name) VALUES (2, 'Kibra')");
    set("INSERT INTO canvassers(id, username, full_name, campaign_id, canvasser_tid) VALUES (9, 'c9', NULL, 1, "
        "'canvasser_9'), (10, 'c10', 'Zawadi', 1, 'canvasser_10'), (11, 'c11', 'Otieno', 2, 'canvasser_11')");
    set("INSERT INTO walklists(id, name, campaign_id, walklist_tid) VALUES (50, 'Elsewhere', 2, 'walklist_50')");
    // Canvasser 7 belongs to campaign 1 but walks a walklist of campaign 2. The campaign filter
    // below still lists them, so it goes by the canvasser and not by the walklist.
    crumb(7, 50, -1.30, 36.80, "2026-05-01T08:00:00Z");
    crumb(7, 50, -1.31, 36.81, "2026-05-01T08:00:00Z");  // same time, later row: the newest
    crumb(8, std::nullopt, -1.20, 36.70, "2026-05-01T09:00:00Z");
    crumb(8, std::nullopt, -1.25, 36.75, "2026-05-01T07:00:00Z");
    crumb(9, std::nullopt, -1.10, 36.60, "2026-05-01T08:00:00Z");
    crumb(11, std::nullopt, -1.00, 36.50, "2026-05-01T08:00:00Z");
    as_admin();
    const Json j = client().get("/api/geo/live?campaign_id=1").json();
    // Canvassers 7, 8 and 9. Number 10 has no crumb and so no position, and number 11 is in the
    // other campaign.
    EXPECT_EQ(j["count"], 3);
    ASSERT_EQ(j["canvassers"].size(), 3u);
    // Canvasser 9 has no full name and comes ahead of the named ones, which follow in alphabetical
    // order.
    EXPECT_TRUE(j["canvassers"][0]["full_name"].is_null());
    const Json& amina = j["canvassers"][1];
    EXPECT_EQ(amina["full_name"], "Amina");
    EXPECT_EQ(amina["lat"], -1.31);
    EXPECT_EQ(amina["last_seen"], "2026-05-01T08:00:00Z");
    EXPECT_TRUE(amina["canvasser_tid"].is_string());
    EXPECT_EQ(amina["covered_source"], "none");  // one 1.5 km jump, nothing walked
    const Json& baraka = j["canvassers"][2];
    // The 07:00 crumb was inserted after the 09:00 one, so the newest is chosen by recorded time
    // first; the row order only settles equal times.
    EXPECT_EQ(baraka["lat"], -1.20);
    EXPECT_EQ(baraka["last_seen"], "2026-05-01T09:00:00Z");
    // Without the filter canvasser 11 joins the list, while canvasser 10 is still left out.
    EXPECT_EQ(client().get("/api/geo/live").json()["count"], 4);
}

}  // namespace
}  // namespace canvass::geo
