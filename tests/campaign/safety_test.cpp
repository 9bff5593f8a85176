/*
 * Checks the field safety features: canvassers sharing a coarse position, reports of incidents at
 * doors, and the warnings that walklists carry because of those reports. The presence and filing
 * tests post as a canvasser, read the lists as an admin and inspect the stored rows. Door warnings
 * are tested by calling attach_safety directly and again through the walklist and offline bundle
 * routes. Nearly all the expectations are time windows or limits measured against the fixture's
 * clock, which starts at 2024-06-01 12:00:00, so moving a seeded time can change which rows are
 * listed.
 */
#include <gtest/gtest.h>

#include "campaign/safety.h"
#include "campaign_fixture.h"

namespace canvass::testing {
namespace {

using Json = nlohmann::json;

class TeamPresence : public CampaignTest {
protected:
    web::TestResponse share(const Json& body) { return client().post("/api/campaign/presence", body); }
    // Expects a stored position for the canvasser and dereferences it without a check. The default
    // is canvasser 11, who does the sharing in the first test.
    sql::Row row(std::int64_t cv = 11) { return *app_.db().one("SELECT * FROM team_presence WHERE canvasser_id=?", {cv}); }
};

// Coordinates may be numbers or numeric text, with spaces around them. They are rounded to three
// decimals before storage, so -1.28637 becomes -1.286, a grid of about 110 metres in latitude. The
// answer shows the canvasser the rounded values, and the exact ones are not stored.
TEST_F(TeamPresence, ShareIsCoarsenedAndChecked) {
    as_canvasser(11);
    auto r = share({{"lat", "-1.28637"}, {"lng", " 36.81725 "}, {"walklist_id", "12"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"shared_as", {{"lat", -1.286}, {"lng", 36.817}}}}));
    EXPECT_EQ(row()["lat"].as_double(), -1.286);
    EXPECT_EQ(row()["walklist_id"].as_int(), 12);
    // The request names no campaign; the stored one comes from the canvasser's side.
    EXPECT_EQ(row()["campaign_id"].as_int(), 1);

    // Two kinds of refusal are kept apart. Values that are missing or do not read as numbers are
    // "required", while numbers outside the ranges are "not a place". "nan" reads as a number and
    // falls into the second group. Zero for both is refused, but latitude 0 alone is a real place
    // on the equator, and the limits 90 and -180 are themselves accepted.
    struct Case {
        Json body;
        int status;
        const char* error;
    } cases[] = {
        {{{"lat", 0}, {"lng", 0}}, 400, "not a place"},
        {{{"lat", 90.5}, {"lng", 36.8}}, 400, "not a place"},
        {{{"lat", "nan"}, {"lng", 36.8}}, 400, "not a place"},
        {{{"lat", 1}, {"lng", 180.01}}, 400, "not a place"},
        {{{"lat", -1.2}}, 400, "lat and lng required"},
        {{{"lat", "north"}, {"lng", 36.8}}, 400, "lat and lng required"},
        {{{"lat", Json::array()}, {"lng", 36.8}}, 400, "lat and lng required"},
        {{{"lat", 0}, {"lng", 36.8}}, 200, ""},
        {{{"lat", 90}, {"lng", -180}}, 200, ""},
    };
    for (const auto& c : cases) {
        r = share(c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        // Successful answers have no error text to compare, so the two accepted cases are checked
        // by status alone.
        if (c.status != 200) {
            EXPECT_EQ(r.error(), c.error) << c.body.dump();
        }
    }
    // The last share replaced the first; an unusable walklist id stores null and still shares.
    for (const Json& wl : {Json(-3), Json(4.5), Json(true), Json("x1")}) {
        ASSERT_EQ(share({{"lat", 1}, {"lng", 2}, {"walklist_id", wl}}).status, 200);
        EXPECT_TRUE(row()["walklist_id"].is_null()) << wl.dump();
    }
    // Many shares by one canvasser leave a single row, so there is no trail of earlier positions.
    EXPECT_EQ(count("SELECT COUNT(*) FROM team_presence"), 1);
    EXPECT_EQ(client().del("/api/campaign/presence").json(), (Json{{"ok", true}}));
    // Repeating the delete when nothing is stored gives the same answer, so a client can simply
    // retry it.
    EXPECT_EQ(client().del("/api/campaign/presence").json(), (Json{{"ok", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM team_presence"), 0);
}

// The seed inserts by column position: canvasser, campaign, latitude, longitude, walklist, time.
// With a window of ten minutes, the canvasser seen 9 minutes ago is listed and the one seen 11
// minutes ago is not. Older rows may still be in the table without being listed, since hiding and
// purging have different limits.
TEST_F(TeamPresence, ListWindowCampaignPurgeAndAudit) {
    // 2024-06-01 12:00:00 now: 9 and 11 minutes ago, a little in the future, 23 and 25 hours ago.
    exec("INSERT INTO canvassers (id, username, full_name, campaign_id) VALUES (13, 'c', 'Chege', 7), (14, 'd', 'Dida', 7);"
         "INSERT INTO team_presence VALUES (11, 1, -1.1, 36.1, 100, '2024-06-01 11:51:00'),"
         " (12, 2, -1.2, 36.2, NULL, '2024-06-01 11:49:00'), (13, 7, -1.3, 36.3, NULL, '2024-06-01 12:00:30'),"
         " (14, 7, -1.4, 36.4, NULL, '2024-05-31 13:00:00'), (99, 7, -1.5, 36.5, NULL, '2024-05-31 11:00:00');");
    as_admin();
    auto j = client().get("/api/campaign/presence").json();
    EXPECT_EQ(j["ttl_minutes"], 10);
    EXPECT_EQ(j["precision_m"], 100);
    ASSERT_EQ(j["team"].size(), 2u);
    EXPECT_EQ(j["team"][0], (Json{{"canvasser_id", 11}, {"name", "Amina"}, {"lat", -1.1}, {"lng", 36.1},
                                  {"minutes_ago", 9.0}, {"walklist", "North A"}}));
    // The row is 30 seconds ahead of the clock. It is still listed, and its age is held at 0.0
    // instead of going negative.
    EXPECT_EQ(j["team"][1]["minutes_ago"], 0.0);
    EXPECT_EQ(client().get("/api/campaign/presence?campaign_id=1").json()["team"].size(), 1u);
    // Campaign 0 means no filter, so both current positions are back.
    EXPECT_EQ(client().get("/api/campaign/presence?campaign_id=0").json()["team"].size(), 2u);
    // Each of the three list requests leaves an audit row, and the detail of the first records how
    // many positions were shown.
    EXPECT_EQ(count("SELECT COUNT(*) FROM campaign_audit WHERE action='presence_view'"), 3);
    EXPECT_EQ(app_.db().scalar("SELECT detail FROM campaign_audit ORDER BY id LIMIT 1").as_text(), "2 sharing");

    // Purging happens when someone shares. The list requests above did not need to delete
    // anything, so the stale rows are checked after this post.
    as_canvasser(12, 2);
    ASSERT_EQ(client().post("/api/campaign/presence", {{"lat", 1}, {"lng", 1}}).status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM team_presence WHERE canvasser_id=14"), 1);  // 23 hours: stays
    EXPECT_EQ(count("SELECT COUNT(*) FROM team_presence WHERE canvasser_id=99"), 0);  // 25 hours: purged
}

// ---- Incidents --------------------------------------------------------------------------------

class Incidents : public CampaignTest {
protected:
    // Fills in a valid walklist and kind where the body has none, so a case states just the field
    // it is about. The check is for presence, so an explicit null is sent as null and reaches the
    // route's own validation.
    web::TestResponse report(Json body) {
        if (!body.contains("walklist_id")) body["walklist_id"] = 100;
        if (!body.contains("kind")) body["kind"] = "dog";
        return client().post("/api/campaign/incidents", body);
    }
};

// A walklist that does not exist is answered just like one owned by someone else, with 403. The
// kinds are matched case sensitively, and the error lists the accepted ones in order. None of the
// refusals may leave a row, which the count after the loop confirms.
TEST_F(Incidents, FilingRules) {
    as_canvasser(11);
    struct Case {
        Json body;
        int status;
        std::string error;
    } refusals[] = {
        {{{"kind", "Dog"}}, 400, "kind must be one of hostile, dog, injury, blocked, other"},
        {{{"kind", nullptr}}, 400, "kind must be one of hostile, dog, injury, blocked, other"},
        {{{"walklist_id", nullptr}}, 400, "walklist_id required"},
        {{{"walklist_id", "abc"}}, 400, "walklist_id required"},
        {{{"walklist_id", 200}}, 403, "not your walklist"},
        {{{"walklist_id", 300}}, 403, "not your walklist"},
        {{{"walklist_id", 999}}, 403, "not your walklist"},
    };
    for (const auto& c : refusals) {
        auto r = report(c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.error(), c.error) << c.body.dump();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM incidents"), 0);

    // Longer than what is stored. The identifier is cut to 60 characters, and the note is first
    // trimmed and then cut to 300; cutting before trimming would leave 298 letters.
    const std::string tid(80, 't');
    auto r = report({{"client_tid", tid}, {"note", "  " + std::string(400, 'n') + "  "}, {"address_id", 2000},
                     {"walklist_id", "100"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["call"], "999 or 112 if anyone is in danger");
    auto row = *app_.db().one("SELECT * FROM incidents WHERE id=?", {r.json()["id"].get<std::int64_t>()});
    EXPECT_EQ(row["client_tid"].as_text(), tid.substr(0, 60));
    EXPECT_EQ(row["note"].as_text(), std::string(300, 'n'));
    EXPECT_TRUE(row["address_id"].is_null());  // a door of another walklist
    EXPECT_EQ(row["campaign_id"].as_int(), 1);
    // The same 80 characters are sent again and recognised, so the comparison must use the
    // shortened form; the full text would not equal the 60 stored characters.
    EXPECT_EQ(report({{"client_tid", tid}}).json(), (Json{{"ok", true}, {"duplicate", true}}));
    EXPECT_EQ(report({{"client_tid", tid}, {"walklist_id", 200}}).status, 403);  // ownership first
    // Numeric text works for the address too. This door is on walklist 100, so it is kept, unlike
    // 2000 above. This is the second stored report.
    r = report({{"address_id", "1000"}});
    row = *app_.db().one("SELECT * FROM incidents WHERE id=?", {r.json()["id"].get<std::int64_t>()});
    EXPECT_EQ(row["note"].as_text(), "");
    EXPECT_EQ(row["address_id"].as_int(), 1000);

    // The cap counts resolved reports too; a duplicate is answered before it.
    exec("UPDATE incidents SET resolved_at='2024-06-01 11:00:00'");
    // Two reports are stored already and these eighteen bring the total to 20, so the next one is
    // refused. They carry no client identifier and do not count as duplicates of each other.
    for (int i = 3; i <= 20; ++i) ASSERT_EQ(report({{"kind", "other"}}).status, 200) << i;
    r = report({{"kind", "other"}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.error(), "too many reports today");
    // A phone that repeats a report already delivered must learn that it arrived, even when the
    // limit is reached.
    EXPECT_EQ(report({{"client_tid", tid}}).json()["duplicate"], true);
    // Moves all 20 reports more than 24 hours into the past, which frees the limit.
    app_.clock().advance(24 * 3600 + 1);
    EXPECT_EQ(report({{"kind", "other"}}).status, 200);
}

// Open incidents come first, newest first, then those resolved recently. That gives 4, 1, 2
// although incident 1 is the oldest of all. Incident 3 was resolved a little over eight days
// before now and has dropped out, while incident 2, resolved the day before, stays.
TEST_F(Incidents, ListResolveAndAudit) {
    exec("INSERT INTO incidents (id, campaign_id, walklist_id, address_id, canvasser_id, kind, note, created_at, resolved_at) VALUES"
         " (1, 1, 100, 1000, 11, 'hostile', 'shouted', '2024-05-01 10:00:00', NULL),"
         " (2, 1, 100, NULL, 11, 'dog', '', '2024-05-31 10:00:00', '2024-05-31 12:00:00'),"
         " (3, 2, 200, NULL, 12, 'injury', '', '2024-05-20 10:00:00', '2024-05-24 11:00:00'),"
         " (4, 2, 200, NULL, 99, 'strange', '', '2024-06-01 09:00:00', NULL);");
    as_admin();
    auto j = client().get("/api/campaign/incidents").json();
    EXPECT_EQ(j["open"], 2);
    std::vector<int> ids;
    for (const auto& i : j["incidents"]) ids.push_back(i["id"]);
    EXPECT_EQ(ids, (std::vector<int>{4, 1, 2}));
    // A stored kind that has no label is shown as it is, and a canvasser id without a matching
    // account gives a null name, so incomplete rows still appear in the list.
    EXPECT_EQ(j["incidents"][0]["kind_label"], "strange");
    EXPECT_TRUE(j["incidents"][0]["canvasser"].is_null());
    EXPECT_EQ(j["incidents"][1], (Json{{"id", 1}, {"kind", "hostile"}, {"kind_label", "Hostile or threatened"},
                                       {"note", "shouted"}, {"created_at", "2024-05-01 10:00:00"}, {"resolved_at", nullptr},
                                       {"canvasser", "Amina"}, {"walklist", "North A"}, {"street", "Moi Ave 1"}}));
    // Campaign 2 has incidents 3 and 4, and the resolved 3 is too old to be listed.
    EXPECT_EQ(client().get("/api/campaign/incidents?campaign_id=2").json()["incidents"].size(), 1u);
    EXPECT_EQ(client().get("/api/campaign/incidents?campaign_id=0").json()["incidents"].size(), 3u);

    // The answer tells how many rows changed: 1 the first time, then 0 for an incident already
    // resolved and 0 for an unknown id. None of these is an error.
    EXPECT_EQ(client().post("/api/campaign/incidents/1/resolve", Json::object()).json(), (Json{{"ok", true}, {"changed", 1}}));
    EXPECT_EQ(client().post("/api/campaign/incidents/1/resolve", Json::object()).json(), (Json{{"ok", true}, {"changed", 0}}));
    EXPECT_EQ(client().post("/api/campaign/incidents/77/resolve", Json::object()).json()["changed"], 0);
    EXPECT_EQ(app_.db().scalar("SELECT resolved_by FROM incidents WHERE id=1").as_int(), 1);
    // The second attempt changed nothing but is audited as well, so the audit counts requests and
    // not changes.
    EXPECT_EQ(count("SELECT COUNT(*) FROM campaign_audit WHERE action='incident_resolve' AND detail='incident 1'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM campaign_audit WHERE action='incidents_view'"), 3);
}

TEST_F(Incidents, DoorWarnings) {
    // Now is 2024-06-01 12:00:00; the window starts 2024-05-18 12:00:00.
    exec("INSERT INTO incidents (walklist_id, address_id, kind, created_at, resolved_at) VALUES"
         " (100, 1, 'dog', '2024-05-29 12:00:00', NULL), (100, 1, 'dog', '2024-05-22 12:00:00', NULL),"
         " (100, 2, 'hostile', '2024-05-17 12:00:00', NULL), (100, 2, 'hostile', '2024-05-30 12:00:00', '2024-05-31 00:00:00'),"
         " (100, 2, 'injury', '2024-05-31 12:00:00', NULL),"
         " (100, 3, 'dog', '2024-05-30 12:00:00', NULL), (100, 3, 'hostile', '2024-05-27 12:00:00', NULL),"
         " (100, 4, 'hostile', '2024-05-18 12:00:00', NULL);");
    // Door 1 has two dog reports, and the newer one is used. Door 2 has one report that is too
    // old, one resolved and one of a kind that gives no warning. Door 3 shows the newest report,
    // the dog, although an older one is hostile: recency decides, not severity. The last two
    // entries have a null id and no id, and must pass through without an error.
    Json addresses = Json::array({{{"id", 1}}, {{"id", 2}}, {{"id", 3}}, {{"id", 4}}, {{"id", nullptr}}, {{"street", "x"}}});
    auto db = app_.db();
    campaign::attach_safety(db, app_.clock(), 100, addresses);
    EXPECT_EQ(addresses[0]["safety"], (Json{{"kind", "dog"}, {"at", "2024-05-29 12:00:00"}}));
    EXPECT_FALSE(addresses[1].contains("safety"));  // too old, resolved, or not a warning kind
    EXPECT_EQ(addresses[2]["safety"]["kind"], "dog");
    EXPECT_EQ(addresses[3]["safety"]["at"], "2024-05-18 12:00:00");  // the window's first second
    EXPECT_FALSE(addresses[4].contains("safety"));
    EXPECT_FALSE(addresses[5].contains("safety"));
    // With no usable id in the list there is nothing to look up, and the array must come back
    // unchanged.
    Json none = Json::array({{{"street", "x"}}});
    campaign::attach_safety(db, app_.clock(), 100, none);
    EXPECT_EQ(none, Json::array({{{"street", "x"}}}));
}

}  // namespace
}  // namespace canvass::testing

namespace canvass::testing {
namespace {

// The field API's walklist fetch and shift bundle carry the door warnings and the surveys.
TEST_F(Incidents, WalklistsSentToPhonesCarryTheWarnings) {
    // The note is seeded with text that can be searched for, and the survey has a phone number
    // with consent given, so that leaving either out of the answer is the route's doing and not a
    // lack of data.
    exec("INSERT INTO incidents (walklist_id, address_id, kind, note, canvasser_id, created_at) VALUES"
         " (100, 1000, 'dog', 'big one', 12, '2024-05-31 12:00:00');"
         "INSERT INTO door_surveys (voter_id, walklist_id, support, phone, consent_contact) VALUES (1, 100, 2, '+254700000000', 1);");
    as_canvasser(11);
    auto r = client().get("/api/walklists/100");
    ASSERT_EQ(r.status, 200) << r.body;
    Json addresses = r.json()["addresses"];
    // The size is asserted before the first two doors are indexed.
    ASSERT_EQ(addresses.size(), 3u);
    EXPECT_EQ(addresses[0]["safety"], (Json{{"kind", "dog"}, {"at", "2024-05-31 12:00:00"}}));
    EXPECT_FALSE(addresses[1].contains("safety"));
    const Json voter = addresses[0]["voters"][0];
    EXPECT_EQ(voter["survey"]["support"], 2);
    // The support level goes to the phone, but the voter's number does not, even though consent is
    // stored.
    EXPECT_FALSE(voter["survey"].contains("phone"));

    r = client().get("/api/offline/bundle");
    ASSERT_EQ(r.status, 200) << r.body;
    // Searches the raw body, so the key order matters: the JSON library sorts object keys, which
    // puts "at" before "kind".
    EXPECT_NE(r.body.find("\"safety\":{\"at\":\"2024-05-31 12:00:00\",\"kind\":\"dog\"}"), std::string::npos) << r.body;
    // The warning carries the kind and time, and the free text of the report must not appear
    // anywhere in the bundle.
    EXPECT_EQ(r.body.find("big one"), std::string::npos);
}

}  // namespace
}  // namespace canvass::testing

namespace canvass::testing {
namespace {

// A report that loses the unique race on its client identifier (another request stored the
// same one between the check and the insert) gets the duplicate answer, not a server error.
TEST_F(Incidents, LosingTheClientIdRaceAnswersDuplicate) {
    // The trigger imitates the other request. When the report is about to be inserted, after the
    // route's own check found nothing, it stores a row with the same identifier, and the report
    // then breaks the unique rule. The note condition keeps the trigger's own row from meeting the
    // condition again. It relies on a missing note being stored as empty text, since a null would
    // make the comparison null and the trigger would not fire.
    exec("CREATE TRIGGER race BEFORE INSERT ON incidents WHEN NEW.client_tid='race-1' AND NEW.note<>'other' BEGIN"
         " INSERT INTO incidents (walklist_id, kind, note, created_at, client_tid) VALUES (100, 'dog', 'other', 'x', 'race-1');"
         " END;");
    as_canvasser(11);
    auto r = client().post("/api/campaign/incidents", {{"kind", "dog"}, {"walklist_id", 100}, {"client_tid", "race-1"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"duplicate", true}}));
    // The trigger's row has no canvasser, so this count shows that the losing report itself was
    // not stored.
    EXPECT_EQ(count("SELECT COUNT(*) FROM incidents WHERE canvasser_id=11"), 0);
}

}  // namespace
}  // namespace canvass::testing
