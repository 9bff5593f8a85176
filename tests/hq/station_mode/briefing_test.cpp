// "Where should I start?" in station mode: the caller's eligible walklists ranked from his own
// station database, with the model's text (cached per canvasser and facts) or the rules' text.
#include <gtest/gtest.h>

#include "assist/facts.h"
#include "assist/model.h"
#include "core/numbers.h"
#include "fakes/fake_model.h"
#include "station_mode_fixture.h"
#include "support/test_certs.h"

namespace canvass::store::station_mode {
namespace {

using testing::FakeModel;
using testing::PeerAnswer;

constexpr const char* kBriefKey = "sk-briefing-test";

struct Briefing : StationMode {
    testing::TempDir certs_dir{"briefing_certs"};
    testing::TestCerts certs = testing::make_test_certs(certs_dir.path());
    FakeModel model{certs};
    int knocks = 0;

    void SetUp() override {
        StationMode::SetUp();
        env.set("ANTHROPIC_API_KEY", kBriefKey);
        env.set("ANTHROPIC_BASE_URL", model.url());
        env.set("ANTHROPIC_MODEL", std::nullopt);
        env.set("AI_DAILY_CAP", std::nullopt);
        env.set("AI_CACHE_SECONDS", std::nullopt);
        auto& a = assist::assist_state(ctx);
        a.ca_file = certs.ca_cert.string();
        a.say = [](const std::string&) {};
    }
    void TearDown() override {
        // Walklist names, region labels and numbers leave; nothing about people or places.
        for (const auto& call : model.calls())
            for (const char* secret : {"Jo Kamau", "Voter", "Moi Ave", "-1.2", "36.8", "walklist_", "canvasser_",
                                       "voter_", "address_", "\"id\"", "\"done\"", "area_km2"})
                EXPECT_EQ(call.body.find(secret), std::string::npos) << secret << " in " << call.body;
        StationMode::TearDown();
    }
    std::int64_t knock(StationDB& d, std::int64_t wid, std::int64_t door_id) {
        const auto v = voter(d, door_id, "voter_" + std::to_string(++knocks));
        d.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result) "
                  "VALUES (?, ?, ?, ?, 'Supporter')",
                  {"result_" + std::to_string(knocks), v, wid, jo});
        return v;
    }
    static void miles(StationDB& d, std::int64_t wid, const sql::Value& m) {
        d.execute("UPDATE walklists SET distance_miles = ? WHERE id = ?", {m, wid});
    }
    Json brief() {
        const auto r = client.get("/api/ai/briefing");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    static std::vector<std::string> names(const Json& b) {
        std::vector<std::string> out;
        for (const auto& f : b["ranked"]) out.push_back(f["name"]);
        return out;
    }
};

TEST_F(Briefing, CallersThatAreNotCanvassersAreRefused) {
    EXPECT_EQ(client.get("/api/ai/briefing").status, 401);
    ASSERT_EQ(client.post("/api/login", Json{{"username", "boss"}, {"password", "pw1234"}}).status, 200);
    const auto r = client.get("/api/ai/briefing");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error(), "Sign in as a canvasser");
    EXPECT_EQ(client.post("/api/ai/briefing", Json::object()).status, 501);
}

TEST_F(Briefing, NothingRankedTakesTheRuleSentencesWithoutTheModel) {
    ASSERT_EQ(sign_in("jo").status, 200);
    const std::string none = "You have no assigned walklists yet. Ask your supervisor to assign you one.";
    auto d = db("ABC");
    const auto want = [&](const std::string& text, int finished) {
        const Json b = brief();
        EXPECT_EQ(b, (Json{{"source", "rules"}, {"text", text}, {"ranked", Json::array()}, {"finished", finished}}));
    };
    want(none, 0);
    // Someone else's walklist, and his own one he may not work while his region is not set.
    walklist(*d, "walklist_ann", "Ann's", ann, "national", std::nullopt, std::nullopt, 5);
    walklist(*d, "walklist_w", "Ward walk", jo, "ward", "1441", std::nullopt, 5);
    want(none, 0);
    // One eligible walklist whose doors are all done.
    const auto wid = walklist(*d, "walklist_n", "Nat", jo, "national", std::nullopt, std::nullopt, 2);
    knock(*d, wid, door(*d, wid, 1, -1.28, 36.80));
    knock(*d, wid, door(*d, wid, 2, -1.29, 36.81));
    want("All your assigned walklists are finished.", 1);
    EXPECT_EQ(model.call_count(), 0u);
}

TEST_F(Briefing, EligibleWalklistsRankedByDoorsPerMileThenRemaining) {
    env.set("ANTHROPIC_API_KEY", std::nullopt);  // the rules write the text
    ASSERT_EQ(sign_in("jo").status, 200);
    auto d = db("ABC");
    // Alpha: 10 doors over 2 miles (5.0 a mile); three located doors, one at (0, 0) and one
    // without a position, which the area leaves out.
    const auto alpha = walklist(*d, "walklist_a", "Alpha", jo, "national", std::nullopt, std::nullopt, 10);
    miles(*d, alpha, 2.0);
    door(*d, alpha, 1, -1.2800, 36.8000);
    door(*d, alpha, 2, -1.2900, 36.8000);
    door(*d, alpha, 3, -1.2850, 36.8100);
    door(*d, alpha, 4, 0.0, 0.0);
    d->execute("UPDATE addresses SET lat = NULL WHERE id = ?", {door(*d, alpha, 5, -1.3, 36.9)});
    // Beta: the same 5.0 a mile with more doors left, so first.
    const auto beta = walklist(*d, "walklist_b", "Beta", jo, "national", std::nullopt, std::nullopt, 20);
    miles(*d, beta, 4.0);
    // Gamma: a route of 0.05 miles counts as no doors per mile; two doors done, one voter twice.
    const auto gamma = walklist(*d, "walklist_g", "Gamma", jo, "national", std::nullopt, std::nullopt, 50);
    miles(*d, gamma, 0.05);
    const auto g1 = door(*d, gamma, 1, -1.3, 36.7);
    knock(*d, gamma, g1);
    knock(*d, gamma, g1);
    // Outside his region: left out entirely.
    walklist(*d, "walklist_x", "Aardvark", jo, "ward", "1441", std::nullopt, 99);

    const Json b = brief();
    EXPECT_EQ(names(b), (std::vector<std::string>{"Beta", "Alpha", "Gamma"}));
    EXPECT_EQ(b["finished"], 0);
    EXPECT_EQ(b["source"], "rules");
    EXPECT_EQ(b["text"], "Start with Beta: 20 doors left, about 5.0 doors per mile of walking. Then Alpha.");

    const double area = assist::area_km2({{-1.28, 36.80}, {-1.29, 36.80}, {-1.285, 36.81}});
    const Json& a = b["ranked"][1];
    EXPECT_EQ(a, (Json{{"id", alpha}, {"name", "Alpha"}, {"region", "National"}, {"doors", 10}, {"done", 0},
                      {"remaining", 10}, {"route_miles", 2.0}, {"area_km2", core::round_half_even(area, 2)},
                      {"doors_per_km2", static_cast<std::int64_t>(core::round_half_even(3 / area, 0))},
                      {"doors_per_mile", 5.0}}));
    EXPECT_EQ(b["ranked"][2]["done"], 2);
    EXPECT_EQ(b["ranked"][2]["remaining"], 48);
    EXPECT_EQ(b["ranked"][2]["doors_per_mile"], nullptr);
    EXPECT_EQ(b["ranked"][0]["doors_per_km2"], nullptr);  // no located doors
}

TEST_F(Briefing, TheModelSeesOnlyThePayloadAndItsTextIsCached) {
    ASSERT_EQ(sign_in("jo").status, 200);
    auto d = db("ABC");
    const auto beta = walklist(*d, "walklist_b", "Beta", jo, "national", std::nullopt, std::nullopt, 20);
    miles(*d, beta, 4.0);
    const auto done = walklist(*d, "walklist_d", "Done", jo, "national", std::nullopt, std::nullopt, 1);
    knock(*d, done, door(*d, done, 1, -1.28, 36.8));
    model.answer_text("Start with Beta, it is dense.");

    Json b = brief();
    EXPECT_EQ(b["source"], "ai");
    EXPECT_EQ(b["text"], "Start with Beta, it is dense.");
    EXPECT_EQ(b["finished"], 1);
    ASSERT_EQ(model.call_count(), 1u);
    EXPECT_EQ(model.last_body()["system"], assist::SYSTEM_BRIEFING);
    EXPECT_EQ(model.last_body()["max_tokens"], 300);
    EXPECT_EQ(model.last_facts_text(),
              R"({"walklists_in_priority_order": [{"name": "Beta", "region": "National", "doors": 20, )"
              R"("remaining": 20, "route_miles": 4.0, "doors_per_mile": 5.0, "doors_per_km2": null}], )"
              R"("finished_walklists": 1})");
    // The same facts again: from the cache.
    EXPECT_EQ(brief(), b);
    EXPECT_EQ(model.call_count(), 1u);

    // A knock changes the facts: asked again; a failed call gives the rules, and so does the
    // cached failure, without another call.
    const auto b1 = door(*d, beta, 1, -1.28, 36.8);
    knock(*d, beta, b1);
    model.then(PeerAnswer::json(500, "{}"));
    b = brief();
    EXPECT_EQ(b["source"], "rules");
    EXPECT_EQ(b["text"], "Start with Beta: 19 doors left, about 4.8 doors per mile of walking.");
    EXPECT_EQ(brief()["source"], "rules");
    EXPECT_EQ(model.call_count(), 2u);

    // Blanks from the model are no text, and neither is an answer that comes too late.
    knock(*d, beta, b1);
    model.then(FakeModel::text(" \n "));
    EXPECT_EQ(brief()["source"], "rules");
    EXPECT_EQ(model.call_count(), 3u);
    PeerAnswer slow = FakeModel::text("Too late to matter.");
    slow.delay = std::chrono::milliseconds(3000);
    assist::assist_state(ctx).timeout_s = 0.3;
    env.set("AI_CACHE_SECONDS", "0");
    model.then(slow);
    EXPECT_EQ(brief()["source"], "rules");
    EXPECT_EQ(model.call_count(), 4u);
    env.set("AI_CACHE_SECONDS", std::nullopt);

    // A cap that is not a whole number makes no call and still answers.
    knock(*d, beta, b1);
    env.set("AI_DAILY_CAP", "many");
    b = brief();
    EXPECT_EQ(b["source"], "rules");
    EXPECT_EQ(b["text"], "Start with Beta: 17 doors left, about 4.2 doors per mile of walking.");
    EXPECT_EQ(model.call_count(), 4u);
    env.set("AI_DAILY_CAP", std::nullopt);

    // Another canvasser with the same facts is asked for on his own.
    db("ABC")->execute("UPDATE walklists SET assigned_to_tid = ? WHERE id IN (?, ?)", {ann, beta, done});
    ASSERT_EQ(sign_in("ann").status, 200);
    EXPECT_EQ(brief()["source"], "ai");
    EXPECT_EQ(model.call_count(), 5u);
}

}  // namespace
}  // namespace canvass::store::station_mode
