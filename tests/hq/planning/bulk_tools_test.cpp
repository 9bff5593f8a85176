// The bulk tools of one station through the field group: the station a request names, the
// door-weighted plan, automatic and bulk assignment, deleting an unstarted walklist and many
// accounts at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "fakes/fake_pipeline.h"
#include "hq/field/canvasser_accounts.h"
#include "hq/field/field_fixture.h"
#include "hq/field/frame.h"
#include "hq/field/knocks.h"
#include "hq/planning/bulk.h"
#include "support/sessions.h"
#include "web/test_client.h"

namespace canvass::store::planning {
namespace {

using web::Json;

// Puts the field routes and the bulk routes into one web app over the fixture's databases. The
// helpers below write rows directly, so a test can set up states such as a started walklist
// without going through the API.
struct Bulk : field::FieldDb {
    std::unique_ptr<web::App> app;
    std::unique_ptr<web::TestClient> client;
    // Counts how often a copy to the admin side was asked for. Tests either set it back to zero or
    // compare it with an earlier reading.
    std::atomic<int> kicks{0};

    void SetUp() override {
        FieldDb::SetUp();
        ctx.platform = platform;
        // A suspended station beside the usual ones, for checking that its database stays closed.
        add("station_S", "SUS", "Suspended", "", "", "", std::nullopt, "suspended");
        web::AppSettings s;
        s.secret_key = "bulk test key";
        app = std::make_unique<web::App>("hq", s);
        web::RouteGroup bp = field::make_field_bp(ctx);
        // Added to the field group itself, so that rules such as GET and DELETE on one walklist
        // share a path and a group.
        add_bulk_routes(bp, ctx);
        app->register_group(bp);
        client = std::make_unique<web::TestClient>(*app);
        // Replaces the copy with a counter: the tests see that one was requested, but none is
        // carried out. Changes found on the platform afterwards therefore come from the request
        // itself.
        field::admin_copy_slot(ctx).kick = [this](const StationRow&) { ++kicks; };
        as_admin();
    }
    void as_admin() { testing::set_session(*client, {{"role", "admin"}, {"admin_tid", "admin_1"}}); }

    // A walklist of `doors` doors (one voter each); `spots` gives the first doors' positions
    // (the rest at 0, 0); nullopt in `lng` stores a NULL longitude.
    long wl(const std::string& tid, long doors, std::vector<std::pair<double, std::optional<double>>> spots = {},
            std::optional<std::string> holder = std::nullopt, const std::string& code = "ABC") {
        auto d = db(code);
        // total_doors is stored as given and not counted from the addresses below, so the two can
        // differ.
        const auto w = d->execute("INSERT INTO walklists (walklist_tid, name, total_doors, assigned_to_tid) VALUES (?,?,?,?)",
                                  {tid, "WL " + tid, doors, holder});
        const long id = static_cast<long>(*w.lastrowid);
        // The larger of the two numbers decides how many addresses are made. wl("z0", 0, {one
        // spot}) therefore stores total_doors 0 with one positioned address, a walklist that has a
        // place but no weight.
        for (long i = 0; i < std::max<long>(doors, static_cast<long>(spots.size())); ++i) {
            const auto spot = i < static_cast<long>(spots.size()) ? spots[i] : std::make_pair(0.0, std::optional<double>(0.0));
            const auto a = d->execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city, lat, lng) "
                                      "VALUES (?,?,?,'S','C',?,?)",
                                      {"address_" + tid + "_" + std::to_string(i), id, i + 1, spot.first, spot.second});
            d->execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?,?,'V')",
                       {"voter_" + tid + "_" + std::to_string(i), *a.lastrowid});
        }
        return id;
    }
    // The identifier doubles as the username, so cv("abc_def", ...) is also the way to occupy a
    // username. The hash is a placeholder that no test logs in with.
    void cv(const std::string& tid, const std::string& name, int active = 1, const std::string& code = "ABC") {
        db(code)->execute("INSERT INTO canvassers (canvasser_tid, username, pass_hash, full_name, active) VALUES (?,?,'x',?,?)",
                          {tid, tid, name, active});
    }
    // Records a result for the voter at the given index, which makes the walklist started.
    // knock("r", 1) uses voter_r_1, the voter of r's second door.
    void knock(const std::string& tid, int voter = 0) {
        db("ABC")->execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid) VALUES (?, "
                           "(SELECT id FROM voters WHERE voter_tid = ?), (SELECT id FROM walklists WHERE walklist_tid = ?), 'c')",
                           {"result_" + tid + std::to_string(voter), "voter_" + tid + "_" + std::to_string(voter), tid});
    }
    // Answers "-" both for a walklist nobody holds and for one that does not exist, so it is no
    // proof that the walklist is there.
    std::string holder(const std::string& tid) {
        const auto v = db("ABC")->scalar("SELECT assigned_to_tid FROM walklists WHERE walklist_tid = ?", {tid});
        return v && v->is_text() ? v->as_text() : "-";
    }
    // Who gets what, as "cv:wl,wl;cv:..." in plan order.
    static std::string shape(const AutoPlan& p) {
        std::string s;
        // A canvasser who gets nothing still appears, as "A:;", so the expected text also fixes
        // who is listed.
        for (const auto& [t, list] : p.got) {
            s += t + ":";
            for (std::size_t i = 0; i < list.size(); ++i) s += (i ? "," : "") + list[i]->walklist_tid;
            s += ";";
        }
        return s;
    }
};

TEST_F(Bulk, TheStationIsChosenAfterTheAccessCheck) {
    struct Case {
        std::string name, method, path;
        Json body;
        int status;
        std::string error;
    };
    // "assignments" refused means the station was found and opened.
    const std::string reached = "\"assignments\" must be a non-empty list.";
    // The body is preferred and its code is trimmed, but a station of blanks counts as given and
    // does not fall back to the query. Codes must match in letter case, and a station identifier
    // is refused here. DELETE looks at the query alone, so a station in its body does not help.
    const std::vector<Case> cases = {
        {"code with spaces around", "POST", "/walklists/bulk-assign", {{"station", "  ABC  "}}, 400, reached},
        {"body of spaces, query real", "POST", "/walklists/bulk-assign?station=ABC", {{"station", " \t "}}, 400,
         "Name the polling station (\"station\": code)."},
        {"query alone", "POST", "/walklists/bulk-assign?station=ABC", Json::object(), 400, reached},
        {"body wins over query", "POST", "/walklists/bulk-assign?station=NOPE", {{"station", "ABC"}}, 400, reached},
        {"case differs", "POST", "/walklists/bulk-assign", {{"station", "abc"}}, 404, "Unknown polling station"},
        {"typed identifier", "POST", "/walklists/bulk-assign", {{"station", "station_A"}}, 404, "Unknown polling station"},
        {"41 characters", "POST", "/walklists/bulk-assign", {{"station", "ABC" + std::string(38, 'x')}}, 404,
         "Unknown polling station"},
        {"suspended", "POST", "/walklists/auto-assign", {{"station", "SUS"}}, 409, "That polling station is suspended."},
        {"not an object", "POST", "/canvassers/bulk", Json::array({1}), 400, "Send the request as a JSON object."},
        {"delete reads no body", "DELETE", "/walklists/w1", {{"station", "ABC"}}, 400,
         "Name the polling station (\"station\": code)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // DELETE goes through the general request call because a body has to be sent along to show
        // that it is ignored.
        const auto r = c.method == "POST" ? client->post("/api/v2" + c.path, c.body)
                                          : client->request("DELETE", "/api/v2" + c.path, c.body.dump(),
                                                            {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json()["error"], c.error);
    }
    EXPECT_EQ(made.count("station_S"), 0u) << "a suspended station's database is never opened";

    // Access first: no session and a canvasser are refused before any station is looked up.
    for (const auto& [session, status, error] :
         std::vector<std::tuple<Json, int, std::string>>{{Json::object(), 401, "Sign in required"},
                                                         {{{"role", "canvasser"}}, 403, "Not allowed"}}) {
        // Every path names a station that would give its own error, NOPE as unknown or SUS as
        // suspended. Getting 401 or 403 instead shows that the role is checked first.
        testing::set_session(*client, session);
        for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
                 {"POST", "/walklists/auto-assign"}, {"POST", "/walklists/bulk-assign"},
                 {"DELETE", "/walklists/w1?station=SUS"}, {"POST", "/canvassers/bulk"}}) {
            const auto r = m == "POST" ? client->post("/api/v2" + p, Json{{"station", "NOPE"}}) : client->del("/api/v2" + p);
            EXPECT_EQ(r.status, status) << p;
            EXPECT_EQ(r.json()["error"], error) << p;
        }
    }
}

// The read comes from the field routes and the delete from the bulk routes. Both must answer on
// the same address, so neither may hide the other.
TEST_F(Bulk, DeleteAndTheWalklistReadAreTwoRulesOfOnePath) {
    wl("w1", 1, {{-1.28, 36.81}});
    testing::set_session(*client, {{"role", "admin"}, {"admin_tid", "admin_1"}});
    const auto got = client->get("/api/v2/walklists/w1?station=ABC");
    EXPECT_EQ(got.status, 200) << got.body;
    const auto del = client->del("/api/v2/walklists/w1?station=ABC");
    EXPECT_EQ(del.status, 200) << del.body;
    // The read that worked before now finds nothing, which confirms that the delete reached the
    // same walklist.
    EXPECT_EQ(client->get("/api/v2/walklists/w1?station=ABC").status, 404);
}

// Calls the planner directly, without a request. The canvassers are plain identifiers such as "A";
// no account rows are needed at this level.
TEST_F(Bulk, ThePlanEvensDoorsOutByRegion) {
    auto& d = *db("ABC");
    struct Case {
        std::string name;
        std::function<void()> seed;
        std::vector<std::string> cvs;
        bool include_unstarted;
        // Holds the expected plan as text, or the sentence of the refusal when no plan is
        // possible.
        std::string shape;  // or the refusal
    };
    const std::vector<Case> cases = {
        {"one canvasser: located by id, then unlocated by falling doors",
         [&] {
             // l1 lies east of l2 and still comes first: with a single canvasser the located
             // walklists stay in id order. The unlocated ones follow by size, 9 doors before 5.
             wl("u5", 5);
             wl("l1", 1, {{-1.2, 36.9}});
             wl("u9", 9);
             wl("l2", 2, {{-1.3, 36.8}});
         },
         {"A"}, false, "A:l1,l2,u9,u5;"},
        {"four in a row west to east",
         [&] {
             // Inserted out of order, with longitudes that read w, m1, m2, e from west to east. 40
             // doors for two people make 20 each, so the cut falls between m1 and m2. All ten
             // doors get the same position, so each walklist sits at one point.
             wl("e", 10, std::vector<std::pair<double, std::optional<double>>>(10, {-1.0, 36.4}));
             wl("w", 10, std::vector<std::pair<double, std::optional<double>>>(10, {-1.0, 36.1}));
             wl("m2", 10, std::vector<std::pair<double, std::optional<double>>>(10, {-1.0, 36.3}));
             wl("m1", 10, std::vector<std::pair<double, std::optional<double>>>(10, {-1.0, 36.2}));
         },
         {"A", "B"}, false, "A:w,m1;B:m2,e;"},
        {"A holds 30: all to B",
         [&] {
             // Work already held counts towards the even share: 30 held plus 30 free make 60, or
             // 30 each. A is already there, so both free walklists go to B.
             wl("held", 30, {}, "A");
             wl("p1", 10, {{-1.0, 36.1}});
             wl("p2", 20, {{-1.0, 36.2}});
         },
         {"A", "B"}, false, "A:;B:p1,p2;"},
        {"A holds 30, a single walklist: to A",
         [&] {
             // The totals are the same as in the case before, but the free work is one walklist
             // that cannot be divided, and the expected plan gives it to A.
             wl("held", 30, {}, "A");
             wl("p1", 30, {{-1.0, 36.1}});
         },
         {"A", "B"}, false, "A:p1;B:;"},
        {"(0, 0) doors, no doors and a null longitude leave a walklist unlocated",
         [&] {
             // Positions of (0, 0) and positions with a null longitude do not place a walklist.
             // zero, half and none are therefore sorted by doors, 3, 2 and 0, behind the located
             // one.
             wl("zero", 3);
             wl("none", 0);
             wl("half", 2, {{-1.0, std::nullopt}, {0.0, 0.0}});
             // One real position is enough: the other three doors are at (0, 0) and mixed still
             // counts as located.
             wl("mixed", 4, {{-1.0, 36.5}});
         },
         {"A"}, false, "A:mixed,zero,half,none;"},
        {"50/30/30 unlocated against shares 60 and 50",
         [&] {
             // 110 free doors plus B's 10 make 120, or 60 each, so A may take 60 more and B 50. a
             // (50) goes to A, who then has room for 10; b (30) goes to B, leaving 20; c goes to B
             // as well, since 20 is more than 10.
             wl("held", 10, {}, "B");
             wl("a", 50);
             wl("b", 30);
             wl("c", 30);
         },
         {"A", "B"}, false, "A:a;B:b,c;"},
        {"a zero-door pool: one and four",
         [&] {
             // The walklists have positions but no doors, so there is no weight to divide by. The
             // expected cut leaves z0 with A and the other four with B.
             for (int i = 0; i < 5; ++i) wl("z" + std::to_string(i), 0, {{-1.0, 36.1 + i * 0.1}});
         },
         {"A", "B"}, false, "A:z0;B:z1,z2,z3,z4;"},
        {"started never moves; unstarted of others only when asked",
         [&] {
             // s has a result and stays with X. o belongs to X too but nobody has started it, so
             // include_unstarted frees it, and it joins f in the plan.
             wl("s", 4, {{-1.0, 36.1}}, "X");
             knock("s");
             wl("o", 4, {{-1.0, 36.2}}, "X");
             wl("f", 4, {{-1.0, 36.3}});
         },
         {"A"}, true, "A:o,f;"},
        {"the same without include_unstarted",
         [&] {
             // The seed is the same as above; with the flag off, o stays with X and just f is
             // planned.
             wl("s", 4, {{-1.0, 36.1}}, "X");
             knock("s");
             wl("o", 4, {{-1.0, 36.2}}, "X");
             wl("f", 4, {{-1.0, 36.3}});
         },
         {"A"}, false, "A:f;"},
        {"nothing free",
         [&] { wl("o", 4, {{-1.0, 36.2}}, "X"); },
         {"A"}, false,
         "There is nothing to assign: every walklist is already assigned (tick 'also reassign walklists nobody has "
         "started' to include those)."},
        {"nothing unstarted",
         [&] {
             // With include_unstarted already on, the refusal no longer suggests ticking it.
             wl("s", 4, {{-1.0, 36.1}}, "X");
             knock("s");
         },
         {"A"}, true, "There is nothing to assign: every walklist is already assigned."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows that point at others go first: results refer to voters and walklists, voters to
        // addresses, addresses to walklists. Each case then starts from empty tables.
        d.execute("DELETE FROM canvass_results");
        d.execute("DELETE FROM voters");
        d.execute("DELETE FROM addresses");
        d.execute("DELETE FROM walklists");
        c.seed();
        try {
            // Plan and refusal are compared with the same field, so a plan where a refusal was
            // expected fails too, and the other way round.
            EXPECT_EQ(shape(plan_auto_assign(d, c.cvs, c.include_unstarted)), c.shape);
        } catch (const field::Deny& e) {
            EXPECT_EQ(e.code, 400);
            EXPECT_EQ(e.what(), c.shape);
        }
    }
}

// Existing work is total_doors minus the distinct voters with a result. For A that is 2 - 3 = -1,
// which must count as 0 and not lower A's load.
TEST_F(Bulk, ExistingWorkCountsUnfinishedDoorsOnly) {
    wl("held", 2, {}, "A");  // two doors, three distinct voters recorded: nothing unfinished
    // A second voter behind the first door is what lets the number of results exceed the number of
    // doors.
    db("ABC")->execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES ('voter_held_x', "
                       "(SELECT id FROM addresses WHERE address_tid = 'address_held_0'), 'V')");
    knock("held", 0);
    knock("held", 1);
    // Written out by hand because knock builds voter names from a number and cannot name
    // voter_held_x.
    db("ABC")->execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid) VALUES "
                       "('r_x', (SELECT id FROM voters WHERE voter_tid = 'voter_held_x'), "
                       "(SELECT id FROM walklists WHERE walklist_tid = 'held'), 'c')");
    wl("b", 6, {}, "B");
    knock("b");
    // Something has to be free, or the planner would refuse instead of returning a plan whose
    // loads can be read.
    wl("free", 4);
    const auto p = plan_auto_assign(*db("ABC"), {"A", "B"}, false);
    // B holds 6 doors with one result, so 5 are left.
    EXPECT_EQ(p.existing, (std::vector<std::pair<std::string, long long>>{{"A", 0}, {"B", 5}}));
}

TEST_F(Bulk, AutoAssignPreviewsThenWritesWhatItShowed) {
    // The accounts differ on purpose: cv_b has an empty name, which must come back as it is, and
    // cv_off is switched off and must be refused.
    cv("cv_a", "Ann");
    cv("cv_b", "");
    cv("cv_off", "Olive", 0);
    cv("cv_c", "Cy");
    // Six equal walklists in a row from west to east, 60 doors in all, divide evenly among two or
    // three people.
    for (int i = 0; i < 6; ++i) wl("w" + std::to_string(i), 10, {{-1.0, 36.1 + i * 0.1}});
    auto post = [&](Json b) {
        b["station"] = "ABC";
        return client->post("/api/v2/walklists/auto-assign", b);
    };
    struct Case {
        std::string name;
        Json body;
        int status;
        std::string error;
    };
    std::vector<Json> two_hundred_one;
    for (int i = 0; i < 201; ++i) two_hundred_one.push_back("cv_" + std::to_string(i));
    // Empty text, null and false are dropped before the list is judged, so a list of nothing else
    // counts as empty. The accounts are checked in the order given, so cv_off is reported although
    // cv_elsewhere is wrong as well. The message uses the name where the station has the account
    // and the identifier where it does not.
    const std::vector<Case> refusals = {
        {"only empty values", {{"canvasser_tids", {"", nullptr, false}}}, 400,
         "Choose at least one canvasser (\"canvasser_tids\")."},
        {"not an array", {{"canvasser_tids", "cv_a"}}, 400, "Choose at least one canvasser (\"canvasser_tids\")."},
        {"201 distinct", {{"canvasser_tids", two_hundred_one}}, 400, "At most 200 canvassers at a time."},
        {"switched off before foreign", {{"canvasser_tids", {"cv_off", "cv_elsewhere"}}}, 409,
         "Olive's account is switched off."},
        {"foreign", {{"canvasser_tids", {"cv_a", "cv_elsewhere"}}}, 409,
         "cv_elsewhere is not a canvasser in station ABC. Work can only go to someone in the same station."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const auto r = post(c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json()["error"], c.error);
    }
    // 200 after repeats and empty values are dropped passes the limit (and then fails on accounts).
    std::vector<Json> many(two_hundred_one.begin(), two_hundred_one.begin() + 200);
    // The list now has 202 entries but 200 distinct names. A 409 about accounts, instead of the
    // 400 about the limit, shows that the limit is applied after the clean-up.
    many.push_back("cv_0");
    many.push_back("");
    EXPECT_EQ(post({{"canvasser_tids", many}}).status, 409);

    // Writing needs a real JSON true. The number 1 and the text "true" are answered as previews,
    // and w0 must still have no holder afterwards.
    for (const Json& apply : {Json(1), Json("true")}) {
        const auto r = post({{"canvasser_tids", {"cv_a", "cv_b", "cv_a"}}, {"apply", apply}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_FALSE(r.json()["applied"].get<bool>());
    }
    EXPECT_EQ(holder("w0"), "-");
    // cv_a is named twice and listed once, in the position of the first mention, so three entries
    // come back.
    const auto preview = post({{"canvasser_tids", {"cv_a", "cv_b", "cv_a", "cv_c"}}}).json();
    EXPECT_EQ(preview["walklists"], 6);
    EXPECT_EQ(preview["doors"], 60);
    ASSERT_EQ(preview["canvassers"].size(), 3u);
    EXPECT_EQ(preview["canvassers"][1]["name"], "");
    const auto applied = post({{"canvasser_tids", {"cv_a", "cv_b", "cv_a", "cv_c"}}, {"apply", true}}).json();
    EXPECT_TRUE(applied["applied"].get<bool>());
    // Nothing changed between the two requests, so the applied plan must match the preview entry
    // for entry.
    EXPECT_EQ(applied["canvassers"], preview["canvassers"]);
    // One copy is asked for the whole request, not one per walklist, and the refusals and previews
    // before it asked for none.
    EXPECT_EQ(kicks.load(), 1);
    std::map<std::string, int> held;
    // 60 doors among three people are 20 each, which is two walklists of 10.
    for (int i = 0; i < 6; ++i) ++held[holder("w" + std::to_string(i))];
    EXPECT_EQ(held, (std::map<std::string, int>{{"cv_a", 2}, {"cv_b", 2}, {"cv_c", 2}}));

    // Nothing new for a second canvasser: an entry with no work.
    wl("late", 3);
    // Both already hold 20 doors, and the single walklist of 3 goes to cv_a. cv_c still gets an
    // entry: 0 new, 20 held, 20 in total.
    const auto r = post({{"canvasser_tids", {"cv_a", "cv_c"}}}).json();
    const Json none{{"canvasser_tid", "cv_c"}, {"name", "Cy"},        {"walklists", 0},
                    {"new_doors", 0},         {"already_had_doors", 20}, {"total_doors", 20},
                    {"examples", Json::array()}};
    EXPECT_EQ(r["canvassers"][1], none);
    // The examples carry walklist names, not identifiers.
    EXPECT_EQ(r["canvassers"][0]["examples"], Json::array({"WL late"}));
}

TEST_F(Bulk, BulkAssignIsAllOrNothingInSlicesOf500) {
    cv("cv_a", "Ann");
    cv("cv_off", "Olive", 0);
    // All three start with a holder, so that taking a walklist back is a visible change.
    for (int i = 0; i < 3; ++i) wl("w" + std::to_string(i), 1, {}, "cv_a");
    auto post = [&](Json list) { return client->post("/api/v2/walklists/bulk-assign", {{"station", "ABC"}, {"assignments", list}}); };
    for (const Json& bad : {Json::object(), Json("x"), Json::array()}) {
        const auto r = post(bad);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["error"], "\"assignments\" must be a non-empty list.");
    }
    // An explicit null as canvasser takes the walklist back from its holder.
    const Json ok{{"walklist_tid", "w0"}, {"canvasser_tid", nullptr}};
    const auto over = post(Json(std::vector<Json>(2001, ok)));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.json()["error"], "At most 2000 assignments at a time.");
    // Forgets the calls recorded so far, so that the check below sees those of the next request.
    made["station_A"]->clear();
    // Exactly 2000 is still allowed. All of them name w0, so "changed" counts the assignments sent
    // and not the distinct walklists.
    EXPECT_EQ(post(Json(std::vector<Json>(2000, ok))).json(), (Json{{"ok", true}, {"changed", 2000}}));
    // 2000 entries make four slices of 500, so the last recorded call is a full slice with one
    // statement per assignment.
    EXPECT_EQ(made["station_A"]->calls().back().sqls.size(), 500u);
    EXPECT_EQ(holder("w0"), "-");
    EXPECT_EQ(kicks.load(), 1);
    kicks = 0;
    // Gives every walklist its holder back, so that the refused requests below can be seen to
    // change nothing.
    db("ABC")->execute("UPDATE walklists SET assigned_to_tid = 'cv_a'");

    // The first four entries name no usable walklist and the next three no usable canvasser. An
    // empty text is refused here, while the route for a single walklist takes it as clearing the
    // holder. The last two entries are valid, since a missing or null canvasser unassigns, and
    // they must not be carried out either.
    const auto r = post(Json::array({Json::object(), nullptr, 5, {{"walklist_tid", 7}}, {{"walklist_tid", "w0"}, {"canvasser_tid", "cv_off"}},
                                     {{"walklist_tid", "w0"}, {"canvasser_tid", ""}}, {{"walklist_tid", "w0"}, {"canvasser_tid", 3}},
                                     {{"walklist_tid", "w0"}}, {{"walklist_tid", "w1"}, {"canvasser_tid", nullptr}}}));
    ASSERT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "7 assignment(s) are not valid. Nothing was changed.");
    const std::string nw = "no such walklist in this station", nc = "no such active canvasser in this station";
    EXPECT_EQ(r.json()["invalid"], Json::array({{{"index", 0}, {"reason", nw}}, {{"index", 1}, {"reason", nw}},
                                                {{"index", 2}, {"reason", nw}}, {{"index", 3}, {"reason", nw}},
                                                {{"index", 4}, {"reason", nc}}, {{"index", 5}, {"reason", nc}},
                                                {{"index", 6}, {"reason", nc}}}));
    // The error counts all 60 bad entries, but the list stops after the first 50, so the last
    // index shown is 49. The valid entry at the end must not be applied.
    std::vector<Json> sixty(60, {{"walklist_tid", "nope"}});
    sixty.push_back(ok);
    const auto r60 = post(sixty).json();
    EXPECT_EQ(r60["error"], "60 assignment(s) are not valid. Nothing was changed.");
    EXPECT_EQ(r60["invalid"].size(), 50u);
    EXPECT_EQ(r60["invalid"][49]["index"], 49);
    EXPECT_EQ(holder("w0"), "cv_a");
    EXPECT_EQ(kicks.load(), 0);

    cv("cv_b", "Bo");
    // w0 appears twice: both entries are carried out in order, so cv_b ends up with it and both
    // are counted. The third entry has no canvasser and clears w1.
    const auto twice = post(Json::array({{{"walklist_tid", "w0"}, {"canvasser_tid", "cv_a"}},
                                         {{"walklist_tid", "w0"}, {"canvasser_tid", "cv_b"}},
                                         {{"walklist_tid", "w1"}}}));
    EXPECT_EQ(twice.json(), (Json{{"ok", true}, {"changed", 3}}));
    EXPECT_EQ(holder("w0"), "cv_b");
    EXPECT_EQ(holder("w1"), "-");
    EXPECT_EQ(kicks.load(), 1);

    // 1,200 assignments: three atomic slices, one outbox row per walklist.
    for (int i = 3; i < 1200; ++i) wl("w" + std::to_string(i), 0);
    std::vector<Json> all;
    for (int i = 0; i < 1200; ++i) all.push_back({{"walklist_tid", "w" + std::to_string(i)}, {"canvasser_tid", "cv_a"}});
    // Empties the queue so that the count below covers this request alone.
    db("ABC")->execute("DELETE FROM sync_outbox");
    made["station_A"]->clear();
    EXPECT_EQ(post(all).status, 200);
    std::vector<std::size_t> sizes;
    // Other calls, such as the checks ahead of the writing, are recorded too; the batches alone
    // show the slices.
    for (const auto& c : made["station_A"]->calls())
        if (c.op == "batch") sizes.push_back(c.sqls.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
    EXPECT_EQ(count("ABC", "sync_outbox WHERE entity_type = 'walklist'"), 1200);

    // A failure in the second slice keeps the first and asks no copy.
    for (auto& a : all) a["canvasser_tid"] = "cv_b";
    // Entry 700 lies in the second slice, which covers 500 to 999. Had that slice been kept, w700
    // would have no holder instead of cv_a.
    all[700]["canvasser_tid"] = nullptr;
    made["station_A"]->clear();
    const int before = kicks.load();
    // The hooks are nested to hit the second slice. The outer one runs before the first batch of
    // updates and sets the inner one, which runs before the second batch and makes that one fail.
    // Arming the failure at once would break the first slice instead.
    made["station_A"]->before("UPDATE walklists", [&] {
        made["station_A"]->before("UPDATE walklists", [&] {
            made["station_A"]->fail_on("UPDATE walklists", OperationalError(sql::ErrorKind::other, "disk I/O error"));
        });
    });
    EXPECT_EQ(post(all).status, 500);
    EXPECT_EQ(holder("w0"), "cv_b");
    // w499 is the last entry of the first slice and w500 the first of the second, so these two
    // lines mark where the writing stopped.
    EXPECT_EQ(holder("w499"), "cv_b");
    EXPECT_EQ(holder("w500"), "cv_a");
    EXPECT_EQ(holder("w700"), "cv_a");
    // Part of the work was saved, but the request failed, so no copy is asked for.
    EXPECT_EQ(kicks.load(), before);
}

// A walklist counts as started once it has a result or a track point. Having a holder, doors or
// voters does not protect it.
TEST_F(Bulk, OnlyAnUnstartedWalklistIsDeleted) {
    // The returned id is needed below because the cached route refers to the walklist by number.
    const long a = wl("a", 3, {{-1.0, 36.1}}, "cv_x");
    wl("r", 2);
    knock("r", 1);
    // Has a track point but no result, so it reaches the second reason for refusal.
    const long t = wl("t", 2);
    db("ABC")->execute("INSERT INTO track_points (canvasser_tid, walklist_id, lat, lng, recorded_at) VALUES ('c', ?, 1, 1, 'x')",
                       {t});
    wl("empty", 0);
    wl("other", 1, {}, std::nullopt, "XYZ");
    db("ABC")->execute("INSERT INTO route_cache (walklist_id, ordered_ids, computed_at) VALUES (?, '[]', 'x')", {a});
    platform->q("INSERT INTO field_walklists (walklist_tid, station_tid, name) VALUES ('a', 'station_A', 'WL a')");
    struct Case {
        std::string name, path;
        int status;
        std::string error;
    };
    // The order matters: "again" relies on the successful delete just before it. The walklist
    // called other does exist, but in XYZ, so through ABC it must not be found.
    const std::vector<Case> cases = {
        {"another station's walklist", "/walklists/other?station=ABC", 404, "Not found"},
        {"a result", "/walklists/r?station=ABC", 409,
         "Someone has already recorded results on this walklist, so it cannot be deleted."},
        {"a track point", "/walklists/t?station=ABC", 409, "Someone has already walked this walklist, so it cannot be deleted."},
        {"assigned, doors and voters", "/walklists/a?station=ABC", 200, ""},
        {"again", "/walklists/a?station=ABC", 404, "Not found"},
        {"no doors", "/walklists/empty?station=ABC", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = client->del("/api/v2" + c.path);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) EXPECT_EQ(r.json(), (Json{{"ok", true}}));
        else EXPECT_EQ(r.json()["error"], c.error);
    }
    EXPECT_EQ(count("ABC", "walklists"), 2);  // r and t
    // Just the rows of r and t are left, two doors with one voter each; the three doors of a are
    // gone with their voters.
    EXPECT_EQ(count("ABC", "addresses"), 4);
    EXPECT_EQ(count("ABC", "voters"), 4);
    EXPECT_EQ(count("ABC", "route_cache"), 0);
    EXPECT_EQ(count("XYZ", "walklists"), 1);
    // The platform's row is removed within the request itself, since the requested copy is
    // replaced by a counter in this fixture.
    EXPECT_TRUE(platform->q("SELECT 1 FROM field_walklists WHERE walklist_tid = 'a'").empty());

    // The platform gone: the station's delete still answers 200.
    wl("b", 1);
    ctx.platform.reset();
    EXPECT_EQ(client->del("/api/v2/walklists/b?station=ABC").status, 200);
    // r and t again: b was deleted although its platform row could not be reached.
    EXPECT_EQ(count("ABC", "walklists"), 2);
}

TEST_F(Bulk, DeletingAgainTakesOutTheCopyThatAStoppedDeleteLeft) {
    // "gone": the station's batch ran, then the process stopped before the admin copy's row went.
    wl("gone", 2);
    // Without WHERE these statements empty the tables, which is fine here because "gone" is the
    // one walklist this station holds.
    db("ABC")->batch({{"DELETE FROM voters", {}}, {"DELETE FROM addresses", {}}, {"DELETE FROM walklists", {}}});
    // "sent": a walklist that a linked station computer sent for this station, never held here.
    for (const std::string tid : {"gone", "sent"})
        platform->q("INSERT INTO field_walklists (walklist_tid, station_tid, name) VALUES ($1, 'station_A', 'WL')", {tid});
    const auto copies = [&](const std::string& tid) {
        return platform->q("SELECT 1 FROM field_walklists WHERE walklist_tid = $1", {tid}).size();
    };
    // Seen from another station, it is not that station's to clear.
    EXPECT_EQ(client->del("/api/v2/walklists/gone?station=XYZ").status, 404);
    // The request through XYZ got the same 404 but had to leave the platform's row alone, because
    // that row belongs to station_A.
    EXPECT_EQ(copies("gone"), 1u);
    for (const std::string tid : {"gone", "sent"}) {
        const auto r = client->del("/api/v2/walklists/" + tid + "?station=ABC");
        // The station holds neither walklist, so both answers are 404 even though one of the
        // requests cleans up. The difference shows in the platform's rows below.
        EXPECT_EQ(r.status, 404) << tid;
        EXPECT_EQ(r.json()["error"], "Not found");
    }
    EXPECT_EQ(copies("gone"), 0u);
    // A walklist that this station never held is kept: the request must not wipe what another
    // computer sent.
    EXPECT_EQ(copies("sent"), 1u);
}

TEST_F(Bulk, AKnockBetweenTheCountAndTheDeleteKeepsTheWalklistWhole) {
    // On the station's file and on a station at the hosted provider.
    testing::FakePipeline pipeline{{.db = dir / "remote.db", .token = "remote-token"}};
    // The hosted station is played by a local server, so its host has to be on the allowed list
    // before the station is used.
    env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
    reg.register_station({.code = "REM", .name = "Remote", .campaign_tid = "campaign_1",
                          .turso_url = "libsql://127.0.0.1:" + std::to_string(pipeline.port()),
                          .turso_token = "remote-token"});
    for (const std::string code : {"ABC", "REM"}) {
        SCOPED_TRACE(code);
        auto d = db(code);
        wl("k", 2, {}, std::nullopt, code);
        const std::string tid = row(code).station_tid;
        // Runs just before the first delete statement, when the route has already found the
        // walklist unstarted. The result added here must still stop the delete, so the check and
        // the delete have to hold together in the database itself.
        made.at(tid)->before("DELETE FROM voters", [&] {
            d->execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid) VALUES ('late', "
                       "(SELECT MIN(id) FROM voters), (SELECT id FROM walklists WHERE walklist_tid = 'k'), 'c')");
        });
        const auto r = client->del("/api/v2/walklists/k?station=" + code);
        // The late result gets the same answer as one that was there from the start.
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(r.json()["error"], "Someone has already recorded results on this walklist, so it cannot be deleted.");
        // One walklist, two doors and two voters: no part of the delete may remain, or the new
        // result would point at missing rows.
        EXPECT_EQ(count(code, "walklists"), 1);
        EXPECT_EQ(count(code, "addresses"), 2);
        EXPECT_EQ(count(code, "voters"), 2);
    }
}

TEST_F(Bulk, PeopleAndUsernamesAreReadByTheirRules) {
    // Turns either outcome into text, "Ann|Bo|" for names or "400 ..." for a refusal, so that one
    // table can hold both.
    auto people = [](const Json& body) -> std::string {
        try {
            std::string out;
            for (const auto& n : _people(body)) out += n + "|";
            return out;
        } catch (const field::Deny& e) {
            return std::to_string(e.code) + " " + e.what();
        }
    };
    const std::string none =
        "400 Give the people to add: \"people\": [{\"full_name\": ...}] or \"text\" with one name per line.";
    // 201 empty entries break two rules, and the limit must be the one reported. The mixed list
    // has twelve gaps, but the message names the first ten positions, counted from 1, so it ends
    // at 12 and leaves out 13 and 15.
    std::vector<Json> blank201(201, ""), mixed(15, "x");
    for (int i : {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}) mixed[i] = nullptr;
    // Text is split at many kinds of line break, blank lines are skipped, and whatever follows a
    // comma is dropped. A line with just a comma is not blank, so it counts as a person without a
    // name. When people is present and not null, text is ignored, even if people is unusable.
    // Inner spaces are reduced to one, a bare number passes as a name, and names are cut at 80
    // characters. The literal before "Fe" is split because F and e would otherwise be read as hex
    // digits.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"text", "Ann\n\n  \r\nBo\u2028Cy\u0085Di\rEd\x0b" "Fe"}}, "Ann|Bo|Cy|Di|Ed|Fe|"},
        {{{"text", "Abc Def, 0712 345678\nGi"}}, "Abc Def|Gi|"},
        {{{"text", "Ann\n,\n"}}, "400 Every person needs a name; empty at position(s): 2"},
        {{{"people", {"Ann"}}, {"text", "Bo"}}, "Ann|"},
        {{{"people", "Ann"}, {"text", "Bo"}}, none},
        {{{"people", Json::array()}}, none},
        {{{"people", nullptr}, {"text", 5}}, none},
        {{{"people", {{{"full_name", "  Ann \t Lee "}}, 123, {{"x", 1}}}}},
         "400 Every person needs a name; empty at position(s): 3"},
        {{{"people", blank201}}, "413 At most 200 people at a time."},
        {{{"people", mixed}}, "400 Every person needs a name; empty at position(s): 2, 3, 5, 6, 7, 8, 9, 10, 11, 12"},
        {{{"people", {std::string(90, 'a')}}}, std::string(80, 'a') + "|"},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(people(body), want) << body.dump();
    // The limit itself, 200, is still accepted.
    EXPECT_EQ(_people({{"people", std::vector<Json>(200, "x")}}).size(), 200u);

    auto d = db("ABC");
    for (const char* u : {"abc_def_2", "Abc_Def", "old_one"}) cv(u, u, 1);
    // A switched-off account keeps its username, so "Old One" has to become old_one_2.
    d->execute("UPDATE canvassers SET active = 0 WHERE username = 'old_one'");
    const auto names = _usernames(*d, {"Abc Def", "abc-def", "Old One", "Ábc Déf", "Ωμέγα", "★", std::string(29, 'x') + " y",
                                       std::string(40, 'z')});
    // Abc_Def differs in letter case and does not block abc_def, but the second person finds
    // abc_def used in this list and abc_def_2 stored, and gets 3. Letters outside a to z become
    // separators that are trimmed at the front; if nothing remains, the name is "canvasser". The
    // limit is 30 characters: 29 x, a separator and y are cut to 29 x and "_", and that ending is
    // kept.
    EXPECT_EQ(names, (std::vector<std::string>{"abc_def", "abc_def_3", "old_one_2", "bc_d_f", "canvasser", "canvasser_2",
                                               std::string(29, 'x') + "_", std::string(30, 'z')}));
}

TEST_F(Bulk, AccountsAreMadeOnceWithPasswordsShownOnce) {
    auto post = [&](Json b) {
        b["station"] = "ABC";
        return client->post("/api/v2/canvassers/bulk", b);
    };
    // The text "false" still asks for a preview, as it is not empty. The safe reading wins here:
    // nothing is created.
    const auto pv = post({{"text", "Abc Def\nabc-def"}, {"preview", "false"}});
    ASSERT_EQ(pv.status, 200) << pv.body;
    EXPECT_EQ(pv.json(), (Json{{"ok", true}, {"created", false}, {"station", "ABC"},
                               {"people", {{{"full_name", "Abc Def"}, {"username", "abc_def"}},
                                           {{"full_name", "abc-def"}, {"username", "abc_def_2"}}}}}));
    // A preview holds no passwords, so it needs no ban on caching; the answer that creates
    // accounts does.
    EXPECT_FALSE(pv.header("Cache-Control").has_value());
    EXPECT_EQ(count("ABC", "canvassers"), 0);

    // Someone takes abc_def after the usernames were read: the next free number is used.
    made["station_A"]->before("SELECT 1 FROM canvassers WHERE username", [&] { cv("abc_def", "Thief"); });
    const auto r = post({{"people", {"Abc Def", "Gi Ho", "Jo"}}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    const Json out = r.json();
    EXPECT_EQ(out["note"], "These passwords are shown once and cannot be recovered. Hand them out now; a lost one can be reset.");
    std::vector<std::string> users;
    for (const auto& p : out["people"]) {
        users.push_back(p["username"]);
        const std::string pw = p["password"];
        EXPECT_EQ(pw.size(), 8u);
        // Finding no character outside the set means the password is built from _PW_CHARS alone.
        EXPECT_EQ(pw.find_first_not_of(std::string(_PW_CHARS)), std::string::npos);
    }
    // abc_def was free when the names were chosen and taken when the row was written, so the first
    // person gets abc_def_2. The others keep their names.
    EXPECT_EQ(users, (std::vector<std::string>{"abc_def_2", "gi_ho", "jo"}));
    const auto stored = field::find(reg, row("ABC"), "gi_ho");
    ASSERT_TRUE(stored);
    // Checks the password in the answer against the stored hash of the same person; index 1 is
    // gi_ho.
    EXPECT_TRUE(field::verify(field::text_of(*stored, "pass_hash").value_or(""), out["people"][1]["password"]));
    // The request names no campaign, and the account still ends up with one.
    EXPECT_EQ(field::text_of(*stored, "campaign_tid"), "campaign_1");
    // The new accounts also reach the platform within the request, without waiting for a copy.
    EXPECT_EQ(platform->q("SELECT 1 FROM field_canvassers WHERE username = 'jo'").size(), 1u);
}

TEST_F(Bulk, AFailureMidwayStillHandsOutThePasswordsMade) {
    // The trigger refuses the username made from "Cy", the third person, so two accounts exist
    // before the failure and one name is still to come.
    db("ABC")->execute("CREATE TRIGGER boom BEFORE INSERT ON canvassers WHEN NEW.username = 'cy' BEGIN "
                       "SELECT RAISE(ABORT, 'disk full'); END");
    const auto r = client->post("/api/v2/canvassers/bulk", {{"station", "ABC"}, {"text", "Ann\nBo\nCy\nDi"}});
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    const Json out = r.json();
    // The status is 500, yet the body says that accounts were created. Without it the passwords of
    // Ann and Bo would be lost, because they are shown once.
    EXPECT_TRUE(out["created"].get<bool>());
    EXPECT_FALSE(out["error"].get<std::string>().empty());
    ASSERT_EQ(out["people"].size(), 2u);
    // Ann and Bo stay; Cy failed, and Di was not tried after that.
    EXPECT_EQ(count("ABC", "canvassers"), 2);
    EXPECT_EQ(platform->q("SELECT 1 FROM field_canvassers WHERE username IN ('ann', 'bo')").size(), 2u);
    // Signing in proves that the passwords handed out belong to the stored accounts.
    for (const auto& p : out["people"]) {
        const auto in = client->post("/api/v2/login", {{"station", "ABC"}, {"username", p["username"]}, {"password", p["password"]}});
        EXPECT_EQ(in.status, 200) << in.body;
    }
    // The logins above replaced the admin's session in the shared client, so it has to be set
    // again.
    as_admin();
    // A failure at the first person creates nothing and answers as the group does.
    const auto first = client->post("/api/v2/canvassers/bulk", {{"station", "ABC"}, {"text", "Cy"}});
    EXPECT_EQ(first.status, 500);
    // Still Ann and Bo: the second request added nobody.
    EXPECT_EQ(count("ABC", "canvassers"), 2);
}

}  // namespace
}  // namespace canvass::store::planning
