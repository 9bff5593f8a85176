/*
 * Checks how a region is suggested for a walklist, from where its doors lie or else from its name,
 * and how an admin run previews or stores such suggestions. Suggest sets up rectangular ward
 * shapes, a region list and two campaigns, and calls the suggestion directly. AutoScope builds on
 * it, goes through the HTTP routes and reads the walklist rows back. The shapes live in PostgreSQL
 * while the list and walklists live in SQLite, so the last tests also cover what happens when one
 * store is busy or changes during a run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "regions/geo_fixture.h"
#include "regions/scope_suggest.h"
#include "support/fixtures.h"

namespace canvass::testing {
namespace {

using web::Json;
// Either coordinate can be missing on its own, as with a door that has a longitude but no
// latitude.
struct Pt {
    std::optional<double> lat, lng;
};
// Latitude comes first here. Most points are the centre of a shape set up below: kAlpha is the
// middle of ward 1001. kBorder lies on the edge at 36.81 that wards 1001 and 1002 share, and
// kNowhere lies in no shape.
const Pt kAlpha{-1.295, 36.805}, kBeta{-1.295, 36.815}, kBorder{-1.295, 36.81}, kGamma{-1.325, 36.835},
    kPort{-4.045, 39.605}, kKisumu{-0.095, 34.705}, kLost1{-0.995, 37.005}, kLost2{-0.995, 37.015},
    kNowhere{-2.5, 38.5};

class Suggest : public GeoApp {
protected:
    void SetUp() override {
        // Boxes are written west, south, east, north, so longitude comes first, the reverse of Pt.
        shape("ward", "1001", "290", {36.80, -1.30, 36.81, -1.29});
        shape("ward", "1002", "290", {36.81, -1.30, 36.82, -1.29});
        shape("ward", "2001", "291", {36.83, -1.33, 36.84, -1.32});
        shape("ward", "0001", "001", {39.60, -4.05, 39.61, -4.04});
        shape("ward", "3001", "400", {34.70, -0.10, 34.71, -0.09});
        shape("ward", "9001", "999", {37.00, -1.00, 37.01, -0.99});  // constituencies the list lacks
        shape("ward", "9002", "998", {37.01, -1.00, 37.02, -0.99});
        load_list(kList);
        // Later tests pass campaigns 1 and 2 as plain numbers, so the setup stops if the ids come
        // out differently.
        ASSERT_EQ(fixture_.campaign("one").id, 1);
        ASSERT_EQ(fixture_.campaign("two").id, 2);
    }
    // Constituency 401 has no ward and no shape, so only a walklist's name can lead to it.
    static constexpr const char* kList =
        "('county','047','Nairobi',NULL),('county','001','Mombasa',NULL),('county','042','Kisumu',NULL),"
        "('constituency','290','Westlands','047'),('constituency','291','Dagoretti','047'),"
        "('constituency','001','Changamwe','001'),('constituency','400','Kisumu Central','042'),"
        "('constituency','401','West End','047'),"
        "('ward','1001','Alpha','290'),('ward','1002','Beta','290'),('ward','2001','Gamma','291'),"
        "('ward','0001','Port Reitz','001'),('ward','3001','Market','400')";
    int walklist(const std::string& name, const std::vector<std::pair<Pt, int>>& doors, int campaign = 1) {
        std::vector<Door> all;
        // Puts n equal doors on each point, in the order given. That order matters, because a tie
        // goes to the ward placed first.
        for (const auto& [pt, n] : doors) all.insert(all.end(), n, Door{.lat = pt.lat, .lng = pt.lng});
        return static_cast<int>(fixture_.walklist(name, campaign, all).id);
    }
    Fixture fixture_{app_.db_path()};
    nlohmann::ordered_json suggest(int id, double share = regions::geo::MIN_SHARE) {
        auto db = app_.db();
        return *regions::geo::suggest_scope(app_.context(), db, id, share);
    }
};

TEST_F(Suggest, SharesAndReasons) {
    struct Case {
        const char* what;
        // A door on a shared edge must not count for both wards: three kBorder doors and one
        // kAlpha door make 4 of 4 for ward 1001.
        std::vector<std::pair<Pt, int>> doors;
        // The finest level whose best region reaches this share is chosen, and reaching it exactly
        // is enough. Two Alpha and two Beta doors give each ward 50%, below 0.9, but constituency
        // 290 holds all four, so the constituency is suggested. If no county reaches it either,
        // the answer is national.
        double min_share;
        std::string level;
        // Levels finer than the suggestion stay null. In the last case the county code is null
        // too: constituencies 999 and 998 are not in the list, so their doors are counted together
        // under a county without a code.
        Json codes;  // county, constituency, ward
        // Given to three places: 2 of 6 is 0.333, and 73 of 80, which is 0.9125, is expected as
        // 0.912.
        double share;
        // Percentages are whole numbers with halves going to the even one: 92.5 reads 92 and 87.5
        // reads 88. The threshold in the national text is cut instead of rounded: 0.57 times 100
        // falls just below 57 in floating point, so it reads 56.
        std::string reason;
    } cases[] = {
        {"37 of 40", {{kAlpha, 37}, {kGamma, 3}}, 0.9, "ward", {"047", "290", "1001"}, 0.925,
         "92% of its 40 placed doors are in this ward."},
        {"7 of 8", {{kAlpha, 7}, {kBeta, 1}}, 0.85, "ward", {"047", "290", "1001"}, 0.875,
         "88% of its 8 placed doors are in this ward."},
        {"73 of 80", {{kAlpha, 73}, {kGamma, 7}}, 0.9, "ward", {"047", "290", "1001"}, 0.912,
         "91% of its 80 placed doors are in this ward."},
        {"roll up to the constituency", {{kAlpha, 2}, {kBeta, 2}}, 0.9, "constituency", {"047", "290", nullptr}, 1.0,
         "100% of its 4 placed doors are in this constituency."},
        {"three counties", {{kAlpha, 2}, {kPort, 2}, {kKisumu, 2}}, 0.57, "national", {nullptr, nullptr, nullptr},
         0.333, "Doors spread across 3 counties and no single one holds 56% of them."},
        {"a tie at one half goes to the first placed", {{kBeta, 2}, {kAlpha, 2}}, 0.5, "ward", {"047", "290", "1002"},
         0.5, "50% of its 4 placed doors are in this ward."},
        {"a border door counts once", {{kBorder, 3}, {kAlpha, 1}}, 0.9, "ward", {"047", "290", "1001"}, 1.0,
         "100% of its 4 placed doors are in this ward."},
        {"constituencies the list lacks", {{kLost1, 2}, {kLost2, 2}}, 0.9, "county", {nullptr, nullptr, nullptr}, 1.0,
         "100% of its 4 placed doors are in this county."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The name "x" matches no region, so the doors alone must produce the answer.
        const auto s = suggest(walklist("x", c.doors), c.min_share);
        EXPECT_EQ(s["scope_level"], c.level);
        EXPECT_EQ(Json({s["county_code"], s["constituency_code"], s["ward_code"]}), c.codes);
        EXPECT_EQ(s["share"].get<double>(), c.share);
        EXPECT_EQ(s["reason"], c.reason);
        EXPECT_EQ(s["source"], "doors");
        EXPECT_EQ(s["outside"], 0);
        EXPECT_LE(s["located"].get<int>(), s["doors"].get<int>());
    }
    const auto national = suggest(walklist("x", {{kAlpha, 2}, {kPort, 2}, {kKisumu, 2}}));
    EXPECT_EQ(national["label"], "National");
    // Spread counts different regions, not doors, hence 3 at each level for six doors. The round
    // trip through text turns the ordered JSON into the plain type, so key order plays no part.
    EXPECT_EQ(Json::parse(national["spread"].dump()), (Json{{"counties", 3}, {"constituencies", 3}, {"wards", 3}}));
}

TEST_F(Suggest, FallsBackToTheName) {
    // Only the two Alpha doors are usable. The doors at 0/0, without a latitude, at latitude 10
    // and at longitude 50 make up the 8 counted as outside. Two of ten are too few to go by, so
    // the name decides although both agree on a ward.
    const std::vector<std::pair<Pt, int>> two_of_ten = {
        {kAlpha, 2}, {Pt{0.0, 0.0}, 2}, {Pt{std::nullopt, 36.8}, 2}, {Pt{10.0, 36.8}, 2}, {Pt{-1.3, 50.0}, 2}};
    const std::string name_reason =
        "Not enough doors with coordinates to place it. Read from the walklist's name instead, so check it.";
    auto s = suggest(walklist("Nairobi_Westlands_a_22", two_of_ten));
    EXPECT_EQ(s["scope_level"], "constituency");
    EXPECT_EQ(s["county_code"], "047");
    EXPECT_EQ(s["constituency_code"], "290");
    EXPECT_TRUE(s["ward_code"].is_null() && s["share"].is_null());
    EXPECT_EQ(s["located"], 2);
    EXPECT_EQ(s["outside"], 8);
    EXPECT_EQ(s["source"], "name");
    EXPECT_EQ(s["reason"], name_reason);
    EXPECT_EQ(s["label"], "Westlands constituency");

    // The county has to match before a constituency is looked for: "Narobi" matches none, so
    // "Westlands" after it does not help. Letter case and hyphens do not matter, so West-End and
    // Westend both find "West End", and a doubled underscore does no harm.
    struct Case {
        std::string name;
        Json level, constituency;
    } names[] = {
        {"nairobi", "county", nullptr},
        {"Nairobi West_End", "county", nullptr},   // split at the blank: "West" matches nothing
        {"Nairobi_West-End_b", "constituency", "401"},
        {"Nairobi_Westend", "constituency", "401"},
        {"Mombasa__Changamwe", "constituency", "001"},
        {"Narobi_Westlands", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        auto r = suggest(walklist(c.name, {}));
        EXPECT_EQ(r["scope_level"], c.level);
        EXPECT_EQ(r["doors"], 0);
        if (c.level.is_null()) {
            // With neither doors nor name to go by, these keys are left out instead of being set
            // to null.
            EXPECT_FALSE(r.contains("source") || r.contains("label") || r.contains("share") || r.contains("county_code"));
            EXPECT_EQ(r["reason"], "Not enough doors with coordinates to place it.");
        } else {
            EXPECT_EQ(r["constituency_code"], c.constituency);
        }
    }
    // Two constituencies of Nairobi normalising alike: county only.
    {
        auto db = app_.db();
        // The name form drops "(old)" and the letter case, which leaves "westlands" twice in
        // county 047 and nothing to choose between them.
        db.execute("INSERT INTO regions VALUES('constituency','402','WESTLANDS (old)','047')");
        db.commit();
    }
    EXPECT_EQ(suggest(walklist("Nairobi_Westlands", {}))["scope_level"], "county");

    // These doors have usable coordinates but no shape around them, so the reason differs from
    // that for missing coordinates.
    auto outside = suggest(walklist("Kisumu", {{kNowhere, 3}}));
    EXPECT_EQ(outside["reason"],
              "Its doors fall outside every known ward. Read from the walklist's name instead, so check it.");
    EXPECT_EQ(outside["located"], 0);
    // With DATABASE_URL unset the shapes cannot be reached. The doors still count as located, 3
    // here, because their coordinates are good; only the ward is unknown, so the name decides.
    ScopedEnv no_platform{{"DATABASE_URL", std::nullopt}};
    auto unloaded = suggest(walklist("Kisumu", {{kAlpha, 3}}));
    EXPECT_EQ(unloaded["reason"],
              "Boundary shapes are not loaded, so doors could not be placed in a ward. Read from the walklist's name "
              "instead, so check it.");
    EXPECT_EQ(unloaded["located"], 3);
    EXPECT_EQ(unloaded["label"], "Kisumu County");
}

class AutoScope : public Suggest {
protected:
    web::TestResponse run(const Json& body) {
        sign_in_admin(client());
        return client().post("/api/admin/walklists/auto-scope", body);
    }
    std::vector<std::optional<std::string>> stored(int id) {
        auto r = *app_.db().one("SELECT * FROM walklists WHERE id=?", {id});
        return {r["scope_level"].opt_text(), r["county_code"].opt_text(), r["constituency_code"].opt_text(),
                r["ward_code"].opt_text()};
    }
    using Opt = std::optional<std::string>;
    // Writes a scope straight to the table, past the routes and their checks, so that a test can
    // store states such as empty codes.
    void scope(int id, Opt level, Opt county, Opt con, Opt ward) {
        auto db = app_.db();
        db.execute("UPDATE walklists SET scope_level=?, county_code=?, constituency_code=?, ward_code=? WHERE id=?",
                   {level, county, con, ward, id});
        db.commit();
    }
};

TEST_F(AutoScope, PreviewThenApply) {
    const int ward = walklist("w", {{kAlpha, 4}});
    const int scoped = walklist("s", {{kAlpha, 4}});
    scope(scoped, "county", "001", std::nullopt, std::nullopt);
    const int none = walklist("Narobi", {});
    scope(none, "county", "001", std::nullopt, std::nullopt);  // scoped, but no suggestion: skipped first
    const int same = walklist("n", {{kAlpha, 2}, {kPort, 2}, {kKisumu, 2}});
    scope(same, "national", "", "", "");  // empty codes equal null
    const int lost = walklist("l", {{kLost1, 2}, {kLost2, 2}});
    const int other_campaign = walklist("o", {{kAlpha, 4}}, 2);

    // Without options a run only previews and leaves scoped walklists alone. `ward` and `lost` are
    // changes, `scoped` and `same` are unchanged and `none` is skipped; the walklist of campaign 2
    // does not appear. `lost` is listed although its suggestion has no code, since that is refused
    // only on applying.
    auto preview = run({{"campaign_id", 1}}).json();
    EXPECT_EQ(preview["applied"], false);
    EXPECT_EQ(preview["min_share"], 0.9);
    ASSERT_EQ(preview["changes"].size(), 2u) << preview.dump();
    EXPECT_EQ(preview["changes"][0]["walklist_id"], ward);
    // Fixes the number of keys in an entry, so one added or dropped fails here.
    EXPECT_EQ(preview["changes"][0].size(), 11u);
    EXPECT_EQ(preview["changes"][1]["walklist_id"], lost);
    EXPECT_EQ(preview["unchanged"], 2);
    EXPECT_EQ(preview["skipped"], (Json::array({{{"id", none}, {"name", "Narobi"},
                                                 {"reason", "Not enough doors with coordinates to place it."}}})));
    EXPECT_EQ(stored(ward)[0], "national");

    // Both flags go by truthiness, so the text "false" does apply the run. `scoped` is now
    // replaced as well, and `lost` moves from the changes to the skipped.
    auto applied = run({{"campaign_id", 1}, {"apply", "false"}, {"include_scoped", 1}}).json();
    EXPECT_EQ(applied["applied"], true);
    EXPECT_EQ(applied["changes"].size(), 2u) << applied.dump();  // ward, scoped
    ASSERT_EQ(applied["skipped"].size(), 2u);
    EXPECT_EQ(applied["skipped"][1]["id"], lost);
    EXPECT_EQ(applied["skipped"][1]["reason"], "No code is known for the suggested region, so it was not applied.");
    EXPECT_EQ(stored(ward), (std::vector<std::optional<std::string>>{"ward", "047", "290", "1001"}));
    EXPECT_EQ(stored(scoped), (std::vector<std::optional<std::string>>{"ward", "047", "290", "1001"}));
    EXPECT_EQ(stored(lost)[0], "national");
    EXPECT_EQ(stored(other_campaign)[0], "national");

    // Without a campaign_id the run covers every campaign. `ward` and `scoped` already hold their
    // suggestion and no longer count as changes.
    auto again = run({{"apply", true}, {"include_scoped", true}}).json();
    EXPECT_EQ(again["changes"].size(), 1u) << again.dump();  // only the other campaign's walklist
    EXPECT_EQ(again["changes"][0]["walklist_id"], other_campaign);
}

TEST_F(AutoScope, ChainRefusalsOnlyWhenApplyingAndShareClamps) {
    // The shapes put ward 2001 under constituency 291; the list now says 290, so its chain breaks.
    {
        auto db = app_.db();
        db.execute("UPDATE regions SET parent_code='290' WHERE level='ward' AND code='2001'");
        db.commit();
    }
    const int id = walklist("g", {{kGamma, 3}});
    // The preview does not test the chain, so it reports a change that the applying run below then
    // skips.
    auto preview = run(Json::object()).json();
    EXPECT_EQ(preview["changes"].size(), 1u);
    auto applied = run({{"apply", true}}).json();
    EXPECT_EQ(applied["changes"].size(), 0u);
    EXPECT_EQ(applied["skipped"][0]["reason"], "that ward is not in that constituency");
    EXPECT_EQ(stored(id)[0], "national");
    // The share is held between 0.5 and 1, so 0.3 is raised and 2 lowered. Text is trimmed and
    // read as a number, true counts as 1, and null or unreadable text falls back to 0.9.
    for (const auto& [given, used] : std::vector<std::pair<Json, double>>{
             {0.3, 0.5}, {2, 1.0}, {"abc", 0.9}, {true, 1.0}, {" 0.75 ", 0.75}, {nullptr, 0.9}}) {
        EXPECT_EQ(run({{"min_share", given}}).json()["min_share"], used) << given.dump();
    }
    sign_in_admin(client());
    // A share of 7 is no error here either, and all three doors lie in ward 2001, so even a full
    // share is met.
    EXPECT_EQ(client().get("/api/walklists/" + std::to_string(id) + "/region/suggest?min_share=7").json()["scope_level"],
              "ward");
    EXPECT_EQ(client().get("/api/walklists/99999/region/suggest").json(),
              (Json{{"error", "No such walklist"}, {"code", "not_found"}}));
    client().clear_cookies();
    // The role is checked before the walklist is looked up: signed out, an unknown id gives 403
    // and not "not_found".
    EXPECT_EQ(client().get("/api/walklists/99999/region/suggest").status, 403);
    EXPECT_EQ(client().post("/api/admin/walklists/auto-scope", Json::object()).json()["code"], "forbidden");
}

TEST_F(AutoScope, AFailureWritesNothingAndKnocksAreNotHeldUp) {
    const int a = walklist("a", {{kAlpha, 3}});
    const int b = walklist("b", {{kBeta, 3}});
    // A campaign_id that is an object, or a body that is not one, is refused before anything is written.
    const auto refused = run({{"apply", true}, {"campaign_id", {{"x", 1}}}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"], "Send campaign_id as a number or a text.");
    // Uses the admin sign-in left over from run() above.
    EXPECT_EQ(client().post("/api/admin/walklists/auto-scope", Json::array({1})).status, 400);
    EXPECT_EQ(stored(a)[0], "national");
    // An update refused half-way through the run: the one before it is not kept either.
    app_.db().execute_script("CREATE TRIGGER refuse_b BEFORE UPDATE OF scope_level ON walklists WHEN NEW.id = " +
                             std::to_string(b) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The 500 must come with a rollback: `a` stays national even though only the update of `b` is
    // refused.
    EXPECT_EQ(run({{"apply", true}}).status, 500);
    EXPECT_EQ(stored(a)[0], "national");
    app_.db().execute_script("DROP TRIGGER refuse_b;");
    // Another connection writes canvassing.db while the suggestions are computed: the run takes
    // no write lock until its own short transaction, so neither side fails on the other.
    std::atomic<int> writes{0};
    // An exception that leaves a thread's function ends the whole program, so a write that throws
    // here cannot go unnoticed.
    std::thread writer([&] {
        auto db = app_.db();
        for (int i = 0; i < 50; ++i) {
            db.begin_immediate();
            db.execute("UPDATE walklists SET note=? WHERE id=?", {std::to_string(i), b});
            db.commit();
            ++writes;
        }
    });
    auto applied = run({{"apply", true}});
    writer.join();
    EXPECT_EQ(writes.load(), 50);
    EXPECT_EQ(applied.status, 200);
    EXPECT_EQ(stored(a)[0], "ward");
    EXPECT_EQ(stored(b)[0], "ward");
}

// An admin who scopes a walklist while a run is making its suggestions keeps that scope: the run
// judged the walklist as it was and does not write over the newer choice.
TEST_F(AutoScope, AScopeSetDuringTheRunIsKept) {
    const int early = walklist("Mombasa_Changamwe", {});  // judged from its name, without the shapes
    const int late = walklist("l", {{kAlpha, 3}});        // its doors wait for the shapes below
    auto lock = pg();
    lock.exec("BEGIN");
    // This mode conflicts even with a plain SELECT in PostgreSQL, so the run stops as soon as it
    // reads the shapes.
    lock.exec("LOCK TABLE region_geom IN ACCESS EXCLUSIVE MODE");
    web::TestResponse applied;
    std::thread runner([&] { applied = run({{"apply", true}}); });
    // Once the run waits for the shapes, `early` has been judged.
    bool waiting = false;
    // Looks for a lock request on the table that is not yet granted. The pauses add up to at most
    // 500 times 20 ms, 10 seconds, so a run that never waits cannot keep the loop going for ever.
    for (int i = 0; i < 500 && !waiting; ++i) {
        waiting = pg().one("SELECT count(*) AS n FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                           "WHERE c.relname = 'region_geom' AND NOT l.granted")
                      ->at("n")
                      .get<int>() > 0;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The newer choice is committed while the run is held, after `early` was judged and before
    // anything is stored.
    scope(early, "county", "047", std::nullopt, std::nullopt);
    // The lock must be released before the join: the run is waiting for it, and joining first
    // would never return.
    lock.exec("ROLLBACK");
    runner.join();
    // Asserted only after the join, because returning early with a running std::thread would end
    // the program.
    ASSERT_TRUE(waiting);
    EXPECT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(stored(early), (std::vector<std::optional<std::string>>{"county", "047", std::nullopt, std::nullopt}));
    EXPECT_EQ(stored(late), (std::vector<std::optional<std::string>>{"ward", "047", "290", "1001"}));
    const Json out = applied.json();
    // A walklist that changed meanwhile is reported as skipped and does not fail the run: `late`
    // is still applied.
    ASSERT_EQ(out["changes"].size(), 1u) << out.dump();
    EXPECT_EQ(out["changes"][0]["walklist_id"], late);
    ASSERT_EQ(out["skipped"].size(), 1u) << out.dump();
    EXPECT_EQ(out["skipped"][0]["id"], early);
}

}  // namespace
}  // namespace canvass::testing
