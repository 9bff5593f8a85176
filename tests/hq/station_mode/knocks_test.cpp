// Knocks (one, and the offline queue) and the result counts, on a station database in a local
// file and on one at the hosted provider (the fake pipeline).
#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_pipeline.h"
#include "hq/field/knocks.h"
#include "station_mode_fixture.h"

namespace canvass::store::station_mode {
namespace {

// Runs each parameterised test twice, once on a station kept in a local file and once on a station
// reached through the fake hosted pipeline, expecting the same answers from both. Set-up picks the
// station and its canvasser, then builds two walklists: one open to jo with five voters behind a
// single door, the other limited to a ward and holding one voter. Tests post knocks through the
// client and read the stored rows straight from the station database. The hook that asks for an
// admin copy is replaced by a counter, so the tests can tell how often a request set it off.
struct Knocks : StationMode, ::testing::WithParamInterface<bool> {
    std::unique_ptr<testing::FakePipeline> pipeline;
    // Tests use these two instead of "ABC" and jo, because the hosted run has a different station
    // and an account with its own typed id.
    std::string code = "ABC", me;
    std::int64_t wl_n = 0, wl_w = 0;
    std::map<std::string, std::int64_t> vid;  // voter row ids by typed id
    int kicks = 0;

    void SetUp() override {
        StationMode::SetUp();
        if (GetParam()) {
            // The host is allowed before the station is registered with a URL that points to it.
            // The pipeline also has to be running by then, as the URL contains its port.
            env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
            pipeline = std::make_unique<testing::FakePipeline>(
                testing::FakePipeline::Options{.db = dir.path() / "remote.db", .token = "remote-token"});
            reg.register_station({.code = "REM", .name = "Remote",
                                  .turso_url = "libsql://127.0.0.1:" + std::to_string(pipeline->port()),
                                  .turso_token = "remote-token"});
            code = "REM";
            // Without this check a fallback to a local file would let the whole hosted run pass
            // while testing the same storage twice.
            ASSERT_EQ(db(code)->kind(), "turso");
            me = account(code, "jo", "Jo Kamau");
        } else {
            me = jo;
        }
        auto d = db(code);
        wl_n = walklist(*d, "walklist_n", "North", me);
        wl_w = walklist(*d, "walklist_w", "Ward", me, "ward", "1441");
        const auto door_n = door(*d, wl_n, 1, -1.28, 36.81), door_w = door(*d, wl_w, 1, -1.29, 36.82);
        for (const char* v : {"voter_a", "voter_b", "voter_c", "voter_d", "voter_e"}) vid[v] = voter(*d, door_n, v);
        vid["voter_w"] = voter(*d, door_w, "voter_w");
        // Set before any knock is sent, so the count starts at zero and no real copy is started by
        // these tests.
        field::admin_copy_slot(ctx).kick = [this](const StationRow&) { ++kicks; };
        ASSERT_EQ(sign_in("jo", code).status, 200);
    }
    long results() { return db(code)->scalar("SELECT COUNT(*) FROM canvass_results")->as_int(); }
    // Finds the knock by the voter's typed id through a join, as the results table refers to
    // voters by row id. An empty result means that the voter has no stored knock.
    std::optional<Row> result_of(const std::string& voter_tid) {
        return db(code)->one("SELECT r.* FROM canvass_results r JOIN voters v ON v.id = r.voter_id WHERE v.voter_tid = ?",
                             {voter_tid});
    }
    // Sends the text exactly as given. Broken JSON and exact spellings of large numbers could not
    // be sent through a parsed value.
    web::TestResponse raw(const std::string& path, const std::string& body) {
        return client.post_body(path, body, "application/json");
    }
};

TEST_P(Knocks, OneKnockTable) {
    struct Case {
        std::string name, body;
        int status;
        std::string error;       // "" for 200 {"ok": true}
        std::string stored = {};  // the voter whose knock is stored
    };
    const auto a = std::to_string(vid["voter_a"]), b = std::to_string(vid["voter_b"]);
    // An absent voter, a zero id, an empty or null body and unreadable JSON all count as missing
    // fields, while a filled list, a text or a number is told to be an object. An id of the wrong
    // type is an unknown voter: true must not become 1, and neither must 18446744073709551617,
    // which is 2^64 + 1 and would wrap to 1.
    const std::vector<Case> cases = {
        {"voter_tid wins over voter_id", R"({"voter_tid":"voter_c","voter_id":)" + b + "}", 200, "", "voter_c"},
        {"voter_id as digits", R"({"voter_id":")" + b + R"("})", 200, "", "voter_b"},
        {"voter_id 0", R"({"voter_id":0})", 400, "Missing fields"},
        {"nothing", "{}", 400, "Missing fields"},
        {"null body", "null", 400, "Missing fields"},
        {"empty list body", "[]", 400, "Missing fields"},
        {"broken body", "{oops", 400, "Missing fields"},
        {"list body", "[1]", 400, "Send the request as a JSON object."},
        {"text body", R"("x")", 400, "Send the request as a JSON object."},
        {"number body", "5", 400, "Send the request as a JSON object."},
        {"true is not voter 1", R"({"voter_id":true})", 400, "Unknown voter for this station"},
        {"beyond 64 bits", R"({"voter_id":18446744073709551617})", 400, "Unknown voter for this station"},
        {"a list", "{\"voter_id\":[" + a + "]}", 400, "Unknown voter for this station"},
        {"an object", R"({"voter_id":{"id":1}})", 400, "Unknown voter for this station"},
        {"no such row", R"({"voter_id":9999})", 400, "Unknown voter for this station"},
        {"no such voter_tid", R"({"voter_tid":"voter_zz"})", 400, "Unknown voter for this station"},
        {"region", R"({"voter_tid":"voter_w"})", 400, "region_not_set"},
        {"result case", R"({"voter_tid":"voter_d","result":"moved"})", 400, "invalid result"},
        {"other walklist", R"({"voter_tid":"voter_d","walklist_tid":"walklist_w"})", 400,
         "That voter is not on that walklist"},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken afresh for each case, since accepted knocks raise the count along the way and a
        // refused one must leave it where it was.
        const long before = results();
        const auto r = raw("/api/canvass", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.error.empty()) {
            ++accepted;
            EXPECT_EQ(r.json(), (Json{{"ok", true}}));
            ASSERT_TRUE(result_of(c.stored));
        } else {
            EXPECT_EQ(r.json(), (Json{{"error", c.error}}));
            EXPECT_EQ(results(), before);
        }
    }
    // Two refused cases name voter_d, one for a result in the wrong case and one for the wrong
    // walklist. Neither may leave a row behind.
    EXPECT_FALSE(result_of("voter_d"));
    EXPECT_EQ(kicks, accepted);  // the admin copy is asked once per accepted knock request

    // The knock is the signed-in canvasser's, on the walklist that holds the door.
    const auto k = client.post("/api/canvass", Json{{"voter_id", vid["voter_a"]}, {"canvasser_id", 77}, {"walklist_id", wl_w},
                                                    {"recorded_at", "2024-05-01T10:00:00Z"}, {"result", "Moved"},
                                                    {"result_tid", "result_k1"}});
    ASSERT_EQ(k.status, 200) << k.body;
    // The request claimed canvasser 77 and the ward walklist. The stored row must show the
    // session's canvasser and the walklist of voter_a's door instead, so a client cannot record a
    // knock in another's name.
    auto stored = result_of("voter_a");
    EXPECT_EQ((*stored)["canvasser_tid"].as_text(), me);
    EXPECT_EQ((*stored)["walklist_id"].as_int(), wl_n);
    EXPECT_EQ((*stored)["result_tid"].as_text(), "result_k1");
    // A stale knock answers alike and changes nothing.
    const auto stale = client.post("/api/canvass", Json{{"voter_tid", "voter_a"}, {"recorded_at", "2024-05-01T09:00:00Z"}});
    EXPECT_EQ(stale.json(), (Json{{"ok", true}}));
    // The second knock was recorded at 09:00 and the stored one at 10:00, so the older one loses
    // although it arrived later. This lets an offline phone send its queue late without undoing
    // newer work.
    EXPECT_EQ((*result_of("voter_a"))["result"].as_text(), "Moved");
    // Another voter's result_tid is refused by the writer.
    const auto reused = client.post("/api/canvass", Json{{"voter_tid", "voter_e"}, {"result_tid", "result_k1"}});
    // result_k1 already belongs to voter_a's knock. Accepting it for voter_e would let one id
    // stand for two knocks.
    EXPECT_EQ(reused.status, 400);
    EXPECT_FALSE(result_of("voter_e"));
}

TEST_P(Knocks, BatchTable) {
    // A missing list, an object, a text, an empty list and null all get the same refusal, so the
    // check is on the type as well as on the length.
    for (const Json& body : {Json::object(), Json{{"results", Json::object()}}, Json{{"results", "x"}},
                             Json{{"results", Json::array()}}, Json{{"results", nullptr}}}) {
        const auto r = client.post("/api/canvass/batch", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.json(), (Json{{"error", "results must be a non-empty list"}}));
    }
    EXPECT_EQ(raw("/api/canvass/batch", "[1]").error(), "Send the request as a JSON object.");
    Json too_many = Json::array();
    // One record over the limit, each naming a known voter, so the size alone is the reason for
    // the refusal. The whole batch is turned down; the first 500 are not stored.
    for (int i = 0; i < 501; ++i) too_many.push_back(Json{{"voter_tid", "voter_a"}});
    const auto big = client.post("/api/canvass/batch", Json{{"results", too_many}});
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.json(), (Json{{"error", "Too many records in one batch (max 500)"}}));
    // Checked after all the malformed requests together: none of them may have stored a knock or
    // asked for an admin copy.
    EXPECT_EQ(results(), 0);
    EXPECT_EQ(kicks, 0);

    // Good and bad records are mixed to show that each is judged by itself and that a bad one does
    // not stop those after it. The last reuses the id that voter_b's knock took earlier in the
    // same batch, so ids must be checked against records just applied.
    const Json batch = Json::array({Json{{"voter_tid", "voter_zz"}, {"result_tid", "result_bad"}},
                                    Json{{"voter_id", vid["voter_b"]}, {"result_tid", "result_good"}},
                                    Json{{"voter_tid", "voter_a"}},  // no result_tid: null in applied
                                    5, "x", nullptr,
                                    Json{{"voter_tid", "voter_w"}, {"result_tid", "result_w"}},
                                    Json{{"voter_tid", "voter_c"}, {"result_tid", "result_good"}}});
    // The eight records split into two applied and six rejected, each list in the order sent. A
    // null record is treated as an empty knock with an unknown voter, unlike 5 and "x", which are
    // refused for not being objects.
    const Json want{{"applied", Json::array({"result_good", nullptr})},
                    {"rejected", Json::array({Json{{"result_tid", "result_bad"}, {"error", "Unknown voter for this station"}},
                                              Json{{"result_tid", nullptr}, {"error", "Each knock must be a JSON object."}},
                                              Json{{"result_tid", nullptr}, {"error", "Each knock must be a JSON object."}},
                                              Json{{"result_tid", nullptr}, {"error", "Unknown voter for this station"}},
                                              Json{{"result_tid", "result_w"}, {"error", "region_not_set"}},
                                              Json{{"result_tid", "result_good"},
                                               {"error", "This result_tid already belongs to another knock."}}})}};
    // Sending a batch again must be harmless, as a phone that lost the reply will do so.
    // result_good is accepted again for the same voter, and the knock without an id lands on
    // voter_a's existing row, so the count stays at 2.
    for (int round = 1; round <= 2; ++round) {  // the same batch again: the same reply, no new knock
        const auto r = client.post("/api/canvass/batch", Json{{"results", batch}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json(), want) << round;
        EXPECT_EQ(results(), 2);
        EXPECT_EQ(kicks, round);
    }
    // Every record refused: still one request to the admin copy.
    const auto none = client.post("/api/canvass/batch", Json{{"results", Json::array({Json{{"voter_id", 0}}})}});
    EXPECT_EQ(none.json(), (Json{{"applied", Json::array()},
                                 {"rejected", Json::array({Json{{"result_tid", nullptr},
                                                                {"error", "Unknown voter for this station"}}})}}));
    // Two rounds and this fully refused batch make three. A batch asks for the copy once per
    // processed request, whereas a refused single knock does not ask at all.
    EXPECT_EQ(kicks, 3);
}

TEST_P(Knocks, Statistics) {
    // With no knocks the answer is an empty object: canvassers without results are left out, not
    // listed with zeros.
    EXPECT_EQ(client.get("/api/stats").json(), Json::object());
    const auto other = account(code, "ann2", "Ann Wanjiru");
    auto d = db(code);
    int n = 0;
    // Writes rows directly, because the knock route would refuse an unknown result and always
    // records the signed-in canvasser, and this test needs both kinds of odd row.
    auto put = [&](const std::string& voter, const std::string& who, const std::string& result) {
        // Knocks on distinct walklists keep one row each per voter.
        const auto wl = walklist(*d, "walklist_s" + std::to_string(++n), "S", std::nullopt);
        d->execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, canvassed_at) "
                   "VALUES (?, ?, ?, ?, ?, '2024-05-01 10:00:00')",
                   {"result_s" + std::to_string(n), vid[voter], wl, who, result});
    };
    for (const char* v : {"voter_a", "voter_b", "voter_c"}) put(v, me, "Not Home");
    put("voter_d", me, "Moved");
    // A result outside the known types still has to be counted: it gets a key of its own and goes
    // into the total.
    put("voter_a", other, "Gone fishing");
    put("voter_b", "canvasser_nobody", "Moved");  // no account: not counted
    const auto r = client.get("/api/stats");
    ASSERT_EQ(r.status, 200) << r.body;
    Json jo_counts = Json::object(), ann_counts = Json::object();
    // Every known type must appear in the answer even when it is zero, so both expected objects
    // are filled with zeros first and the real counts are laid over them.
    for (auto t : ::canvass::field::RESULT_TYPES) jo_counts[std::string(t)] = ann_counts[std::string(t)] = 0;
    jo_counts["Not Home"] = 3;
    jo_counts["Moved"] = 1;
    // Three "Not Home" and one "Moved" give jo a total of 4. The knock by the unknown canvasser
    // goes to nobody's total.
    jo_counts.update(Json{{"TOTAL", 4}, {"typed_id", me}, {"distance_miles", 0.0}});
    ann_counts.update(Json{{"Gone fishing", 1}, {"TOTAL", 1}, {"typed_id", other}, {"distance_miles", 0.0}});
    EXPECT_EQ(r.json(), (Json{{"Jo Kamau", jo_counts}, {"Ann Wanjiru", ann_counts}}));
    // The raw text is searched because a comparison of parsed numbers can take 0 and 0.0 as equal,
    // and the decimal form is part of what clients receive.
    EXPECT_NE(r.body.find("\"distance_miles\":0.0"), std::string::npos);
}

// Tests the accepted side of the limit that the batch table exceeds by one. It uses the plain
// fixture, so it runs once, on the local file.
TEST_F(StationMode, BatchOfExactlyFiveHundred) {
    auto d = db("ABC");
    const auto wl = walklist(*d, "walklist_n", "North", jo);
    voter(*d, door(*d, wl, 1, -1.28, 36.81), "voter_a");
    ASSERT_EQ(sign_in("jo").status, 200);
    Json records = Json::array();
    // The ids all differ but the voter is the same, so all 500 are applied while the table keeps a
    // single row for that voter on that walklist.
    for (int i = 0; i < 500; ++i) records.push_back(Json{{"voter_tid", "voter_a"}, {"result_tid", "result_" + std::to_string(i)}});
    const auto r = client.post("/api/canvass/batch", Json{{"results", records}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["applied"].size(), 500u);
    EXPECT_EQ(r.json()["rejected"], Json::array());
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM canvass_results")->as_int(), 1);
}

// The flag chooses the storage, false for the local file and true for the pipeline, and the second
// argument puts that choice into the test name so that a failure says which storage broke.
INSTANTIATE_TEST_SUITE_P(Storage, Knocks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Pipeline") : std::string("File"); });

}  // namespace
}  // namespace canvass::store::station_mode
