#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "fakes/fake_urnwell.h"
#include "regions/reference_load.h"
#include "regions/region_fixture.h"
#include "support/scoped_env.h"
#include "support/pg_database.h"
#include "support/test_app.h"

namespace canvass::testing {
namespace {

using web::Json;

constexpr const char* kFixed = "Could not load regions from Urnwell: ";

std::string table_text(sql::Db& db) {
    std::string out;
    for (const auto& r : db.query("SELECT level, code, name, parent_code FROM regions ORDER BY level, code")) {
        out += r["level"].as_text() + "|" + r["code"].as_text() + "|" + r["name"].as_text() + "|" +
               r["parent_code"].opt_text().value_or("-") + "\n";
    }
    return out;
}

class RegionLoad : public ::testing::Test {
protected:
    static void fill(FakeUrnwell& u) {
        u.add_county("001", "Mombasa");
        u.add_county("047", "Nairobi");
        u.add_county("099", "Empty");
        u.add_constituency_item("001", {{"code", "001"}, {"name", "Changamwe"}, {"county_code", "047"}});
        u.add_constituency("001", "002", "Jomvu");
        u.add_constituency("047", "290", "Westlands");
        u.add_ward("001", "0001", "Port Reitz");
        u.add_ward("290", "1234", "Kitisuru");
    }
    void SetUp() override {
        fill(urnwell_);
        sign_in_admin(app_.client());
        auto db = app_.db();
        load_small_list(db);
        db.commit();
        old_ = table();
    }
    std::string table() {
        auto db = app_.db();
        return table_text(db);
    }
    web::TestResponse sync() { return app_.client().post("/api/admin/regions/sync", Json::object()); }
    // A failed load answers 502 with the fixed sentence and leaves the old list.
    void expect_failed(const std::string& why_part) {
        auto r = sync();
        EXPECT_EQ(r.status, 502) << r.body;
        EXPECT_EQ(r.error().rfind(kFixed, 0), 0u) << r.error();
        EXPECT_NE(r.error().find(why_part), std::string::npos) << r.error();
        EXPECT_FALSE(r.json().contains("code"));
        EXPECT_EQ(table(), old_);
    }

    FakeUrnwell urnwell_;
    ScopedEnv env_{{"URNWELL_URL", urnwell_.url() + "//"}};
    TestApp app_;
    std::string old_;
};

TEST_F(RegionLoad, LoadsTheWholeListInCallOrder) {
    auto r = sync();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["counties"], 3);
    EXPECT_EQ(r.json()["constituencies"], 3);
    EXPECT_EQ(r.json()["wards"], 2);
    EXPECT_EQ(r.json()["source"], urnwell_.url() + "//");
    EXPECT_EQ(urnwell_.calls(), (std::vector<std::string>{
                                    "/regions/counties",
                                    "/regions/constituencies?county_code=001",
                                    "/regions/wards?constituency_code=001",
                                    "/regions/wards?constituency_code=002",
                                    "/regions/constituencies?county_code=047",
                                    "/regions/wards?constituency_code=290",
                                    "/regions/constituencies?county_code=099",  // empty: no ward call follows
                                }));
    for (const auto& req : urnwell_.requests()) {
        EXPECT_FALSE(req.header("authorization")) << "no credentials of its own";
        EXPECT_TRUE(req.body.empty());
    }
    // Changamwe's own county_code (047) is replaced by the county it was asked under.
    EXPECT_EQ(table(),
              "constituency|001|Changamwe|001\nconstituency|002|Jomvu|001\nconstituency|290|Westlands|047\n"
              "county|001|Mombasa|-\ncounty|047|Nairobi|-\ncounty|099|Empty|-\n"
              "ward|0001|Port Reitz|001\nward|1234|Kitisuru|290\n");
    const auto first = table();
    EXPECT_EQ(sync().status, 200);
    EXPECT_EQ(table(), first);
}

TEST_F(RegionLoad, OnlyAdminsAndNoCallOtherwise) {
    for (const Json& session : {Json::object(), Json{{"role", "canvasser"}, {"user_id", 501}}}) {
        app_.client().clear_cookies();
        if (!session.empty()) set_session(app_.client(), session);
        auto r = sync();
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.error(), "Admin only");
    }
    EXPECT_TRUE(urnwell_.calls().empty());
}

TEST_F(RegionLoad, CountyAnswerMustBeANonEmptyArray) {
    for (const char* body : {R"({"error": "boom"})", "null", "[]"}) {
        SCOPED_TRACE(body);
        urnwell_.peer().clear_log();
        urnwell_.answer("/regions/counties", PeerAnswer::json(200, body));
        expect_failed("Urnwell returned no counties (is kenya_counties loaded?)");
        EXPECT_EQ(urnwell_.calls().size(), 1u);
    }
}

TEST_F(RegionLoad, BadAnswersKeepTheOldList) {
    struct Case {
        const char* what;
        std::function<void(FakeUrnwell&)> arrange;
        std::string why;
    } cases[] = {
        {"one ward code under two constituencies", [](FakeUrnwell& u) { u.add_ward("002", "0001", "Again"); }, "UNIQUE"},
        {"a ward without a name", [](FakeUrnwell& u) { u.add_ward_item("002", {{"code", "0009"}}); }, "no name"},
        {"a null county name", [](FakeUrnwell& u) { u.add_county_item({{"code", "100"}, {"name", nullptr}}); },
         "NOT NULL"},
        {"body not JSON", [](FakeUrnwell& u) { u.answer("/regions/wards", PeerAnswer::json(200, "<html>")); },
         "not JSON"},
        {"answer an object", [](FakeUrnwell& u) { u.answer("/regions/constituencies", PeerAnswer::json(200, "{}")); },
         "not a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUrnwell urnwell;
        fill(urnwell);
        c.arrange(urnwell);
        ScopedEnv env{{"URNWELL_URL", urnwell.url()}};
        expect_failed(c.why);
    }
}

TEST_F(RegionLoad, AnErrorStatusWithAnArrayIsUsed) {
    urnwell_.answer("/regions/wards", PeerAnswer::json(500, "[]"));
    auto r = sync();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["wards"], 0);
}

TEST_F(RegionLoad, UnreachableOrEmptyAddressGives502) {
    {
        ScopedEnv env{{"URNWELL_URL", "http://127.0.0.1:" + std::to_string(closed_loopback_port())}};
        expect_failed("failed");
    }
    {
        ScopedEnv env{{"URNWELL_URL", ""}};
        expect_failed("");
    }
    EXPECT_TRUE(urnwell_.calls().empty());
}

TEST_F(RegionLoad, ParentCodesAreQueryValues) {
    urnwell_.add_county("0 1&x", "Odd");
    urnwell_.add_constituency("0 1&x", "a+b#c", "Odder");
    EXPECT_EQ(sync().status, 200);
    bool saw_county = false, saw_constituency = false;
    for (const auto& req : urnwell_.requests()) {
        if (req.path == "/regions/constituencies" && req.param("county_code") == "0 1&x") saw_county = true;
        if (req.path == "/regions/wards" && req.param("constituency_code") == "a+b#c") saw_constituency = true;
    }
    EXPECT_TRUE(saw_county && saw_constituency);
}

TEST_F(RegionLoad, CredentialsInTheSettingNeverShow) {
    const std::string port = std::to_string(urnwell_.peer().port());
    ScopedEnv env{{"URNWELL_URL", "http://user:secret@127.0.0.1:" + port + "/"}};
    auto ok = sync();
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.json()["source"], "http://127.0.0.1:" + port + "/");
    urnwell_.answer("/regions/counties", PeerAnswer::json(200, "<html>"));
    auto bad = sync();
    EXPECT_EQ(bad.status, 502);
    ScopedEnv query{{"URNWELL_URL", "http://user:secret@127.0.0.1:" + port + "/x?token=abc#frag"}};
    auto with_query = sync();
    EXPECT_EQ(with_query.status, 502);
    ScopedEnv down{{"URNWELL_URL", "http://user:secret@127.0.0.1:" + std::to_string(closed_loopback_port()) + "/"}};
    auto unreachable = sync();
    EXPECT_EQ(unreachable.status, 502);
    for (const auto* r : {&ok, &bad, &with_query, &unreachable}) {
        EXPECT_EQ(r->body.find("secret"), std::string::npos) << r->body;
        EXPECT_EQ(r->body.find("token"), std::string::npos) << r->body;
    }
}

TEST(LoadReference, OrphansAreRefusedBeforeAnythingIsWritten) {
    RegionDb f;
    auto db = f.db();
    load_small_list(db);
    db.commit();
    const auto old = table_text(db);
    const Json counties = Json::array({{{"code", "001"}, {"name", "Mombasa"}}});
    struct Case {
        Json constituencies, wards;
        std::string want;
    } cases[] = {
        {Json::array({{{"code", "001"}, {"name", "C"}, {"county_code", "002"}}}),
         Json::array({{{"code", "0001"}, {"name", "W"}, {"constituency_code", "999"}}}),
         "a constituency names an unknown county"},
        {Json::array({{{"code", "001"}, {"name", "C"}, {"county_code", " 001"}}}), Json::array(),
         "a constituency names an unknown county"},
        {Json::array({{{"code", "001"}, {"name", "C"}, {"county_code", "001"}}}),
         Json::array({{{"code", "0001"}, {"name", "W"}, {"constituency_code", "001 "}}}),
         "a ward names an unknown constituency"},
        {Json::array({{{"code", "abc"}, {"name", "C"}, {"county_code", "001"}}}),
         Json::array({{{"code", "0001"}, {"name", "W"}, {"constituency_code", "ABC"}}}),
         "a ward names an unknown constituency"},
    };
    for (const auto& c : cases) {
        try {
            regions::load_reference(db, counties, c.constituencies, c.wards);
            ADD_FAILURE() << "loaded " << c.constituencies.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.want);
        }
        EXPECT_FALSE(db.in_transaction());
        EXPECT_EQ(table_text(db), old);
    }
    // Parents without children pass.
    EXPECT_EQ(regions::load_reference(db, counties, Json::array(), Json::array()), std::make_tuple(1u, 0u, 0u));
}

TEST(LoadReference, ConcurrentLoadsAndReadersSeeWholeLists) {
    RegionDb f;
    auto make = [](const std::string& prefix, int n) {
        regions::RegionLists l{Json::array(), Json::array(), Json::array()};
        l.counties.push_back({{"code", prefix}, {"name", prefix}});
        l.constituencies.push_back({{"code", prefix}, {"name", prefix}, {"county_code", prefix}});
        for (int i = 0; i < n; ++i) {
            l.wards.push_back({{"code", prefix + std::to_string(i)}, {"name", "w"}, {"constituency_code", prefix}});
        }
        return l;
    };
    const auto a = make("A", 3000), b = make("B", 2000);
    {
        auto db = f.db();
        regions::load_reference(db, a.counties, a.constituencies, a.wards);
    }
    std::atomic<int> running{2};
    auto load = [&](const regions::RegionLists& l) {
        auto db = f.db();
        regions::load_reference(db, l.counties, l.constituencies, l.wards);
        --running;
    };
    std::thread t1(load, std::cref(b)), t2(load, std::cref(a));
    auto reader = f.db();
    const std::set<std::string> whole = {"A:3002", "B:2002"};
    int reads = 0;
    while (running > 0 || reads == 0) {
        // One statement sees one snapshot: the county and the count come from the same list.
        auto snap = reader.one(
            "SELECT (SELECT code FROM regions WHERE level='county') AS c, (SELECT count(*) FROM regions) AS n");
        const std::string seen = (*snap)["c"].as_text() + ":" + std::to_string((*snap)["n"].as_int());
        EXPECT_TRUE(whole.count(seen)) << seen;
        ++reads;
    }
    t1.join();
    t2.join();
    auto snap = reader.one("SELECT (SELECT code FROM regions WHERE level='county') AS c, (SELECT count(*) FROM regions) AS n");
    EXPECT_TRUE(whole.count((*snap)["c"].as_text() + ":" + std::to_string((*snap)["n"].as_int())));
}

}  // namespace
}  // namespace canvass::testing
