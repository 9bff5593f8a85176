/*
 * Exercises the anchoring endpoints that answer without a sign-in: election list, results, station
 * records, count checks, chain checks and photos. The fixture creates one election with two
 * stations, and only the first is given rows. Submissions are inserted straight into the table
 * instead of being posted, so a row stays off the chain until an admin flush sends it there. The
 * answers are then read through a client that has not signed in and compared as JSON or by their
 * error text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "anchor_fixture.h"
#include "anchoring/anchoring.h"
#include "anchoring/chain.h"
#include "anchoring/records.h"

namespace canvass::testing {
namespace {

class Public : public AnchorTest {
protected:
    void SetUp() override {
        AnchorTest::SetUp();
        // A quorum of 1 lets a single inserted row settle the station, so one call of add() is
        // enough for it to be counted, corroborated and official.
        eid = election({{"name", "General"}, {"candidates", {"Ann", "Bo"}}, {"quorum", 1}});
        const auto ids = stations(eid, {"S1", "S2"});
        sid = ids[0];
        empty_sid = ids[1];
    }
    // Bo and spoiled are both 0, so total_cast has to equal ann for the sum to hold: 10 + 0 + 0 =
    // 10.
    Json core(int ann) {
        return {{"election_id", eid}, {"station_id", sid}, {"counts", {{"Ann", ann}, {"Bo", 0}}}, {"spoiled", 0}, {"total_cast", ann}};
    }
    // Returns the sha of the same canonical text that goes into core_json, so stored hash and
    // stored record agree. captured_at is derived from the id: "sub-first-0001" gives
    // "cap-sub-first-0001". The default agent makes two calls count as the same canvasser.
    std::string add(const std::string& cid, int ann, std::int64_t at, std::int64_t agent = 1) {
        const std::string text = anchoring::canon(core(ann)), hash = anchoring::sha(text);
        auto db = t.db();
        // Eight bound values and four literals fill the twelve columns, so the parameter order has
        // to follow the column list. No transaction is written, which is why the station record
        // shows tx_id and seq as null.
        db.execute("INSERT INTO anchor_submissions (client_id, election_id, station_id, canvasser_id, key_id, result_hash, "
                   "submission_hash, core_json, photo_hash, captured_at, signature, received_at) "
                   "VALUES (?,?,?,?,7,?,'sub-hash',?,'',?, 'sig',?)",
                   {cid, eid, sid, agent, hash, text, "cap-" + cid, at});
        db.commit();
        return hash;
    }
    web::TestResponse check(const Json& body) { return nobody.post("/api/anchoring/verify", body); }
    std::int64_t eid = 0, sid = 0, empty_sid = 0;
};

// Uses its own TestApp because the fixture's SetUp already creates an election, and then the list
// could not be empty.
TEST(PublicEmpty, NoElectionsIsAnEmptyList) {
    TestApp t;
    EXPECT_EQ(t.client().get("/api/anchoring/elections").json(), Json::array());
}

TEST_F(Public, ElectionsAndResultsNeedNoSignIn) {
    const auto second = election({{"name", "Later"}, {"candidates", {"Cy", "Di"}}});
    // The comparison covers the order too: the election created last has to come first.
    EXPECT_EQ(nobody.get("/api/anchoring/elections").json(),
              (Json{{{"id", second}, {"name", "Later"}, {"status", "open"}, {"candidates", {"Cy", "Di"}}},
                    {{"id", eid}, {"name", "General"}, {"status", "open"}, {"candidates", {"Ann", "Bo"}}}}));
    add("sub-one-00001", 10, 100);
    // One row of 10 for Ann gives 10 and 0 in total. The second station has no rows and must not
    // raise the number counted.
    const Json r = nobody.get("/api/anchoring/elections/" + std::to_string(eid) + "/results").json();
    EXPECT_EQ(r["totals"], (Json{{"Ann", 10}, {"Bo", 0}}));
    EXPECT_EQ(r["stations_counted"], 1);
    EXPECT_EQ(nobody.get("/api/anchoring/elections/999/results").error(), "No such election");
}

TEST_F(Public, AStationsRecordShowsWhatWasAttestedAndNotWho) {
    EXPECT_EQ(nobody.get("/api/anchoring/stations/" + std::to_string(empty_sid)).json()["submissions"], Json::array());
    EXPECT_EQ(nobody.get("/api/anchoring/stations/" + std::to_string(empty_sid)).json()["disputes"], Json::array());
    // Inserted against the order of received_at, 200 before 100, so an answer in insertion order
    // would put the wrong submission first.
    const std::string later = add("sub-later-0002", 12, 200);
    add("sub-first-0001", 10, 100);
    auto db = t.db();
    db.execute("INSERT INTO anchor_disputes (election_id, station_id, raised_by_role, raised_by_id, reason, evidence_hash, "
               "status, accepted_hash, note, created_at, resolved_at, tx_id, resolution_tx) "
               "VALUES (?,?,'admin',1,'Torn sheet','ev','resolved',?,'the note',300,400,'tx-d','tx-r')",
               {eid, sid, later});
    db.commit();
    const Json r = nobody.get("/api/anchoring/stations/" + std::to_string(sid)).json();
    ASSERT_EQ(r["submissions"].size(), 2u);
    // The whole object is compared, so a canvasser id or a signature slipping into the public
    // answer would fail here.
    EXPECT_EQ(r["submissions"][0], (Json{{"client_id", "sub-first-0001"}, {"result_hash", anchoring::sha(anchoring::canon(core(10)))},
                                         {"submission_hash", "sub-hash"}, {"key_id", 7}, {"photo_hash", ""},
                                         {"captured_at", "cap-sub-first-0001"}, {"received_at", 100}, {"tx_id", nullptr},
                                         {"seq", nullptr}, {"counts", {{"Ann", 10}, {"Bo", 0}}}}));
    // The inserted row also holds who raised the dispute, the evidence hash and a note; the public
    // answer must contain none of them.
    EXPECT_EQ(r["disputes"], (Json{{{"id", 1}, {"reason", "Torn sheet"}, {"status", "resolved"}, {"accepted_hash", later},
                                    {"tx_id", "tx-d"}, {"resolution_tx", "tx-r"}, {"created_at", 300}}}));
    EXPECT_EQ(r["state"]["status"], "resolved");
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(nobody.get("/api/anchoring/stations/999").error(), "No such station");
}

TEST_F(Public, VerifyingACountAgainstWhatWasAnchored) {
    const std::string hash = add("sub-pending-01", 10, 100);
    // No election_id is sent, yet the expected hash covers one, so the server has to take the
    // election from the station.
    const Json count = {{"station_id", sid}, {"counts", {{"Bo", 0}, {"Ann", 10}}}, {"spoiled", 0}, {"total_cast", 10}};
    // Stored but not yet anchored: official already, no attestation yet.
    EXPECT_EQ(check(count).json(), (Json{{"result_hash", hash}, {"anchored", false}, {"attestations", 0}, {"official", true},
                                         {"station_status", "corroborated"}, {"txs", Json::array()}}));
    add("sub-again-0002", 10, 101);  // the same count under a second client id
    admin.post("/api/anchoring/admin/flush", Json(nullptr));
    const Json anchored = check(count).json();
    EXPECT_EQ(anchored["anchored"], true);
    // Attestations count submissions, not agents: both rows belong to agent 1 and still give 2.
    EXPECT_EQ(anchored["attestations"], 2);
    EXPECT_EQ(anchored["txs"], (Json{{{"tx_id", chain->log()[0].tx.tx_id}, {"seq", 1}, {"key_id", 7}},
                                     {{"tx_id", chain->log()[1].tx.tx_id}, {"seq", 2}, {"key_id", 7}}}));

    std::string upper = hash;
    // std::toupper is undefined for negative values, so each char is made unsigned first.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        Json body;
        int status;
        Json answer_part;  // members that must match
    };
    // A non-empty result_hash is looked up as given and the counts are ignored, so "not checked"
    // passes. An empty one falls back to the counts, which are absent here, hence the 400. The
    // station comes before the counts: 999 with bad counts gives 404. Neither a station id sent as
    // text nor a hash in capitals is converted to match.
    const Case cases[] = {
        {{{"station_id", sid}, {"result_hash", hash}, {"counts", "not checked"}}, 200, {{"attestations", 2}, {"official", true}}},
        {{{"station_id", sid}, {"result_hash", std::string(64, 'a')}}, 200, {{"anchored", false}, {"attestations", 0}, {"official", false}}},
        {{{"station_id", sid}, {"result_hash", upper}}, 200, {{"result_hash", upper}, {"anchored", false}, {"official", false}}},
        {{{"station_id", sid}, {"result_hash", ""}}, 400, {{"error", "counts must have exactly one entry per candidate"}}},
        {{{"station_id", 999}, {"counts", "bad"}}, 404, {{"error", "No such station"}}},
        {{{"station_id", std::to_string(sid)}, {"result_hash", hash}}, 404, {{"error", "No such station"}}},
        {Json::array({1}), 400, {{"error", "Send the request as a JSON object."}}},
    };
    for (const auto& c : cases) {
        auto r = check(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        for (const auto& [k, v] : c.answer_part.items()) EXPECT_EQ(r.json()[k], v) << c.body << " " << k;
    }
}

TEST_F(Public, TheChainsOwnCheckAndTransactions) {
    add("sub-chain-0001", 10, 100);
    admin.post("/api/anchoring/admin/flush", Json(nullptr));
    const auto tx = chain->log()[0].tx;
    EXPECT_EQ(nobody.get("/api/anchoring/chain/verify").json(), (Json{{"ok", true}, {"length", 1}, {"head", tx.tx_id}, {"broken_at", nullptr}}));
    const Json got = nobody.get("/api/anchoring/chain/tx/" + tx.tx_id).json();
    EXPECT_EQ(got["seq"], 1);
    EXPECT_EQ(got["payload"]["client_id"], "sub-chain-0001");
    EXPECT_EQ(nobody.get("/api/anchoring/chain/tx/unknown").error(), "Unknown transaction");
    // Set last, because chain reads fail from here on. Asking for a transaction that exists shows
    // that an unreachable chain is reported as such and not as an unknown transaction.
    chain->reads_fail = true;
    EXPECT_EQ(nobody.get("/api/anchoring/chain/verify").status, 503);
    EXPECT_EQ(nobody.get("/api/anchoring/chain/tx/" + tx.tx_id).error(), "Chain unreachable; try again");
}

TEST_F(Public, PhotosByTheirHashWithTheirMediaType) {
    const auto dir = anchoring::PHOTO_DIR(t.context());
    std::filesystem::create_directories(dir);
    // Only the leading bytes, eight for PNG and three for JPEG, belong to a real image. The files
    // carry no extension, so the media type has to come from these bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "sheet", jpeg = "\xFF\xD8\xFF sheet";
    const std::string png_hash = anchoring::sha(png), jpeg_hash = anchoring::sha(jpeg);
    // The unnamed stream is closed at the end of the statement, so the bytes are written out
    // before the request reads the file.
    std::ofstream(dir / png_hash, std::ios::binary) << png;
    std::ofstream(dir / jpeg_hash, std::ios::binary) << jpeg;
    for (const auto& [hash, type, bytes] : {std::tuple{png_hash, "image/png", png}, std::tuple{jpeg_hash, "image/jpeg", jpeg}}) {
        auto r = nobody.get("/api/anchoring/photo/" + hash);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), type);
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
    std::string upper = png_hash;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // One digit short, one too long, and the right length in capitals. A well-formed hash without
    // a file gets a different message, checked after the loop.
    for (const std::string& bad : {png_hash.substr(1), png_hash + "a", upper}) {
        EXPECT_EQ(nobody.get("/api/anchoring/photo/" + bad).error(), "Bad hash") << bad;
    }
    EXPECT_EQ(nobody.get("/api/anchoring/photo/" + std::string(64, 'c')).error(), "No such photo");
}

}  // namespace
}  // namespace canvass::testing
