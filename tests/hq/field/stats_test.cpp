// GET /api/v2/stats: counts per canvasser and result, distance credits, totals, and the
// statements it costs.
#include <gtest/gtest.h>

#include "field_fixture.h"
#include "hq/field/stats.h"
#include "web/session.h"

namespace canvass::store::field {
namespace {

using web::Json;

// Seeds walklists and results straight into the station database and calls the handler without a
// server. Results tie a voter, a walklist and a canvasser together, and the counts and distance
// credits are derived from them.
struct Stats : FieldDb {
    web::Session session{Json{{"role", "admin"}}};
    web::Request request;

    void SetUp() override {
        FieldDb::SetUp();
        // The request keeps the address of the session member, so a test changes who is asking by
        // assigning to session, without touching the request.
        request.session = &session;
    }
    // Replaces the whole query. A refusal leaves here as a Deny, so tests of refusals call stats
    // directly and catch it.
    Json ask(const std::vector<std::pair<std::string, std::string>>& query) {
        request.query = query;
        return Json::parse(stats(ctx, request).body);
    }
    // A walklist of `voters` voters at one door; answers the voters' row ids.
    std::vector<std::int64_t> walklist(StationDB& d, const std::string& tid, const sql::Value& miles,
                                       const sql::Value& campaign, int voters) {
        std::vector<std::int64_t> ids;
        // Parents go in before children because each insert needs the row id of the one before:
        // walklist, then door, then voters.
        d.transaction([&](StationTx& tx) {
            const auto wl = *tx.execute("INSERT INTO walklists (walklist_tid, name, distance_miles, campaign_tid) VALUES (?,?,?,?)",
                                        {tid, tid, miles, campaign}).lastrowid;
            const auto door = *tx.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) "
                                          "VALUES (?, ?, 1, 'S', 'C')", {"address_" + tid, wl}).lastrowid;
            for (int i = 0; i < voters; ++i)
                ids.push_back(*tx.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?, ?, 'V')",
                                          {tid + "_voter" + std::to_string(i), door}).lastrowid);
        });
        return ids;
    }
    void result(StationDB& d, std::int64_t voter, const std::string& walklist_tid, const std::string& canvasser,
                const std::string& result) {
        // The walklist is named by its tid and resolved to its row id in the statement. The
        // result's own tid joins voter and walklist, so a voter can have one result per walklist
        // through this helper.
        d.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result) VALUES "
                  "(?, ?, (SELECT id FROM walklists WHERE walklist_tid = ?), ?, ?)",
                  {"result_" + std::to_string(voter) + walklist_tid, voter, walklist_tid, canvasser, result});
    }
};

TEST_F(Stats, AnEmptyStationAnswersZeroTotalsAndTheResultList) {
    const Json r = ask({{"station", "ABC"}});
    EXPECT_EQ(r["users"], Json::object());
    // Thirteen matches the eleven result types plus TOTAL and distance_miles. They are present as
    // zeros even when nobody has knocked.
    EXPECT_EQ(r["totals"].size(), 13u);
    for (const auto& [k, v] : r["totals"].items()) EXPECT_EQ(v, 0) << k;
    EXPECT_EQ(r["result_types"].size(), 11u);
    EXPECT_EQ(r["result_types"][0], "Canvassed");
    EXPECT_EQ(r["result_types"][10], "Moved");
}

TEST_F(Stats, CountsCreditsAndRounding) {
    const auto jo = create(reg, clock, row("ABC"), "jo", "pw1234", "Jo Kamau");
    const auto amy = create(reg, clock, row("ABC"), "amy", "pw1234", "Amy");
    auto d = db("ABC");
    const auto main = walklist(*d, "walklist_main", 2.5, "campaign_1", 3);
    // Two walklists of 1.234 miles, because their sum rounds differently from the sum of their
    // rounded values: 2.468 gives 2.47, but 1.23 + 1.23 gives 2.46.
    const auto odd1 = walklist(*d, "walklist_odd1", 1.234, "campaign_1", 1);
    const auto odd2 = walklist(*d, "walklist_odd2", 1.234, "campaign_1", 1);
    // 0.125 is exact in binary, so it is a true half at two decimals and shows which way a tie is
    // rounded.
    const auto tie = walklist(*d, "walklist_tie", 0.125, "campaign_9", 1);
    const auto zero = walklist(*d, "walklist_zero", 0.0, nullptr, 1);
    result(*d, main[0], "walklist_main", jo, "Canvassed");
    result(*d, main[1], "walklist_main", jo, "Canvassed");
    result(*d, main[2], "walklist_main", jo, "Not Home");
    result(*d, odd1[0], "walklist_odd1", amy, "Gated");
    result(*d, odd2[0], "walklist_odd2", amy, "Gated");
    result(*d, tie[0], "walklist_tie", "canvasser_gone", "Waved");  // no account, a result of its own
    result(*d, zero[0], "walklist_zero", jo, "Moved");
    // A second canvasser on the main walklist is credited its whole distance too.
    d->execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES ('voter_m2', (SELECT id FROM addresses WHERE "
               "address_tid = 'address_walklist_main'), 'V')");
    result(*d, *d->scalar("SELECT id FROM voters WHERE voter_tid = 'voter_m2'")->opt_int(), "walklist_main", amy, "Deceased");

    auto* rec = made.at("station_A");
    // Drops the seeding statements from the record, leaving those of the one request.
    rec->clear();
    Json r = ask({{"station", "ABC"}});
    EXPECT_EQ(rec->statements().size(), 3u);  // counts, credits, one name look-up
    const Json& j = r["users"][jo];
    EXPECT_EQ(j["name"], "Jo Kamau");
    EXPECT_EQ(j["Canvassed"], 2);
    EXPECT_EQ(j["Not Home"], 1);
    EXPECT_EQ(j["Moved"], 1);
    EXPECT_EQ(j["Gated"], 0);
    // Two Canvassed, one Not Home and one Moved. The zero-mile walklist still counts as a knock
    // although it adds no distance.
    EXPECT_EQ(j["TOTAL"], 4);
    // Three results on the main walklist credit its 2.5 miles once, not 7.5.
    EXPECT_DOUBLE_EQ(j["distance_miles"].get<double>(), 2.5);  // the zero-mile walklist credits nothing
    const Json& a = r["users"][amy];
    EXPECT_EQ(a["Gated"], 2);
    EXPECT_EQ(a["Deceased"], 1);
    EXPECT_DOUBLE_EQ(a["distance_miles"].get<double>(), 4.97);  // 2.5 + 1.234 + 1.234 = 4.968
    const Json& g = r["users"]["canvasser_gone"];
    // With no account to take a name from, the id itself stands in for it.
    EXPECT_EQ(g["name"], "canvasser_gone");
    EXPECT_EQ(g["Waved"], 1);
    EXPECT_EQ(g["TOTAL"], 1);
    EXPECT_DOUBLE_EQ(g["distance_miles"].get<double>(), 0.12);  // an exact half goes to the even digit
    // A result outside the fixed list shows under its canvasser but gets no column in the totals.
    EXPECT_FALSE(r["totals"].contains("Waved"));
    // 4 for jo, 3 for amy and 1 for the missing account, so the unlisted Waved is still part of
    // TOTAL.
    EXPECT_EQ(r["totals"]["TOTAL"], 8);
    EXPECT_EQ(r["totals"]["Gated"], 2);
    EXPECT_DOUBLE_EQ(r["totals"]["distance_miles"].get<double>(), 7.59);  // 2.5 + 4.968 + 0.125 = 7.593

    // Only campaign_1: the two odd walklists alone give 1.23 each and 2.47 together.
    r = ask({{"station", "station_A"}, {"campaign_tid", "campaign_1"}});
    EXPECT_FALSE(r["users"].contains("canvasser_gone"));
    // Jo's fourth result is on the zero-mile walklist, which has no campaign and drops out under
    // the filter.
    EXPECT_EQ(r["users"][jo]["TOTAL"], 3);
    // Removes jo's results and amy's Deceased on the main walklist, leaving amy with the two odd
    // walklists.
    d->execute("DELETE FROM canvass_results WHERE walklist_id = (SELECT id FROM walklists WHERE walklist_tid = 'walklist_main')");
    r = ask({{"station", "ABC"}, {"campaign_tid", "campaign_1"}});
    EXPECT_DOUBLE_EQ(r["users"][amy]["distance_miles"].get<double>(), 2.47);
    // Leaves amy one campaign_1 walklist and, with the next three updates, gives jo another of the
    // same 1.234 miles.
    d->execute("UPDATE walklists SET campaign_tid = 'campaign_9' WHERE walklist_tid = 'walklist_odd2'");
    d->execute("UPDATE walklists SET campaign_tid = 'campaign_1' WHERE walklist_tid = 'walklist_tie'");
    d->execute("UPDATE walklists SET distance_miles = 1.234 WHERE walklist_tid = 'walklist_tie'");
    d->execute("UPDATE canvass_results SET canvasser_tid = ? WHERE canvasser_tid = 'canvasser_gone'", {jo});
    r = ask({{"station", "ABC"}, {"campaign_tid", "campaign_1"}});
    EXPECT_DOUBLE_EQ(r["users"][amy]["distance_miles"].get<double>(), 1.23);
    EXPECT_DOUBLE_EQ(r["users"][jo]["distance_miles"].get<double>(), 1.23);
    // The total is rounded from the unrounded sum, 2.468; adding the two rounded credits would
    // give 2.46.
    EXPECT_DOUBLE_EQ(r["totals"]["distance_miles"].get<double>(), 2.47);
    EXPECT_EQ(ask({{"station", "ABC"}, {"campaign_tid", "campaign_none"}})["users"], Json::object());
}

TEST_F(Stats, ACanvasserSeesHisOwnStationWhateverHeNames) {
    const auto jo = create(reg, clock, row("ABC"), "jo", "pw1234", "Jo");
    auto d = db("ABC");
    const auto v = walklist(*d, "walklist_a", 1.0, nullptr, 1);
    result(*d, v[0], "walklist_a", jo, "Vacant");
    // Assigned in place, so the request's pointer now leads to a canvasser's session.
    session = web::Session(Json{{"role", "canvasser"}, {"canvasser_tid", jo}, {"station_tid", "station_A"}});
    // XYZ is ignored: a canvasser's station comes from his session, and his Vacant result in ABC
    // is found.
    const Json r = ask({{"station", "XYZ"}});
    EXPECT_EQ(r["users"][jo]["Vacant"], 1);

    session = web::Session(Json{{"role", "admin"}});
    // An admin has no station of his own, so the query decides: left out it is a 400, with an
    // unknown code a 404.
    for (const auto& [query, code, message] :
         {std::tuple{std::vector<std::pair<std::string, std::string>>{}, 400, "Name the station (?station=<code>)."},
          {{{"station", "NOPE"}}, 404, "No polling station for this account."}}) {
        request.query = query;
        try {
            stats(ctx, request);
            // Reached only if stats returned without refusing; unlike FAIL it lets the loop go on
            // to the next case.
            ADD_FAILURE() << message;
        } catch (const Deny& e) {
            EXPECT_EQ(e.code, code);
            EXPECT_STREQ(e.what(), message);
        }
    }
}

}  // namespace
}  // namespace canvass::store::field
