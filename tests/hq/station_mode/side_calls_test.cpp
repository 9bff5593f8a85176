// The sync pill, "send now" and the language-model switch in station mode.
#include <gtest/gtest.h>

#include "hq/field/knocks.h"
#include "station_mode_fixture.h"

namespace canvass::store::station_mode {
namespace {

// Exercises the calls the page makes beside the canvassing itself: copy status, starting a copy,
// scripts and the language-model switch. SetUp puts a recording function into the admin-copy slot,
// so a test sees which station was asked for without a copy being started through it. Queue rows
// and scripts are written directly into the station databases; the answers must draw on ABC, where
// the caller signed in, and leave out what lies in BCD.
struct SideCalls : StationMode {
    std::vector<std::string> kicked;  // station codes whose admin copy was asked for

    // The base SetUp runs first because it makes the stations and accounts. The function captures
    // this, so it fills the list of the test that is running.
    void SetUp() override {
        StationMode::SetUp();
        field::admin_copy_slot(ctx).kick = [this](const StationRow& s) { kicked.push_back(s.code); };
    }
    // A null admin_synced marks the row as still to be copied, and a null canvasser as work tied
    // to no account. The times are fixed because no test here depends on them.
    static void outbox(StationDB& d, const std::string& type, const std::string& tid,
                       const std::optional<std::string>& canvasser, const std::optional<std::string>& admin_synced) {
        d.execute("INSERT INTO sync_outbox (entity_type, entity_tid, canvasser_tid, payload, event_at, queued_at, "
                  "admin_synced_at) VALUES (?, ?, ?, '{}', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z', ?)",
                  {type, tid, canvasser, admin_synced});
    }
};

TEST_F(SideCalls, RefusedCallersGetTheQuietAnswers) {
    // Without a session both sync calls still answer 200, and the post must not reach the slot.
    // The model switch gives the ordinary 401 instead.
    auto s = client.get("/api/sync/status");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.json(), (Json{{"configured", false}}));
    s = client.post("/api/sync/now", Json::object());
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.json(), (Json{{"ok", false}}));
    EXPECT_TRUE(kicked.empty());
    s = client.get("/api/ai/status");
    EXPECT_EQ(s.status, 401);
    EXPECT_EQ(s.error(), "Sign in as a canvasser");
}

TEST_F(SideCalls, PendingCountsTheWholeStationsUncopiedWork) {
    ASSERT_EQ(sign_in("jo").status, 200);
    EXPECT_EQ(client.get("/api/sync/status").json(),
              (Json{{"configured", true}, {"online", true}, {"pending", 0}, {"mode", "station"}}));

    auto d = db("ABC");
    outbox(*d, "canvass_result", "result_1", jo, std::nullopt);
    outbox(*d, "gps_point", "gps_1", ann, std::nullopt);       // another canvasser, another kind
    outbox(*d, "canvass_result", "result_2", std::nullopt, std::nullopt);
    outbox(*d, "canvass_result", "result_3", jo, "2026-03-01T09:00:00Z");  // already copied
    outbox(*db("BCD"), "canvass_result", "result_9", std::nullopt, std::nullopt);  // another station
    // Counts result_1, gps_1 and result_2: neither the kind of row, nor another owner, nor a
    // missing owner takes a row out.
    EXPECT_EQ(client.get("/api/sync/status").json()["pending"], 3);

    // The platform database gone: still answered, offline.
    relay.cut();
    // Asked between cut and restore. The count comes from the station's own database, so it stays
    // 3 while online turns false.
    const auto r = client.get("/api/sync/status");
    relay.restore();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"configured", true}, {"online", false}, {"pending", 3}, {"mode", "station"}}));
}

TEST_F(SideCalls, SendNowStartsTheCallersStationCopy) {
    ASSERT_EQ(sign_in("jo").status, 200);
    const auto r = client.post("/api/sync/now", Json::object());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"started", true}}));
    // Exactly one entry: a post asks once, and for the caller's station alone.
    EXPECT_EQ(kicked, std::vector<std::string>{"ABC"});

    // A failing start is not the caller's problem.
    field::admin_copy_slot(ctx).kick = [](const StationRow&) { throw std::runtime_error("busy"); };
    // The function throws, yet the answer equals that of a successful start, so "started" does not
    // tell whether a copy is running.
    EXPECT_EQ(client.post("/api/sync/now", Json::object()).json(), (Json{{"ok", true}, {"started", true}}));
}

TEST_F(SideCalls, ScriptsComeFromTheCallersStationInLanguageOrder) {
    ASSERT_EQ(sign_in("jo").status, 200);
    EXPECT_EQ(client.get("/api/scripts").json(), (Json{{"scripts", Json::array()}}));

    auto d = db("ABC");
    // Stored in an order that differs from the answer's: luo, zz, en, kik must come back as en,
    // luo, zz, kik. The bodies have blanks at both ends and a line break, so any trimming would
    // show.
    for (const char* lang : {"luo", "zz", "en", "kik"})
        d->execute("INSERT INTO scripts (language, title, body) VALUES (?, ?, ?)",
                   {std::string(lang), std::string("T ") + lang, std::string(" Body\n ") + lang + " "});
    db("BCD")->execute("INSERT INTO scripts (language, title, body) VALUES ('sw', 'Other', 'Other station')");
    const auto got = client.get("/api/scripts").json()["scripts"];
    // An assertion, because the checks below index into the list. Four entries also mean that the
    // sw script of BCD is not among them.
    ASSERT_EQ(got.size(), 4u) << got;
    std::vector<std::string> rest;  // codes outside the known languages keep the database's order
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i >= 2) rest.push_back(got[i]["language"]);
        // A code without a known language name is shown under the code itself, as with zz and kik.
        EXPECT_EQ(got[i]["name"], got[i]["language"] == "en" ? "English"
                                  : got[i]["language"] == "luo" ? "Dholuo" : got[i]["language"]);
        EXPECT_EQ(got[i]["body"], " Body\n " + got[i]["language"].get<std::string>() + " ");  // unchanged
    }
    EXPECT_EQ(got[0]["language"], "en");
    EXPECT_EQ(got[1]["language"], "luo");
    EXPECT_EQ(got[0], (Json{{"language", "en"}, {"name", "English"}, {"title", "T en"}, {"body", " Body\n en "}}));
    EXPECT_EQ(rest, (std::vector<std::string>{"zz", "kik"}));  // as stored
}

TEST_F(SideCalls, AiStatusFollowsTheKey) {
    ASSERT_EQ(sign_in("jo").status, 200);
    struct Case {
        std::optional<std::string> key, model;
        Json want;
    };
    // A blank key counts as no key, and without a key the model is null even if one is set. With a
    // key, an empty model falls back to the default just as an unset one does.
    const std::vector<Case> cases = {
        {std::nullopt, "claude-x", Json{{"enabled", false}, {"model", nullptr}}},
        {"   ", std::nullopt, Json{{"enabled", false}, {"model", nullptr}}},
        {"sk-test", std::nullopt, Json{{"enabled", true}, {"model", "claude-haiku-5-5"}}},
        {"sk-test", "", Json{{"enabled", true}, {"model", "claude-haiku-5-5"}}},
        {"sk-test", "claude-x", Json{{"enabled", true}, {"model", "claude-x"}}},
    };
    for (const auto& c : cases) {
        // Changed while the application is already running, so the cases pass only if both
        // variables are read at each request and not once at start-up.
        env.set("ANTHROPIC_API_KEY", c.key);
        env.set("ANTHROPIC_MODEL", c.model);
        const auto r = client.get("/api/ai/status");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json(), c.want) << c.key.value_or("(unset)") << " " << c.model.value_or("(unset)");
    }
}

}  // namespace
}  // namespace canvass::store::station_mode
