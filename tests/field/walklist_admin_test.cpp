// Walklist administration, statistics, and the distance and progress routes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "field/field.h"
#include "runtime/local_db.h"
#include "support/fixtures.h"
#include "support/sessions.h"
#include "support/test_app.h"

namespace canvass::testing {
namespace {

using web::Json;

// Requests go through the app's routes as a signed-in admin, and the results are read straight
// from the database. The members depend on one another in the order declared: the fixture needs
// the app's database path, the people and the walklist need the campaign. amina has no region,
// brian shares the ward of ward_, and that difference drives the assignment tests.
class WalklistAdmin : public ::testing::Test {
protected:
    TestApp app_;
    Fixture f_{app_.db_path()};
    Made camp_ = f_.campaign("Westlands");
    Made amina_ = f_.canvasser("amina", camp_.id, "Amina");
    Made brian_ = f_.canvasser("brian", camp_.id, "Brian");
    MadeWalklist ward_ = f_.walklist("Ward route", camp_.id);
    web::TestClient admin_{app_.app()};

    void SetUp() override {
        sign_in(admin_, {.user_id = 1, .role = "admin"});
        auto db = f_.db();
        db.execute("UPDATE walklists SET scope_level='ward', ward_code='0001' WHERE id=?", {ward_.id});
        db.execute("UPDATE canvassers SET ward_code='0001' WHERE id=?", {brian_.id});
        // Has to be committed before the first request, or a route that reads through another
        // connection would not see the regions.
        db.commit();
    }
    // Every row of the walklist tables, to show a refused request changed nothing.
    std::string snapshot() {
        // Rows come in id order and NULL is written as "~", so NULL and an empty text differ. Two
        // snapshots are equal when the tables hold the same rows.
        std::string out;
        auto db = app_.db();
        for (const char* t : {"walklists", "addresses", "voters"}) {
            for (const auto& row : db.query(std::string("SELECT * FROM ") + t + " ORDER BY id")) {
                for (const auto& v : row.values()) out += v.is_null() ? "~" : v.is_text() ? v.as_text() : std::to_string(v.as_double());
                out += "\n";
            }
        }
        return out;
    }
};

TEST_F(WalklistAdmin, RefusalsStoreNothing) {
    const std::string w = std::to_string(ward_.id);
    // Both are held by the JSON value as unsigned numbers. 2^63 is one more than the largest
    // signed 64-bit value, the smallest number that has to be refused; cast without a check, it
    // would turn negative.
    const Json k2p63 = std::uint64_t{1} << 63, kMax64 = ~std::uint64_t{0};
    auto too_big = [](const std::string& member) { return "Send " + member + " as a whole number that fits in 64 bits."; };
    struct Case {
        std::string path;
        Json body;
        int status;
        std::string error;
    };
    // A 400 comes from reading the request, a 409 from the region rule or the database. Campaign 0
    // counts as missing, while 999 is a proper number that just has no row, so the foreign key
    // stops it. In the bulk request with canvasser 999 the first item is valid by itself; it must
    // be undone when the second one fails.
    const std::vector<Case> cases = {
        {"/api/walklists", {{"name", "  "}, {"campaign_id", camp_.id}}, 400, "Name and campaign required"},
        {"/api/walklists", {{"name", "A"}, {"campaign_id", 0}}, 400, "Name and campaign required"},
        {"/api/walklists", Json::array({1}), 400, "Send the request body as a JSON object."},
        {"/api/walklists", {{"name", Json::array({"A"})}, {"campaign_id", 1}}, 400, "Send name as text."},
        {"/api/walklists", {{"name", "A"}, {"campaign_id", camp_.id}, {"total_doors", "three"}}, 400,
         "Send total_doors as a whole number that fits in 64 bits."},
        {"/api/walklists", {{"name", "A"}, {"campaign_id", 999}}, 409, "FOREIGN KEY constraint failed"},
        {"/api/walklists", {{"name", "A"}, {"campaign_id", camp_.id}, {"assigned_to", 999}}, 409,
         "FOREIGN KEY constraint failed"},
        {"/api/walklists/" + w + "/assign", {{"canvasser_id", amina_.id}}, 409,
         "That canvasser cannot work this walklist (region not set)"},
        {"/api/walklists/" + w + "/assign", {{"canvasser_id", 999}}, 409, "FOREIGN KEY constraint failed"},
        {"/api/walklists/" + w + "/assign", {{"canvasser_id", {{"id", 1}}}}, 400,
         "Send canvasser_id as a whole number that fits in 64 bits."},
        {"/api/walklists/" + w + "/note", {{"note", 5}}, 400, "Send note as text."},
        {"/api/walklists/bulk-assign", {{"assignments", Json::array()}}, 400, "assignments[] required"},
        {"/api/walklists/bulk-assign", {{"assignments", {1, 2}}}, 400, "Send every item of assignments as an object."},
        {"/api/walklists/bulk-assign",
         {{"assignments", {{{"walklist_id", ward_.id}, {"canvasser_id", brian_.id}}, {{"walklist_id", ward_.id}, {"canvasser_id", 999}}}}},
         409, "FOREIGN KEY constraint failed"},
        {"/api/walklists/" + w + "/addresses", {{"street", "Moi Ave"}, {"city", " "}}, 400, "Street and city required"},
        {"/api/walklists/" + w + "/addresses", {{"street", "Moi Ave"}, {"city", "Nairobi"}, {"voters", {"Wanjiru"}}}, 400,
         "Send every item of voters as an object."},
        {"/api/walklists/" + w + "/addresses", {{"street", "Moi Ave"}, {"city", "Nairobi"}, {"lat", "1.2"}}, 400,
         "Send lat as a number."},
        {"/api/walklists/999/addresses", {{"street", "Moi Ave"}, {"city", "Nairobi"}}, 409, "FOREIGN KEY constraint failed"},
        // Whole numbers past 63 bits: 2^63, 2^64 - 1, 2^64 (a real to the JSON reader) and such text.
        {"/api/walklists", {{"name", "A"}, {"campaign_id", k2p63}}, 400, too_big("campaign_id")},
        {"/api/walklists", {{"name", "A"}, {"campaign_id", kMax64}}, 400, too_big("campaign_id")},
        {"/api/walklists", {{"name", "A"}, {"campaign_id", Json::parse("18446744073709551616")}}, 400, too_big("campaign_id")},
        {"/api/walklists", {{"name", "A"}, {"campaign_id", "9223372036854775808"}}, 400, too_big("campaign_id")},
        {"/api/walklists", {{"name", "A"}, {"campaign_id", camp_.id}, {"assigned_to", kMax64}}, 400, too_big("assigned_to")},
        {"/api/walklists", {{"name", "A"}, {"campaign_id", camp_.id}, {"total_doors", 1e300}}, 400, too_big("total_doors")},
        {"/api/walklists/" + w + "/assign", {{"canvasser_id", k2p63}}, 400, too_big("canvasser_id")},
        {"/api/walklists/bulk-assign", {{"assignments", {{{"walklist_id", ward_.id}, {"canvasser_id", brian_.id}}, {{"walklist_id", kMax64}}}}},
         400, too_big("each assignment's walklist_id")},
        {"/api/walklists/" + w + "/addresses", {{"street", "Moi Ave"}, {"city", "Nairobi"}, {"seq_num", k2p63}}, 400, too_big("seq_num")},
        {"/api/walklists/" + w + "/addresses", {{"street", "Moi Ave"}, {"city", "Nairobi"}, {"voters", {{{"age", kMax64}}}}}, 400,
         too_big("each voter's age")},
    };
    // Taken once before the whole run, so a row left behind by any of the cases shows up in the
    // comparison after the loop.
    const std::string before = snapshot();
    for (const auto& c : cases) {
        auto r = admin_.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.path << " " << c.body.dump();
    }
    EXPECT_EQ(snapshot(), before);
    // NULL shows that the valid first item of the failing bulk requests was not kept, although
    // brian may work this walklist.
    EXPECT_EQ(app_.db().scalar("SELECT assigned_to FROM walklists WHERE id=?", {ward_.id}), sql::Value());

    web::TestClient cv(app_.app());
    sign_in(cv, {.user_id = amina_.id, .role = "canvasser"});
    // The body is one an admin could send, so the role alone causes the refusal.
    EXPECT_EQ(cv.post("/api/walklists", {{"name", "A"}, {"campaign_id", camp_.id}}).error(), "Admin only");
}

TEST_F(WalklistAdmin, WritesWhatTheAdminAsked) {
    auto created = admin_.post("/api/walklists", {{"name", " Route 9 "}, {"campaign_id", camp_.id}, {"assigned_to", amina_.id}});
    ASSERT_EQ(created.status, 200) << created.body;
    // Looked up by the typed id from the answer, which also proves that the id returned is the one
    // stored.
    auto row = app_.db().one("SELECT * FROM walklists WHERE walklist_tid=?", {created.json()["typed_id"].get<std::string>()});
    ASSERT_TRUE(row);
    // The blanks around the name were trimmed. The checks that follow are the defaults for members
    // the request left out.
    EXPECT_EQ((*row)["name"].as_text(), "Route 9");
    EXPECT_EQ((*row)["total_doors"].as_int(), 0);
    EXPECT_EQ((*row)["distance_miles"].as_double(), 0.0);
    EXPECT_EQ((*row)["note"].as_text(), "");
    EXPECT_EQ((*row)["scope_level"].as_text(), "national");
    EXPECT_EQ((*row)["assigned_to"].as_int(), amina_.id) << "no region check on create";
    const std::string id = std::to_string((*row)["id"].as_int()), w = std::to_string(ward_.id);

    // A text such as "yes" marks a voter as a priority, and an empty object still makes a voter:
    // the step below expects three rows, one of them with priority.
    Json three_voters = Json::array();
    three_voters.push_back(Json{{"full_name", "Wanjiru"}, {"is_priority", "yes"}});
    three_voters.push_back(Json{{"full_name", "Otieno"}, {"age", 40}});
    three_voters.push_back(Json::object());
    struct Step {
        std::string path;
        Json body;
        std::string check;  // SQL answering 1 when the step did its work
    };
    // The steps build on each other and have to stay in this order. The override puts amina on a
    // ward walklist she would be refused for, "" takes her off again, and brian then passes the
    // region check without it. The third address brings total_doors from 0 to 3. Assigning a
    // walklist that does not exist answers 200, so its check has nothing to look for.
    const std::vector<Step> steps = {
        {"/api/walklists/" + w + "/assign", {{"canvasser_id", amina_.id}, {"override", true}},
         "SELECT assigned_to=" + std::to_string(amina_.id) + " FROM walklists WHERE id=" + w},
        {"/api/walklists/" + w + "/assign", {{"canvasser_id", ""}}, "SELECT assigned_to IS NULL FROM walklists WHERE id=" + w},
        {"/api/walklists/" + w + "/assign", {{"canvasser_id", brian_.id}},
         "SELECT assigned_to=" + std::to_string(brian_.id) + " FROM walklists WHERE id=" + w},
        {"/api/walklists/999/assign", {{"canvasser_id", nullptr}}, "SELECT 1"},
        {"/api/walklists/" + id + "/note", {{"note", "Gate code 42"}}, "SELECT note='Gate code 42' FROM walklists WHERE id=" + id},
        {"/api/walklists/" + id + "/note", Json::object(), "SELECT note='' FROM walklists WHERE id=" + id},
        {"/api/walklists/" + id + "/addresses", {{"street", " Moi Ave "}, {"city", "Nairobi"}},
         "SELECT count(*)=1 AND min(seq_num)=1 AND min(lat)=0.0 FROM addresses WHERE walklist_id=" + id},
        {"/api/walklists/" + id + "/addresses",
         Json{{"street", "Kenyatta"}, {"city", "Nairobi"}, {"lat", -1.3}, {"lng", 36.8}, {"voters", three_voters}},
         "SELECT count(*)=3 AND sum(is_priority)=1 AND max(age)=40 FROM voters v JOIN addresses a ON a.id=v.address_id "
         "WHERE a.walklist_id=" + id},
        {"/api/walklists/" + id + "/addresses", {{"street", "x"}, {"city", "y"}},
         "SELECT total_doors=3 FROM walklists WHERE id=" + id},
        // Whole numbers sent as text or with a fraction are stored as the whole numbers they read as;
        // a zip, a place code, keeps a number past 63 bits as its text.
        {"/api/walklists/" + id + "/addresses",
         {{"street", "x"}, {"city", "y"}, {"seq_num", " 7 "}, {"zip", ~std::uint64_t{0}}, {"voters", {{{"age", 41.9}}}}},
         "SELECT count(*)=1 FROM addresses a JOIN voters v ON v.address_id=a.id WHERE a.seq_num=7 AND "
         "typeof(a.seq_num)='integer' AND v.age=41 AND typeof(v.age)='integer' AND a.zip='18446744073709551615' AND "
         "a.walklist_id=" + id},
    };
    for (const auto& s : steps) {
        auto r = admin_.post(s.path, s.body);
        EXPECT_EQ(r.status, 200) << s.path << " " << s.body.dump() << " " << r.body;
        // Each check is one SQL expression that gives 1, so the loop can test different tables in
        // the same way.
        EXPECT_EQ(app_.db().scalar(s.check).as_int(), 1) << s.path << " " << s.body.dump();
    }
    // Every write above queued or re-armed exactly one pending row per walklist it touched.
    const auto queued = app_.db().query(
        "SELECT w.id, count(o.id) AS n FROM walklists w LEFT JOIN sync_outbox o ON o.entity_type='walklist' AND "
        "o.entity_tid=w.walklist_tid AND o.synced_at IS NULL GROUP BY w.id");
    // The left join keeps a walklist without a pending row as 0, so a write that forgot to queue
    // fails here just like one that queued twice.
    for (const auto& q : queued) EXPECT_EQ(q["n"].as_int(), 1) << "walklist " << q["id"].as_int();
    {
        auto db = app_.db();
        // Makes the queued rows look like ones that have failed to be sent four times, so that
        // re-arming has something to reset.
        db.execute("UPDATE sync_outbox SET attempts=4, last_error='down' WHERE entity_type='walklist'");
        db.commit();
    }
    // The baseline for the two notes that follow: one for a walklist that is already queued, one
    // for a walklist that does not exist.
    const auto before = app_.db().scalar("SELECT count(*) FROM sync_outbox").as_int();
    ASSERT_EQ(admin_.post("/api/walklists/" + id + "/note", {{"note", "again"}}).status, 200);
    // No walklist has this id. The route still answers 200, and nothing may be queued for it.
    ASSERT_EQ(admin_.post("/api/walklists/4242/note", {{"note", "nobody"}}).status, 200);
    EXPECT_EQ(app_.db().scalar("SELECT count(*) FROM sync_outbox").as_int(), before) << "re-armed, not added";
    // Back from 4 to 0: the new note gives the pending row a fresh set of attempts instead of
    // inheriting the failures.
    EXPECT_EQ(app_.db().scalar("SELECT attempts FROM sync_outbox o JOIN walklists w ON w.walklist_tid=o.entity_tid "
                               "WHERE w.id=" + id + " AND o.synced_at IS NULL").as_int(),
              0);

    // The answer gives both the row id and the typed id. Reading one by the other shows that they
    // belong to the same address.
    auto door = admin_.post("/api/walklists/" + id + "/addresses", {{"street", "a"}, {"city", "b"}}).json();
    EXPECT_EQ(door["typed_id"], app_.db().scalar("SELECT address_tid FROM addresses WHERE id=?", {door["address_id"].get<std::int64_t>()}).as_text());

    // One item has no walklist_id, one names a walklist that does not exist, and the first and
    // last name the same walklist, the first by an id sent as text. Amina is refused on the ward
    // walklist, and this skips her item instead of failing the request.
    auto bulk = admin_.post("/api/walklists/bulk-assign",
                            {{"assignments",
                              {{{"walklist_id", id}, {"canvasser_id", amina_.id}},
                               {{"walklist_id", ward_.id}, {"canvasser_id", amina_.id}},
                               {{"canvasser_id", amina_.id}},
                               {{"walklist_id", 777}},
                               {{"walklist_id", id}, {"canvasser_id", brian_.id}}}}});
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    // "updated" counts items and not changed rows: it says 3, although a single walklist ends up
    // with a new canvasser. The region refusal is listed with its code so that the caller can see
    // which pair was left out.
    EXPECT_EQ(bulk.json(), (Json{{"ok", true},
                                 {"updated", 3},
                                 {"skipped", {{{"walklist_id", ward_.id}, {"canvasser_id", amina_.id}, {"code", "region_not_set"}}}}}));
    // The items are applied in order, so the last one for this walklist stands.
    EXPECT_EQ(app_.db().scalar("SELECT assigned_to FROM walklists WHERE id=" + id).as_int(), brian_.id);
}

TEST_F(WalklistAdmin, StatisticsPerCanvasser) {
    // Walklist Three belongs to the other campaign, while those who knock on it belong to the
    // first. That lets the campaign filter show which of the two campaigns it goes by.
    auto w1 = f_.walklist("One", camp_.id, {{.voters = {"a", "b", "c", "d", "e"}}}, amina_.id);
    auto w2 = f_.walklist("Two", camp_.id, {{.voters = {"f"}}}, amina_.id);
    auto other = f_.campaign("Kibra");
    auto w3 = f_.walklist("Three", other.id, {{.voters = {"g", "h"}}}, brian_.id);
    auto twin = f_.canvasser("amina2", camp_.id, "Amina");  // shares a name
    auto nameless = f_.canvasser("nameless", camp_.id, "");
    {
        auto db = runtime::get_worker_db(app_.db_path());
        // 1.25 and 0.125 are exact in binary, so the rounding checked below meets a true tie and
        // not a value slightly off it.
        db.execute("UPDATE walklists SET distance_miles=1.25 WHERE id IN (?,?)", {w1.id, w2.id});
        db.execute("UPDATE walklists SET distance_miles=0.125 WHERE id=?", {w3.id});
        // With no full name the entry has to appear under the username.
        db.execute("UPDATE canvassers SET full_name=NULL WHERE id=?", {nameless.id});
        db.commit();
    }
    const auto& v = w1.doors[0].voters;
    // Eight knocks in all: five by amina on two walklists, one by her namesake on the first of
    // them, and one each by brian and nameless on the third.
    for (int i = 0; i < 3; ++i) f_.knock(v[i].id, w1.id, amina_.id, "Not Home");
    f_.knock(v[3].id, w1.id, amina_.id, "Canvassed");
    f_.knock(w2.doors[0].voters[0].id, w2.id, amina_.id, "Canvassed");
    f_.knock(v[4].id, w1.id, twin.id, "Maybe later");
    f_.knock(w3.doors[0].voters[0].id, w3.id, brian_.id, "Moved");
    f_.knock(w3.doors[0].voters[1].id, w3.id, nameless.id, "Gated");

    web::TestClient nobody(app_.app());
    EXPECT_EQ(nobody.get("/api/stats").status, 403);
    auto all = admin_.get("/api/stats").json();
    // Entries are keyed by the shown name, so both canvassers called Amina fall into one: 3 + 2
    // from the first and 1 from the second make 6.
    const Json& amina = all["users"]["Amina"];
    EXPECT_EQ(amina["Not Home"], 3);
    EXPECT_EQ(amina["Canvassed"], 2);
    EXPECT_EQ(amina["Maybe later"], 1);
    EXPECT_EQ(amina["TOTAL"], 6);
    // Known results are listed even when nobody recorded them, so a reader need not test for the
    // key.
    EXPECT_EQ(amina["Deceased"], 0);
    // The merged entry carries the typed id of the first Amina, not that of her namesake.
    EXPECT_EQ(amina["typed_id"], amina_.tid);
    EXPECT_EQ(amina["distance_miles"], 3.75) << "two walklists of 1.25, plus the namesake's 1.25";
    EXPECT_EQ(all["users"]["Brian"]["distance_miles"], 0.12) << "0.125 rounds half to even";
    EXPECT_EQ(all["users"]["nameless"]["Gated"], 1);
    // 6 + 1 + 1. The knock "Maybe later" is counted here although it is no known result type and
    // gets no line of its own in the totals.
    EXPECT_EQ(all["totals"]["TOTAL"], 8);
    EXPECT_EQ(all["totals"]["Canvassed"], 2);
    EXPECT_FALSE(all["totals"].contains("Maybe later"));
    EXPECT_EQ(all["totals"]["distance_miles"], 3.99);  // 3.75 + 0.12 + 0.12 (each entry rounded first)
    EXPECT_EQ(all["result_types"].size(), 11u);
    EXPECT_EQ(all["result_types"][0], "Canvassed");

    auto kibra = admin_.get("/api/stats?campaign_id=" + std::to_string(other.id)).json();
    // Brian and nameless appear although both belong to the first campaign: the filter goes by the
    // campaign of the walklist they worked.
    EXPECT_EQ(kibra["users"].size(), 2u);
    EXPECT_EQ(kibra["totals"]["TOTAL"], 2);
    auto none = admin_.get("/api/stats?campaign_id=999").json();
    // An unknown campaign gives an empty object and zero miles, not an error or a null.
    EXPECT_EQ(none["users"], Json::object());
    EXPECT_EQ(none["totals"]["distance_miles"], 0.0);
    // An empty parameter means no filter, so the total is again all eight knocks.
    EXPECT_EQ(admin_.get("/api/stats?campaign_id=").json()["totals"]["TOTAL"], 8);
}

TEST_F(WalklistAdmin, DistanceAndProgress) {
    // Three doors on longitude 36.80; the first two worked.
    auto wl = f_.walklist("Walk", camp_.id,
                          {{.lat = -1.31, .lng = 36.80, .voters = {"a"}},
                           {.lat = -1.30, .lng = 36.80, .voters = {"b"}},
                           {.lat = -1.29, .lng = 36.80, .voters = {"c"}},
                           {.street = "no fix"}},
                          amina_.id);
    // Without doors there is nothing to measure, and the POST has to answer zeros without storing
    // a distance.
    auto empty = f_.walklist("Empty", camp_.id);
    const std::string id = std::to_string(wl.id);
    web::TestClient nobody(app_.app());
    EXPECT_EQ(nobody.get("/api/walklists/" + id + "/distance").status, 403);
    EXPECT_EQ(admin_.get("/api/walklists/999/distance").status, 404);
    EXPECT_EQ(admin_.get("/api/walklists/999/progress").error(), "Not found");

    auto none = admin_.post("/api/walklists/" + std::to_string(empty.id) + "/distance", Json::object()).json();
    EXPECT_EQ(none["total_miles"], 0.0);
    EXPECT_EQ(none["segments"], Json::array());
    EXPECT_EQ(none["address_count"], 0);
    // Even a POST stores nothing here, and the flag says so.
    EXPECT_EQ(none["persisted"], false);
    EXPECT_EQ(none["canvassed_source"], "none");

    f_.knock(wl.doors[0].voters[0].id, wl.id, amina_.id, "Not Home", "2024-05-01 10:00:00");
    f_.knock(wl.doors[1].voters[0].id, wl.id, amina_.id, "Canvassed", "2024-05-01 10:05:00");
    auto got = admin_.get("/api/walklists/" + id + "/distance").json();
    // Three addresses have coordinates and enter the walk. total_doors below is 4, as it also
    // counts the one without.
    EXPECT_EQ(got["address_count"], 3);
    EXPECT_EQ(got["completed_doors"], 2);
    EXPECT_EQ(got["total_doors"], 4);
    EXPECT_EQ(got["canvassed_source"], "visits");
    EXPECT_EQ(got["canvassed_detail"], (Json{{"doors_in_chain", 2}}));
    // Three doors make two legs of 0.01 degree, about 0.69 miles each, which gives the 1.38 to
    // 1.39 miles checked below.
    EXPECT_EQ(got["segments"].size(), 2u);
    EXPECT_EQ(got["source"], "optimised");
    EXPECT_EQ(got["persisted"], false);
    EXPECT_GT(got["total_miles"].get<double>(), 1.38);
    EXPECT_LT(got["total_miles"].get<double>(), 1.39);
    EXPECT_EQ(got["remaining_miles"], 0.0) << "one remaining door and no fix: no leg";
    EXPECT_TRUE(app_.db().scalar("SELECT distance_miles FROM walklists WHERE id=?", {wl.id}).is_null())
        << "GET never writes";

    // A fix on the walklist starts the remainder there.
    f_.breadcrumb(amina_.id, wl.id, -1.30, 36.80, "2024-05-01T10:06:00Z");
    // POST measures in the same way as GET but also stores the total on the walklist.
    auto from_fix = admin_.post("/api/walklists/" + id + "/distance", Json::object()).json();
    EXPECT_EQ(from_fix["remaining_miles"], 0.0) << "one remaining door: no leg even from a fix";
    EXPECT_EQ(from_fix["persisted"], true);
    // A second POST, with the distance already stored and unchanged, still reports it as
    // persisted.
    EXPECT_EQ(admin_.post("/api/walklists/" + id + "/distance", Json::object()).json()["persisted"], true);
    // The stored value has to equal the answered one exactly, so both come from the same rounded
    // number.
    EXPECT_EQ(app_.db().scalar("SELECT distance_miles FROM walklists WHERE id=?", {wl.id}).as_double(),
              from_fix["total_miles"].get<double>());

    struct Case {
        double stored_miles;
        int total_doors;
        Json progress;  // members checked
    };
    // Two doors are done. Canvassed miles are the stored miles × done / total_doors: 10 × 2 / 3 =
    // 6.6667. A total of 1 gives 20 miles and 200 percent, which is not capped, while the
    // remainders stop at 0. A total of 0 gives 0 miles instead of a division by zero. pct_doors
    // does not use total_doors: it stays at 50, two of the four addresses.
    const std::vector<Case> cases = {
        {10, 3, {{"canvassed_miles", 6.6667}, {"remaining_miles", 3.3333}, {"pct_distance", 66.7}, {"remaining_doors", 1}, {"pct_doors", 50.0}}},
        {10, 6, {{"canvassed_miles", 3.3333}, {"remaining_miles", 6.6667}, {"pct_distance", 33.3}, {"remaining_doors", 4}}},
        {0, 3, {{"total_miles", 0.0}, {"canvassed_miles", 0.0}, {"remaining_miles", 0.0}, {"pct_distance", 0.0}}},
        {10, 0, {{"remaining_doors", 0}, {"canvassed_miles", 0.0}, {"pct_doors", 50.0}}},
        {10, 1, {{"canvassed_miles", 20.0}, {"remaining_miles", 0.0}, {"pct_distance", 200.0}, {"remaining_doors", 0}}},
    };
    // Each pass overwrites both columns, so a case does not depend on the one before it.
    for (const auto& c : cases) {
        auto db = app_.db();
        db.execute("UPDATE walklists SET distance_miles=?, total_doors=? WHERE id=?", {c.stored_miles, c.total_doors, wl.id});
        db.commit();
        auto p = admin_.get("/api/walklists/" + id + "/progress").json();
        EXPECT_EQ(p["completed_doors"], 2);
        // A case lists just the members it is about; the others in the answer are not compared.
        for (const auto& [k, v] : c.progress.items()) EXPECT_EQ(p[k], v) << k << " at " << c.stored_miles << "/" << c.total_doors;
    }

    // Two doors left: the remainder walks from the latest fix (-1.30) to both.
    {
        auto db = app_.db();
        // Without its knock the second door counts as not worked again, which leaves the doors at
        // -1.30 and -1.29.
        db.execute("DELETE FROM canvass_results WHERE voter_id=?", {wl.doors[1].voters[0].id});
        db.commit();
    }
    // The latest fix lies on the door at -1.30, so the first leg is 0 and the second 0.01 degree:
    // 1.112 km × 0.621371 is about 0.691 miles.
    auto two_left = admin_.get("/api/walklists/" + id + "/distance").json();
    EXPECT_GT(two_left["remaining_miles"].get<double>(), 0.69);
    EXPECT_LT(two_left["remaining_miles"].get<double>(), 0.70);
}

}  // namespace
}  // namespace canvass::testing
