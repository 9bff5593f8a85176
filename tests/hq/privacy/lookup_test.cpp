// Finding a voter by name and exporting what a station holds about them, through the real
// start-up on a station file.
#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "hq/privacy/privacy.h"
#include "hq/privacy/privacy_fixture.h"

namespace canvass::store::privacy {
namespace {

// Calls _clean directly, then drives the voter search and export routes over HTTP against a seeded
// station database. The route tests insert a walklist, then its doors, then their voters, because
// each insert needs the id returned by the one before. A request runs under the session set last,
// so a change of user comes before the call it affects. The export test also reads audit_log to
// see what the requests left behind.
TEST(PrivacyClean, WhiteSpaceRunsFoldAndTheCutCountsCharacters) {
    EXPECT_EQ(_clean(Json(nullptr), 10), "");
    EXPECT_EQ(_clean(Json(false), 10), "");
    EXPECT_EQ(_clean(Json(0), 10), "");
    EXPECT_EQ(_clean(Json("  a \t\n\u00a0\u2003 b  "), 10), "a b");
    // The literal is split because a hex escape takes in the hex digits that follow it: unsplit,
    // \x01b would be one character, 0x1b.
    EXPECT_EQ(_clean(Json("a\x01" "b"), 10), "a\x01" "b");  // other control characters stay
    // Each of these letters takes two bytes in UTF-8, so three characters are six bytes; a cut at
    // three bytes would end in the middle of the second letter.
    EXPECT_EQ(_clean(Json("\u00e9\u00e9\u00e9\u00e9"), 3), "\u00e9\u00e9\u00e9");
    EXPECT_EQ(_clean(Json(42), 10), "42");
}

TEST_F(Privacy, SearchChecksInOrderCleansAndLimits) {
    auto d = db("ABC");
    const auto w = walklist(*d, "walklist_1", "North");
    voter(*d, "voter_am", door(*d, w, "Moi Avenue 1"), "Amina Bakari", 0);
    for (int i = 0; i < 30; ++i) {
        char name[16];
        // Names run down as i runs up, Voter 29 first and Voter 00 last, so insertion order can't
        // pass for name order in the checks below.
        std::snprintf(name, sizeof name, "Voter %02d", 29 - i);
        voter(*d, "voter_v" + std::to_string(i), door(*d, w, "Lane " + std::to_string(i)), name);
    }
    voter(*d, "voter_er", door(*d, w, "Erased"), "Erased", 0, 0);

    std::string wild58;  // 58 wildcard signs, escaped in the query
    for (int i = 0; i < 58; ++i) wild58 += "%25";
    // With q=a the name is too short as well, yet the missing or unknown station is what gets
    // reported. Wildcard signs don't count as letters: a%b_ shrinks to ab, two letters, and is
    // refused. The padded query folds to "a b", three characters with the blank, and matches
    // inside Amina Bakari whatever the case.
    struct Case {
        const char* who;  // "admin", "canvasser" or "" (signed out)
        std::string query;
        int status;
        std::string error;
        std::vector<std::string> names;
    } cases[] = {
        {"", "?station=ABC&q=Amina", 401, "Sign in required", {}},
        {"canvasser", "?station=ABC&q=Amina", 403, "Not allowed", {}},
        {"admin", "?q=a", 400, "Name the station (?station=<code>).", {}},
        {"admin", "?station=NOPE&q=a", 404, "No polling station for this account.", {}},
        {"admin", "?station=SUS&q=Amina", 409, "This polling station is suspended.", {}},
        {"admin", "?station=ABC", 400, "Type at least 3 letters of the name.", {}},
        {"admin", "?station=ABC&q=a%25b_", 400, "Type at least 3 letters of the name.", {}},
        {"admin", "?station=ABC&q=%20%20a%20%20%20b%20%20", 200, "", {"Amina Bakari"}},
        {"admin", "?station=ABC&q=" + std::string(58, 'x'), 200, "", {}},
        // Cut to 60 characters first, then the wildcards go: "Am" is left.
        {"admin", "?station=ABC&q=" + wild58 + "Amina%20Bakari", 400, "Type at least 3 letters of the name.", {}},
        {"admin", "?station=station_A&q=Erased", 200, "", {"Erased"}},
    };
    for (const auto& c : cases) {
        sign_in_as(c.who);
        auto r = client.get("/api/v2/privacy/voters" + c.query);
        ASSERT_EQ(r.status, c.status) << c.query << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(r.json(), Json({{"error", c.error}})) << c.query;
            continue;
        }
        std::vector<std::string> names;
        const Json body = r.json();
        for (const auto& v : body["voters"]) names.push_back(v["full_name"]);
        EXPECT_EQ(names, c.names) << c.query;
    }
    as_admin();
    const Json one = client.get("/api/v2/privacy/voters?station=ABC&q=mina").json();
    // The age stored as 0 comes back as 0 here, while the export turns it into null.
    EXPECT_EQ(one, Json({{"station", "ABC"},
                         {"voters",
                          {{{"voter_tid", "voter_am"}, {"full_name", "Amina Bakari"}, {"age", 0},
                            {"street", "Moi Avenue 1"}, {"city", "Nairobi"}, {"walklist", "North"}}}},
                         {"note", "Names are shown so you can pick the right person. Do not copy them elsewhere."}}));
    const Json many = client.get("/api/v2/privacy/voters?station=ABC&q=Voter").json()["voters"];
    ASSERT_EQ(many.size(), 25u);
    // Voter 00 was inserted last of the thirty, so sorting by name comes before the cut to 25;
    // Voter 25 to Voter 29 fall off the end.
    EXPECT_EQ(many[0]["full_name"], "Voter 00");
    EXPECT_EQ(many[24]["full_name"], "Voter 24");
}

TEST_F(Privacy, ExportShowsEverythingHeldAndIsAudited) {
    auto d = db("ABC");
    const auto w = walklist(*d, "walklist_1", "North");
    // Zero coordinates, like the zero age of the voter below, are exported as null rather than as
    // a real place or age.
    const auto door0 = door(*d, w, "Moi Avenue 1", 0, 0);
    const auto amina = voter(*d, "voter_am", door0, "Amina Bakari", 0, 0);
    const auto baraka = voter(*d, "voter_ba", door(*d, w, "Kenyatta Road 2"), "Baraka Otieno", 33, 1);
    // Stored first although it is the later visit, and made on walklist South; the export still
    // lists result_1 first and takes the walklist of the address, North, from the door.
    result(*d, "result_2", amina, walklist(*d, "walklist_2", "South"), jo, "second", "2026-11-02 09:00:00");
    // No name is found for canvasser_gone, so the export gives a null canvasser and keeps the
    // result.
    result(*d, "result_1", amina, w, "canvasser_gone", "first", "2026-11-01T08:00:00Z");
    app.clock().set(*core::parse_utc_z("2026-11-30T12:00:00Z") + 0.6);

    auto r = client.get("/api/v2/privacy/voter/voter_am/export?station=ABC");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(),
              Json({{"generated_at", "2026-11-30T12:00:00Z"},
                    {"station", "ABC"},
                    {"voter_tid", "voter_am"},
                    {"record", {{"full_name", "Amina Bakari"}, {"age", nullptr}, {"priority_flag", false}}},
                    {"address",
                     {{"street", "Moi Avenue 1"}, {"city", "Nairobi"}, {"lat", nullptr}, {"lng", nullptr}, {"walklist", "North"}}},
                    {"results",
                     {{{"result", "Supporter"}, {"notes", "first"}, {"canvassed_at", "2026-11-01T08:00:00Z"}, {"canvasser", nullptr}},
                      {{"result", "Supporter"}, {"notes", "second"}, {"canvassed_at", "2026-11-02 09:00:00"}, {"canvasser", "Jo Kamau"}}}},
                    {"erased", false},
                    {"note", "This is everything the station database holds about this person. The admin copy in "
                             "Postgres holds the same results, name and street."}}));
    const Json b = client.get("/api/v2/privacy/voter/voter_ba/export?station=station_A").json();
    EXPECT_EQ(b["record"], Json({{"full_name", "Baraka Otieno"}, {"age", 33}, {"priority_flag", true}}));
    EXPECT_EQ(b["address"]["lat"], -1.28);
    EXPECT_EQ(b["results"], Json::array());
    (void)baraka;

    // The export leaves one audit row naming the voter's identifier and the station, never the name.
    const auto rows = platform.q("SELECT event, actor_tid, actor_role, method, status, target, detail::text AS detail "
                                 "FROM audit_log WHERE event = 'voter_export' ORDER BY id");
    // One row for each of the two successful exports above, the second of which named the station
    // by its tid.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["actor_tid"], "admin_1");
    EXPECT_EQ(rows[0]["actor_role"], "admin");
    EXPECT_EQ(rows[0]["method"], "GET");
    EXPECT_EQ(rows[0]["status"], 200);
    EXPECT_EQ(rows[0]["target"], "voter_am");
    EXPECT_EQ(Json::parse(rows[0]["detail"].get<std::string>()), Json({{"station", "ABC"}}));
    // Looks through the rows of every event, not just the exports.
    EXPECT_EQ(platform.q("SELECT COUNT(*) AS n FROM audit_log WHERE detail::text LIKE '%Amina%'")[0]["n"], 0);

    // A foreign or unknown voter, and the station checks before it.
    add("station_B", "BEE", "Beta");
    // Beta holds a voter of the same name, but the export goes by identifier within the named
    // station, so voter_bee gets the same 404 from ABC as an identifier nobody has.
    auto bee = db("BEE");
    voter(*bee, "voter_bee", door(*bee, walklist(*bee, "walklist_b", "B"), "Elsewhere"), "Amina Bakari");
    for (const auto& [path, status, error] : std::vector<std::tuple<std::string, int, std::string>>{
             {"/api/v2/privacy/voter/voter_nobody/export?station=ABC", 404, "No such voter in this station."},
             {"/api/v2/privacy/voter/voter_bee/export?station=ABC", 404, "No such voter in this station."},
             {"/api/v2/privacy/voter/voter_am/export", 400, "Name the station (?station=<code>)."},
             {"/api/v2/privacy/voter/voter_am/export?station=SUS", 409, "This polling station is suspended."},
         }) {
        auto e = client.get(path);
        EXPECT_EQ(e.status, status) << path;
        EXPECT_EQ(e.json(), Json({{"error", error}})) << path;
    }
    // The four refused requests added no row; the count stays at the two exports.
    EXPECT_EQ(platform.q("SELECT COUNT(*) AS n FROM audit_log WHERE event = 'voter_export'")[0]["n"], 2);
}

}  // namespace
}  // namespace canvass::store::privacy
