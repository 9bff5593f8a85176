/*
 * Drives the admin routes for creating elections, adding stations, assigning agents and flushing,
 * mostly over HTTP. The helpers from AnchorTest make the rows a test starts from, the admin client
 * sends the request, and t.db() then reads the tables to see what was stored. Refusal tests run a
 * table of bodies through one route and finish by counting rows, so a request that answered with
 * an error but still wrote something would fail. Expected error answers are mostly compared as
 * whole JSON objects, so an added field also counts as a change.
 */
#include <gtest/gtest.h>

#include "anchor_fixture.h"

namespace canvass::testing {
namespace {

// These texts are matched in full against the error answers, so a new wording in the routes has to
// be made here as well.
const char* const kNames = "name and at least two distinct candidate names are required";
const char* const kQuorum = "quorum must be 1 or more and veto_window_seconds 0 or more";
const char* const kStations = "stations must be a list of objects with a code";
const char* const kRegistered = "registered must be a whole number";

using Elections = AnchorTest;

TEST_F(Elections, CreatingTakesTrimmedDistinctNamesAndWholeSettings) {
    // Names are trimmed before they are compared, and case counts: " Ann" becomes "Ann", while
    // "ann" stays a third candidate beside it.
    const auto eid = election({{"name", "  County race "}, {"candidates", {" Ann", "Bo", "ann"}}});
    const auto row = *t.db().one("SELECT * FROM anchor_elections WHERE id=?", {eid});
    EXPECT_EQ(row["name"].as_text(), "County race");
    EXPECT_EQ(Json::parse(row["candidates"].as_text()), (Json{"Ann", "Bo", "ann"}));
    // The call gives neither setting, so the row shows the defaults: two for the quorum and 86400
    // seconds, one day, for the window.
    EXPECT_EQ(row["quorum"].as_int(), 2);
    EXPECT_EQ(row["veto_window_seconds"].as_int(), 86400);
    EXPECT_EQ(row["status"].as_text(), "open");
    EXPECT_EQ(row["created_at"].as_int(), 1717243200);
    EXPECT_TRUE(row["closed_at"].is_null());

    // Zero is the lowest window accepted, and a quorum of 9 passes with two candidates, so the
    // quorum is not limited by the length of the candidate list.
    const auto other = election({{"name", "E"}, {"candidates", {"A", "B"}}, {"quorum", 9}, {"veto_window_seconds", 0}});
    const auto r2 = *t.db().one("SELECT quorum, veto_window_seconds FROM anchor_elections WHERE id=?", {other});
    EXPECT_EQ(r2["quorum"].as_int(), 9);
    EXPECT_EQ(r2["veto_window_seconds"].as_int(), 0);
}

TEST_F(Elections, CreatingRefusesBadNamesCandidatesAndSettings) {
    const Json two = {"Ann", "Bo"};
    struct Case {
        Json body;
        int status;
        std::string error;
    };
    // Each object body breaks one rule. " " trims to nothing and "Ann " trims to a second "Ann",
    // so both leave one usable name; a single 5 refuses the whole list. Settings must be JSON
    // whole numbers: "2", 2.0, null and true are all refused, and 18446744073709551615 is above
    // the signed 64-bit range. An empty array passes as an empty body and so gets the names error,
    // while [1] and "text" get the one about the JSON object.
    const Case cases[] = {
        {{{"name", "E"}, {"candidates", {"Ann"}}}, 400, kNames},
        {{{"name", "E"}, {"candidates", {"Ann", " "}}}, 400, kNames},
        {{{"name", "E"}, {"candidates", {"Ann", 5}}}, 400, kNames},
        {{{"name", "E"}, {"candidates", {"Ann", "Ann "}}}, 400, kNames},
        {{{"name", "E"}, {"candidates", "Ann, Bo"}}, 400, kNames},
        {{{"name", " \t"}, {"candidates", two}}, 400, kNames},
        {{{"name", 7}, {"candidates", two}}, 400, kNames},
        {{{"candidates", two}}, 400, kNames},
        {Json(nullptr), 400, kNames},  // a false body is an empty object
        {Json::array(), 400, kNames},
        {{{"name", "E"}, {"candidates", two}, {"quorum", 0}}, 400, kQuorum},
        {{{"name", "E"}, {"candidates", two}, {"quorum", "2"}}, 400, kQuorum},
        {{{"name", "E"}, {"candidates", two}, {"quorum", 2.0}}, 400, kQuorum},
        {{{"name", "E"}, {"candidates", two}, {"quorum", nullptr}}, 400, kQuorum},
        {{{"name", "E"}, {"candidates", two}, {"quorum", true}}, 400, kQuorum},
        {{{"name", "E"}, {"candidates", two}, {"veto_window_seconds", false}}, 400, kQuorum},
        {{{"name", "E"}, {"candidates", two}, {"veto_window_seconds", -1}}, 400, kQuorum},
        {{{"name", "E"}, {"candidates", two}, {"quorum", 18446744073709551615ULL}}, 400, kQuorum},
        {Json::array({1}), 400, "Send the request as a JSON object."},
        {Json("text"), 400, "Send the request as a JSON object."},
    };
    for (const auto& c : cases) {
        auto r = admin.post("/api/anchoring/elections", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.json(), (Json{{"error", c.error}})) << c.body;
    }
    // Beyond 64 bits in the body text itself.
    auto big = admin.post_body("/api/anchoring/elections",
                               R"({"name":"E","candidates":["A","B"],"veto_window_seconds":99999999999999999999999})",
                               "application/json");
    // The text is valid JSON with a number too large to hold, so it must end in the settings error
    // and not in a parse failure or a wrapped value.
    EXPECT_EQ(big.error(), kQuorum);
    // Broken JSON answers 400, but a body of another content type is turned away with 415.
    EXPECT_EQ(admin.post_body("/api/anchoring/elections", "{", "application/json").status, 400);
    EXPECT_EQ(admin.post_body("/api/anchoring/elections", "name=E", "application/x-www-form-urlencoded").status, 415);
    // One count covers all the requests above: none of them may leave a row behind.
    EXPECT_EQ(t.db().scalar("SELECT COUNT(*) FROM anchor_elections").as_int(), 0);
}

TEST_F(Elections, StationsAreAddedAllOrNone) {
    const auto eid = election();
    const std::string path = "/api/anchoring/elections/" + std::to_string(eid) + "/stations";
    // Shows what the route converts. A code is trimmed and the number 9 becomes "9", but a name
    // keeps its spaces. For registered, 1200.9 is cut to 1200, " 350 " is read as 350, "" and
    // false give 0, and -4 is kept as sent.
    auto r = admin.post(path, {{"stations",
                                {{{"code", " A1 "}, {"name", " Kibera Primary "}, {"registered", 1200.9}},
                                 {{"code", 9}, {"name", 12}, {"registered", " 350 "}},
                                 {{"code", "10"}, {"name", nullptr}, {"registered", ""}},
                                 {{"code", "B"}, {"registered", -4}},
                                 {{"code", "C"}, {"registered", false}}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json()["ids"].size(), 5u);
    Json rows = Json::array();
    // Ordering by id gives the order of insertion, which has to match the order of the list that
    // was sent.
    for (const auto& row : t.db().query("SELECT code, name, registered FROM anchor_stations ORDER BY id")) {
        rows.push_back({row["code"].as_text(), row["name"].as_text(), row["registered"].as_int()});
    }
    EXPECT_EQ(rows, (Json{{"A1", " Kibera Primary ", 1200}, {"9", "12", 350}, {"10", "", 0}, {"B", "", -4}, {"C", "", 0}}));

    // The same code in another election is another station.
    EXPECT_EQ(stations(election(), {"A1"}).size(), 1u);
}

// Most lists begin with the valid station Z9, so a route that wrote rows before it had checked the
// whole list would leave Z9 in the table.
TEST_F(Elections, BadStationListsAddNothing) {
    const auto eid = election();
    // This stored station is what the " A1 " case collides with, and it is the single row the
    // count at the end expects.
    stations(eid, {"A1"});
    const std::string path = "/api/anchoring/elections/" + std::to_string(eid) + "/stations";
    struct Case {
        Json stations;
        int status;
        std::string error;
    };
    const Json ok = {{"code", "Z9"}};
    // Text is read more strictly than numbers: "12.5" is refused although the number 1200.9 is cut
    // and accepted above, and true is refused although false gives 0. Duplicates are found on the
    // converted code, so 7 and "7" collide, but the message shows the later one as it was sent:
    // '7' when the text comes second, 7 when the number does. Spaces stay in the message, and a
    // code with an apostrophe is put in double quotes.
    const Case cases[] = {
        {Json::array(), 400, kStations},
        {"A2", 400, kStations},
        {{ok, Json::object()}, 400, kStations},
        {{ok, {{"code", nullptr}}}, 400, kStations},
        {{ok, {{"code", "  "}}}, 400, kStations},
        {{ok, {{"code", 2.5}}}, 400, kStations},
        {{ok, {{"code", true}}}, 400, kStations},
        {{ok, "A3"}, 400, kStations},
        {{ok, {{"code", "A4"}, {"name", true}}}, 400, kStations},
        {{ok, {{"code", "A4"}, {"name", Json::array({"x"})}}}, 400, kStations},
        {{ok, {{"code", "A4"}, {"name", 1.5}}}, 400, kStations},
        {{ok, {{"code", "A4"}, {"registered", "many"}}}, 400, kRegistered},
        {{ok, {{"code", "A4"}, {"registered", "12.5"}}}, 400, kRegistered},
        {{ok, {{"code", "A4"}, {"registered", true}}}, 400, kRegistered},
        {{ok, {{"code", "A4"}, {"registered", Json::array({1})}}}, 400, kRegistered},
        {{ok, {{"code", "A4"}, {"registered", 1e30}}}, 400, kRegistered},
        {{ok, {{"code", "A4"}, {"registered", "99999999999999999999"}}}, 400, kRegistered},
        {{ok, {{"code", " A1 "}}}, 409, "duplicate station code ' A1 '"},
        {{{{"code", "Q"}}, {{"code", "Q"}}}, 409, "duplicate station code 'Q'"},
        {{{{"code", 7}}, {{"code", "7"}}}, 409, "duplicate station code '7'"},
        {{{{"code", "7"}}, {{"code", 7}}}, 409, "duplicate station code 7"},
        {{ok, {{"code", "it's"}}, {{"code", "it's"}}}, 409, "duplicate station code \"it's\""},
    };
    for (const auto& c : cases) {
        auto r = admin.post(path, {{"stations", c.stations}});
        EXPECT_EQ(r.status, c.status) << c.stations;
        EXPECT_EQ(r.json(), (Json{{"error", c.error}})) << c.stations;
    }
    EXPECT_EQ(admin.post(path, Json::object()).error(), kStations);
    // Only A1 is left, so no Z9 was kept from any refused list.
    EXPECT_EQ(t.db().scalar("SELECT COUNT(*) FROM anchor_stations").as_int(), 1);
    EXPECT_EQ(admin.post("/api/anchoring/elections/999/stations", {{"stations", {ok}}}).error(), "No such election");
}

TEST_F(Elections, StationsCanBeAddedToAFinalElection) {
    const auto eid = election();
    auto db = t.db();
    // No route is used here: the status is set straight in the table, and one handle is kept so
    // that the commit covers the update.
    db.execute("UPDATE anchor_elections SET status='final' WHERE id=?", {eid});
    db.commit();
    EXPECT_EQ(stations(eid, {"A1"}).size(), 1u);
}

TEST_F(Elections, AssigningIsIdempotentAndNeedsAStationAndAnAgent) {
    std::int64_t id = 0;
    agent("otieno", &id);
    const auto sid = stations(election(), {"A1"})[0];
    const std::string path = "/api/anchoring/stations/" + std::to_string(sid) + "/assign";
    // The second pass sends the same assignment again and must get the same answer without adding
    // a row.
    for (int i = 0; i < 2; ++i) {
        auto r = admin.post(path, {{"canvasser_id", id}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json(), (Json{{"ok", true}}));
    }
    EXPECT_EQ(t.db().scalar("SELECT COUNT(*) FROM anchor_assignments").as_int(), 1);
    // An unknown station, an unknown agent and a missing id share one 404 answer. The id must also
    // be a JSON whole number: the right value sent as text or as a floating-point number finds
    // nobody.
    const std::pair<std::string, Json> refused[] = {
        {"/api/anchoring/stations/999/assign", {{"canvasser_id", id}}},
        {path, {{"canvasser_id", 999}}},
        {path, Json::object()},
        {path, {{"canvasser_id", std::to_string(id)}}},  // text names no agent
        {path, {{"canvasser_id", static_cast<double>(id)}}},
    };
    for (const auto& [p, body] : refused) {
        auto r = admin.post(p, body);
        EXPECT_EQ(r.status, 404) << p << body;
        EXPECT_EQ(r.error(), "No such station or agent") << p << body;
    }
    EXPECT_EQ(t.db().scalar("SELECT COUNT(*) FROM anchor_assignments").as_int(), 1);
}

TEST_F(Elections, EveryAdminRouteRefusesOthers) {
    auto canvasser = agent("kamau");
    const auto eid = election();
    const auto sid = stations(eid, {"A1"})[0];
    // The election and station in these paths exist, so a refusal can come only from who is
    // asking.
    const std::vector<std::string> paths = {"/api/anchoring/elections",
                                            "/api/anchoring/elections/" + std::to_string(eid) + "/stations",
                                            "/api/anchoring/stations/" + std::to_string(sid) + "/assign",
                                            "/api/anchoring/admin/flush"};
    for (auto* client : {canvasser.get(), &nobody}) {
        for (const auto& p : paths) {
            auto r = client->post_body(p, "{", "application/json");  // refused before the body is read
            EXPECT_EQ(r.status, 403) << p;
            EXPECT_EQ(r.json(), (Json{{"error", "Admin only"}})) << p;
        }
    }
    // Even an admin gets 405 for a GET, because flushing is a POST.
    EXPECT_EQ(admin.get("/api/anchoring/admin/flush").status, 405);
}

TEST_F(Elections, AdminFlushWithNothingWaiting) {
    // A null body is accepted. With no submission stored, both counts are 0 and the chain gets no
    // anchor call.
    auto r = admin.post("/api/anchoring/admin/flush", Json(nullptr));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (Json{{"anchored", 0}, {"still_pending", 0}}));
    EXPECT_EQ(chain->anchor_calls(), 0);
}

}  // namespace
}  // namespace canvass::testing
