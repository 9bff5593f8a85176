/*
 * Checks the region helpers beneath the HTTP routes: the chain test for county, constituency and
 * ward codes, the name lookup, the JSON view of a canvasser's region, the error answer and the
 * reading of id and role from a session. The database cases run on a migrated temporary file with
 * the small list loaded; the error and session cases need no database.
 */
#include <gtest/gtest.h>

#include "regions/lookups.h"
#include "regions/region_fixture.h"

namespace canvass::testing {
namespace {

using Opt = std::optional<std::string>;

class Lookups : public ::testing::Test {
protected:
    void SetUp() override {
        load_small_list(db_);
        db_.commit();
    }
    // f_ comes before db_, so the file exists when the connection opens, and the connection is
    // destroyed before the RegionDb that owns the directory.
    RegionDb f_;
    sql::Db db_ = f_.db();
};

TEST_F(Lookups, ChainOk) {
    // Levels are judged from the top down and the first break gives the message: 047/001/0001
    // fails at the constituency although ward 0001 does lie under 001. Only a chain that holds
    // throughout gives nullopt.
    struct Case {
        Opt county, constituency, ward, want;
    } cases[] = {
        {"", "", "", "unknown county"},
        {std::nullopt, std::nullopt, std::nullopt, "unknown county"},
        {"999", "001", "0001", "unknown county"},
        {"047", "001", "0001", "that constituency is not in that county"},
        {"001", "", "0001", "that constituency is not in that county"},
        {"001", "001", "0006", "that ward is not in that constituency"},
        {"001", "001", "", "that ward is not in that constituency"},
        {"001", "001", "0002", std::nullopt},
        {"001", "001", " 0002", "that ward is not in that constituency"},  // exact compare
    };
    for (const auto& c : cases) {
        // The dash prints a missing code differently from an empty one.
        EXPECT_EQ(regions::chain_ok(db_, c.county, c.constituency, c.ward), c.want)
            << c.county.value_or("-") << "/" << c.constituency.value_or("-") << "/" << c.ward.value_or("-");
    }
}

TEST_F(Lookups, NamesLookUpEachLevelAloneAndSkipEmptyCodes) {
    const auto n = regions::_names(db_, "047", "999", "0006");  // a ward of another constituency
    EXPECT_EQ(n.county, Opt("Nairobi"));
    EXPECT_EQ(n.constituency, std::nullopt);
    EXPECT_EQ(n.ward, Opt("Miritini"));
    // Without the regions table any query would fail: empty codes must run none.
    TempDir dir;
    auto bare = sql::Db::open(dir / "bare.db");
    const auto empty = regions::_names(bare, "", std::nullopt, "");
    EXPECT_FALSE(empty.county || empty.constituency || empty.ward);
    // One non-empty code is enough to run a query, so the quiet result above came from skipping
    // and not from a swallowed error.
    EXPECT_THROW(regions::_names(bare, "1", "", ""), sql::Error);
}

TEST_F(Lookups, RegionDictStates) {
    db_.execute_script(
        "INSERT INTO canvassers (id) VALUES (1);"
        "INSERT INTO canvassers (id, county_code, constituency_code, ward_code, region_set_at, region_locked_at)"
        " VALUES (2, 'X', 'Y', 'Z', 't1', NULL), (3, '001', '001', '0001', 't2', 't3'), (4, '001', '', '', NULL, '');");
    db_.commit();
    auto dict = [&](int id) { return regions::region_dict(db_, *db_.one("SELECT * FROM canvassers WHERE id=?", {id})); };
    const web::Json nulls = {{"county", nullptr}, {"constituency", nullptr}, {"ward", nullptr}};
    EXPECT_EQ(dict(1), (web::Json{{"county_code", nullptr}, {"constituency_code", nullptr}, {"ward_code", nullptr},
                                  {"names", nulls}, {"complete", false}, {"locked", false}, {"set_at", nullptr}}));
    // X, Y and Z are not in the list, so no name is found, yet the region is complete because all
    // three codes are present.
    EXPECT_EQ(dict(2)["names"], nulls);
    EXPECT_TRUE(dict(2)["complete"]);
    EXPECT_EQ(dict(3)["names"], (web::Json{{"county", "Mombasa"}, {"constituency", "Changamwe"}, {"ward", "Port Reitz"}}));
    EXPECT_TRUE(dict(3)["locked"]);
    EXPECT_EQ(dict(3)["set_at"], "t2");
    // The lock time is empty text here, which counts as no lock.
    EXPECT_FALSE(dict(4)["locked"]);
    EXPECT_FALSE(dict(4)["complete"]);
}

TEST(RegionErrors, CodeOnlyWhenGiven) {
    auto plain = regions::_err("Admin only", 403);
    EXPECT_EQ(plain.status, 403);
    EXPECT_EQ(web::Json::parse(plain.body), (web::Json{{"error", "Admin only"}}));
    // An empty code is left out of the body just like a missing one.
    EXPECT_EQ(web::Json::parse(regions::_err("x", 400, "").body), (web::Json{{"error", "x"}}));
    auto coded = regions::_err("Region list not loaded yet", 503, "no_reference");
    EXPECT_EQ(coded.status, 503);
    EXPECT_EQ(web::Json::parse(coded.body), (web::Json{{"error", "Region list not loaded yet"}, {"code", "no_reference"}}));
}

TEST(RegionSession, Me) {
    // An id comes back only for the exact role "canvasser" with an integer user_id: 7 gives 7,
    // while "7" and 7.5 give nullopt. An admin gets the flag but no id.
    struct Case {
        web::Json session;
        std::optional<std::int64_t> id;
        bool admin;
    } cases[] = {
        {web::Json::object(), std::nullopt, false},
        {{{"role", "canvasser"}, {"user_id", 7}}, 7, false},
        {{{"role", "canvasser"}}, std::nullopt, false},
        {{{"role", "canvasser"}, {"user_id", "cv_7Hx2"}}, std::nullopt, false},  // typed identifier text
        {{{"role", "canvasser"}, {"user_id", "7"}}, std::nullopt, false},
        {{{"role", "canvasser"}, {"user_id", 7.5}}, std::nullopt, false},
        {{{"role", "Canvasser"}, {"user_id", 7}}, std::nullopt, false},
        {{{"role", "admin"}, {"user_id", 1}}, std::nullopt, true},
        {{{"role", "ADMIN"}}, std::nullopt, false},
        {{{"role", "coordinator"}, {"user_id", 3}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        web::Session session(c.session);
        web::Request req;
        // The request holds only a pointer, so the session must outlive it.
        req.session = &session;
        const auto [id, admin] = regions::_me(req);
        EXPECT_EQ(id, c.id) << c.session.dump();
        EXPECT_EQ(admin, c.admin) << c.session.dump();
    }
}

}  // namespace
}  // namespace canvass::testing
