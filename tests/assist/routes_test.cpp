// The language-model routes on canvassing.db: who may call them, the briefing's walklists and
// ranking, the daily note's rows, labels and attention list, and what the model is shown.
#include <gtest/gtest.h>

#include "assist/briefing.h"
#include "assist/model.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "fakes/fake_model.h"
#include "sql/row_json.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "support/sessions.h"
#include "support/test_app.h"
#include "support/test_certs.h"

namespace canvass::assist {
namespace {

using testing::FakeModel;
using testing::PeerAnswer;
using web::Json;

constexpr const char* kRoutesKey = "sk-routes-test";

// Members are built in this order and destroyed in reverse. The fake model needs the certificates,
// the environment needs the model's URL, and the app's database must exist before the fixture adds
// a campaign to it.
struct AiRoutes : ::testing::Test {
    testing::TempDir certs_dir{"ai_routes_certs"};
    testing::TestCerts certs = testing::make_test_certs(certs_dir.path());
    FakeModel model{certs};
    // With no key set, each test starts on the rule-based answers until it calls model_on(). The
    // base URL already points at the fake model, so turning the key on sends calls there.
    testing::ScopedEnv env{{"ANTHROPIC_API_KEY", std::nullopt},
                           {"ANTHROPIC_BASE_URL", model.url()},
                           {"ANTHROPIC_MODEL", std::nullopt},
                           {"AI_DAILY_CAP", std::nullopt},
                           {"AI_CACHE_SECONDS", std::nullopt},
                           {"FIELD_API", std::nullopt}};
    testing::TestApp app;
    testing::Fixture f{app.db_path()};
    web::TestClient& client = app.client();
    testing::Made camp = f.campaign("Amani");

    void SetUp() override {
        auto& a = assist_state(app.context());
        a.ca_file = certs.ca_cert.string();
        a.say = [](const std::string&) {};
    }
    // Runs after each test over all recorded calls, so a leak fails the test that caused it. The
    // search covers the raw body, so a test that uses the model must not pick these words as
    // walklist names.
    void TearDown() override {
        for (const auto& call : model.calls())
            for (const char* secret : {"Wanjiru", "Moi Ave", "36.8", "\"id\"", kRoutesKey, "Amina", "Otieno"})
                EXPECT_EQ(call.body.find(secret), std::string::npos) << secret << " in " << call.body;
    }
    // Takes effect without rebuilding the app: in the access test the status route goes from
    // disabled to enabled on the next request.
    void model_on() { env.set("ANTHROPIC_API_KEY", kRoutesKey); }
    void as_canvasser(const Json& id) { testing::set_session(client, {{"role", "canvasser"}, {"user_id", id}}); }
    void as_admin() { testing::sign_in(client, {.user_id = 1, .role = "admin"}); }
    Json get(const std::string& path) {
        const auto r = client.get(path);
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        return r.json();
    }
    void sql(const std::string& statement, const sql::Params& args = {}) {
        auto db = f.db();
        db.execute(statement, args);
        db.commit();
    }
    // A canvassers row taken away under rows that still name it.
    void remove_canvasser(std::int64_t id) {
        // Walklists still point at this row. With foreign keys enforced, the delete could be
        // refused or could change those walklists too, and the tests need the dangling reference.
        auto db = sql::Db::open(app.db_path(), {.foreign_keys = false});
        db.execute("DELETE FROM canvassers WHERE id = ?", {id});
        db.commit();
    }
    // A walklist of `doors` doors (one voter each, no position) with `done` of them knocked.
    std::int64_t walklist(const std::string& name, std::optional<std::int64_t> who, int doors, int done,
                          std::optional<double> miles = std::nullopt, std::optional<std::int64_t> campaign = std::nullopt) {
        std::vector<testing::Door> list(static_cast<std::size_t>(doors), testing::Door{.voters = {"Wanjiru"}});
        const auto w = f.walklist(name, campaign ? campaign : camp.id, list, who);
        // Each door has one voter, so one knock finishes one door; `done` must not exceed `doors`,
        // or the index runs past the list. The 2020 date keeps these knocks out of the last 24
        // hours, so a walklist can be partly done and still stale.
        for (int i = 0; i < done; ++i) f.knock(w.doors[static_cast<std::size_t>(i)].voters[0].id, w.id, who, "Supporter", "2020-01-01 08:00:00");
        if (miles) sql("UPDATE walklists SET distance_miles = ? WHERE id = ?", {*miles, w.id});
        return w.id;
    }
    static std::vector<std::string> names(const Json& list) {
        std::vector<std::string> out;
        for (const auto& w : list) out.push_back(w.is_string() ? w.get<std::string>() : w["name"].get<std::string>());
        return out;
    }
};

// The status route answers 401 without a role, and an empty role counts as none, while the other
// two answer 403. Roles do not include one another: an admin is refused the briefing just as a
// canvasser is refused the summary.
TEST_F(AiRoutes, AccessComesFirst) {
    const auto amina = f.canvasser("amina", camp.id, "Amina");
    struct Case {
        Json session;
        std::string path;
        int status;
        std::string error;
    } cases[] = {
        {Json::object(), "/api/ai/status", 401, "Sign in required"},
        {{{"role", ""}}, "/api/ai/status", 401, "Sign in required"},
        {Json::object(), "/api/ai/briefing", 403, "Canvassers only"},
        {Json::object(), "/api/ai/summary", 403, "Admin only"},
        {{{"role", "admin"}}, "/api/ai/briefing", 403, "Canvassers only"},
        {{{"role", "canvasser"}, {"user_id", amina.id}}, "/api/ai/summary", 403, "Admin only"},
        {{{"role", "admin"}}, "/api/ai/status", 200, ""},
        {{{"role", "canvasser"}, {"user_id", amina.id}}, "/api/ai/status", 200, ""},
    };
    for (const auto& c : cases) {
        testing::set_session(client, c.session);
        const auto r = client.get(c.path);
        EXPECT_EQ(r.status, c.status) << c.session.dump() << " " << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(r.json(), (Json{{"enabled", false}, {"model", nullptr}}));
        }
    }
    // The last case's canvasser session is still in place, so only the key has changed.
    // ANTHROPIC_MODEL is unset, which makes the name reported here the default.
    model_on();
    EXPECT_EQ(get("/api/ai/status"), (Json{{"enabled", true}, {"model", "claude-haiku-5-5"}}));
}

TEST_F(AiRoutes, WalklistFactsCountDistinctVotersOfTheirOwnDoors) {
    const auto w = f.walklist("Own", camp.id,
                              {{.lat = 0.0, .lng = 36.80, .voters = {"Wanjiru", "Otieno"}},
                               {.lat = 0.01, .lng = 36.80, .voters = {"Amina"}},
                               {.lat = 0.0, .lng = 36.81},
                               {.lat = 0.0, .lng = 0.0},
                               {.street = "No position"}});
    const auto other = f.walklist("Other", camp.id, {{.voters = {"Baraka"}}});
    const auto v1 = w.doors[0].voters[0].id;
    // Three knocks are filed but one counts: a knock has to be filed under this walklist and also
    // belong to a voter at one of its doors. The second fails the first condition and the third
    // fails the other.
    f.knock(v1, w.id, std::nullopt, "Supporter");
    f.knock(w.doors[1].voters[0].id, other.id, std::nullopt);  // filed under another walklist
    f.knock(other.doors[0].voters[0].id, w.id, std::nullopt);  // another walklist's voter
    auto db = f.db();
    Json row = sql::row_json(*db.one("SELECT * FROM walklists WHERE id = ?", {w.id}));
    const auto facts = walklist_facts(db, row);
    EXPECT_EQ(facts["done"], 1);
    EXPECT_EQ(facts["doors"], 5);
    // Doors at latitude 0 are located; the door at (0, 0) and the one without a position are not.
    EXPECT_EQ(facts["area_km2"], core::round_half_even(area_km2({{0.0, 36.80}, {0.01, 36.80}, {0.0, 36.81}}), 2));
    // If area_km2 returned 0, the check above could pass with zeros on both sides. Near the
    // equator 0.01 degrees is about 1.11 km, so the triangle should be roughly 1.11 x 1.11 / 2 =
    // 0.62 km2.
    EXPECT_GT(facts["area_km2"].get<double>(), 0.5);
}

TEST_F(AiRoutes, BriefingRanksTheCanvassersEligibleWalklists) {
    const auto amina = f.canvasser("amina", camp.id, "Amina");
    const std::string none = "You have no assigned walklists yet. Ask your supervisor to assign you one.";
    as_canvasser(amina.id);
    EXPECT_EQ(get("/api/ai/briefing"), (Json{{"source", "rules"}, {"text", none}, {"ranked", Json::array()}, {"finished", 0}}));

    // Ward walklists while his region is unset, and outside his region once set: left out.
    const auto ward = walklist("Ward walk", amina.id, 4, 0, 1.0);
    sql("UPDATE walklists SET scope_level = 'ward', county_code = '047', constituency_code = '288', ward_code = '1441' "
        "WHERE id = ?", {ward});
    EXPECT_EQ(get("/api/ai/briefing")["text"], none);
    sql("UPDATE canvassers SET county_code = '047', constituency_code = '288', ward_code = '9999' WHERE id = ?", {amina.id});
    EXPECT_EQ(get("/api/ai/briefing")["text"], none);

    // Two of two doors knocked makes this one finished. The ward walklist is still open, but being
    // ineligible it does not stop the text from saying that all are finished.
    walklist("Done", amina.id, 2, 2, 1.0);
    EXPECT_EQ(get("/api/ai/briefing"), (Json{{"source", "rules"}, {"text", "All your assigned walklists are finished."},
                                             {"ranked", Json::array()}, {"finished", 1}}));

    // Equal doors per mile and equal remaining keep the name order (bytes: "B" before "a").
    walklist("alpha", amina.id, 4, 0, 2.0);
    walklist("Beta", amina.id, 4, 0, 2.0);
    walklist("Gamma", amina.id, 9, 1, 2.0);
    walklist("Zed", f.canvasser("otieno", camp.id, "Otieno").id, 9, 0, 1.0);  // someone else's
    Json b = get("/api/ai/briefing");
    EXPECT_EQ(names(b["ranked"]), (std::vector<std::string>{"Gamma", "Beta", "alpha"}));
    EXPECT_EQ(b["finished"], 1);
    EXPECT_EQ(b["text"], "Start with Gamma: 8 doors left, about 4.0 doors per mile of walking. Then Beta.");
    EXPECT_EQ(b["ranked"][0]["region"], "National");

    // His row gone: no eligibility, so the ward walklist counts too.
    remove_canvasser(amina.id);
    // Ward walk has 4 doors over 1.0 mile, so it ties with Gamma at 4.0 per mile. Gamma stays
    // ahead with 8 doors left against 4, and its name sorts first as well.
    EXPECT_EQ(names(get("/api/ai/briefing")["ranked"]), (std::vector<std::string>{"Gamma", "Ward walk", "Beta", "alpha"}));

    // An id that is not a JSON integer reads no walklists at all.
    as_canvasser(std::to_string(amina.id));
    EXPECT_EQ(get("/api/ai/briefing")["text"], none);
}

TEST_F(AiRoutes, BriefingAsksTheModelOnceForTheSameFacts) {
    const auto amina = f.canvasser("amina", camp.id, "Amina");
    walklist("Kibera", amina.id, 4, 1, 2.0);
    as_canvasser(amina.id);
    model_on();
    model.answer_text("Start with Kibera.");
    EXPECT_EQ(get("/api/ai/briefing")["source"], "ai");
    const auto r = client.get("/api/ai/briefing");
    EXPECT_EQ(r.json()["text"], "Start with Kibera.");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
    // Two requests but one call: the second was answered from the cache. ASSERT stops the test
    // here because the lines below read the last recorded call.
    ASSERT_EQ(model.call_count(), 1u);
    EXPECT_EQ(model.last_body()["system"], SYSTEM_BRIEFING);
    // Compared as text, not as parsed JSON, so key order and spacing are fixed too. Kibera has 4 -
    // 1 = 3 doors left over 2.0 miles, hence 1.5 per mile; its doors have no position, so
    // doors_per_km2 is null.
    EXPECT_EQ(model.last_facts_text(),
              R"({"walklists_in_priority_order": [{"name": "Kibera", "region": "National", "doors": 4, "remaining": 3, )"
              R"("route_miles": 2.0, "doors_per_mile": 1.5, "doors_per_km2": null}], "finished_walklists": 0})");
    // A bad cache time counts as 0: asked every time, still answered.
    env.set("AI_CACHE_SECONDS", "ten minutes");
    EXPECT_EQ(get("/api/ai/briefing")["source"], "ai");
    EXPECT_EQ(model.call_count(), 2u);
}

TEST_F(AiRoutes, SummaryRowsLabelsAndAttention) {
    as_admin();
    const Json zero = {{"walklists", 0}, {"doors", 0}, {"done", 0}, {"unassigned_walklists", 0}};
    model_on();
    // With no walklists in scope the model is not asked, even though the key is set. An unknown
    // campaign gives zeros rather than an error.
    for (const std::string q : {"", "?campaign_id=", "?campaign_id=999"}) {
        const Json s = get("/api/ai/summary" + q);
        EXPECT_EQ(s, (Json{{"source", "rules"}, {"text", "0 of 0 doors done (0%) across 0 walklists."},
                           {"overall", zero}, {"attention", Json::array()}}))
            << q;
    }
    EXPECT_EQ(model.call_count(), 0u);
    env.set("ANTHROPIC_API_KEY", std::nullopt);

    const auto amina = f.canvasser("amina", camp.id, "Amina");
    const auto blank = f.canvasser("blank", camp.id, "");
    sql("UPDATE canvassers SET full_name = '' WHERE id = ?", {blank.id});
    const auto gone = f.canvasser("gone", camp.id, "Gone");
    const auto other = f.campaign("Other");
    // Attention needs a walklist that is assigned, unfinished and without a recent knock. B, C and
    // F count as unassigned (a blank name, a missing canvasser row, no canvasser at all), D is
    // finished, and E gets a fresh knock below, which leaves A.
    walklist("A stale", amina.id, 4, 1);
    walklist("B blank name", blank.id, 4, 0);
    const auto c = walklist("C gone", gone.id, 4, 0);
    walklist("D finished", amina.id, 2, 2);
    const auto e = walklist("E recent", amina.id, 4, 0);
    walklist("F unassigned", std::nullopt, 3, 0);
    walklist("G other campaign", amina.id, 5, 0, std::nullopt, other.id);
    remove_canvasser(gone.id);
    // A knock exactly a day old still counts as recent.
    const auto e_voter = f.db().scalar("SELECT v.id FROM voters v JOIN addresses a ON a.id = v.address_id "
                                       "WHERE a.walklist_id = ? LIMIT 1", {e}).as_int();
    f.knock(e_voter, e, amina.id, "Not Home", core::format_sql_utc(app.clock().now() - 86400));
    (void)c;

    Json s = get("/api/ai/summary?campaign_id=" + std::to_string(camp.id));
    // Doors are 4 + 4 + 4 + 2 + 4 + 3 = 21. Done is 1 on A, 2 on D and 1 from the fresh knock on
    // E, so 4 / 21 gives 19%. G belongs to the other campaign and shows up in the unfiltered count
    // of 7.
    EXPECT_EQ(s["overall"], (Json{{"walklists", 6}, {"doors", 21}, {"done", 4}, {"unassigned_walklists", 3}}));
    EXPECT_EQ(s["attention"], Json::array({"A stale"}));
    EXPECT_EQ(s["source"], "rules");
    EXPECT_EQ(s["text"], "4 of 21 doors done (19%) across 6 walklists. 3 walklist(s) have no canvasser. No knocks in "
                         "the last 24 hours on: A stale.");
    EXPECT_EQ(get("/api/ai/summary")["overall"]["walklists"], 7);
    // One second older is no longer recent.
    app.clock().advance(1);
    EXPECT_EQ(get("/api/ai/summary?campaign_id=" + std::to_string(camp.id))["attention"],
              Json::array({"A stale", "E recent"}));
}

TEST_F(AiRoutes, SummaryModelSeesLabelsAndTheCuts) {
    as_admin();
    // Canvassers C1 .. C11 over walklists W00 .. W49; "Ann Q" twice shares C1; a name with a
    // backslash and one holding the text C2.
    const char* full[] = {"Ann Q", "Ann Q", "Back\\slash", "Has C2 inside", "D", "E", "F", "G", "H", "I", "J", "K"};
    for (int i = 0; i < 50; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "W%02d", i);
        std::optional<std::int64_t> who;
        if (i < 12) who = f.canvasser("c" + std::to_string(i), camp.id, full[i]).id;
        else if (i < 22) who = f.canvasser("c" + std::to_string(i), camp.id, "Z" + std::to_string(i)).id;
        walklist(name, who, 2, 0);
    }
    model_on();
    // C10 must not be read as C1 followed by 0, C1a is no label, the backslash must come through,
    // and the C2 inside the third name must not be swapped again.
    model.answer_text("C1 leads; C10 and C1a are other words; C2 and C3 follow, then C11.");
    Json s = get("/api/ai/summary");
    EXPECT_EQ(s["source"], "ai");
    EXPECT_EQ(s["text"], "Ann Q leads; J and C1a are other words; Back\\slash and Has C2 inside follow, then K.");
    // Only what the model sees is cut. The answer still reports 50 walklists and all 22 assigned
    // ones as stale, while the facts carry 40 and 15.
    EXPECT_EQ(s["overall"]["walklists"], 50);
    EXPECT_EQ(s["attention"].size(), 22u);
    const Json facts = Json::parse(model.last_facts_text());
    EXPECT_EQ(facts["walklists"].size(), 40u);
    EXPECT_EQ(facts["no_knocks_in_24h"].size(), 15u);
    EXPECT_EQ(facts["walklists"][0], (Json{{"name", "W00"}, {"canvasser", "C1"}, {"doors", 2}, {"done", 0},
                                          {"remaining", 2}, {"knocks_last_24h", 0}}));
    // Two canvasser rows with the same full name share one label, so labels follow names, not ids,
    // and the next name is C2.
    EXPECT_EQ(facts["walklists"][1]["canvasser"], "C1");
    EXPECT_EQ(facts["walklists"][2]["canvasser"], "C2");
    EXPECT_EQ(model.call_count(), 1u);
    // Within the cache time no new call; a failed call is kept as the rules.
    EXPECT_EQ(get("/api/ai/summary")["text"], s["text"]);
    EXPECT_EQ(model.call_count(), 1u);
    walklist("W50", std::nullopt, 2, 0);  // new facts
    // The extra walklist means the stored answer no longer applies, so the next request reaches
    // the model and gets this 500. The repeat also answers by the rules but adds no call.
    model.then(PeerAnswer::json(500, "{}"));
    EXPECT_EQ(get("/api/ai/summary")["source"], "rules");
    EXPECT_EQ(get("/api/ai/summary")["source"], "rules");
    EXPECT_EQ(model.call_count(), 2u);
    // A cap that is not a whole number counts as 0: no call, still answered.
    env.set("AI_DAILY_CAP", "lots");
    // Moves past the time the failed call was kept; otherwise that stored result alone could
    // explain why the count stays at 2.
    app.clock().advance(601);
    EXPECT_EQ(get("/api/ai/summary")["source"], "rules");
    EXPECT_EQ(model.call_count(), 2u);
}

}  // namespace
}  // namespace canvass::assist
