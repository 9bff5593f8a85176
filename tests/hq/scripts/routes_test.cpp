// Drafting, publishing and listing door-step scripts through the whole application on
// PostgreSQL, with stations as local files and one on the hosted provider's fake.
#include <gtest/gtest.h>

#include "fakes/fake_pipeline.h"
#include "core/text.h"
#include "hq/field/api_fixture.h"

namespace canvass::store::scripts {
namespace {

using Json = nlohmann::json;

// Covers the way of a door-step script from talking points to a draft, to publishing, to the list
// a canvasser reads. Drafting only returns texts, while publishing writes one row per language
// into each station's own database, so the tests compare the answer with what that database then
// holds. Each test starts signed in as an admin with no AI key set, and tests that change the
// session or the key do so on shared state that lasts to their end. Failures are set up from
// outside, with a cut relay, a trigger in a station or a faulty hosted provider.
struct ScriptRoutes : field::FieldApi {
    void SetUp() override {
        FieldApi::SetUp();
        env.set("ANTHROPIC_API_KEY", std::nullopt);  // drafts come from the template
        as_admin();
    }
    web::TestResponse draft(const Json& body) { return client.post("/api/v2/scripts/draft", body); }
    web::TestResponse publish(const Json& body) { return client.post("/api/v2/scripts/publish", body); }
    // Everything stored in a station's scripts table, in key order.
    std::string stored(const std::string& code) {
        // The whole table becomes one text, so comparing two of them catches a change in any
        // column, the time stamp included. The fixed order keeps equal tables equal, and an empty
        // table gives "".
        std::string out;
        for (const auto& r : db(code)->query("SELECT * FROM scripts ORDER BY language")) out += r.to_json().dump() + "\n";
        return out;
    }
    // Keeps the order of the answer, so that a test can check the order of the drafts as well as
    // their set.
    static std::vector<std::string> languages(const Json& drafts) {
        std::vector<std::string> out;
        for (const auto& d : drafts) out.push_back(d["language"]);
        return out;
    }
};

// Long enough for the minimum of 20 characters. The audit check further down searches for its
// first word, so a new wording has to keep "Habari" or that search proves nothing.
const std::string kScript = "Habari, I am [YOUR NAME] from Amani. Clean water for every ward.";

TEST_F(ScriptRoutes, WhoMayCallWhat) {
    // The cases follow the order of the checks: a session first (401), then the role (403), then
    // the station, which must be named (400), known (404) and active (409).
    struct Case {
        const char* who;
        const char* method;
        std::string path;
        int status;
        std::string error;
    } cases[] = {
        {"nobody", "POST", "/api/v2/scripts/draft", 401, "Sign in required"},
        {"nobody", "POST", "/api/v2/scripts/publish", 401, "Sign in required"},
        {"nobody", "GET", "/api/v2/scripts", 401, "Sign in required"},
        {"canvasser", "POST", "/api/v2/scripts/draft", 403, "Not allowed"},
        {"canvasser", "POST", "/api/v2/scripts/publish", 403, "Not allowed"},
        {"admin", "GET", "/api/v2/scripts", 400, "Name the station (?station=<code>)."},
        {"admin", "GET", "/api/v2/scripts?station=NOPE", 404, "No polling station for this account."},
        {"admin", "GET", "/api/v2/scripts?station=SUS", 409, "This polling station is suspended."},
    };
    for (const auto& c : cases) {
        // The client keeps its session from one case to the next, so each case sets its own, and
        // "nobody" gets an empty one.
        if (std::string(c.who) == "admin") as_admin();
        else if (std::string(c.who) == "canvasser") as_canvasser();
        else testing::set_session(client, Json::object());
        // Both POST routes get the same body, with talking points and a script that would be
        // accepted. A refusal can then only come from who is calling.
        const auto r = std::string(c.method) == "GET" ? client.get(c.path)
                                                      : client.post(c.path, Json{{"talking_points", "Clean water now"},
                                                                                 {"scripts", {{"en", kScript}}}});
        EXPECT_EQ(r.status, c.status) << c.who << " " << c.path << " " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.who << " " << c.path;
    }
    EXPECT_EQ(stored("ABC"), "");
}

TEST_F(ScriptRoutes, DraftChecksPointsAndLanguagesAndNeedsNoDatabase) {
    // The limits count what is left after trimming: ten digits inside blanks pass, nine digits
    // don't. At the top, 1200 passes and 1201 is refused with 413 instead of being cut.
    const std::string too_few = "Write the talking points first (at least 10 characters).";
    const std::string too_many = "Talking points are too long (limit 1200 characters). Keep to the main message.";
    const std::string bad = "languages must be a list from: en, sw, luo";
    using V = std::vector<std::string>;
    // An absent, null, false or empty languages value means English alone, but the bare text "sw"
    // is refused, not read as a list of one. Repeats are dropped and the first mention sets the
    // order, so sw, en, sw gives sw, en.
    struct Case {
        const char* what;
        Json body;
        int status;
        std::string error;
        V langs;
    } cases[] = {
        {"9 characters", {{"talking_points", "123456789"}}, 400, too_few, {}},
        {"10 characters inside blanks", {{"talking_points", "  1234567890 \n"}}, 200, "", V{"en"}},
        {"1200", {{"talking_points", std::string(1200, 'p')}}, 200, "", V{"en"}},
        {"1201", {{"talking_points", std::string(1201, 'p')}}, 413, too_many, {}},
        {"far too many", {{"talking_points", std::string(5000, 'p')}}, 413, too_many, {}},
        {"no points", Json::object(), 400, too_few, {}},
        {"languages null", {{"talking_points", "Clean water now"}, {"languages", nullptr}}, 200, "", V{"en"}},
        {"languages empty", {{"talking_points", "Clean water now"}, {"languages", Json::array()}}, 200, "", V{"en"}},
        {"languages false", {{"talking_points", "Clean water now"}, {"languages", false}}, 200, "", V{"en"}},
        {"languages a text", {{"talking_points", "Clean water now"}, {"languages", "sw"}}, 400, bad, {}},
        {"repeats", {{"talking_points", "Clean water now"}, {"languages", {"sw", "en", "sw"}}}, 200, "", V{"sw", "en"}},
        {"unknown code", {{"talking_points", "Clean water now"}, {"languages", {"en", "fr"}}}, 400, bad, {}},
        {"not a code", {{"talking_points", "Clean water now"}, {"languages", {1}}}, 400, bad, {}},
        {"a list body", Json::array({"Clean water now"}), 400, "Send the request as a JSON object.", {}},
    };
    relay.cut();  // a draft touches neither the platform database nor any station
    for (const auto& c : cases) {
        const auto r = draft(c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // A refusal carries no drafts, so the checks below apply to the accepted cases only.
        if (c.status != 200) {
            EXPECT_EQ(r.error(), c.error) << c.what;
            continue;
        }
        EXPECT_EQ(languages(r.json()["drafts"]), c.langs) << c.what;
        EXPECT_EQ(r.json()["ok"], true);
        EXPECT_EQ(r.json()["note"], "These are drafts. Read and edit them before you publish.");
    }
    relay.restore();

    // The campaign is cleaned and cut to 60; a number reads as its digits.
    const auto r = draft({{"talking_points", "Clean water now"}, {"campaign", " " + std::string(70, 'c') + " "}});
    // The full stop straight after the 60th c is what proves the cut: with 61 or more kept,
    // another c would stand there and the search would fail.
    EXPECT_NE(r.json()["drafts"][0]["text"].get<std::string>().find("from " + std::string(60, 'c') + ". Clean"),
              std::string::npos);
    // No AI key is set here. The template can write English only, so Kiswahili comes back as an
    // entry with the source "none" and the request as a whole still succeeds.
    const auto n = draft({{"talking_points", "Clean water now"}, {"campaign", 2027}, {"languages", {"en", "sw"}}});
    EXPECT_EQ(n.json()["drafts"][0]["text"],
              "Hello, my name is [YOUR NAME] from 2027. Clean water now. What matters most to you and your family in "
              "this area? Thank you very much for your time.");
    EXPECT_EQ(n.json()["drafts"][1]["source"], "none");
    // Model and script texts leave only inside JSON that browsers may not sniff as a page.
    EXPECT_EQ(n.header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(n.header("X-Content-Type-Options").value_or(""), "nosniff");

    // A daily cap that is no whole number counts as 0: the model is not asked, the template answers.
    env.set("ANTHROPIC_API_KEY", "sk-scripts-routes");
    // The key is set just before, so the missing key can't be the reason that the template
    // answers; only the cap is left.
    env.set("AI_DAILY_CAP", "three hundred");
    const auto capped = draft({{"talking_points", "Clean water now"}, {"languages", {"en", "sw"}}});
    ASSERT_EQ(capped.status, 200) << capped.body;
    EXPECT_EQ(capped.json()["drafts"][0]["source"], "template");
    EXPECT_EQ(capped.json()["drafts"][0]["review"],
              "Built from your talking points by a template (the AI draft was unavailable). Edit it so it sounds like "
              "a person.");
    // The language that can't be drafted reports its error in its own entry, so the English draft
    // beside it is still delivered.
    EXPECT_EQ(capped.json()["drafts"][1]["error"],
              "A Kiswahili draft needs the AI, which is unavailable right now. You can type the script yourself.");
}

TEST_F(ScriptRoutes, PublishRefusalsWriteNothing) {
    // Something has to be stored first, because a comparison with an empty table would miss a
    // refusal that overwrote or removed a script.
    ASSERT_EQ(publish({{"scripts", {{"en", kScript}}}, {"stations", {"ABC"}}}).status, 200);
    const std::string before = stored("ABC");
    ASSERT_NE(before, "");
    const std::string object_msg = R"("scripts" must be an object like {"en": "...", "sw": "..."}.)";
    // Several cases put a valid part ahead of the faulty one, such as a changed English text
    // before the unknown code "fr", or ABC before NOPE. They pass only if the whole request is
    // checked before the first write.
    struct Case {
        const char* what;
        Json body;
        int status;
        std::string error;
    } cases[] = {
        {"no body", nullptr, 400, object_msg},
        {"empty scripts", {{"scripts", Json::object()}}, 400, object_msg},
        {"scripts a list", {{"scripts", {kScript}}}, 400, object_msg},
        {"a list body", Json::array({1}), 400, "Send the request as a JSON object."},
        {"second code unknown", {{"scripts", {{"en", "Changed " + kScript}, {"fr", kScript}}}}, 400,
         "Unknown language 'fr'. Use: en, sw, luo"},
        {"19 characters", {{"scripts", {{"en", kScript}, {"sw", std::string(19, 's')}}}}, 400,
         "The Kiswahili script is too short to be useful (at least 20 characters), or leave it empty to remove it."},
        {"1201 characters", {{"scripts", {{"luo", std::string(1201, 'l')}}}}, 413,
         "The Dholuo script is too long (limit 1200 characters)."},
        {"second station unknown", {{"scripts", {{"en", "Changed " + kScript}}}, {"stations", {"ABC", " NOPE "}}}, 404,
         "Unknown polling station: NOPE"},
        {"stations a text", {{"scripts", {{"en", "Changed " + kScript}}}, {"stations", "ABC"}}, 400,
         "stations must be a list of station codes."},
    };
    for (const auto& c : cases) {
        // A null body marks the case without any body. It is sent as empty plain text, since a
        // JSON null would still be a body.
        const auto r = c.body.is_null() ? client.post_body("/api/v2/scripts/publish", std::string(), "text/plain")
                                        : publish(c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(stored("ABC"), before) << c.what;
    }
    // The limits themselves pass.
    const auto ok = publish({{"scripts", {{"sw", std::string(20, 's')}, {"luo", std::string(1200, 'l')}}},
                             {"stations", {"ABC"}}});
    // Exactly 20 and exactly 1200 characters are accepted, next to the 19 and 1201 refused above.
    EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(ScriptRoutes, PublishWritesUpdatesAndRemovesStationByStation) {
    // Every registered station by name: ABC written, SUS skipped.
    auto r = publish({{"scripts", {{"sw", "  Habari! " + kScript + "\r\n"}, {"en", kScript}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    // A suspended station is skipped, not failed: its own entry has ok false while the answer as a
    // whole stays ok. The results come in the order of the stations' names.
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"published", 1}, {"skipped", 1},
                              {"results", {{{"station", "ABC"}, {"ok", true}},
                                           {{"station", "SUS"}, {"ok", false}, {"skipped", true},
                                            {"error", "station is suspended"}}}}}));
    auto rows = db("ABC")->query("SELECT language, title, body, updated_by FROM scripts ORDER BY language");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].to_json(), (Json{{"language", "en"}, {"title", "English"}, {"body", kScript}, {"updated_by", "admin_1"}}));
    // Blanks and the line end around the text are removed before it is stored.
    EXPECT_EQ(rows[1].to_json()["body"], "Habari! " + kScript);
    EXPECT_EQ(rows[1].to_json()["title"], "Kiswahili");
    // A script sent as a whole number past 64 bits is its digits, not a rounded float.
    r = client.post_body("/api/v2/scripts/publish", R"({"scripts": {"luo": 12345678901234567890123}, "stations": ["ABC"]})",
                         "application/json");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(db("ABC")->scalar("SELECT body FROM scripts WHERE language = 'luo'")->as_text(), "12345678901234567890123");

    // Publishing again replaces the text and stamps the time and the admin anew.
    db("ABC")->execute("UPDATE scripts SET updated_at = '2000-01-01 00:00:00', updated_by = 'admin_0'");
    // Another admin publishes this time. The old stamp set just above makes the new time visible
    // without waiting for the clock to move.
    testing::set_session(client, {{"role", "admin"}, {"admin_tid", "admin_2"}});
    // An empty list means every registered station, the same as leaving the member out. Only ABC
    // counts as published, because SUS is suspended.
    r = publish({{"scripts", {{"en", "New " + kScript}}}, {"stations", Json::array()}});
    EXPECT_EQ(r.json()["published"], 1);
    const auto en = db("ABC")->one("SELECT body, updated_at, updated_by FROM scripts WHERE language = 'en'")->to_json();
    EXPECT_EQ(en["body"], "New " + kScript);
    EXPECT_NE(en["updated_at"], "2000-01-01 00:00:00");
    EXPECT_EQ(en["updated_by"], "admin_2");

    // An empty or blank text removes a language; removing an absent one is no error.
    r = publish({{"scripts", {{"sw", " \t\n"}}}});
    EXPECT_EQ(r.json()["ok"], true);
    // Kiswahili is already gone and is removed once more, while null takes away the Dholuo row
    // stored earlier. English isn't named in the request and stays, so publishing changes only the
    // languages it is given.
    r = publish({{"scripts", {{"sw", ""}, {"luo", nullptr}}}});
    EXPECT_EQ(r.json()["ok"], true);
    EXPECT_EQ(db("ABC")->scalar("SELECT group_concat(language) FROM scripts")->as_text(), "en");

    // A code named twice is written twice; every target suspended is still a success.
    r = publish({{"scripts", {{"en", kScript}}}, {"stations", {"ABC", "ABC"}}});
    // There is one entry per code in the request, repeats included, so a caller can match the
    // results to the list by position.
    EXPECT_EQ(r.json()["results"], (Json{{{"station", "ABC"}, {"ok", true}}, {{"station", "ABC"}, {"ok", true}}}));
    r = publish({{"scripts", {{"en", kScript}}}, {"stations", {"SUS"}}});
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"published", 0}, {"skipped", 1},
                              {"results", {{{"station", "SUS"}, {"ok", false}, {"skipped", true},
                                            {"error", "station is suspended"}}}}}));

    // A canvasser lists his own station whatever he names; an admin the one he names.
    db("ABC")->execute("INSERT INTO scripts (language, title, body) VALUES ('kik', 'Gikuyu', 'Wi mwega')");
    // The row just inserted has a code that publishing would refuse. The list still shows it, with
    // the code itself as the name and the title taken from the row.
    as_canvasser();
    r = client.get("/api/v2/scripts?station=SUS");
    ASSERT_EQ(r.status, 200) << r.body;
    // The request named SUS, which would have been refused with 409 if the parameter had counted
    // for a canvasser.
    EXPECT_EQ(r.json()["station"], "ABC");
    EXPECT_EQ(r.json()["scripts"],
              (Json{{{"language", "en"}, {"name", "English"}, {"title", "English"}, {"body", kScript}},
                    {{"language", "kik"}, {"name", "kik"}, {"title", "Gikuyu"}, {"body", "Wi mwega"}}}));
    add("station_E", "EMP", "Empty");
    as_admin();
    r = client.get("/api/v2/scripts?station=EMP");
    // A station without scripts gives an empty list and not an error.
    EXPECT_EQ(r.json(), (Json{{"station", "EMP"}, {"scripts", Json::array()}}));

    // The audit keeps the publish and the draft, never the texts.
    draft({{"talking_points", "Secret plan for water"}});
    // Sorted by id so that the last row is the draft sent just before. The detail is read as text
    // and parsed below, so the spacing of the stored JSON doesn't matter.
    const auto audit = platform.q("SELECT path, detail::text AS detail FROM audit_log WHERE event = 'admin_action' "
                                  "AND path LIKE '/api/v2/scripts/%' ORDER BY id");
    ASSERT_GE(audit.size(), 2u);
    EXPECT_EQ(audit.back()["path"], "/api/v2/scripts/draft");
    EXPECT_EQ(Json::parse(audit.back()["detail"].get<std::string>()),
              (Json{{"request", {{"talking_points", "[redacted]"}}}}));
    // This searches the whole log, not only the script routes, for a word of the published texts
    // and for the talking points just sent.
    EXPECT_EQ(platform.q("SELECT COUNT(*) AS n FROM audit_log WHERE detail::text LIKE '%Habari%' OR detail::text "
                         "LIKE '%Secret plan%'")[0]["n"],
              0);
}

TEST_F(ScriptRoutes, OneFailingStationIsReportedAndTheOthersWritten) {
    // Beta is named first in the request below, so ABC is written only if the work goes on after a
    // failure.
    add("station_B", "BET", "Beta");
    // Beta refuses Kiswahili with a long message; its English must not stay behind either.
    db("BET")->execute("CREATE TRIGGER no_sw BEFORE INSERT ON scripts WHEN NEW.language = 'sw' BEGIN SELECT "
                       "RAISE(ABORT, '" + std::string(200, 'x') + "'); END");
    // English goes in before Kiswahili is refused. In SQLite, RAISE(ABORT) undoes just the failing
    // statement, so the English row disappears only if both writes share one transaction.
    const auto r = publish({{"scripts", {{"en", kScript}, {"sw", kScript}}}, {"stations", {"BET", "ABC"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.json();
    // The status stays 200 and the failure is told in the body: ok turns false as soon as one
    // station fails, and published still counts the one that was written.
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["published"], 1);
    EXPECT_EQ(j["results"][0]["station"], "BET");
    EXPECT_EQ(j["results"][0]["ok"], false);
    // The trigger's message has 200 characters and the answer carries the first 120.
    EXPECT_EQ(j["results"][0]["error"], std::string(120, 'x'));
    EXPECT_EQ(j["results"][1], (Json{{"station", "ABC"}, {"ok", true}}));
    EXPECT_EQ(stored("BET"), "");
    EXPECT_EQ(db("ABC")->scalar("SELECT COUNT(*) FROM scripts")->as_int(), 2);

    // With no station registered at all there is nothing to publish to.
    platform.q("DELETE FROM polling_stations");
    // With no list given, the targets are all registered stations, and here there are none. That
    // is refused, unlike a list of suspended stations, which succeeds with nothing published.
    const auto none = publish({{"scripts", {{"en", kScript}}}});
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.error(), "There are no polling stations to publish to.");
}

TEST_F(ScriptRoutes, OnTheHostedProviderAPublishIsOneBatch) {
    testing::FakePipeline pipeline{{.db = dir / "remote.db", .token = "remote-token"}};
    // The fake provider listens on the loopback address, so that host has to be allowed before the
    // station pointing at it is used.
    env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
    // The station registered next belongs to this campaign, so the campaign has to exist first.
    platform.q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_1', 'Harambee')");
    reg.register_station({.code = "REM", .name = "Remote", .campaign_tid = "campaign_1",
                          .turso_url = "libsql://127.0.0.1:" + std::to_string(pipeline.port()),
                          .turso_token = "remote-token"});
    auto r = publish({{"scripts", {{"en", kScript}, {"luo", "Ber bedo! " + kScript}}}, {"stations", {"REM"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["ok"], true);
    r = client.get("/api/v2/scripts?station=REM");
    ASSERT_EQ(r.json()["scripts"].size(), 2u);
    // The scripts come back in the order of their codes, en before luo, and the name is looked up
    // from the code.
    EXPECT_EQ(r.json()["scripts"][1]["name"], "Dholuo");

    // From here on every request to the provider fails with a body of 300 characters, longer than
    // an error in the results may be.
    pipeline.fault_always({.status = 500, .body = std::string(300, 'e')});
    r = publish({{"scripts", {{"en", "New " + kScript}}}, {"stations", {"REM", "ABC"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["results"][0]["ok"], false);
    // The length is counted in characters, not bytes. Only the limit is checked, so the wording
    // around the provider's text is free to change.
    EXPECT_LE(core::code_points(r.json()["results"][0]["error"].get<std::string>()), 120u);
    EXPECT_EQ(r.json()["results"][1]["ok"], true);
    // The list is read through the same fake, so the fault has to be lifted before the stored text
    // can be looked at.
    pipeline.clear_faults();
    r = client.get("/api/v2/scripts?station=REM");
    // The remote station still has the first text, so the failed publish changed nothing there,
    // although ABC in the same request was written.
    EXPECT_EQ(r.json()["scripts"][0]["body"], kScript);
}

// The admin session is set by hand because there is no fixture to do it. Without it the route
// would stop at the sign-in check and the 503 would never be reached.
TEST(ScriptRoutesUnconfigured, PublishWithoutAPlatformDatabaseSaysSo) {
    testing::ScopedEnv env{{"DATABASE_URL", std::nullopt}};
    testing::TestApp app{testing::TestApp::Env{}};
    testing::set_session(app.client(), {{"role", "admin"}, {"admin_tid", "admin_1"}});
    const auto r = app.client().post("/api/v2/scripts/publish", Json{{"scripts", {{"en", kScript}}}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error(), "DATABASE_URL is not set.");
}

}  // namespace
}  // namespace canvass::store::scripts
