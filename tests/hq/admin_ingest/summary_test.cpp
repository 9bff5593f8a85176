// The note on the day from a seeded copy: the rule text with the model off, and against the fake
// messages service the exact request, the label swap, the fallbacks, the cache and the budget.
#include <gtest/gtest.h>

#include "assist/model.h"
#include "fakes/fake_model.h"
#include "hq/admin_ingest/dashboards_fixture.h"
#include "support/test_certs.h"

namespace canvass::store::admin_ingest {
namespace {

using testing::PeerAnswer;

// Seeds the platform's field tables, asks the admin summary route for its note and checks the
// text, the totals and the list of walklists needing attention. Without an API key rules write the
// text; with one, the facts go to a local fake of the messages service with canvassers under
// labels such as C1, and labels in the reply turn back into names. Tests queue the fake's replies
// before asking, and move the app's clock to age the cache and start a new day. After each model
// test, TearDown searches the recorded requests for names, ids and the key.
constexpr const char* kKey = "sk-summary-test-key";

struct Summary : Dashboards {
    // Expects 200 whatever the model does: a failing or capped model changes the source of the
    // note, not the status.
    Json summary() {
        auto r = get("/api/v2/admin/summary");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
};

TEST_F(Summary, RulesWriteTheNoteWhenTheModelIsOff) {
    env.set("ANTHROPIC_API_KEY", std::nullopt);
    // With no doors at all the share is given as 0%, so the zero divisor has to be handled.
    EXPECT_EQ(summary(), Json({{"source", "rules"},
                               {"text", "0 of 0 doors done (0%) across 0 walklists."},
                               {"overall", {{"walklists", 0}, {"doors", 0}, {"done", 0}, {"unassigned_walklists", 0}}},
                               {"attention", Json::array()}}));

    canvasser("canvasser_1", "station_A", "Ann");
    walklist("walklist_a", "station_A", "A", "canvasser_1", 10, 5);
    walklist("walklist_b", "station_S", "B", std::nullopt, 8, 0);
    // The last argument puts the copy's receipt two days back, outside the 24 hours, so A counts
    // as not knocked.
    result("result_old", "station_A", "walklist_a", "canvasser_1", "Supporter", "2026-11-01 08:00:00", "2 days");
    // 5 of 18 is 27.8%, rounded to 28. B has no knocks either, but without a canvasser it is
    // counted as unassigned and left out of attention.
    EXPECT_EQ(summary(), Json({{"source", "rules"},
                               {"text", "5 of 18 doors done (28%) across 2 walklists. 1 walklist(s) have no canvasser. "
                                        "No knocks in the last 24 hours on: A."},
                               {"overall", {{"walklists", 2}, {"doors", 18}, {"done", 5}, {"unassigned_walklists", 1}}},
                               {"attention", {"A"}}}));

    // An empty name or a canvasser not copied counts as unassigned; finished and over-done
    // walklists, and one knocked today (by the time the copy received it), need no attention;
    // of two walklists sharing a name, the one without knocks does.
    canvasser("canvasser_blank", "station_A", "");
    walklist("walklist_c", "station_A", "C", "canvasser_blank", 4, 0);
    walklist("walklist_d", "station_A", "D", "canvasser_gone", 4, 0);
    walklist("walklist_e", "station_A", "E", "canvasser_1", 4, 4);
    walklist("walklist_f", "station_A", "F", "canvasser_1", 4, 6);
    walklist("walklist_g", "station_A", "G", "canvasser_1", 4, 1);
    result("result_g", "station_A", "walklist_g", "canvasser_1", "Supporter", "2025-01-01 08:00:00");
    walklist("walklist_h1", "station_A", "H", "canvasser_1", 4, 1);
    walklist("walklist_h2", "station_S", "H", "canvasser_1", 4, 1);
    result("result_h", "station_A", "walklist_h1", "canvasser_1", "Supporter", "2026-11-01 08:00:00");
    const Json s = summary();
    // Doors are 10 + 8 + 7 times 4 = 46. Done is 5 + 4 + 6 + 1 + 1 + 1 = 18, so the 6 done of F's
    // 4 doors count in full. Unassigned are B, C and D.
    EXPECT_EQ(s["overall"], Json({{"walklists", 9}, {"doors", 46}, {"done", 18}, {"unassigned_walklists", 3}}));
    // H stands for walklist_h2; the knock belongs to walklist_h1, and knocks are matched by tid
    // and not by name.
    EXPECT_EQ(s["attention"], Json({"A", "H"}));
}

// Turns the model on and sends its requests to the fake. The members depend on their order: the
// certificates are written into certs_dir and the fake is built from them, so the directory must
// be declared first and is removed last.
struct SummaryWithModel : Summary {
    testing::TempDir certs_dir{"summary_certs"};
    testing::TestCerts certs = testing::make_test_certs(certs_dir.path());
    testing::FakeModel model{certs};
    std::vector<std::string> lines;

    void SetUp() override {
        Summary::SetUp();
        env.set("ANTHROPIC_API_KEY", kKey);
        env.set("ANTHROPIC_BASE_URL", model.url());
        // Unset, these three fall back to defaults the tests rely on: the model name in the
        // request, a daily cap high enough not to interfere, and a cache time between 599 and 601
        // seconds.
        env.set("ANTHROPIC_MODEL", std::nullopt);
        env.set("AI_DAILY_CAP", std::nullopt);
        env.set("AI_CACHE_SECONDS", std::nullopt);
        auto& a = assist::assist_state(ctx);
        // The fake's certificate comes from the test's own authority, which the client has to be
        // told to accept.
        a.ca_file = certs.ca_cert.string();
        // Collects the log lines, for the failure test to compare and for TearDown to search for
        // the key.
        a.say = [this](const std::string& line) { lines.push_back(line); };
    }
    void TearDown() override {
        // Of the campaign's data only walklist names, labels and counts ever leave.
        for (const auto& call : model.calls())
            for (const char* secret : {"Ann", "Ben", "Joy", "Voter Secret", "Moi Avenue", "1.2345", "36.8765",
                                       "canvasser_", "voter_", "walklist_", kKey})
                EXPECT_EQ(call.body.find(secret), std::string::npos) << secret << " in " << call.body;
        // An error line may quote what went wrong, but not the key.
        for (const auto& line : lines) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
        Summary::TearDown();
    }
    // Ten canvassers C1..C10 in walklist name order: Ann, Ben, then eight more, Joy last.
    void ten_canvassers() {
        const char* names[] = {"Ann", "Ben", "Cy", "Di", "Ed", "Flo", "Gus", "Hal", "Ivy", "Joy"};
        for (int i = 0; i < 10; ++i) {
            const std::string tid = "canvasser_" + std::to_string(i);
            canvasser(tid, "station_A", names[i]);
            // Walk a to Walk j sort in the order of the canvassers, which makes Ann C1 and Joy
            // C10. None has a knock.
            walklist("walklist_" + std::to_string(i), "station_A", "Walk " + std::string(1, char('a' + i)), tid, 10, i);
        }
    }
};

TEST_F(SummaryWithModel, TheRequestHoldsOnlyTheFactsInTheirOrder) {
    canvasser("canvasser_1", "station_A", "Ann");
    walklist("walklist_1", "station_A", "Nyerí", "canvasser_1", 10, 4);
    walklist("walklist_2", "station_A", "Zed", std::nullopt, 5, 0);
    walklist("walklist_3", "station_S", "Zed", "canvasser_1", 6, 1);
    result("result_1", "station_A", "walklist_1", "canvasser_1", "Supporter", "2026-11-01 08:00:00");
    result("result_2", "station_A", "walklist_1", "canvasser_1", "Supporter", "2026-11-01 08:01:00");
    result("result_3", "station_A", "walklist_2", "canvasser_1", "Supporter", "2026-11-01 08:02:00");
    model.answer_text("C1 is on track.");
    const Json s = summary();
    EXPECT_EQ(s["source"], "ai");
    // The model wrote C1; the name is put in only after the reply has come back.
    EXPECT_EQ(s["text"], "Ann is on track.");
    ASSERT_EQ(model.call_count(), 1u);
    const auto call = model.calls()[0];
    EXPECT_EQ(call.header("x-api-key"), kKey);
    EXPECT_EQ(call.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(model.last_body()["model"], "claude-haiku-5-5");
    EXPECT_EQ(model.last_body()["max_tokens"], 300);
    EXPECT_EQ(model.last_body()["system"], assist::SYSTEM_SUMMARY);
    // Members in their order, the accented name as itself, each Zed with its own knock count.
    EXPECT_EQ(model.last_facts_text(),
              "{\"overall\": {\"walklists\": 3, \"doors\": 21, \"done\": 5, \"unassigned_walklists\": 1}, "
              "\"no_knocks_in_24h\": [\"Zed\"], \"walklists\": ["
              "{\"name\": \"Nyerí\", \"canvasser\": \"C1\", \"doors\": 10, \"done\": 4, \"remaining\": 6, \"knocks_last_24h\": 2}, "
              "{\"name\": \"Zed\", \"canvasser\": null, \"doors\": 5, \"done\": 0, \"remaining\": 5, \"knocks_last_24h\": 1}, "
              "{\"name\": \"Zed\", \"canvasser\": \"C1\", \"doors\": 6, \"done\": 1, \"remaining\": 5, \"knocks_last_24h\": 0}]}");
}

TEST_F(SummaryWithModel, LabelsComeBackAsNames) {
    ten_canvassers();
    // C1 is also the start of C10: replacing it as plain text would turn C10 into Ann0.
    model.answer_text("C1 and C10 are behind; C2 is done.");
    EXPECT_EQ(summary()["text"], "Ann and Joy are behind; Ben is done.");
    // A name that holds a label is inserted as written, never scanned again.
    platform.q("UPDATE field_canvassers SET full_name = 'Team C2' WHERE canvasser_tid = 'canvasser_0'");
    EXPECT_EQ(summary()["text"], "Team C2 and Joy are behind; Ben is done.");
    EXPECT_EQ(model.call_count(), 1u);  // the same facts: the cached labelled text, this request's names
}

TEST_F(SummaryWithModel, AnyFailureGivesTheRulesAndIsKept) {
    walklist("walklist_1", "station_A", "A", std::nullopt, 10, 0);
    const std::string rules = "0 of 10 doors done (0%) across 1 walklists. 1 walklist(s) have no canvasser.";
    PeerAnswer slow = testing::FakeModel::text("late");
    slow.delay = std::chrono::milliseconds(3000);
    // The slow reply takes 3 seconds against a limit of 0.3, so that case ends in a time-out.
    assist::assist_state(ctx).timeout_s = 0.3;
    struct Case {
        const char* name;
        PeerAnswer answer;
        const char* line;
    } cases[] = {
        {"blanks", testing::FakeModel::text("  \n "), ""},
        {"no content", PeerAnswer::json(200, R"({"id": "m"})"), ""},
        {"status 500", PeerAnswer::json(500, "{}"), "[ai] API answered 500"},
        {"time-out", slow, "[ai] Timeout: "},
    };
    // Without this the first failure would be kept, and the later cases, having the same facts,
    // would not reach the model.
    env.set("AI_CACHE_SECONDS", "0");
    for (auto& c : cases) {
        lines.clear();
        model.then(c.answer);
        const Json s = summary();
        EXPECT_EQ(s["source"], "rules") << c.name;
        EXPECT_EQ(s["text"], rules) << c.name;
        // An empty line in the table means that nothing may be logged: a reply without usable text
        // falls back silently, while an error status or a time-out says why.
        if (*c.line) {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            // rfind from position 0 tests for a prefix; the rest of the line may vary.
            EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.name << ": " << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }
    }
    // A failure is cached like a text: the same facts ask nobody for the cache's time.
    env.set("AI_CACHE_SECONDS", std::nullopt);
    // One second past the default cache time, so nothing kept earlier can answer.
    app.clock().advance(601);
    const auto before = model.call_count();
    model.then(PeerAnswer::json(500, "{}"));
    EXPECT_EQ(summary()["source"], "rules");
    EXPECT_EQ(summary()["source"], "rules");
    // Two requests, one call: the second got its rules from the kept failure.
    EXPECT_EQ(model.call_count(), before + 1);
}

TEST_F(SummaryWithModel, CacheAndBudgetDecideWhenTheModelIsAsked) {
    walklist("walklist_1", "station_A", "A", std::nullopt, 10, 0);
    EXPECT_EQ(summary()["source"], "ai");
    app.clock().advance(599);
    EXPECT_EQ(summary()["source"], "ai");
    EXPECT_EQ(model.call_count(), 1u);
    // A new knock changes the facts, so the cached note no longer fits and the model is asked
    // although the cache time is not over.
    result("result_1", "station_A", "walklist_1", "canvasser_1", "Supporter", "2026-11-01 08:00:00");
    summary();
    EXPECT_EQ(model.call_count(), 2u);

    env.set("AI_CACHE_SECONDS", "0");
    env.set("AI_DAILY_CAP", "2");
    // Both calls so far fell on the first day and would already use up a cap of 2; the next day
    // starts from zero.
    app.clock().advance(86400);
    as_admin();  // a new day, a new session
    summary();
    summary();
    EXPECT_EQ(summary()["source"], "rules");
    // Calls three and four use up the day's cap; the third request is answered by the rules
    // without a call.
    EXPECT_EQ(model.call_count(), 4u);
    app.clock().advance(86400);
    as_admin();
    EXPECT_EQ(summary()["source"], "ai");
    EXPECT_EQ(model.call_count(), 5u);

    // A cap that is no whole number counts as 0: the rules answer, without a call.
    result("result_2", "station_A", "walklist_1", "canvasser_1", "Supporter", "2026-11-01 09:00:00");
    env.set("AI_DAILY_CAP", "many");
    const auto r = get("/api/v2/admin/summary");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["source"], "rules");
    EXPECT_EQ(model.call_count(), 5u);
}

TEST_F(SummaryWithModel, TheModelSeesAtMost15NamesAnd40Lines) {
    canvasser("canvasser_1", "station_A", "Ann");
    for (int i = 0; i < 50; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "W%02d", i);
        // W00 to W19 have a canvasser and no knock, so they need attention; the other 30 are
        // unassigned.
        walklist("walklist_" + std::to_string(i), "station_A", name, i < 20 ? std::optional<std::string>("canvasser_1") : std::nullopt, 5, 1);
    }
    const Json s = summary();
    // The route's own answer lists all 20. Only the facts for the model are cut, to 15 names and
    // 40 walklists, while their totals still cover all 50.
    EXPECT_EQ(s["attention"].size(), 20u);
    EXPECT_EQ(s["overall"]["walklists"], 50);
    const Json facts = Json::parse(model.last_facts_text());
    EXPECT_EQ(facts["no_knocks_in_24h"].size(), 15u);
    EXPECT_EQ(facts["walklists"].size(), 40u);
    EXPECT_EQ(facts["overall"]["walklists"], 50);
    EXPECT_EQ(facts["overall"]["unassigned_walklists"], 30);
}

}  // namespace
}  // namespace canvass::store::admin_ingest
