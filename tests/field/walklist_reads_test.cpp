// Campaigns, the walklist list and detail, and the offline shift bundle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "field/field.h"
#include "support/fixtures.h"
#include "support/sessions.h"
#include "support/test_app.h"

namespace canvass::testing {
namespace {

using web::Json;

// Runs each test against a fresh app and its own seeded database: two campaigns, two canvassers
// and four walklists that differ in assignment, campaign and doors. Tests change rows through the
// fixture, then call the HTTP endpoints as a chosen role and compare the JSON. Expected lists,
// counts and orders are worked out from this seed, so changing a walklist here shifts the results
// of several tests at once.
class Reads : public ::testing::Test {
protected:
    // Declaration order matters below: the fixture opens the database path the app provides, and
    // each seeded row uses ids from rows made before it.
    TestApp app_;
    Fixture f_{app_.db_path()};
    Made westlands_ = f_.campaign("Westlands"), kibra_ = f_.campaign("Kibra");
    Made amina_ = f_.canvasser("amina", westlands_.id, "Amina"), brian_ = f_.canvasser("brian", westlands_.id, "Brian");
    // Three doors on one meridian, listed neither north to south nor south to north; the last has
    // no voters, so tests can see an empty voter array.
    MadeWalklist alpha_ = f_.walklist("Alpha", westlands_.id,
                                      {{.lat = -1.30, .lng = 36.80, .voters = {"Wanjiru", "Otieno"}},
                                       {.lat = -1.29, .lng = 36.80, .voters = {"Kamau"}},
                                       {.lat = -1.31, .lng = 36.80}},
                                      amina_.id);
    MadeWalklist beta_ = f_.walklist("Beta", westlands_.id, {{.voters = {"Njeri"}}}, brian_.id);
    // No doors and no canvasser, which makes Gamma the case for an empty address list and a null
    // canvasser name.
    MadeWalklist gamma_ = f_.walklist("Gamma", westlands_.id);
    // The only walklist outside Westlands, and unassigned, so it separates the campaign filters
    // from the assignment filters.
    MadeWalklist delta_ = f_.walklist("Delta", kibra_.id);

    void SetUp() override {
        auto db = f_.db();
        // A stored total of 0 against three real doors, plus a null distance, sets up the clamped
        // remaining count and the 0.0 distance that later tests expect.
        db.execute("UPDATE walklists SET total_doors=0, distance_miles=NULL WHERE id=?", {alpha_.id});
        db.execute("UPDATE walklists SET distance_miles=2.5 WHERE id=?", {beta_.id});
        // Requests read the database separately from this handle, so the updates have to be
        // committed before a test sends one.
        db.commit();
    }
    web::TestClient client() { return web::TestClient(app_.app()); }
    // The id need not exist: a test signs in as 999 to act as a canvasser whose row is gone. The
    // session's campaign is Westlands whichever id is passed.
    web::TestClient canvasser(std::int64_t id) {
        auto c = client();
        sign_in(c, {.user_id = id, .role = "canvasser", .campaign_id = westlands_.id});
        return c;
    }
    web::TestClient admin() {
        auto c = client();
        sign_in(c, {.user_id = 1, .role = "admin"});
        return c;
    }
    // Keeps the order of the rows, so comparing its result checks the sort order as well as the
    // membership.
    static std::vector<std::string> names(const Json& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r["name"]);
        return out;
    }
    // Hands back a reference into the app's live state; with a copy, replacing a callback would
    // have no effect on the requests.
    field::Neighbours& neighbours() { return app_.context().state<field::FieldState>().neighbours; }
    // Doubles of the campaign extras that mark what they touched.
    void mark_extras() {
        // Surveys arrive as pairs of walklist id and pointer to that walklist's voter array.
        // Writing through the pointer edits the response in place, and storing the id lets a test
        // prove which walklist a voter was attached under.
        neighbours().attach_surveys = [](sql::Db&, const std::vector<std::pair<std::int64_t, Json*>>& lists) {
            for (auto& [wid, voters] : lists) {
                for (auto& v : *voters) v["survey"] = Json{{"walklist", wid}};
            }
        };
        // Safety notes go on doors, not voters, so even a door with an empty voter array gets
        // marked.
        neighbours().attach_safety = [](sql::Db&, std::int64_t, Json& doors) {
            for (auto& d : doors) d["safety"] = Json{{"kind", "dog"}};
        };
    }
};

TEST_F(Reads, CampaignsNeedNoSignIn) {
    auto r = client().get("/api/campaigns");
    ASSERT_EQ(r.status, 200);
    // Kibra was created second but comes first, so the order is by name. The extra parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(names(r.json()), (std::vector<std::string>{"Kibra", "Westlands"}));
    EXPECT_TRUE(r.json()[0].contains("description"));
    EXPECT_EQ(client().get("/api/walklists").error(), "Sign in required");
    EXPECT_EQ(client().get("/api/walklists/1").status, 403);
    EXPECT_EQ(client().get("/api/offline/bundle").status, 403);
}

TEST_F(Reads, ListFiltersByTabCanvasserAndCampaign) {
    const std::string a = std::to_string(amina_.id), w = std::to_string(westlands_.id), k = std::to_string(kibra_.id);
    struct Case {
        std::string query;
        std::vector<std::string> names;
    };
    // Names come back sorted, with Delta ahead of Gamma although it was created later. The offline
    // tab means assigned to someone: with Amina's id it leaves out her own walklist and gives
    // Beta, without an id it gives both assigned ones. An unknown tab filters nothing, a
    // non-numeric canvasser id matches nothing, and a blank campaign id is ignored.
    const std::vector<Case> cases = {
        {"", {"Alpha", "Beta", "Delta", "Gamma"}},
        {"?tab=assigned&canvasser_id=" + a, {"Alpha"}},
        {"?canvasser_id=" + a, {"Alpha"}},
        {"?tab=offline&canvasser_id=" + a, {"Beta"}},
        {"?tab=offline", {"Alpha", "Beta"}},
        {"?tab=unassigned", {"Delta", "Gamma"}},
        {"?tab=everything&campaign_id=" + w, {"Alpha", "Beta", "Gamma"}},
        {"?campaign_id=" + k, {"Delta"}},
        {"?canvasser_id=abc", {}},
        {"?campaign_id=", {"Alpha", "Beta", "Delta", "Gamma"}},
    };
    auto admin_client = admin();
    for (const auto& c : cases) {
        auto r = admin_client.get("/api/walklists" + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(names(r.json()), c.names) << c.query;
    }
}

TEST_F(Reads, ListCountsDoorsDoneOnTheWalklistItself) {
    // Both knocks are at this one door, for two different voters, so the expected count of 2 is
    // reached per voter and not per address.
    const auto& door = alpha_.doors[0];
    f_.knock(door.voters[0].id, alpha_.id, amina_.id);
    f_.knock(door.voters[1].id, alpha_.id, amina_.id, "Canvassed");
    // Kamau lives at an Alpha door but the knock is filed under Beta. It must count for neither:
    // Alpha stays at 2, and Beta stays at 0 because the voter is not at one of its doors.
    f_.knock(alpha_.doors[1].voters[0].id, beta_.id, brian_.id);  // filed under another walklist
    auto rows = admin().get("/api/walklists").json();
    const Json& alpha = rows[0];
    const Json& beta = rows[1];
    EXPECT_EQ(alpha["completed_doors"], 2);
    // Stored total 0 minus 2 done would be -2; the endpoint reports 0.
    EXPECT_EQ(alpha["remaining"], 0) << "a total below the doors done never goes negative";
    EXPECT_EQ(alpha["distance_miles"], 0.0);
    // JSON comparison treats 0 and 0.0 as equal, so the line above would also accept an integer;
    // the type needs its own check.
    EXPECT_TRUE(alpha["distance_miles"].is_number_float());
    EXPECT_EQ(alpha["canvasser_name"], "Amina");
    EXPECT_EQ(alpha["canvasser_typed_id"], amina_.tid);
    EXPECT_EQ(alpha["scope_label"], "National");
    EXPECT_FALSE(alpha.contains("eligibility")) << "only a canvasser caller gets eligibility";
    EXPECT_EQ(beta["completed_doors"], 0);
    EXPECT_EQ(beta["remaining"], 1);
    EXPECT_EQ(rows[3]["canvasser_name"], nullptr);

    auto detail = admin().get("/api/walklists/" + std::to_string(alpha_.id)).json();
    // Kamau again: the detail view also ignores a result recorded under another walklist.
    EXPECT_EQ(detail["addresses"][1]["voters"][0]["canvass_result"], nullptr);
    EXPECT_EQ(detail["addresses"][0]["voters"][1]["canvass_result"], "Canvassed");
}

TEST_F(Reads, EligibleOnlyNarrowsForACanvasser) {
    {
        auto db = f_.db();
        // Amina has no matching ward, so this scope makes Gamma the one walklist she is not
        // eligible for.
        db.execute("UPDATE walklists SET scope_level='ward', ward_code='0001' WHERE id=?", {gamma_.id});
        db.commit();
    }
    auto rows = canvasser(amina_.id).get("/api/walklists?eligible=1").json();
    // Eligibility follows scope alone here: Beta is assigned to Brian and Delta belongs to another
    // campaign, yet both stay in.
    EXPECT_EQ(names(rows), (std::vector<std::string>{"Alpha", "Beta", "Delta"}));
    for (const auto& r : rows) EXPECT_EQ(r["eligibility"], "eligible");
    // A value of 0 leaves the filter off, and for an admin the parameter has no effect even when
    // set to 1.
    EXPECT_EQ(canvasser(amina_.id).get("/api/walklists?eligible=0").json().size(), 4u);
    EXPECT_EQ(admin().get("/api/walklists?eligible=1").json().size(), 4u);
    EXPECT_EQ(canvasser(999).get("/api/walklists?eligible=1").json(), Json::array()) << "a deleted canvasser";
}

TEST_F(Reads, DetailFindsByIdOrTypedIdAndGivesExtrasToItsCanvasser) {
    mark_extras();
    const std::string id = std::to_string(alpha_.id);
    struct Case {
        std::string segment;
        int status;
    };
    // Typed ids are matched with their case. Dropping the nine characters of the lowercase prefix
    // and putting a capitalised one in front gives the same suffix but a 404.
    for (const auto& c : std::vector<Case>{{id, 200}, {alpha_.tid, 200}, {"walklist_none", 404},
                                           {"Walklist_" + alpha_.tid.substr(9), 404}, {"12x", 404}, {"999", 404}}) {
        auto r = admin().get("/api/walklists/" + c.segment);
        EXPECT_EQ(r.status, c.status) << c.segment;
        if (c.status == 404) {
            EXPECT_EQ(r.error(), "Not found");
        }
    }
    auto own = canvasser(amina_.id).get("/api/walklists/" + id).json();
    EXPECT_EQ(own["campaign_name"], "Westlands");
    // This is the length of about 0.02 degrees of latitude, the full north-south spread of the
    // doors. Walking them in listed order would cover 0.01 + 0.02 = 0.03 degrees, roughly 2.07
    // miles. The stored distance is reported separately and stays 0.0.
    EXPECT_EQ(own["computed_distance_miles"], 1.3819);
    EXPECT_EQ(own["distance_miles"], 0.0);
    ASSERT_EQ(own["addresses"].size(), 3u);
    EXPECT_EQ(own["addresses"][0]["voters"][0]["survey"], (Json{{"walklist", alpha_.id}}));
    EXPECT_EQ(own["addresses"][2]["voters"], Json::array());
    EXPECT_EQ(own["addresses"][2]["safety"], (Json{{"kind", "dog"}}));
    EXPECT_FALSE(own.contains("completed_doors"));

    // Another canvasser may still open the walklist; only the survey and safety extras are
    // withheld, while an admin receives them.
    auto other = canvasser(brian_.id).get("/api/walklists/" + id).json();
    EXPECT_FALSE(other["addresses"][0]["voters"][0].contains("survey"));
    EXPECT_FALSE(other["addresses"][0].contains("safety"));
    EXPECT_TRUE(admin().get("/api/walklists/" + id).json()["addresses"][0].contains("safety"));
    EXPECT_EQ(admin().get("/api/walklists/" + std::to_string(gamma_.id)).json()["addresses"], Json::array());
}

TEST_F(Reads, BundleAccess) {
    const std::string a = std::to_string(amina_.id), b = std::to_string(brian_.id);
    struct Case {
        const char* who;
        std::string query;
        int status;
        std::string error;
        std::int64_t canvasser = 0;
    };
    // A canvasser defaults to their own id, even when the parameter is not a number, and is
    // refused only for someone else's. The role decides, not the id: a viewer signed in with
    // Amina's id is still refused. An admin must name a numeric id, but it need not exist, as 999
    // shows.
    const std::vector<Case> cases = {
        {"canvasser", "", 200, "", amina_.id},
        {"canvasser", "?canvasser_id=" + a, 200, "", amina_.id},
        {"canvasser", "?canvasser_id=x", 200, "", amina_.id},
        {"canvasser", "?canvasser_id=" + b, 403, "not your canvasser id"},
        {"viewer", "?canvasser_id=" + a, 403, "not your canvasser id"},
        {"admin", "?canvasser_id=" + a, 200, "", amina_.id},
        {"admin", "?canvasser_id=999", 200, "", 999},
        {"admin", "", 400, "canvasser_id required"},
        {"admin", "?canvasser_id=seven", 400, "canvasser_id required"},
    };
    for (const auto& c : cases) {
        auto cl = client();
        if (std::string(c.who) == "canvasser") sign_in(cl, {.user_id = amina_.id, .role = "canvasser"});
        if (std::string(c.who) == "admin") sign_in(cl, {.user_id = 1, .role = "admin"});
        if (std::string(c.who) == "viewer") sign_in(cl, {.user_id = amina_.id, .role = "viewer"});
        auto r = cl.get("/api/offline/bundle" + c.query);
        EXPECT_EQ(r.status, c.status) << c.who << c.query;
        if (c.status != 200) {
            EXPECT_EQ(r.error(), c.error) << c.who << c.query;
        } else {
            EXPECT_EQ(r.json()["canvasser_id"], c.canvasser) << c.who << c.query;
        }
    }
}

TEST_F(Reads, BundleCarriesTheShiftInOrder) {
    mark_extras();
    // Created after Alpha but sorting before it by name, so the two possible orders of walklists
    // give different results. Zed and Abe do the same for voters: insertion order by id against
    // alphabetical order.
    auto later = f_.walklist("Aardvark", westlands_.id, {{.voters = {"Zed", "Abe"}}}, amina_.id);
    {
        auto db = f_.db();
        // Doors out of insertion order, and a knock on another walklist.
        db.execute("UPDATE addresses SET seq_num=10 WHERE id=?", {alpha_.doors[0].id});
        db.commit();
    }
    f_.knock(alpha_.doors[1].voters[0].id, alpha_.id, amina_.id, "Moved");
    // Wanjiru's only knock belongs to Beta, so her result inside Alpha must stay null.
    f_.knock(alpha_.doors[0].voters[0].id, beta_.id, brian_.id);
    auto r = canvasser(amina_.id).get("/api/offline/bundle");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json b = r.json();
    // An exact match is possible only because the app under test runs on a fixed clock.
    EXPECT_EQ(b["generated_at"], "2024-06-01T12:00:00Z");
    ASSERT_EQ(b["walklists"].size(), 2u);
    EXPECT_EQ(b["walklists"][0]["id"], alpha_.id) << "ascending id, not name";
    EXPECT_EQ(b["walklists"][1]["id"], later.id);
    const Json& alpha = b["walklists"][0];
    EXPECT_FALSE(alpha.contains("computed_distance_miles"));
    EXPECT_EQ(alpha["canvasser_name"], "Amina");
    std::vector<std::int64_t> doors;
    for (const auto& d : alpha["addresses"]) doors.push_back(d["id"]);
    // Raising the first door's sequence number to 10 moves it behind the other two, so index 0
    // below is Kamau's door and index 2 is Wanjiru's.
    EXPECT_EQ(doors, (std::vector<std::int64_t>{alpha_.doors[1].id, alpha_.doors[2].id, alpha_.doors[0].id}));
    EXPECT_EQ(alpha["addresses"][0]["voters"][0]["canvass_result"], "Moved");
    EXPECT_TRUE(alpha["addresses"][0]["voters"][0]["result_tid"].is_string());
    EXPECT_EQ(alpha["addresses"][2]["voters"][0]["canvass_result"], nullptr) << "knocked only on Beta";
    EXPECT_EQ(alpha["addresses"][2]["voters"][0]["survey"], (Json{{"walklist", alpha_.id}}));
    const Json& zed = b["walklists"][1]["addresses"][0]["voters"];
    EXPECT_EQ(zed[0]["full_name"], "Zed");
    EXPECT_LT(zed[0]["id"].get<std::int64_t>(), zed[1]["id"].get<std::int64_t>());

    auto empty = canvasser(f_.canvasser("new", westlands_.id, "New").id).get("/api/offline/bundle").json();
    EXPECT_EQ(empty["walklists"], Json::array());
}

TEST_F(Reads, BundleExtrasFailures) {
    int calls = 0;
    // The callback holds a reference to the local counter, so it must not be called once this test
    // body has ended.
    neighbours().attach_surveys = [&](sql::Db&, const std::vector<std::pair<std::int64_t, Json*>>&) {
        ++calls;
        throw sql::Error(sql::ErrorKind::no_such_table, "no such table: door_surveys");
    };
    auto r = canvasser(amina_.id).get("/api/offline/bundle");
    // A missing extras table is tolerated: the bundle is still served, only without surveys.
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["walklists"].size(), 1u);
    EXPECT_EQ(calls, 1) << "attaching stops at the first missing table";
    // The walklist whose extras failed still carries every voter at its doors.
    const Json body = r.json();
    const Json& doors = body["walklists"][0]["addresses"];
    // Status 200 would not reveal voters lost or left as nulls when the callback threw, so size,
    // type and names are all checked.
    ASSERT_EQ(doors.size(), 3u);
    ASSERT_EQ(doors[0]["voters"].size(), 2u);
    for (const auto& door : doors) {
        for (const auto& voter : door["voters"]) ASSERT_TRUE(voter.is_object()) << doors;
    }
    EXPECT_EQ(doors[0]["voters"][0]["full_name"], "Wanjiru");
    EXPECT_EQ(doors[0]["voters"][1]["full_name"], "Otieno");
    EXPECT_EQ(doors[1]["voters"][0]["full_name"], "Kamau");
    EXPECT_FALSE(doors[0]["voters"][0].contains("survey"));

    neighbours().attach_surveys = [](sql::Db&, const std::vector<std::pair<std::int64_t, Json*>>&) {
        // A locked database is not treated like a missing table: the error fails the whole
        // request, so the client does not get a bundle that silently lacks its extras.
        throw sql::Error(sql::ErrorKind::busy, "database is locked", 5);
    };
    EXPECT_EQ(canvasser(amina_.id).get("/api/offline/bundle").status, 500);
}

TEST_F(Reads, RealCampaignExtrasReachTheBundle) {
    // The start-up's own neighbours: the campaign module's tables exist, so every voter gets them.
    auto b = canvasser(amina_.id).get("/api/offline/bundle").json();
    const Json& voter = b["walklists"][0]["addresses"][0]["voters"][0];
    // With no knocks or surveys seeded, the real callbacks still write every key with a default:
    // false, 0 and null.
    EXPECT_EQ(voter["do_not_contact"], false);
    EXPECT_EQ(voter["attempts"], 0);
    EXPECT_EQ(voter["survey"], nullptr);
}

}  // namespace
}  // namespace canvass::testing
