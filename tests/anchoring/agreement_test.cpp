/*
 * Checks how the submissions and disputes of a polling station become its status, and how stations
 * add up to an election's totals and their hash. Elections and stations are made through the
 * fixture and the API, while submissions and disputes are inserted straight into the database, so
 * that a test chooses their times and order. The anchoring functions are then called directly and
 * their JSON compared. One test runs a table of station cases; the others check the totals, the
 * hashes and the order of stations.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "anchor_fixture.h"
#include "anchoring/agreement.h"
#include "anchoring/anchoring.h"
#include "anchoring/chain.h"
#include "anchoring/records.h"

namespace canvass::testing {
namespace {

// Counts of the test election (candidates Ann and Bo), by letter.
Json counts_of(char v) {
    // A and B both come to 30 votes, so they differ in the split alone and must still count as
    // different results.
    switch (v) {
        case 'A': return {{"Ann", 10}, {"Bo", 20}};
        case 'B': return {{"Ann", 11}, {"Bo", 19}};
        case 'H': return {{"Ann", 499}, {"Bo", 0}};  // 501 cast with the 2 spoiled
        default: return {{"Ann", 498}, {"Bo", 0}};   // 'F': 500 cast
    }
}

class Agreement : public AnchorTest {
protected:
    struct Sub {
        // Counts from one, so the table test subtracts one to index its list of agent ids.
        int agent;  // 1, 2, 3
        char counts;
        std::int64_t received_at;
    };
    struct Dispute {
        const char* status;
        char accepted;  // 0: none
        // 0 is stored as NULL, as for a dispute still open.
        std::int64_t resolved_at;
    };

    // Registers a single station through the admin API and returns the id it was given.
    std::int64_t make_station(std::int64_t eid, const std::string& code, std::int64_t registered = 0) {
        auto r = admin.post("/api/anchoring/elections/" + std::to_string(eid) + "/stations",
                            {{"stations", {{{"code", code}, {"registered", registered}}}}});
        return r.json()["ids"][0].get<std::int64_t>();
    }
    std::string hash_of(std::int64_t eid, std::int64_t sid, char v) {
        // Must equal what submit_row stores as result_hash for the same core, as the expected
        // official hashes are built here.
        return anchoring::result_hash_of(core_of(eid, sid, v));
    }
    Json core_of(std::int64_t eid, std::int64_t sid, char v) {
        const Json counts = counts_of(v);
        // The 2 are the spoiled ballots: 'A' gives 10 + 20 + 2 = 32 cast. The election and station
        // ids are part of the core too, so the same letter at another station is another result
        // with another hash.
        const std::int64_t cast = counts["Ann"].get<std::int64_t>() + counts["Bo"].get<std::int64_t>() + 2;
        return {{"election_id", eid}, {"station_id", sid}, {"counts", counts}, {"spoiled", 2}, {"total_cast", cast}};
    }
    void submit_row(std::int64_t eid, std::int64_t sid, std::int64_t agent, const Json& core, std::int64_t at) {
        auto db = t.db();
        const std::string text = anchoring::canon(core);
        // Key id, submission hash and signature are fixed fillers, so the results expected here
        // cannot depend on a valid signature. The result hash is that of the very text stored as
        // core_json.
        db.execute(
            "INSERT INTO anchor_submissions (client_id, election_id, station_id, canvasser_id, key_id, result_hash, "
            "submission_hash, core_json, signature, received_at) VALUES (?,?,?,?,1,?,'s',?,'g',?)",
            {"sub-" + std::to_string(++made_), eid, sid, agent, anchoring::sha(text), text, at});
        // Committed so that the later reads, which each ask for a database handle of their own,
        // find the row.
        db.commit();
    }
    void dispute_row(std::int64_t eid, std::int64_t sid, const Dispute& d) {
        auto db = t.db();
        // An accepted letter becomes the hash of that count at this station; 0 becomes NULL.
        db.execute(
            "INSERT INTO anchor_disputes (election_id, station_id, raised_by_role, raised_by_id, reason, status, "
            "accepted_hash, created_at, resolved_at) VALUES (?,?,'admin',1,'why not',?,?,1,?)",
            {eid, sid, d.status, d.accepted ? sql::Value(hash_of(eid, sid, d.accepted)) : sql::Value(),
             d.resolved_at ? sql::Value(d.resolved_at) : sql::Value()});
        db.commit();
    }
    Json state(std::int64_t sid) {
        auto c = t.db();
        const auto station = *c.one("SELECT * FROM anchor_stations WHERE id=?", {sid});
        const auto el = *c.one("SELECT * FROM anchor_elections WHERE id=?", {station["election_id"].as_int()});
        return anchoring::station_state(c, station, el);
    }
    Json rollup(std::int64_t eid) {
        auto c = t.db();
        return anchoring::rollup(c, *c.one("SELECT * FROM anchor_elections WHERE id=?", {eid}));
    }
    // Numbers the submissions of one test, so that each gets a client id of its own: "sub-1",
    // "sub-2" and so on.
    int made_ = 0;
};

TEST_F(Agreement, StationStatusFollowsTheLatestSubmissionsAndTheDisputes) {
    struct Case {
        const char* what;
        int quorum;
        // Registered voters of the station; 0 turns the turnout check off.
        std::int64_t registered;
        std::vector<Sub> subs;
        std::vector<Dispute> disputes;
        const char* status;
        char official;  // 0: null
        // Agents who submitted, different results among their latest submissions, and all rows
        // including superseded ones. When agent 1 sends B and then A, and agent 2 sends A, these
        // are 2, 1 and 3.
        int agents, distinct, submissions;
        bool flag;
    };
    // Submissions and disputes are inserted in the order listed, so a later entry has the higher
    // id. That is what the equal-time cases rest on, while "the later resolution decides" lists
    // the newer time first to show that time goes before id. Two agents who agree meet a quorum of
    // 2, yet a third who differs still makes a discrepancy. For the turnout, 499 + 0 + 2 = 501
    // exceeds 500 and is flagged, while 498 + 0 + 2 = 500 is not.
    const Case cases[] = {
        {"nothing submitted", 2, 0, {}, {}, "pending", 0, 0, 0, 0, false},
        {"quorum 1, one agent", 1, 0, {{1, 'A', 100}}, {}, "corroborated", 'A', 1, 1, 1, false},
        {"quorum 2, one agent", 2, 0, {{1, 'A', 100}}, {}, "single", 0, 1, 1, 1, false},
        {"quorum 2, two agree", 2, 0, {{1, 'A', 100}, {2, 'A', 101}}, {}, "corroborated", 'A', 2, 1, 2, false},
        {"quorum 2, two agree and a third differs", 2, 0, {{1, 'A', 100}, {2, 'A', 101}, {3, 'B', 102}}, {},
         "discrepancy", 0, 3, 2, 3, false},
        {"quorum 1, two differ", 1, 0, {{1, 'A', 100}, {2, 'B', 101}}, {}, "discrepancy", 0, 2, 2, 2, false},
        {"a resubmission restores agreement", 2, 0, {{1, 'B', 100}, {2, 'A', 150}, {1, 'A', 200}}, {},
         "corroborated", 'A', 2, 1, 3, false},
        {"same second: the one inserted later is the latest", 2, 0, {{1, 'B', 100}, {1, 'A', 100}, {2, 'A', 100}}, {},
         "corroborated", 'A', 2, 1, 3, false},
        {"an open dispute withholds agreement", 1, 0, {{1, 'A', 100}}, {{"open", 0, 0}}, "disputed", 0, 1, 1, 1, false},
        {"a resolution settles a discrepancy", 1, 0, {{1, 'A', 100}, {2, 'B', 101}}, {{"resolved", 'B', 300}},
         "resolved", 'B', 2, 2, 2, false},
        {"the later resolution decides", 1, 0, {{1, 'A', 100}, {2, 'B', 101}},
         {{"resolved", 'B', 300}, {"resolved", 'A', 200}}, "resolved", 'B', 2, 2, 2, false},
        {"equal times: the higher id decides", 1, 0, {{1, 'A', 100}, {2, 'B', 101}},
         {{"resolved", 'B', 300}, {"resolved", 'A', 300}}, "resolved", 'A', 2, 2, 2, false},
        {"a new dispute after a resolution", 1, 0, {{1, 'A', 100}}, {{"resolved", 'A', 300}, {"open", 0, 0}},
         "disputed", 0, 1, 1, 1, false},
        {"turnout 501 of 500", 2, 500, {{1, 'H', 100}}, {}, "single", 0, 1, 1, 1, true},
        {"turnout 500 of 500", 2, 500, {{1, 'F', 100}}, {}, "single", 0, 1, 1, 1, false},
        {"registered 0 never flags", 1, 0, {{1, 'H', 100}}, {}, "corroborated", 'H', 1, 1, 1, false},
        {"a superseded count does not flag", 2, 500, {{1, 'H', 100}, {1, 'F', 200}}, {}, "single", 0, 1, 1, 2, false},
    };
    // The agents are made once and shared by the cases; what they submit is kept apart by the
    // election.
    std::vector<std::int64_t> agents;
    for (const char* name : {"one", "two", "three"}) {
        std::int64_t id = 0;
        agent(name, &id);
        agents.push_back(id);
    }
    for (const auto& c : cases) {
        // A new election for each case keeps its rows away from the others, so the station code
        // can be the same each time.
        const auto eid = election({{"name", c.what}, {"candidates", {"Ann", "Bo"}}, {"quorum", c.quorum}});
        const auto sid = make_station(eid, "S", c.registered);
        for (const auto& s : c.subs) submit_row(eid, sid, agents[s.agent - 1], core_of(eid, sid, s.counts), s.received_at);
        for (const auto& d : c.disputes) dispute_row(eid, sid, d);
        const Json got = state(sid);
        EXPECT_EQ(got["status"], c.status) << c.what;
        // Null is expected whenever no result is official: pending, single, discrepancy and
        // disputed.
        EXPECT_EQ(got["official_hash"], c.official ? Json(hash_of(eid, sid, c.official)) : Json(nullptr)) << c.what;
        EXPECT_EQ(got["agents_submitted"], c.agents) << c.what;
        EXPECT_EQ(got["distinct_results"], c.distinct) << c.what;
        EXPECT_EQ(got["submissions"], c.submissions) << c.what;
        // Counted from the case's own list, so the table needs no column for it.
        EXPECT_EQ(got["open_disputes"], std::count_if(c.disputes.begin(), c.disputes.end(),
                                                       [](const Dispute& d) { return std::string(d.status) == "open"; }))
            << c.what;
        // Braces round a single string make an array of one element here, not a plain string.
        EXPECT_EQ(got["flags"], c.flag ? Json{"turnout_exceeds_registered"} : Json::array()) << c.what;
        EXPECT_EQ(got["station_id"], sid);
        EXPECT_EQ(got["code"], "S");
        // Nine members are compared above; the size shows when one is added or lost.
        EXPECT_EQ(got.size(), 10u);
    }
}

TEST_F(Agreement, TotalsComeOnlyFromCountedStationsWithAHashAnyoneCanRecompute) {
    const auto eid = election({{"name", "General"}, {"candidates", {"Ann", "Bo", "Wanjik\xc5\xa9"}}, {"quorum", 1}});
    // The fixed hashes below cover the election and station ids, so with other ids they could not
    // match. The test stops here rather than fail later on a puzzling hash.
    ASSERT_EQ(eid, 1);
    // Nothing is submitted for this station: it counts in stations_total but not in
    // stations_counted.
    const auto pending_sid = make_station(eid, "S1");
    const auto sid = make_station(eid, "S2");
    ASSERT_EQ(sid, 2);
    // The total is 20 + 10 + 3 + 2 = 35. One name has bytes outside ASCII, so the hashes also
    // depend on how such text is written.
    const Json core = {{"election_id", 1}, {"station_id", 2}, {"counts", {{"Bo", 20}, {"Ann", 10}, {"Wanjik\xc5\xa9", 3}}},
                       {"spoiled", 2}, {"total_cast", 35}};
    submit_row(eid, sid, 1, core, 100);
    const Json r = rollup(eid);
    EXPECT_EQ(r["totals"], (Json{{"Ann", 10}, {"Bo", 20}, {"Wanjik\xc5\xa9", 3}}));
    EXPECT_EQ(r["spoiled"], 2);
    EXPECT_EQ(r["total_cast"], 35);
    EXPECT_EQ(r["stations_total"], 2);
    EXPECT_EQ(r["stations_counted"], 1);
    EXPECT_EQ(r["by_status"], (Json{{"corroborated", 1}, {"pending", 1}}));
    // Written out rather than computed: a change in the canonical form would alter both sides of a
    // computed comparison and go unnoticed.
    EXPECT_EQ(r["totals_hash"], "bd0349ca3d7f4cdf669dcf5d3fb5a85024e47bd26ed1d11ec24b3f85aa2198c7");
    EXPECT_EQ(r["final"], false);
    // The whole object is compared, so an extra member fails the test as well as a wrong value.
    EXPECT_EQ(r["election"], (Json{{"id", 1}, {"name", "General"}, {"status", "open"},
                                   {"candidates", {"Ann", "Bo", "Wanjik\xc5\xa9"}}, {"quorum", 1}, {"closed_at", nullptr},
                                   {"finalizable_at", nullptr}, {"finalized_at", nullptr}, {"final_tx", nullptr}}));
    ASSERT_EQ(r["stations"].size(), 2u);
    EXPECT_EQ(r["stations"][0]["station_id"], pending_sid);
    EXPECT_EQ(r["stations"][0]["registered"], 0);
    // The hash of the core submitted above, fixed for the same reason as the totals hash.
    EXPECT_EQ(r["stations"][1]["official_hash"], "22c71c24884387b07e72bee6266beb7438e80d3ce968c84313be9d89653759cf");

    // An open dispute takes the station's count out of the totals.
    dispute_row(eid, sid, {"open", 0, 0});
    const Json held = rollup(eid);
    // The submission is still stored, but the station no longer counts. Every candidate stays
    // listed with 0 instead of dropping out.
    EXPECT_EQ(held["totals"], (Json{{"Ann", 0}, {"Bo", 0}, {"Wanjik\xc5\xa9", 0}}));
    EXPECT_EQ(held["stations_counted"], 0);
    EXPECT_EQ(held["by_status"], (Json{{"disputed", 1}, {"pending", 1}}));
}

TEST_F(Agreement, StationsInByteOrderOfCodesAndAnEmptyElection) {
    const auto empty = election({{"name", "Empty"}, {"candidates", {"Ann", "Bo"}}});
    const Json r = rollup(empty);
    EXPECT_EQ(r["totals"], (Json{{"Ann", 0}, {"Bo", 0}}));
    EXPECT_EQ(r["stations_total"], 0);
    EXPECT_EQ(r["stations_counted"], 0);
    EXPECT_EQ(r["by_status"], Json::object());
    EXPECT_EQ(r["stations"], Json::array());
    // The canonical text is spelled out once: keys in order, no spaces, and just the election id,
    // the stations and the totals. An election without stations still has a hash.
    EXPECT_EQ(r["totals_hash"],
              anchoring::sha(R"({"election_id":)" + std::to_string(empty) + R"(,"stations":[],"totals":{"Ann":0,"Bo":0}})"));

    const auto eid = election({{"name", "Codes"}, {"candidates", {"Ann", "Bo"}}, {"quorum", 1}});
    // Made before "10" and smaller as a number, so neither the order of creation nor numeric order
    // would put "10" first; byte order does, as '1' comes before '9'.
    const auto nine = make_station(eid, "9");
    const auto ten = make_station(eid, "10");
    submit_row(eid, nine, 1, core_of(eid, nine, 'A'), 100);
    submit_row(eid, ten, 1, core_of(eid, ten, 'B'), 100);
    const Json both = rollup(eid);
    EXPECT_EQ(both["stations"][0]["code"], "10");
    EXPECT_EQ(both["stations"][1]["code"], "9");
    // Both stations count with a quorum of 1: 10 + 11 = 21 and 20 + 19 = 39.
    EXPECT_EQ(both["totals"], (Json{{"Ann", 21}, {"Bo", 39}}));
    // Rebuilds the hashed record from the totals and each station's id and result hash. The
    // stations are an array, so their order changes the hash and must be that of the codes, "10"
    // first.
    const Json record = {{"election_id", eid}, {"totals", both["totals"]},
                         {"stations", {{{"station_id", ten}, {"result_hash", hash_of(eid, ten, 'B')}},
                                       {{"station_id", nine}, {"result_hash", hash_of(eid, nine, 'A')}}}}};
    EXPECT_EQ(both["totals_hash"], anchoring::sha(anchoring::canon(record)));
    auto c = t.db();
    // The lookup gives back the whole submitted core, ids, spoiled and total included, not the
    // counts alone.
    EXPECT_EQ(anchoring::counts_for(c, ten, hash_of(eid, ten, 'B')), core_of(eid, ten, 'B'));
    // No submission at this station has the hash of 'A', so nothing is found.
    EXPECT_EQ(anchoring::counts_for(c, ten, hash_of(eid, ten, 'A')), std::nullopt);
}

}  // namespace
}  // namespace canvass::testing
