/*
 * Drives the region endpoints through a test client and then reads the stored rows back, so that
 * both the answer and its effect are checked. The fixture holds one canvasser and one walklist,
 * with helpers that switch the user, fill or empty the region list and read the region columns.
 * The two large tables prepare the row, the list and the user for a case, send one request and
 * compare the outcome. Whether the list holds rows matters throughout: the list routes answer 503
 * without it, and submitted codes are checked against it only while it is loaded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "regions/region_fixture.h"
#include "support/scoped_env.h"
#include "support/test_app.h"

namespace canvass::testing {
namespace {

using web::Json;
using Opt = std::optional<std::string>;

class RegionRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = app_.db();
        db.execute_script(
            "INSERT INTO canvassers (id, username, canvasser_tid) VALUES (501, 'wanjiru', 'canvasser_501');"
            "INSERT INTO walklists (id, name, walklist_tid) VALUES (601, 'Mombasa_Changamwe_a_1', 'walklist_601');");
    }
    web::TestClient& client() { return app_.client(); }
    // Cookies are cleared first so that no earlier sign-in carries over. "gone" is a valid
    // canvasser session whose id 999 has no row, as after a removal; a word not listed here, such
    // as "none", leaves the client signed out.
    void as(const std::string& who) {
        client().clear_cookies();
        if (who == "cv") sign_in_canvasser(client(), 501);
        if (who == "gone") sign_in_canvasser(client(), 999);
        if (who == "admin") sign_in_admin(client());
    }
    void set_list(bool loaded) {
        auto db = app_.db();
        if (loaded) {
            // The loader deletes all regions before it inserts, so loading again for the next case
            // does not collide with rows already there.
            load_small_list(db);
        } else {
            db.execute("DELETE FROM regions");
        }
        db.commit();
    }
    // Returns county, constituency, ward and lock time in the order the case vectors use, with
    // nullopt for a null column. The row is dereferenced unchecked, so canvasser 501 must exist.
    std::vector<Opt> canvasser() {
        auto r = *app_.db().one("SELECT * FROM canvassers WHERE id=501");
        return {r["county_code"].opt_text(), r["constituency_code"].opt_text(), r["ward_code"].opt_text(),
                r["region_locked_at"].opt_text()};
    }
    // Like canvasser(), but with the scope level first and no lock time.
    std::vector<Opt> walklist() {
        auto r = *app_.db().one("SELECT * FROM walklists WHERE id=601");
        return {r["scope_level"].opt_text(), r["county_code"].opt_text(), r["constituency_code"].opt_text(),
                r["ward_code"].opt_text()};
    }
    TestApp app_;
};

TEST_F(RegionRoutes, ListsAre503UntilLoadedThenBareSortedArrays) {
    // A filter changes nothing while the table is empty: even a constituency code that matches
    // nothing gives 503 and not an empty array.
    for (const char* path : {"/api/regions/counties", "/api/regions/constituencies", "/api/regions/wards",
                             "/api/regions/constituencies?county_code=001", "/api/regions/wards?constituency_code=x"}) {
        auto r = client().get(path);
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(r.json(), (Json{{"error", "Region list not loaded yet"}, {"code", "no_reference"}})) << path;
    }
    {
        auto db = app_.db();
        db.execute_script("INSERT INTO regions VALUES('county','9','zeta',NULL),('county','8','Zulu',NULL);");
    }
    // Two counties are enough for the list to count as loaded, so a level without rows now answers
    // an empty array.
    EXPECT_EQ(client().get("/api/regions/constituencies?county_code=9").json(), Json::array());
    set_list(true);
    {
        auto db = app_.db();
        // Inserted a second time because set_list has just wiped the table.
        db.execute_script("INSERT INTO regions VALUES('county','9','zeta',NULL),('county','8','Zulu',NULL);");
    }
    // Zulu stands before zeta, so the order is not by name regardless of case, which would put
    // zeta first.
    EXPECT_EQ(client().get("/api/regions/counties").json(),
              (Json::array({{{"code", "001"}, {"name", "Mombasa"}},
                            {{"code", "047"}, {"name", "Nairobi"}},
                            {{"code", "8"}, {"name", "Zulu"}},
                            {{"code", "9"}, {"name", "zeta"}}})));
    EXPECT_EQ(client().get("/api/regions/constituencies?county_code=001").json(),
              (Json::array({{{"code", "001"}, {"name", "Changamwe"}}, {{"code", "002"}, {"name", "Jomvu"}}})));
    EXPECT_EQ(client().get("/api/regions/wards?constituency_code=002").json(),
              (Json::array({{{"code", "0006"}, {"name", "Miritini"}}, {{"code", "0A07"}, {"name", "Mkomani"}}})));
    // Once the list is loaded, a missing, empty or unmatched filter is no error but an empty
    // array. The query code is used as sent: %20001 keeps its leading blank and finds nothing,
    // whereas codes in a PUT body are trimmed.
    for (const char* path : {"/api/regions/constituencies", "/api/regions/constituencies?county_code=",
                             "/api/regions/constituencies?county_code=%20001", "/api/regions/wards?constituency_code=0a07",
                             "/api/regions/wards?constituency_code=777"}) {
        auto r = client().get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.json(), Json::array()) << path;
    }
}

// Each case starts from the canvasser state given (unless `keep`), with the list loaded or not.
TEST_F(RegionRoutes, CanvasserRegionEdits) {
    struct Case {
        const char* what;
        // Runs on the row that the case before it left behind, so such a case must stay directly
        // after its partner.
        bool keep;
        std::vector<Opt> start;  // county, constituency, ward, locked_at
        bool list;
        std::string who, method, path;
        // Codes may arrive as JSON numbers or booleans: 1, 2.5 and true are stored as "1", "2.5"
        // and "True", while 0 and false count as missing and give region_incomplete.
        Json body;
        int status;
        std::string code;
        std::vector<Opt> after;  // empty: as it started
    };
    const std::vector<Opt> open{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The lock time is compared as plain text, so finding T0 afterwards shows that the lock was
    // neither cleared nor set anew.
    const std::vector<Opt> locked{"001", "001", "0001", "T0"};
    // The ward differs from the 0001 of the locked row, so a write that slips past the lock would
    // show in the comparison.
    const Json full = {{"county_code", "001"}, {"constituency_code", "001"}, {"ward_code", "0002"}};
    const std::string own = "/api/canvasser/region", adm = "/api/canvassers/501/region";
    // The mixed cases fix the order of refusals: missing codes give 400 even when the region is
    // locked or the admin names an unknown canvasser, and only a full set reaches the 409 or 404.
    // The lock binds a canvasser once all three codes are stored: with a county and T0 alone, one
    // full edit passes and the next gives 409. An admin may edit a locked region and the lock
    // stays unless unlock is truthy, so the text "false" clears it while false, 0 and null do not.
    const std::vector<Case> cases = {
        {"nobody", false, open, true, "none", "PUT", own, full, 403, "", {}},
        {"admin on own route", false, open, true, "admin", "GET", own, nullptr, 403, "", {}},
        {"canvasser on admin route", false, open, true, "cv", "PUT", adm, full, 403, "", {}},
        {"removed canvasser GET", false, open, true, "gone", "GET", own, nullptr, 404, "", {}},
        {"removed canvasser PUT", false, open, true, "gone", "PUT", own, full, 404, "", {}},
        {"not an object", false, open, true, "cv", "PUT", own, Json::array({1}), 400, "", {}},
        {"incomplete", false, open, true, "cv", "PUT", own, {{"county_code", "001"}}, 400, "region_incomplete", {}},
        {"locked and incomplete", false, locked, true, "cv", "PUT", own, {{"ward_code", "1"}}, 400, "region_incomplete", {}},
        {"locked, same codes", false, locked, true, "cv", "PUT", own,
         {{"county_code", "001"}, {"constituency_code", "001"}, {"ward_code", "0001"}}, 409, "region_locked", {}},
        {"locked with a county only completes once", false, {"001", std::nullopt, std::nullopt, "T0"}, true, "cv",
         "PUT", own, full, 200, "", {"001", "001", "0002", "T0"}},
        {"...and then is locked", true, {}, true, "cv", "PUT", own, full, 409, "region_locked", {}},
        {"trimmed, zeros kept", false, open, true, "cv", "PUT", own,
         {{"county_code", " 001 "}, {"constituency_code", "002\t"}, {"ward_code", " 0A07"}}, 200, "",
         {"001", "002", "0A07", std::nullopt}},
        {"letter case counts while loaded", false, open, true, "cv", "PUT", own,
         {{"county_code", "001"}, {"constituency_code", "002"}, {"ward_code", "0a07"}}, 400, "region_invalid", {}},
        {"chain checked while loaded", false, open, true, "cv", "PUT", own,
         {{"county_code", "047"}, {"constituency_code", "001"}, {"ward_code", "0001"}}, 400, "region_invalid", {}},
        {"anything goes while empty", false, open, false, "cv", "PUT", own,
         {{"county_code", "047"}, {"constituency_code", "001"}, {"ward_code", "0001"}}, 200, "",
         {"047", "001", "0001", std::nullopt}},
        {"numbers", false, open, false, "cv", "PUT", own,
         {{"county_code", 1}, {"constituency_code", 2.5}, {"ward_code", true}}, 200, "", {"1", "2.5", "True", std::nullopt}},
        {"0 and false are missing", false, open, false, "cv", "PUT", own,
         {{"county_code", 0}, {"constituency_code", false}, {"ward_code", "x"}}, 400, "region_incomplete", {}},
        {"admin, unknown canvasser, incomplete", false, open, true, "admin", "PUT", "/api/canvassers/999/region",
         {{"unlock", true}}, 400, "region_incomplete", {}},
        {"admin, unknown canvasser", false, open, true, "admin", "PUT", "/api/canvassers/999/region", full, 404, "", {}},
        {"admin unlock without codes", false, locked, true, "admin", "PUT", adm, {{"unlock", true}}, 400,
         "region_incomplete", {}},
        {"admin keeps the lock", false, locked, true, "admin", "PUT", adm, full, 200, "", {"001", "001", "0002", "T0"}},
        {"admin unlock false", false, locked, true, "admin", "PUT", adm,
         {{"county_code", "001"}, {"constituency_code", "001"}, {"ward_code", "0002"}, {"unlock", false}}, 200, "",
         {"001", "001", "0002", "T0"}},
        {"admin unlock 0", false, locked, true, "admin", "PUT", adm,
         {{"county_code", "001"}, {"constituency_code", "001"}, {"ward_code", "0002"}, {"unlock", 0}}, 200, "",
         {"001", "001", "0002", "T0"}},
        {"admin unlock null", false, locked, true, "admin", "PUT", adm,
         {{"county_code", "001"}, {"constituency_code", "001"}, {"ward_code", "0002"}, {"unlock", nullptr}}, 200, "",
         {"001", "001", "0002", "T0"}},
        {"admin unlock \"false\"", false, locked, true, "admin", "PUT", adm,
         {{"county_code", "001"}, {"constituency_code", "001"}, {"ward_code", "0002"}, {"unlock", "false"}}, 200, "",
         {"001", "001", "0002", std::nullopt}},
        {"admin chain checked", false, locked, true, "admin", "PUT", adm,
         {{"county_code", "001"}, {"constituency_code", "001"}, {"ward_code", "1234"}, {"unlock", true}}, 400,
         "region_invalid", {}},
    };
    std::vector<Opt> start;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.keep) {
            start = c.start;
            auto db = app_.db();
            db.execute("UPDATE canvassers SET county_code=?, constituency_code=?, ward_code=?, region_locked_at=? "
                       "WHERE id=501",
                       {start[0], start[1], start[2], start[3]});
            // The transaction has to end here, because SQLite allows one writer at a time and both
            // set_list and the request below write to the same file.
            db.commit();
        } else {
            // A kept case has no start of its own, so the current row is read for the comparison.
            // After the edit that completes once, that is 001, 001, 0002 and T0.
            start = canvasser();
        }
        set_list(c.list);
        as(c.who);
        auto r = c.method == "GET" ? client().get(c.path) : client().put(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Errors without a code read as empty text here, which is what the 403 and 404 cases
        // expect.
        EXPECT_EQ(r.json().value("code", ""), c.code);
        // A refusal must leave all four columns as they were, the lock time included.
        EXPECT_EQ(canvasser(), c.after.empty() ? start : c.after);
        // The successful cases are all edits. Their answers omit "required", which the GET of the
        // canvasser's own region carries.
        if (r.status == 200) {
            EXPECT_FALSE(r.json().contains("required"));
            EXPECT_TRUE(r.json()["complete"]);
        }
    }
}

// A first result recorded while the canvasser's own edit is on its way locks the region before the
// edit is tested: the edit is refused, never written over the lock.
TEST_F(RegionRoutes, ALockCommittedDuringTheOwnEditHoldsTheRegion) {
    set_list(true);
    {
        auto db = app_.db();
        db.execute("UPDATE canvassers SET county_code='001', constituency_code='001', ward_code='0001' WHERE id=501");
        db.commit();
    }
    auto knock = app_.db();  // the knock's transaction: its lock is not committed yet
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so the edit sent below cannot write
    // before this commits. An edit that looked at the lock column before holding the write lock
    // itself would still find it null.
    knock.begin_immediate();
    knock.execute("UPDATE canvassers SET region_locked_at='T1' WHERE id=501");
    // The pause gives the request time to arrive and wait. If the request came later than that,
    // the answer would still be 409, but the overlap would not be exercised.
    std::thread commit_later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        knock.commit();
    });
    as("cv");
    // 001/002/0006 is a valid chain in the loaded list, so the lock is the only ground for
    // refusal.
    auto r = client().put("/api/canvasser/region",
                          Json{{"county_code", "001"}, {"constituency_code", "002"}, {"ward_code", "0006"}});
    // Joining before the row is read guarantees that T1 is committed by then, whatever the request
    // did.
    commit_later.join();
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json().value("code", ""), "region_locked");
    // The old codes next to T1 show that the refused edit wrote none of its own.
    EXPECT_EQ(canvasser(), (std::vector<Opt>{"001", "001", "0001", "T1"}));
}

TEST_F(RegionRoutes, OwnRegionAnswerCarriesRequired) {
    // The setting is trimmed and lower-cased for the answer, so " None" comes out as "none". It is
    // set after the fixture has built the app, so a value read once at construction would fail
    // here.
    ScopedEnv env{{"REGION_REQUIRED", " None"}};
    as("cv");
    auto r = client().get("/api/canvasser/region");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["required"], "none");
    EXPECT_FALSE(r.json()["complete"]);
    EXPECT_FALSE(r.json()["locked"]);
}

TEST_F(RegionRoutes, WalklistScopeEdits) {
    struct Case {
        const char* what;
        bool list;
        std::string who;
        std::optional<Json> body;  // nullopt: no body at all
        std::string path;
        int status;
        std::string code, error;
        std::vector<Opt> after;  // empty: unchanged from the county scope every case starts from
    };
    const std::string wl = "/api/walklists/601/region";
    const Json codes = {{"county_code", "001"}, {"constituency_code", "001"}, {"ward_code", "0001"}};
    // Adds a scope to all three codes, so that a case shows which of them the scope keeps.
    auto with = [&](Json scope) {
        Json b = codes;
        b["scope_level"] = std::move(scope);
        return b;
    };
    // The scope decides which codes are needed and stored: county keeps 001 and nulls the finer
    // two even when they are sent, and national clears all three unchecked. A missing body or a
    // scope of 0 means national, and " Ward " is trimmed and lower-cased, but 5 or an unknown word
    // is refused. The message names the link that broke: county 002 alone is "unknown county",
    // while constituency 001 with county 999 is reported as not in that county, where a full
    // chain_ok test would blame the county.
    const std::vector<Case> cases = {
        {"canvasser", true, "cv", with("ward"), wl, 403, "", "Admin only", {}},
        {"no body becomes national", true, "admin", std::nullopt, wl, 200, "", "", {"national", {}, {}, {}}},
        {"false-like scope is national", true, "admin", with(0), wl, 200, "", "", {"national", {}, {}, {}}},
        {" Ward ", true, "admin", with(" Ward "), wl, 200, "", "", {"ward", "001", "001", "0001"}},
        {"finer codes dropped", true, "admin", with("county"), wl, 200, "", "", {"county", "001", {}, {}}},
        {"constituency", true, "admin", with("constituency"), wl, 200, "", "", {"constituency", "001", "001", {}}},
        {"unknown word", true, "admin", with("region"), wl, 400, "",
         "scope_level must be national, county, constituency or ward", {}},
        {"number scope", true, "admin", with(5), wl, 400, "",
         "scope_level must be national, county, constituency or ward", {}},
        {"county needs", true, "admin", Json{{"scope_level", "county"}}, wl, 400, "region_incomplete",
         "A county walklist needs its county codes", {}},
        {"constituency needs", true, "admin", Json{{"scope_level", "constituency"}, {"county_code", "001"}}, wl, 400,
         "region_incomplete", "A constituency walklist needs its county › constituency codes", {}},
        {"ward needs", true, "admin",
         Json{{"scope_level", "ward"}, {"county_code", "001"}, {"constituency_code", "001"}}, wl, 400,
         "region_incomplete", "A ward walklist needs its county › constituency › ward codes", {}},
        {"no such walklist", true, "admin", with("county"), "/api/walklists/999/region", 404, "", "No such walklist", {}},
        {"unknown county", true, "admin", Json{{"scope_level", "county"}, {"county_code", "002"}}, wl, 400,
         "region_invalid", "unknown county", {}},
        {"constituency with a county not in the list", true, "admin",
         Json{{"scope_level", "constituency"}, {"county_code", "999"}, {"constituency_code", "001"}}, wl, 400,
         "region_invalid", "that constituency is not in that county", {}},
        {"ward chain", true, "admin",
         Json{{"scope_level", "ward"}, {"county_code", "001"}, {"constituency_code", "002"}, {"ward_code", "0001"}},
         wl, 400, "region_invalid", "that ward is not in that constituency", {}},
        {"national checks nothing", true, "admin", Json{{"scope_level", "national"}, {"county_code", "zz"}}, wl, 200, "",
         "", {"national", {}, {}, {}}},
        {"empty list takes codes as sent", false, "admin", Json{{"scope_level", "county"}, {"county_code", "ZZ"}}, wl,
         200, "", "", {"county", "ZZ", {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto db = app_.db();
            // No case in the table sends county 047, so an untouched row can be told from a
            // written one.
            db.execute("UPDATE walklists SET scope_level='county', county_code='047', constituency_code=NULL, "
                       "ward_code=NULL WHERE id=601");
            db.commit();
        }
        set_list(c.list);
        as(c.who);
        // A case without a body sends none at all, which is not the same request as a JSON null.
        auto r = c.body ? client().put(c.path, *c.body) : client().request("PUT", c.path);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            // The answer repeats the scope as stored, "ward" for " Ward ". Reading after[0] means
            // that each case expecting 200 must fill in `after`.
            EXPECT_EQ(r.json(), (Json{{"ok", true}, {"scope_level", *c.after[0]}}));
        } else {
            EXPECT_EQ(r.json().value("code", ""), c.code);
            EXPECT_EQ(r.error(), c.error);
        }
        // Must match the UPDATE at the top of the loop.
        const std::vector<Opt> unchanged{"county", "047", std::nullopt, std::nullopt};
        EXPECT_EQ(walklist(), c.after.empty() ? unchanged : c.after);
    }
    // A body that is not JSON reads as none.
    as("admin");
    // The first body is valid JSON sent as text/plain, the second has the right type but broken
    // text. Both are accepted with 200 and make the walklist national, even though the first one
    // asks for a county.
    for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
             {R"({"scope_level": "county", "county_code": "001"})", "text/plain"},
             {"{not json", "application/json"}}) {
        auto db = app_.db();
        // The county scope is put back for each body, otherwise the second could pass on the
        // result of the first.
        db.execute("UPDATE walklists SET scope_level='county', county_code='047' WHERE id=601");
        db.commit();
        auto r = client().request("PUT", wl, body, {{"Content-Type", type}});
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(walklist(), (std::vector<Opt>{"national", std::nullopt, std::nullopt, std::nullopt}));
    }
}

TEST_F(RegionRoutes, PathIdsMustBeWholeNumbers) {
    // Signed in as admin, so that the role check cannot be what refuses these paths.
    as("admin");
    // A sign or a decimal point is enough for a 404. On the canvasser route missing codes are
    // refused with 400 before an unknown id is noticed, so a 404 for this empty body must come
    // from the path.
    for (const char* path : {"/api/walklists/abc/region", "/api/walklists/-1/region", "/api/walklists/1.5/region",
                             "/api/canvassers/+1/region"}) {
        EXPECT_EQ(client().put(path, Json::object()).status, 404) << path;
    }
}

}  // namespace
}  // namespace canvass::testing
