/*
 * Checks two campaign lists: the canvasser roster with its quality flags, and the follow-ups that
 * canvassers and admins work through. Roster builds canvassers with chosen numbers of surveys and
 * GPS distances, then reads the list as an admin. FollowUps seeds one voter for each rule and
 * reads the list under whichever login the test has chosen. Both depend on the fixture's clock,
 * rows and walklist owners, and the expected ids and percentages sit close to the limits being
 * tested.
 */
#include <gtest/gtest.h>

#include "campaign_fixture.h"

namespace canvass::testing {
namespace {

using Json = nlohmann::json;

class Roster : public CampaignTest {
protected:
    // Canvasser `id` with one result on walklist 100, `same` surveys at level 3 and `other`
    // at level 1, and the given knock-log distances (metres, accuracy or -1 for none).
    void canvasser(std::int64_t id, int same, int other, const std::vector<std::pair<int, int>>& gps = {}) {
        auto db = raw();
        quiet(db, true);
        db.execute("INSERT INTO canvassers (id, username, full_name) VALUES (?,?,?)",
                   {id, "c" + std::to_string(id), "C" + std::to_string(id)});
        // Voter ids start at the canvasser's id times 1000, which keeps the rows of different
        // canvassers apart as long as one has fewer than 1000 surveys or knocks. Canvasser 22, for
        // example, uses 22000 upwards.
        db.execute("INSERT INTO canvass_results (voter_id, walklist_id, canvasser_id, result, canvassed_at)"
                   " VALUES (?,100,?,'Canvassed','2024-06-01 09:00:00')",
                   {id * 1000, id});
        // The first `same` surveys get level 3 and the rest level 1. With 24 and 1, that is 25
        // surveys of which 96 percent agree.
        for (int i = 0; i < same + other; ++i) {
            db.execute("INSERT INTO door_surveys (voter_id, walklist_id, canvasser_id, support) VALUES (?,?,?,?)",
                       {id * 1000 + i, 200, id, i < same ? 3 : 1});
        }
        for (std::size_t i = 0; i < gps.size(); ++i) {
            // A negative accuracy is stored as null, meaning that the knock has a distance but no
            // known accuracy.
            db.execute("INSERT INTO knock_log (voter_id, walklist_id, recorded_at, result, canvasser_id, gps_m, gps_acc)"
                       " VALUES (?,100,'2024-06-01 09:00:00','Not Home',?,?,?)",
                       {id * 1000 + static_cast<int>(i), id, gps[i].first,
                        gps[i].second < 0 ? sql::Value() : sql::Value(gps[i].second)});
        }
        quiet(db, false);
        db.commit();
    }
    // Logs in as admin itself, so it replaces any canvasser login the test had made before.
    Json roster(const std::string& query = "") {
        as_admin();
        auto r = client().get("/api/campaign/canvassers" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["canvassers"];
    }
    // Returns null when the id is not listed. Check for that before indexing, since reading a key
    // from a constant null value is not allowed by the JSON library.
    static Json by_id(const Json& list, std::int64_t id) {
        for (const auto& row : list) {
            if (row["id"] == id) return row;
        }
        return nullptr;
    }
};

// Gives `n` knocks, of which the first `near` are at 10 metres and the others at 500, all without
// an accuracy.
std::vector<std::pair<int, int>> distances(int n, int near) {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < n; ++i) out.push_back({i < near ? 10 : 500, -1});
    return out;
}

// For uniform answers, 24 of 24 is too few surveys, 24 of 25 (96 percent) and 38 of 40 (95) are
// flagged, and 23 of 25 (92) is not. For GPS, 7 of 15 (46.7 percent) is flagged and 8 of 15 (53.3)
// is not, while 14 knocks are too few even with none at the door.
TEST_F(Roster, FlagThresholds) {
    canvasser(21, 24, 0);
    canvasser(22, 24, 1);
    canvasser(23, 23, 2);
    canvasser(24, 38, 2);
    canvasser(25, 0, 0, distances(15, 7));
    canvasser(26, 0, 0, distances(15, 8));
    canvasser(27, 0, 0, distances(14, 0));
    // Two of these three count as at the door, giving 66.7. That fits a limit of 150 metres which
    // a coarser accuracy widens: 180 passes with an accuracy of 200, 150 passes as the limit
    // itself, and 151 fails.
    canvasser(28, 0, 0, {{180, 200}, {151, -1}, {150, -1}});
    const Json list = roster();
    struct Case {
        std::int64_t id;
        Json flag, gps_flag, at_door_pct;
    } cases[] = {
        {21, nullptr, nullptr, nullptr},
        {22, "uniform_answers", nullptr, nullptr},
        {23, nullptr, nullptr, nullptr},
        {24, "uniform_answers", nullptr, nullptr},
        {25, nullptr, "often_away", 46.7},
        {26, nullptr, nullptr, 53.3},
        {27, nullptr, nullptr, 0.0},
        {28, nullptr, nullptr, 66.7},
    };
    for (const auto& c : cases) {
        const Json row = by_id(list, c.id);
        // Stops here if the canvasser is missing, because the lines below index into the row.
        ASSERT_FALSE(row.is_null()) << c.id;
        EXPECT_EQ(row["flag"], c.flag) << c.id;
        EXPECT_EQ(row["gps_flag"], c.gps_flag) << c.id;
        EXPECT_EQ(row["at_door_pct"], c.at_door_pct) << c.id;
    }
    EXPECT_EQ(by_id(list, 22)["identified"], 25);
    // The single level 1 answer is the supporter; the 24 answers at level 3 are identified but not
    // supporters.
    EXPECT_EQ(by_id(list, 22)["supporters"], 1);
    // With no knocks checked, the percentage is null in the table above, unlike canvasser 27,
    // whose 14 checked knocks give 0.0.
    EXPECT_EQ(by_id(list, 21)["gps_checked"], 0);
    // Equal knocks keep ascending ids.
    std::vector<std::int64_t> ids;
    for (const auto& row : list) ids.push_back(row["id"]);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{21, 22, 23, 24, 25, 26, 27, 28}));
}

TEST_F(Roster, CampaignFilterDaysAndOrder) {
    canvasser(22, 24, 1);
    // Canvasser 12's first two knocks are an hour apart but on either side of midnight, which
    // makes two active days. The knock on walklist 300 is there to drop out once the list is
    // filtered by campaign 2.
    exec("INSERT INTO canvass_results (voter_id, walklist_id, canvasser_id, result, canvassed_at) VALUES"
         " (1, 200, 12, 'Canvassed', '2024-05-31 23:30:00'), (2, 200, 12, 'Not Home', '2024-06-01 00:30:00'),"
         " (3, 200, 22, 'Not Home', '2024-06-01 08:00:00'), (9, 300, 12, 'Not Home', '2024-06-01 08:00:00');"
         "INSERT INTO knock_log (voter_id, walklist_id, recorded_at, result, canvasser_id, gps_m) VALUES"
         " (1, 100, '2024-06-01 09:00:00', 'Not Home', 22, 10), (3, 200, '2024-06-01 09:00:00', 'Not Home', 22, 10);");
    Json list = roster();
    // The most knocks come first: canvasser 12 has three and canvasser 22 has two, although 22 was
    // added earlier. Three knocks over two days is 1.5, and one conversation in three is 33.3.
    EXPECT_EQ(list[0]["id"], 12);
    EXPECT_EQ(list[0]["knocks"], 3);
    EXPECT_EQ(list[0]["active_days"], 2);
    EXPECT_EQ(list[0]["knocks_per_active_day"], 1.5);
    EXPECT_EQ(list[0]["last_at"], "2024-06-01 08:00:00");
    EXPECT_EQ(list[0]["contact_rate"], 33.3);
    // Zero and text that is not a number both mean no filter, so the list must equal the
    // unfiltered one.
    for (const char* q : {"?campaign_id=0", "?campaign_id=abc"}) EXPECT_EQ(roster(q), list) << q;

    // The filter keeps walklist 200. Canvasser 22 is left with one knock and one GPS check out of
    // two each, and canvasser 12 with two knocks out of three.
    list = roster("?campaign_id=2");
    ASSERT_EQ(list.size(), 2u);
    const Json c22 = by_id(list, 22);
    EXPECT_EQ(c22["knocks"], 1);
    EXPECT_EQ(c22["gps_checked"], 1);
    EXPECT_EQ(c22["identified"], 25);  // surveys count over every campaign
    EXPECT_EQ(c22["flag"], "uniform_answers");
    EXPECT_EQ(by_id(list, 12)["knocks"], 2);
}

// ---- Follow-ups -------------------------------------------------------------------------------

class FollowUps : public CampaignTest {
protected:
    void SetUp() override {
        CampaignTest::SetUp();
        // Now is 2024-06-01 12:00:00: the retry cutoff is 08:00:00.
        exec("INSERT INTO door_surveys (voter_id, walklist_id, callback, volunteer, registered, followup_due, phone,"
             " consent_contact, updated_at) VALUES"
             " (1, 100, 1, 1, NULL, '2024-06-05', '+254712345678', 0, '2024-06-01 10:00:00'),"
             " (2, 100, 1, 0, 'no', NULL, '+254700000002', 1, '2024-06-01 09:00:00'),"
             " (21, 200, 1, 0, NULL, '2024-06-02', NULL, 0, '2024-06-01 09:00:00'),"
             " (3, 100, 1, 0, NULL, NULL, NULL, 0, '2024-06-01 09:00:00');"
             "INSERT INTO voter_flags (voter_id, do_not_contact) VALUES (3, 1);"
             "INSERT INTO addresses (id, walklist_id, seq_num) VALUES (1003, 100, 4), (1004, 100, 5), (1005, 100, 6);"
             "INSERT INTO voters (id, address_id, full_name) VALUES (4, 1003, 'Dan'), (5, 1004, 'Eve'), (6, 1005, 'Fay');"
             "INSERT INTO canvass_results (voter_id, walklist_id, result, canvassed_at) VALUES"
             " (4, 100, 'Not Home', '2024-06-01 08:00:00'), (5, 100, 'Not Home', '2024-06-01 08:00:01'),"
             " (6, 100, 'Not Home', '2024-06-01 07:00:00');"
             "INSERT INTO knock_log (voter_id, walklist_id, recorded_at, result) VALUES"
             " (6, 100, '1', 'Not Home'), (6, 100, '2', 'Not Home'), (6, 100, '3', 'Not Home');");
    }
    // Does not log in, unlike the roster helper, so the result depends on the role the test set
    // last.
    Json list(const std::string& query = "") {
        auto r = client().get("/api/campaign/followups" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    // Reduces the list to "kind:voter" in its original order, so one comparison checks both
    // membership and sorting. A voter can appear under several kinds.
    static std::vector<std::string> items(const Json& j) {
        std::vector<std::string> out;
        for (const auto& i : j["items"]) out.push_back(i["kind"].get<std::string>() + ":" + std::to_string(i["voter_id"].get<int>()));
        return out;
    }
};

TEST_F(FollowUps, ListsByKindViewerAndCampaign) {
    as_admin();
    Json j = list();
    // Kinds come in a fixed order. Within callbacks, dated ones go first by due date: voter 21 is
    // due on 2 June and voter 1 on 5 June, while voter 2 has no date and comes last. Voters 3, 5
    // and 6 are absent.
    EXPECT_EQ(items(j), (std::vector<std::string>{"callback:21", "callback:1", "callback:2", "volunteer:1", "register:2",
                                                  "retry:4"}));
    EXPECT_EQ(j["counts"], (Json{{"callback", 3}, {"volunteer", 1}, {"register", 1}, {"retry", 1}}));
    EXPECT_EQ(j["retry_rule"], "Not Home, under 3 visits, last visit over 4 hours ago");
    // This and `retry` below refer into j, so neither may be read after j is assigned again.
    const Json& first = j["items"][1];
    EXPECT_TRUE(first["phone"].is_null());  // no consent
    EXPECT_EQ(first["full_name"], "Achieng");
    EXPECT_EQ(first["walklist"], "North A");
    EXPECT_EQ(j["items"][2]["phone"], "+254700000002");
    const Json& retry = j["items"][5];
    // Attempts are counted from the knock log, where voter 4 has no rows, although there is a
    // result for the door.
    EXPECT_EQ(retry["attempts"], 0);
    EXPECT_EQ(retry["last_at"], "2024-06-01 08:00:00");
    EXPECT_TRUE(retry["followup_due"].is_null());
    // A retry has no phone key at all, while a callback without consent has the key with null.
    EXPECT_FALSE(retry.contains("phone"));

    j = list("?kind=retry");
    EXPECT_EQ(items(j), (std::vector<std::string>{"retry:4"}));
    // The counts follow the filter but keep all four kinds, with 0 for those left out.
    EXPECT_EQ(j["counts"], (Json{{"callback", 0}, {"volunteer", 0}, {"register", 0}, {"retry", 1}}));
    EXPECT_EQ(items(list("?campaign_id=2")), (std::vector<std::string>{"callback:21"}));
    // An empty kind is an error, not a request for all kinds, and the match is case sensitive.
    for (const char* bad : {"?kind=", "?kind=Callback"}) {
        auto r = client().get(std::string("/api/campaign/followups") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.error(), "unknown kind");
    }
    // Without a campaign filter, a canvasser still sees only the follow-ups of his own walklists.
    as_canvasser(12, 2);
    EXPECT_EQ(items(list()), (std::vector<std::string>{"callback:21"}));
}

// The refusals show the order of the checks: an unknown walklist is 404, one that belongs to
// someone else is 403, and only on the canvasser's own walklist does a missing survey give
// "nothing to close".
TEST_F(FollowUps, ClosingOne) {
    as_canvasser(11);
    struct Case {
        const char* path;
        int status;
        const char* error;
    } cases[] = {
        {"/api/campaign/followups/1/999/done", 404, "not found"},
        {"/api/campaign/followups/21/200/done", 403, "not your walklist"},
        {"/api/campaign/followups/1/300/done", 403, "not your walklist"},
        {"/api/campaign/followups/9/100/done", 404, "nothing to close"},
    };
    for (const auto& c : cases) {
        auto r = client().post(c.path, Json::object());
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
    EXPECT_EQ(client().post("/api/campaign/followups/1/100/done", Json::object()).json(), (Json{{"ok", true}}));
    // The second close a minute later succeeds too and overwrites the time, so the stored value is
    // 12:01:00 and not 12:00:00.
    app_.clock().advance(60);
    EXPECT_EQ(client().post("/api/campaign/followups/1/100/done", Json::object()).json(), (Json{{"ok", true}}));
    auto row = *app_.db().one("SELECT followup_done_at, followup_done_by FROM door_surveys WHERE voter_id=1");
    EXPECT_EQ(row[0].as_text(), "2024-06-01 12:01:00");
    EXPECT_EQ(row[1].as_int(), 11);
    as_admin();
    EXPECT_EQ(items(list("?kind=volunteer")), std::vector<std::string>{});  // both of its follow-ups closed
    // An admin may close a follow-up on a walklist for which canvasser 11 was refused.
    EXPECT_EQ(client().post("/api/campaign/followups/21/200/done", Json::object()).status, 200);
}

}  // namespace
}  // namespace canvass::testing
