/*
 * Checks how walklists are read: the list with its tabs and filters, the detail with doors and
 * voters, and the refusals that depend on role and station. SetUp fills station ABC with four
 * walklists whose holders, scopes and results differ, and the expected lists and counts all follow
 * from those rows. Requests are sent as an admin, as the canvasser jo or as ann, because the same
 * address gives each of them a different answer. The last test makes a station's database
 * impossible to open and expects a 503.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "api_fixture.h"

namespace canvass::store::field {
namespace {

using web::Json;

struct Walklists : FieldApi {
    // The identifier of a second canvasser, who has ward W9. Together with jo, who has no ward,
    // she shows both sides of the eligibility filter.
    std::string ann;
    void SetUp() override {
        FieldApi::SetUp();
        ann = create(reg, app.clock(), row("ABC"), "ann", "pw1234", "Ann W", {.ward_code = "W9"});
        auto d = db("ABC");
        // name, assigned, campaign, total_doors, scope, ward
        const std::vector<std::tuple<std::string, std::optional<std::string>, std::string, int, std::string, std::string>> wls = {
            {"beta", jo, "campaign_1", 10, "national", ""},
            {"Alpha", ann, "campaign_1", 2, "Ward", " w9 "},
            {"gamma", std::nullopt, "campaign_2", 1, "ward", "other"},
            {"delta", "canvasser_gone", "campaign_2", 0, "", ""},
        };
        for (const auto& [name, to, campaign, total, scope, ward] : wls) {
            d->execute("INSERT INTO walklists (walklist_tid, name, assigned_to_tid, campaign_tid, total_doors, "
                       "scope_level, ward_code) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       {"walklist_" + name, name, to, campaign, total, scope, ward});
        }
        // beta: 12 voters with results; one door of 12 voters.
        const auto beta = d->scalar("SELECT id FROM walklists WHERE name='beta'")->as_int();
        const auto alpha = d->scalar("SELECT id FROM walklists WHERE name='Alpha'")->as_int();
        // Inserted as 2, 1, 3 so that the row order differs from seq_num; a detail sorted by id
        // would show the wrong door first. Three doors are stored although beta's total_doors says
        // 10, so the two figures can be told apart.
        d->execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES "
                   "('address_2', ?, 2, 'Second St', 'Nbi'), ('address_1', ?, 1, 'First St', 'Nbi'), "
                   "('address_e', ?, 3, 'Empty St', 'Nbi')",
                   {beta, beta, beta});
        const auto door1 = d->scalar("SELECT id FROM addresses WHERE address_tid='address_1'")->as_int();
        // All twelve voters live behind address_1, but voter 0's result is filed under Alpha. That
        // leaves beta with 11 results and Alpha with 1.
        for (int i = 0; i < 12; ++i) {
            d->execute("INSERT INTO voters (voter_tid, address_id, full_name, is_priority) VALUES (?, ?, ?, 1)",
                       {"voter_" + std::to_string(i), door1, "V" + std::to_string(i)});
            // Voters go in one at a time, so the highest id is the one just inserted.
            const auto vid = d->scalar("SELECT MAX(id) FROM voters")->as_int();
            d->execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, notes) "
                       "VALUES (?, ?, ?, ?, 'Canvassed', 'ok')",
                       {"result_" + std::to_string(i), vid, i == 0 ? alpha : beta, jo});
        }
    }
    // Keeps the order of the answer, so comparing with a list of names also checks the sorting.
    std::vector<std::string> names_of(const web::TestResponse& r) {
        std::vector<std::string> out;
        for (const auto& w : r.json()) out.push_back(w["name"]);
        return out;
    }
};

TEST_F(Walklists, TabsCampaignsAndEligibility) {
    using V = std::vector<std::string>;
    struct Case {
        bool admin;
        std::string query;
        V names;
    };
    // With no tab a canvasser sees their own walklists; offline means those held by someone else,
    // including delta, whose holder has no account. An empty or unknown tab acts as "all". Just
    // the value 1 turns eligibility on: for jo it drops the two ward walklists and keeps beta
    // (national) and delta (no scope). An admin holds nothing, so both the default tab and offline
    // list whatever is assigned, and eligible changes nothing.
    const std::vector<Case> cases = {
        {false, "", {"beta"}},
        {false, "?tab=offline", {"Alpha", "delta"}},
        {false, "?tab=unassigned", {"gamma"}},
        {false, "?tab=", {"Alpha", "beta", "delta", "gamma"}},
        {false, "?tab=whatever&campaign_tid=campaign_2", {"delta", "gamma"}},
        {false, "?tab=all&campaign_tid=", {"Alpha", "beta", "delta", "gamma"}},
        {false, "?tab=all&campaign_tid=campaign_none", {}},
        {false, "?tab=all&eligible=1", {"beta", "delta"}},  // jo has no ward code
        {false, "?tab=all&eligible=yes", {"Alpha", "beta", "delta", "gamma"}},
        {true, "?station=ABC", {"Alpha", "beta", "delta"}},
        {true, "?station=ABC&tab=offline", {"Alpha", "beta", "delta"}},
        {true, "?station=ABC&tab=all&eligible=1", {"Alpha", "beta", "delta", "gamma"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.admin ? "admin " : "canvasser ") + c.query);
        c.admin ? as_admin() : as_canvasser();
        auto r = client.get("/api/v2/walklists" + c.query);
        // Stops here on an error answer, whose body is not a list that names_of could read.
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(names_of(r), c.names);
    }
    // Ann's ward matches Alpha's scope after trimming and letter case.
    as_canvasser(ann);
    // gamma stays out because its ward is "other".
    EXPECT_EQ(names_of(client.get("/api/v2/walklists?tab=all&eligible=1")), (V{"Alpha", "beta", "delta"}));

    as_admin();
    // The station is named by its identifier here instead of its code; the list accepts either.
    const Json all = client.get("/api/v2/walklists?station=station_A&tab=all").json();
    for (const auto& w : all) {
        if (w["name"] == "beta") {
            // Completed work counts results, not doors: 11 of the 12 are filed under beta.
            EXPECT_EQ(w["completed_doors"], 11);
            // 10 total minus 11 completed would be -1, so the figure stops at 0.
            EXPECT_EQ(w["remaining"], 0);
            EXPECT_EQ(w["canvasser_name"], "Jo Kamau");
            EXPECT_EQ(w["total_doors"], 10);
            EXPECT_TRUE(w["id"].is_number_integer());
        }
        if (w["name"] == "Alpha") {
            // 2 total minus 1 completed. The result counts for Alpha through its own walklist_id,
            // although its voter lives on one of beta's doors.
            EXPECT_EQ(w["remaining"], 1);
        }
        if (w["name"] == "delta") {
            // A holder without an account leaves the name null, and the walklist still appears in
            // the list.
            EXPECT_EQ(w["canvasser_name"], nullptr);
        }
    }
}

TEST_F(Walklists, DetailHasDoorsInOrderWithVotersAndTheirResultsHere) {
    as_canvasser(ann);  // any walklist of the station opens
    auto r = client.get("/api/v2/walklists/walklist_beta");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json w = r.json();
    EXPECT_EQ(w["canvasser_name"], "Jo Kamau");
    // The remaining figure belongs to the list; the detail leaves it out.
    EXPECT_FALSE(w.contains("remaining"));
    ASSERT_EQ(w["addresses"].size(), 3u);
    // address_1 was inserted second but has seq_num 1, so it comes first.
    EXPECT_EQ(w["addresses"][0]["address_tid"], "address_1");
    // A door without voters gives an empty list, not null, and so does a walklist without doors
    // further down.
    EXPECT_EQ(w["addresses"][1]["voters"], Json::array());
    EXPECT_EQ(w["addresses"][2]["address_tid"], "address_e");
    const Json& voters = w["addresses"][0]["voters"];
    ASSERT_EQ(voters.size(), 12u);
    // Voter 0's result belongs to another walklist: nothing shows here.
    EXPECT_EQ(voters[0]["canvass_result"], nullptr);
    EXPECT_EQ(voters[0]["result_tid"], nullptr);
    EXPECT_EQ(voters[1]["canvass_result"], "Canvassed");
    EXPECT_EQ(voters[1]["canvass_notes"], "ok");
    EXPECT_EQ(voters[1]["canvassed_by"], jo);
    EXPECT_EQ(voters[1]["is_priority"], 1);
    no_secret(r);
    EXPECT_EQ(client.get("/api/v2/walklists/walklist_gamma").json()["addresses"], Json::array());
    r = client.get("/api/v2/walklists/walklist_nope");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error(), "Not found");
}

TEST_F(Walklists, RoleAndStationChecks) {
    struct Case {
        std::string name;
        Json session;
        std::string target;
        std::string body;  // for the body's station
        int status;
        std::string error;
    };
    const std::string other = "This polling station is suspended.";
    // The suspended station serves as a marker: in the cases naming two sources, a 409 proves that
    // SUS was the station chosen. A filled query beats the body, and an empty query gives way to
    // it. The same sentence comes with 404 when an admin names an unknown station, but with 409
    // when a canvasser's own station is gone.
    const std::vector<Case> cases = {
        {"no session", Json::object(), "/api/v2/walklists", "", 401, "Sign in required"},
        {"empty role", {{"role", ""}}, "/api/v2/walklists", "", 401, "Sign in required"},
        {"other role", {{"role", "volunteer"}}, "/api/v2/walklists", "", 403, "Not allowed"},
        {"admin names no station", {{"role", "admin"}}, "/api/v2/walklists", "", 400, "Name the station (?station=<code>)."},
        {"admin unknown station", {{"role", "admin"}}, "/api/v2/walklists?station=NOPE", "", 404,
         "No polling station for this account."},
        {"canvasser station gone", {{"role", "canvasser"}, {"station_tid", "station_gone"}}, "/api/v2/walklists", "", 409,
         "No polling station for this account."},
        {"admin suspended", {{"role", "admin"}}, "/api/v2/walklists?station=SUS", "", 409, other},
        {"canvasser suspended", {{"role", "canvasser"}, {"station_tid", "station_S"}}, "/api/v2/walklists", "", 409, other},
        {"query wins over body", {{"role", "admin"}}, "/api/v2/walklists?station=SUS", R"({"station":"ABC"})", 409, other},
        {"empty query falls to body", {{"role", "admin"}}, "/api/v2/walklists?station=", R"({"station":"SUS"})", 409, other},
        {"typed identifier", {{"role", "admin"}}, "/api/v2/walklists?station=station_S", "", 409, other},
        {"typed identifier ok", {{"role", "admin"}}, "/api/v2/walklists?station=station_A", "", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets its own session, including an empty one, so nothing carries over from the
        // case before.
        testing::set_session(client, c.session);
        // A GET that carries a body needs the general request call and an explicit content type.
        auto r = c.body.empty() ? client.get(c.target) : client.request("GET", c.target, c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(Walklists, AnUnreachableStationDatabaseAnswers503) {
    // A station whose database file cannot be opened (its folder is a file).
    const auto blocker = reg.data_dir() / "blocked";
    { std::ofstream(blocker) << "x"; }
    // The status is active so that the request passes the suspension check and gets as far as
    // opening the database.
    platform.q("INSERT INTO polling_stations (station_tid, code, name, status, storage, db_url, created_at) VALUES "
               "('station_B', 'BAD', 'Bad', 'active', 'local', $1, now())",
               {"file:" + (blocker / "station_B.db").string()});
    as_admin();
    auto r = client.get("/api/v2/walklists?station=BAD");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.error(), STATION_UNAVAILABLE_MESSAGE);
}

}  // namespace
}  // namespace canvass::store::field
