/*
 * Tests two campaign views: totals per region and a map grid of knocked doors. Both are checked
 * twice, by calling the data function on a connection and through the HTTP route, which adds the
 * handling of query values. The region tests share one seeded campaign with hand-countable
 * results, while the grid tests each create their own campaign and place doors at chosen
 * coordinates. The grid cases depend on the threshold of five people, below which a cell or its
 * support figures are withheld.
 */
#include <gtest/gtest.h>

#include "campaign/coverage.h"
#include "campaign/region_dashboard.h"
#include "campaign_fixture.h"

namespace canvass::testing {
namespace {

using Json = nlohmann::json;

// Campaign 5: five walklists without a county (three NULL, two empty), and walklists in counties
// C1 "C", A1 "A", B1 "B" and ZZ (not on the region list).
class RegionDashboard : public CampaignTest {
protected:
    void SetUp() override {
        CampaignTest::SetUp();
        // The results and surveys use voter ids that do not live at these walklists' doors, which
        // works because exec writes without foreign-key checks. Region counts must therefore
        // follow the walklist of the result, not the voter's address. The constituency named C1 is
        // there to catch a name lookup that ignores the level.
        exec(
            "INSERT INTO campaigns (id, name) VALUES (5, 'Five');"
            "INSERT INTO regions (level, code, name) VALUES ('county','C1','C'), ('county','A1','A'),"
            " ('county','B1','B'), ('county','E1',''), ('constituency','C1','Not a county');"
            "INSERT INTO walklists (id, name, campaign_id, county_code) VALUES (501,'n1',5,NULL), (502,'n2',5,NULL),"
            " (503,'n3',5,NULL), (504,'e1',5,''), (505,'e2',5,''), (510,'c',5,'C1'), (511,'a',5,'A1'),"
            " (512,'b',5,'B1'), (513,'z',5,'ZZ'), (514,'e',5,'E1');"
            "INSERT INTO addresses (id, walklist_id) VALUES (5100, 510), (5110, 511);"
            "INSERT INTO voters (id, address_id, full_name) VALUES (9100, 5100, 'v'), (9110, 5110, 'w'), (9111, 5110, 'x');"
            "INSERT INTO canvass_results (voter_id, walklist_id, result) VALUES"
            " (1,510,'Canvassed'), (2,510,'Not Home'), (3,510,'Not Home'), (4,510,'Canvassed (Refused Survey)'),"
            " (1,511,'Canvassed'), (2,511,'Canvassed'), (3,511,'Not Home'),"
            " (1,512,'Canvassed'), (2,512,'Not Home'), (3,512,'Not Home');"
            "INSERT INTO door_surveys (voter_id, walklist_id, support, volunteer) VALUES"
            " (1,510,1,1), (2,510,2,0), (3,510,3,1), (4,510,5,0), (5,510,NULL,1), (1,501,4,0);");
    }
};

TEST_F(RegionDashboard, RowsNamesRatesAndOrder) {
    auto db = app_.db();
    const auto rows = campaign::regions_data(db, 5, "county");
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.name);
    // Most knocked comes first: 4 for C, then 3 each for A and B, then the rows with none; ties go
    // by shown name. E1 has an empty name and ZZ no region row, so both show their code.
    EXPECT_EQ(order, (std::vector<std::string>{"C", "A", "B", "E1", "Unscoped (national)", "ZZ"}));
    const auto& c = rows[0];
    EXPECT_EQ(c.knocked, 4);
    EXPECT_EQ(c.conversations, 1);  // the refused survey is not a conversation
    EXPECT_EQ(c.contact_rate, 25.0);
    EXPECT_EQ(c.pct_knocked, 400.0);  // more results than voters at its doors
    EXPECT_EQ(c.identified, 4);
    EXPECT_EQ(c.supporters, 2);
    EXPECT_EQ(c.undecided, 1);
    EXPECT_EQ(c.opposed, 1);
    EXPECT_EQ(c.volunteers, 3);  // the survey without a level too
    // Levels 1 and 2 are supporters, 3 undecided, 5 opposed: 2 of the 4 identified gives 50.0. The
    // survey with a NULL level stays out of the divisor.
    EXPECT_EQ(c.support_rate, 50.0);
    // Rates are rounded to one decimal: 2 conversations in 3 knocks here, 1 in 3 in the next row.
    EXPECT_EQ(rows[1].contact_rate, 66.7);
    EXPECT_EQ(rows[2].contact_rate, 33.3);
    EXPECT_EQ(rows[2].pct_knocked, 0.0);  // no voters
    const auto& unscoped = rows[4];
    EXPECT_EQ(unscoped.code, "");
    // Three NULL and two empty county codes fall into one row.
    EXPECT_EQ(unscoped.walklists, 5);
    EXPECT_EQ(unscoped.opposed, 1);
    EXPECT_EQ(unscoped.contact_rate, 0.0);
    EXPECT_EQ(rows[5].code, "ZZ");

    // At the constituency level every walklist here has no code; names are looked up at that level.
    const auto by_constituency = campaign::regions_data(db, 5, "constituency");
    ASSERT_EQ(by_constituency.size(), 1u);
    EXPECT_EQ(by_constituency[0].walklists, 10);
    EXPECT_EQ(by_constituency[0].name, "Unscoped (national)");
}

TEST_F(RegionDashboard, RouteLevelAndCampaign) {
    as_admin();
    // Unlike the CSV export, this route refuses an unknown level, and an empty one too; leaving
    // the parameter out gives county.
    for (const char* bad : {"County", "", "ward"}) {
        auto r = client().get(std::string("/api/campaign/regions?level=") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.error(), "level must be county or constituency");
    }
    auto j = client().get("/api/campaign/regions").json();
    EXPECT_EQ(j["level"], "county");
    // Without a campaign the seeded walklists (no county) join the unscoped row.
    for (const char* q : {"?campaign_id=abc", "?campaign_id=", ""}) {
        j = client().get(std::string("/api/campaign/regions") + q).json();
        EXPECT_EQ(j["regions"].size(), 6u) << q;
        // 5 walklists of campaign 5 plus the fixture's 100, 200 and 300. Those three have no
        // knocks, so the row keeps its place at index 4.
        EXPECT_EQ(j["regions"][4]["walklists"], 8) << q;
    }
    j = client().get("/api/campaign/regions?campaign_id=5&level=constituency").json();
    EXPECT_EQ(j["level"], "constituency");
    EXPECT_EQ(j["regions"][0]["walklists"], 10);
    EXPECT_EQ(client().get("/api/campaign/regions?campaign_id=7").json()["regions"], Json::array());
}

// ---- Coverage grid ----------------------------------------------------------------------------

class CoverageGrid : public CampaignTest {
protected:
    // `people` voters at one door of walklist `wl` at (lat, lng); the first `knocked` of them have a
    // result on that walklist, the first `identified` a support level (the first `supporters` 1).
    void door(std::int64_t id, std::int64_t wl, double lat, double lng, int people, int knocked, int identified = 0,
              int supporters = 0) {
        auto db = raw();
        quiet(db, true);
        db.execute("INSERT INTO addresses (id, walklist_id, lat, lng) VALUES (?,?,?,?)", {id, wl, lat, lng});
        for (int i = 0; i < people; ++i) {
            // Door 60 gets voters 6000, 6001 and so on; ids stay distinct between doors while a
            // door has at most 100 people. Tests below name voter 6000 directly.
            const std::int64_t vid = id * 100 + i;
            db.execute("INSERT INTO voters (id, address_id) VALUES (?,?)", {vid, id});
            if (i < knocked) {
                // Just the first knock is a conversation, so a door with knocks adds exactly one.
                db.execute("INSERT INTO canvass_results (voter_id, walklist_id, result) VALUES (?,?,?)",
                           {vid, wl, i == 0 ? "Canvassed" : "Not Home"});
            }
            if (i < identified) {
                // Level 4 counts as identified but not as a supporter, which lets a caller set the
                // support rate.
                db.execute("INSERT INTO door_surveys (voter_id, walklist_id, support) VALUES (?,?,?)",
                           {vid, wl, i < supporters ? 1 : 4});
            }
        }
        // The guard is a stored value, so it has to be lowered again before the commit; otherwise
        // later writes would go on queuing nothing.
        quiet(db, false);
        db.commit();
    }
    Json data(std::optional<std::int64_t> campaign, std::int64_t cell = 500) {
        auto db = app_.db();
        return campaign::coverage_data(db, campaign, cell);
    }
};

TEST_F(CoverageGrid, WorkedExampleAndWithholding) {
    exec("INSERT INTO campaigns (id, name) VALUES (6, 'Six'), (7, 'Seven');"
         "INSERT INTO walklists (id, name, campaign_id) VALUES (600, 'six', 6), (601, 'six b', 6), (700, 'seven', 7);");
    door(60, 600, -1.2864, 36.8172, 5, 5, 5, 3);
    Json j = data(6);
    ASSERT_EQ(j["cells"].size(), 1u);
    // x counts cells east from longitude -180 and y north from latitude -90, rounded down:
    // (36.8172 + 180) / 0.0044927 is about 48260.01 and (-1.2864 + 90) / 0.0045219 about 19618.8.
    // The lat and lng given are the cell's centre to five decimals, not the door's own position.
    // Support is 3 of 5, so 60.0.
    EXPECT_EQ(j["cells"][0], (Json{{"x", 48260}, {"y", 19618}, {"lat", -1.28792}, {"lng", 36.81938}, {"voters", 5},
                                   {"knocked", 5}, {"pct_knocked", 100.0}, {"conversations", 1}, {"identified", 5},
                                   {"support_rate", 60.0}}));
    EXPECT_EQ(j["bounds"]["dlat"], 0.004521858664785573);
    EXPECT_EQ(j["bounds"]["dlng"], 0.004492688183633668);
    // Edges lie half a cell beyond the rounded centre of the outermost listed cell.
    EXPECT_EQ(j["bounds"]["s"], -1.28792 - 0.004521858664785573 / 2);

    // A sixth voter knocked on another walklist than his door's does not count.
    exec("INSERT INTO voters (id, address_id) VALUES (6099, 60);"
         "INSERT INTO canvass_results (voter_id, walklist_id, result) VALUES (6099, 601, 'Canvassed');"
         "DELETE FROM door_surveys WHERE voter_id=6000;");
    j = data(6);
    EXPECT_EQ(j["cells"][0]["knocked"], 5);
    EXPECT_EQ(j["cells"][0]["voters"], 6);
    // Deleting voter 6000's survey leaves 4 identified, under the minimum of 5. The support
    // figures become null, but the cell stays because 5 people were knocked.
    EXPECT_TRUE(j["cells"][0]["identified"].is_null());
    EXPECT_TRUE(j["cells"][0]["support_rate"].is_null());

    // Campaign 7: 4 knocked in one cell (hidden), 40 unknocked in another (neither), a door at (0, 0).
    door(70, 700, -1.30, 36.80, 4, 4);
    door(71, 700, -1.40, 36.90, 40, 0);
    // Nine knocked would be enough to list a cell, so its absence shows that (0, 0) is taken as
    // having no location.
    door(72, 700, 0, 0, 9, 9);
    j = data(7);
    EXPECT_EQ(j["cells"], Json::array());
    EXPECT_EQ(j["hidden_cells"], 1);
    // Bounds come from listed cells; a hidden one must not give away its place through them.
    EXPECT_TRUE(j["bounds"].is_null());

    as_admin();
    // 300 and a value that is not a number fall back to 500, while 2000 is accepted.
    for (const auto& [q, cell] : std::vector<std::pair<std::string, int>>{{"&cell=300", 500}, {"&cell=abc", 500},
                                                                          {"", 500}, {"&cell=2000", 2000}}) {
        EXPECT_EQ(client().get("/api/campaign/coverage?campaign_id=6" + q).json()["cell_m"], cell) << q;
    }
}

TEST_F(CoverageGrid, NoLocatedDoorGivesTheEmptyAnswer) {
    exec("INSERT INTO campaigns (id, name) VALUES (8, 'Eight'); INSERT INTO walklists (id, name, campaign_id) VALUES (800, 'e', 8);");
    door(80, 800, 0, 0, 6, 6);
    EXPECT_EQ(data(8), (Json{{"cell_m", 500}, {"min_people", 5}, {"cells", Json::array()}, {"hidden_cells", 0},
                             {"bounds", nullptr}}));
}

TEST_F(CoverageGrid, AtMost5000CellsSmallestFirst) {
    // Makes 6000 doors in 60 rows of 100: i/100 is integer division and picks the row, i%100 the
    // column. Steps of 0.01 degrees are wider than a 500 m cell, so no two doors share one. Each
    // door gets 5 voters, all knocked, which just meets the minimum and keeps every cell from
    // being hidden.
    exec("INSERT INTO campaigns (id, name) VALUES (9, 'Nine'); INSERT INTO walklists (id, name, campaign_id) VALUES (900, 'g', 9);"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<5999)"
         " INSERT INTO addresses (id, walklist_id, lat, lng) SELECT 100000+i, 900, -1.0+(i/100)*0.01, 36.0+(i%100)*0.01 FROM n;"
         "WITH RECURSIVE k(j) AS (SELECT 0 UNION ALL SELECT j+1 FROM k WHERE j<4)"
         " INSERT INTO voters (id, address_id) SELECT a.id*10+k.j, a.id FROM addresses a, k WHERE a.walklist_id=900;"
         "INSERT INTO canvass_results (voter_id, walklist_id, result) SELECT v.id, 900, 'Not Home' FROM voters v"
         " JOIN addresses a ON a.id=v.address_id WHERE a.walklist_id=900;");
    const Json j = data(9);
    const Json& cells = j["cells"];
    ASSERT_EQ(cells.size(), 5000u);
    // The 1000 cells cut by the limit are not reported as hidden.
    EXPECT_EQ(j["hidden_cells"], 0);
    double top = -90;
    for (std::size_t i = 1; i < cells.size(); ++i) {
        const auto a = std::pair(cells[i - 1]["y"].get<int>(), cells[i - 1]["x"].get<int>());
        const auto b = std::pair(cells[i]["y"].get<int>(), cells[i]["x"].get<int>());
        // Strictly rising (y, x) pairs prove both the order, south to north and then west to east,
        // and that no cell appears twice.
        ASSERT_LT(a, b);
        top = std::max(top, cells[i]["lat"].get<double>());
    }
    // 5000 cells are 50 full rows, the last at -1.0 + 49 * 0.01 = -0.51.
    EXPECT_LT(top, -0.5);  // the northern rows were cut
    EXPECT_EQ(j["bounds"]["n"], top + j["bounds"]["dlat"].get<double>() / 2);
}

}  // namespace
}  // namespace canvass::testing
