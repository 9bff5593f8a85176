#include "fieldsync/deliver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "core/timefmt.h"
#include "fakes/fake_receiver.h"
#include "fieldsync/outbox.h"
#include "fixture.h"
#include "linked.h"
#include "support/sessions.h"
#include "support/sync_vfs.h"

namespace canvass::fieldsync {
namespace {

using canvass::testing::FakeReceiver;
using canvass::testing::PeerAnswer;
using testing_support::Field;
using testing_support::Linked;
using testing_support::kSecret;
using Json = nlohmann::ordered_json;

PeerAnswer typed(int status, std::string type, std::string body) {
    PeerAnswer a;
    a.status = status;
    a.content_type = std::move(type);
    a.body = std::move(body);
    return a;
}

// Results 1..n (voter i, walklist 1, canvasser 1, each at its own minute after `at`).
void queue_results(Field& f, int n, int first = 1) {
    for (int i = first; i < first + n; ++i) {
        f.db.execute("INSERT OR IGNORE INTO voters(id, address_id, full_name, voter_tid) VALUES (?, 1, 'V', ?)",
                     {i, "voter_" + std::to_string(i)});
        f.db.execute("INSERT INTO canvass_results(id, voter_id, walklist_id, canvasser_id, result, canvassed_at, "
                     "result_tid) VALUES (?, ?, 1, 1, 'Canvassed', ?, ?)",
                     {i, i, core::format_sql_utc(1717236000.0 + i * 60), "result_" + std::to_string(i)});
    }
    f.db.commit();
}

// The phones' column on knocks, as the phone-install migration adds it.
void with_install_column(Field& f) {
    for (const auto& c : f.db.columns("canvass_results")) {
        if (c == "install_tid") return;
    }
    f.db.execute_script("ALTER TABLE canvass_results ADD COLUMN install_tid TEXT");
}

enum class Outcome { delivered, backed_off, parked };

TEST(DrainOnce, ClassifiesEveryAnswer) {
    struct Case {
        const char* name;
        std::function<void(FakeReceiver&)> script;
        Outcome outcome;
        bool online;
        const char* error_start;  // of the map's and the rows' error ("" on success)
    };
    using P = FakeReceiver::PushScript;
    auto answer = [](PeerAnswer a) { return [a](FakeReceiver& rx) { rx.push_once(P{.answer = a}); }; };
    const std::string page = "<html><body>" + std::string(300, 'x') + "</body></html>";
    std::vector<Case> cases = {
        {"200 with ok", [](FakeReceiver&) {}, Outcome::delivered, true, ""},
        {"200 without ok", answer(PeerAnswer::json(200, R"({"accepted": {}})")), Outcome::backed_off, true,
         "HTTP 200: {\"accepted\""},
        {"200 with ok false and an error", answer(PeerAnswer::json(200, R"({"ok": false, "error": "busy"})")),
         Outcome::backed_off, true, "HTTP 200: busy"},
        {"an HTML page with 200", answer(typed(200, "text/html", page)), Outcome::backed_off, true,
         "HTTP 200: <html><body>xxx"},
        {"204 declared JSON with no body", answer(typed(204, "application/json", "")), Outcome::backed_off, false,
         "the answer is not valid JSON"},
        {"a charset parameter", answer(typed(200, "application/json; charset=utf-8", R"({"ok": true})")),
         Outcome::delivered, true, ""},
        {"text/json", answer(typed(200, "text/json", R"({"ok": true})")), Outcome::backed_off, true, "HTTP 200: "},
        {"capitals", answer(typed(200, "Application/JSON", R"({"ok": true})")), Outcome::backed_off, true,
         "HTTP 200: "},
        {"a JSON list", answer(PeerAnswer::json(200, R"([{"ok": true}])")), Outcome::backed_off, true,
         "HTTP 200: [{"},
        {"accepted counts that are not numbers",
         answer(PeerAnswer::json(200, R"({"ok": true, "accepted": {"results": "x", "walklists": 2}})")),
         Outcome::delivered, true, ""},
        {"dropped before any answer", [](FakeReceiver& rx) { rx.push_once(P{.mode = FakeReceiver::Push::drop_before_commit}); },
         Outcome::backed_off, false, ""},
        {"an answer later than the time limit",
         [](FakeReceiver& rx) { rx.push_once(P{.delay = std::chrono::milliseconds(2500)}); }, Outcome::backed_off,
         false, ""},
        {"refused", [](FakeReceiver& rx) { rx.stop_listening(); }, Outcome::backed_off, false, ""},
        // Bytes that are not UTF-8 reach the shown error as U+FFFD, never as bytes a JSON answer cannot hold.
        {"an error page that is not UTF-8", answer(typed(502, "text/html", "<h1>\xff\xfe Bad gateway</h1>")),
         Outcome::backed_off, true, "HTTP 502: <h1>\xef\xbf\xbd"},
        {"a JSON answer broken by bytes that are not UTF-8",
         answer(typed(200, "application/json", "{\"ok\": \xff\xfe}")), Outcome::backed_off, false,
         "the answer is not valid JSON"},
    };
    for (int s : {400, 404, 409, 413, 422, 499}) {
        cases.push_back({"parking status", answer(PeerAnswer::json(s, R"({"error": "bad record"})")), Outcome::parked,
                         true, "HTTP "});
    }
    for (int s : {401, 408, 429, 500, 503}) {
        cases.push_back({"back-off status", answer(PeerAnswer::json(s, R"({"detail": 1})")), Outcome::backed_off, true,
                         "HTTP "});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Linked l;
        l.f.knock(1, "result_A", "2024-06-01 10:00:00");
        const auto id = l.f.db.scalar("SELECT id FROM sync_outbox").as_int();
        c.script(l.rx);

        const Json out = drain_once(l.fs());
        const auto row = *l.f.db.one("SELECT * FROM sync_outbox WHERE id = ?", {id});
        const auto runs = l.f.db.query("SELECT * FROM sync_runs");
        ASSERT_EQ(runs.size(), 1u);
        const auto& run = runs[0];
        const auto state = l.fs().state();
        EXPECT_EQ(state.online, std::optional<bool>(c.online));
        EXPECT_FALSE(run["finished_at"].is_null()) << "every answer closes its run";
        EXPECT_EQ(run["sent"].as_int(), 1);

        if (c.outcome == Outcome::delivered) {
            EXPECT_EQ(out["ok"], true) << out.dump();
            EXPECT_FALSE(row["synced_at"].is_null());
            EXPECT_EQ(row["batch_id"].as_text(), run["batch_id"].as_text());
            EXPECT_EQ(row["attempts"].as_int(), 0);
            EXPECT_EQ(run["ok"].as_int(), 1);
            EXPECT_EQ(state.consecutive_failures, 0);
            EXPECT_EQ(state.last_error, "");
            continue;
        }
        EXPECT_EQ(out["ok"], false) << out.dump();
        EXPECT_TRUE(row["synced_at"].is_null());
        EXPECT_EQ(row["attempts"].as_int(), 1);
        EXPECT_EQ(run["ok"].as_int(), 0);
        EXPECT_EQ(state.consecutive_failures, 1);
        const std::string err = out["error"];
        EXPECT_EQ(err.rfind(c.error_start, 0), 0u) << err;
        EXPECT_TRUE(core::valid_utf8(err)) << "the sync status shows it in a JSON answer";
        EXPECT_EQ(row["last_error"].as_text(), err);
        EXPECT_EQ(state.last_error, err);
        EXPECT_LE(err.size(), std::string("HTTP 200: ").size() + 200);
        if (c.outcome == Outcome::parked) {
            EXPECT_EQ(row["next_attempt_at"].as_text(), kParkedAt);
            EXPECT_EQ(run["error"].as_text(), err + " (parked)");
            EXPECT_EQ(out["parked"], true);
            EXPECT_EQ(err.substr(err.find(':')), ": bad record");
        } else {
            const double wait = l.wait_of(id);
            EXPECT_GE(wait, 4.0);  // _backoff_at(1): 5 to 10 s, the fraction cut
            EXPECT_LE(wait, 10.0);
            EXPECT_EQ(run["error"].as_text(), err);
            if (c.online) {
                EXPECT_EQ(out["parked"], false);
            } else {
                EXPECT_EQ(out["queued"], 1);
                EXPECT_FALSE(out.contains("parked"));
            }
        }
    }
}

TEST(DrainOnce, SendsTheContractsRequestAndSumsAccepted) {
    Linked l;
    l.f.knock(1, "result_A", "2024-06-01 10:00:00");
    const Json out = drain_once(l.fs(), 0, "manual");
    ASSERT_EQ(out["ok"], true) << out.dump();
    const auto reqs = l.rx.requests_to("POST", "");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("x-canvass-sync-secret"), kSecret);
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    const auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["batch_id"], out["batch_id"]);
    EXPECT_EQ(body["device_id"], l.fs().device_id());
    EXPECT_EQ(body["results"][0]["result_tid"], "result_A");
    EXPECT_EQ(l.rx.committed_batches().count(out["batch_id"]), 1u);
    EXPECT_EQ(l.f.db.scalar("SELECT \"trigger\" FROM sync_runs").as_text(), "manual");
    EXPECT_EQ(l.f.db.scalar("SELECT accepted FROM sync_runs").as_int(), 1);  // {"results": 1}
    EXPECT_EQ(out["accepted"]["results"], 1);
    EXPECT_EQ(out["dropped_orphans"], 0);
}

TEST(DrainOnce, LimitAndCanvasserFilter) {
    Linked l;
    queue_results(l.f, 4);
    l.f.db.execute("INSERT INTO canvassers(id, username, full_name, campaign_id, canvasser_tid) "
                   "VALUES (2, 'otieno', 'Otieno P', 1, 'canvasser_B')");
    l.f.db.execute("UPDATE canvass_results SET canvasser_id = 2 WHERE id = 4");
    l.f.db.execute("DELETE FROM sync_outbox WHERE entity_type = 'canvasser'");
    l.f.db.commit();
    l.f.db.execute("UPDATE sync_outbox SET canvasser_tid = 'canvasser_B' WHERE entity_tid = 'result_4'");
    l.f.db.commit();
    EXPECT_EQ(drain_once(l.fs(), 0, "auto", "canvasser_B")["sent"], 1);
    EXPECT_EQ(l.rx.store()["results"].count("result_4"), 1u);
    EXPECT_EQ(drain_once(l.fs(), 2)["sent"], 2);
    EXPECT_EQ(drain_once(l.fs(), 0, "auto", "")["sent"], 1);
    EXPECT_EQ(l.f.count("synced_at IS NULL"), 0);
}

TEST(DrainOnce, RefusesWithoutSecretAndSendsNothing) {
    Linked l(canvass::testing::TestApp::Env{{"URNWELL_SYNC_SECRET", std::nullopt}});
    l.f.knock(1, "result_A", "2024-06-01 10:00:00");
    const Json out = drain_once(l.fs());
    EXPECT_EQ(out, Json({{"ok", false}, {"error", "URNWELL_SYNC_SECRET is not set"}, {"sent", 0}}));
    EXPECT_EQ(l.f.db.scalar("SELECT COUNT(*) FROM sync_runs").as_int(), 0);
    EXPECT_EQ(l.rx.push_count(), 0u);
}

TEST(DrainOnce, RetiresBeforeItHoldsAndDeliversTheRest) {
    Linked l;
    with_install_column(l.f);
    l.f.db.execute("INSERT INTO canvassers(id, username, full_name, campaign_id, canvasser_tid) "
                   "VALUES (2, 'otieno', 'Otieno P', 1, 'canvasser_B')");
    l.f.db.execute("DELETE FROM sync_outbox");
    l.f.db.commit();
    queue_results(l.f, 5);
    l.f.db.execute("DELETE FROM sync_outbox");
    l.f.db.execute("UPDATE canvass_results SET canvasser_id = 2 WHERE id IN (1, 4)");
    l.f.db.execute("UPDATE canvass_results SET install_tid = 'install_X' WHERE id <= 3");
    l.f.db.execute("UPDATE canvass_results SET result = 'Refused' WHERE id = 5");
    l.f.db.execute("UPDATE sync_outbox SET attempts = 2 WHERE entity_tid = 'result_4'");
    l.f.db.commit();
    l.rx.set_rejected_installs({"install_X"});
    l.rx.set_rejected_canvassers({"canvasser_B"});

    const Json out = drain_once(l.fs());
    EXPECT_EQ(out["sent"], 5);
    EXPECT_EQ(out["retired_revoked"], 3);  // result_1 is canvasser_B's too, but retired, not held
    EXPECT_EQ(out["held_not_activated"], 1);
    auto row = [&](const std::string& tid) {
        return *l.f.db.one("SELECT * FROM sync_outbox WHERE entity_tid = ?", {tid});
    };
    for (auto tid : {"result_1", "result_2", "result_3"}) {
        EXPECT_FALSE(row(tid)["synced_at"].is_null()) << tid;
        EXPECT_EQ(row(tid)["last_error"].as_text(), "phone revoked at Urnwell");
        EXPECT_EQ(row(tid)["batch_id"].as_text(), out["batch_id"].get<std::string>());
    }
    const auto held = row("result_4");
    EXPECT_TRUE(held["synced_at"].is_null());
    EXPECT_EQ(held["attempts"].as_int(), 3);
    EXPECT_EQ(held["last_error"].as_text(), "waiting for Urnwell activation");
    const double wait = l.wait_of(held["id"].as_int());  // _backoff_at(9): 900 to 1800 s
    EXPECT_GE(wait, 899);
    EXPECT_LE(wait, 1800);
    EXPECT_FALSE(row("result_5")["synced_at"].is_null());
    EXPECT_EQ(row("result_5")["last_error"].as_text(), "");

    // A first hold waits 320 to 640 s, and the row is not due before then.
    l.f.db.execute("UPDATE sync_outbox SET attempts = 0, next_attempt_at = ? WHERE entity_tid = 'result_4'",
                   {kEpoch});
    l.f.db.commit();
    drain_once(l.fs());
    EXPECT_EQ(row("result_4")["attempts"].as_int(), 1);
    EXPECT_GE(l.wait_of(row("result_4")["id"].as_int()), 319);
    EXPECT_LE(l.wait_of(row("result_4")["id"].as_int()), 640);
    l.f.app.clock().advance(310);
    EXPECT_EQ(drain_once(l.fs())["nothing_to_send"], true);
    l.f.app.clock().advance(340);
    l.rx.set_rejected_canvassers({});
    EXPECT_EQ(drain_once(l.fs())["sent"], 1);
    EXPECT_FALSE(row("result_4")["synced_at"].is_null());
}

TEST(DrainOnce, OrphansAreClosedWithoutARun) {
    Linked l;
    queue_results(l.f, 10);
    l.f.db.execute("PRAGMA foreign_keys = OFF");
    l.f.db.execute("DELETE FROM canvass_results");
    l.f.db.commit();
    const Json out = drain_once(l.fs());
    EXPECT_EQ(out, Json({{"ok", true}, {"sent", 0}, {"dropped_orphans", 10}}));
    EXPECT_EQ(l.f.count("synced_at IS NOT NULL AND last_error = 'source record deleted'"), 10);
    EXPECT_EQ(l.f.db.scalar("SELECT COUNT(*) FROM sync_runs").as_int(), 0);
    EXPECT_EQ(l.rx.push_count(), 0u);
}

TEST(DrainAll, StepsUntilShortEmptyFailedOrBounded) {
    auto queue = [](Linked& l, int n) { queue_results(l.f, n); };
    {
        SCOPED_TRACE("an empty queue");
        Linked l;
        EXPECT_EQ(drain_all(l.fs()), Json({{"batches", 1},
                                           {"sent", 0},
                                           {"last", {{"ok", true}, {"sent", 0}, {"nothing_to_send", true}}}}));
    }
    {
        SCOPED_TRACE("450 rows go as 200, 200 and 50");
        Linked l;
        queue(l, 450);
        EXPECT_EQ(drain_all(l.fs()), Json({{"batches", 3}, {"sent", 450}, {"ok", true}}));
        EXPECT_EQ(l.rx.store()["results"].size(), 450u);
        EXPECT_EQ(l.f.count("synced_at IS NULL"), 0);
        // A batch read while the one before it is out leaves that one's rows out.
        std::size_t posted = 0;
        for (const auto& req : l.rx.requests_to("POST", "")) posted += nlohmann::json::parse(req.body)["results"].size();
        EXPECT_EQ(posted, 450u);
        EXPECT_EQ(l.f.db.scalar("SELECT COUNT(*) FROM sync_runs WHERE ok = 1 AND finished_at IS NOT NULL").as_int(), 3);
    }
    {
        SCOPED_TRACE("a failing second step");
        Linked l;
        queue(l, 450);
        l.rx.push_once({});
        l.rx.push_once({.answer = PeerAnswer::json(503, R"({"error": "down"})")});
        const Json out = drain_all(l.fs());
        EXPECT_EQ(out["batches"], 2);
        EXPECT_EQ(out["sent"], 200);
        EXPECT_EQ(out["last"]["error"], "HTTP 503: down");
        EXPECT_EQ(l.f.count("synced_at IS NULL"), 250);
        // The third batch, read while the second was out, is taken back: no run, no batch on its rows.
        EXPECT_EQ(l.rx.push_count(), 2u);
        EXPECT_EQ(l.f.db.scalar("SELECT COUNT(*) FROM sync_runs WHERE finished_at IS NOT NULL").as_int(), 2);
        EXPECT_EQ(l.f.db.scalar("SELECT COUNT(*) FROM sync_runs").as_int(), 2);
        EXPECT_EQ(l.f.count("synced_at IS NULL AND batch_id IS NULL"), 50);
    }
    {
        SCOPED_TRACE("199 of 200 and an orphan end the drain");
        Linked l;
        queue(l, 260);
        l.f.db.execute("PRAGMA foreign_keys = OFF");
        l.f.db.execute("DELETE FROM canvass_results WHERE id = 7");
        l.f.db.commit();
        const Json out = drain_all(l.fs());
        EXPECT_EQ(out, Json({{"batches", 1}, {"sent", 199}, {"ok", true}}));
        EXPECT_EQ(l.f.db.scalar("SELECT sent FROM sync_runs").as_int(), 199);
    }
    {
        SCOPED_TRACE("a queue that never runs short stops at the bound");
        Linked l(canvass::testing::TestApp::Env{{"SYNC_BATCH_SIZE", "1"}});
        queue(l, 60);
        EXPECT_EQ(drain_all(l.fs()), Json({{"batches", 50}, {"sent", 50}, {"ok", true}}));
    }
}

// Runs drain_all until it finds nothing due; returns every result.
std::vector<Json> drain_until_empty(FieldSync& fs) {
    std::vector<Json> out;
    for (int i = 0; i < 20; ++i) {
        out.push_back(drain_all(fs));
        if (out.back().contains("last") && out.back()["last"].value("nothing_to_send", false)) break;
    }
    return out;
}

// A row that no batch can carry (text that is not UTF-8, text where a distance belongs) or that
// the receiver refuses is parked alone with its reason, and every other row is delivered around
// it, in batches of the usual form; the operator sees the parked rows counted and listed, and
// the retry makes them due again.
TEST(DrainAll, ABadRowIsParkedAloneAndEveryOtherRowFlows) {
    Linked l(canvass::testing::TestApp::Env{{"SYNC_BATCH_SIZE", "8"}});
    queue_results(l.f, 20);
    l.f.db.execute("UPDATE canvass_results SET notes = CAST(X'4f6bff' AS TEXT) WHERE id = 3");
    l.f.db.execute("INSERT INTO walklists(id, name, campaign_id, total_doors, distance_miles, walklist_tid) "
                   "VALUES (2, 'Kibera 2', 1, 3, 'three', 'walklist_T')");
    l.f.db.commit();
    l.rx.refuse_batches_with({"result_13"}, PeerAnswer::json(422, R"({"ok": false, "error": "result_13: unknown result"})"));

    const auto runs = drain_until_empty(l.fs());
    EXPECT_EQ(runs.size(), 4u) << "each drain ends at its short batch; the next goes on";
    auto store = l.rx.store();
    EXPECT_EQ(store["results"].size(), 18u);
    for (const char* gone : {"result_3", "result_13"}) EXPECT_EQ(store["results"].count(gone), 0u) << gone;
    EXPECT_EQ(store["walklists"].count("walklist_T"), 0u);

    struct Parked { const char* tid; const char* reason; };
    for (const auto& p : {Parked{"result_3", "cannot be put into a batch: notes holds text that is not UTF-8"},
                          Parked{"walklist_T", "cannot be put into a batch: distance_miles holds text where a number belongs"},
                          Parked{"result_13", "HTTP 422: result_13: unknown result"}}) {
        SCOPED_TRACE(p.tid);
        const auto row = *l.f.db.one("SELECT * FROM sync_outbox WHERE entity_tid = ?", {p.tid});
        EXPECT_TRUE(row["synced_at"].is_null());
        EXPECT_EQ(row["next_attempt_at"].as_text(), kParkedAt);
        EXPECT_EQ(row["attempts"].as_int(), 1);
        EXPECT_EQ(row["last_error"].as_text(), p.reason);
    }
    EXPECT_EQ(l.f.count("synced_at IS NULL"), 3);
    // The refused batch of eight went again as 4 (taken) and 4 (refused), those as 2 (refused)
    // and 2, and the refused pair as two batches of one: its neighbours were all delivered.
    EXPECT_EQ(l.f.db.scalar("SELECT COUNT(*) FROM sync_runs WHERE error LIKE '% (sent again in halves)'").as_int(), 3);
    EXPECT_EQ(l.f.db.scalar("SELECT COUNT(*) FROM sync_runs WHERE error LIKE '% (parked)'").as_int(), 1);
    EXPECT_EQ(l.rx.push_count(), 1u + 7u + 1u);
    for (const auto& req : l.rx.requests_to("POST", "")) {
        const auto body = nlohmann::ordered_json::parse(req.body);
        std::vector<std::string> keys;
        for (const auto& [k, v] : body.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"canvassers", "walklists", "results", "track_points", "installs",
                                                  "batch_id", "device_id"}));
        EXPECT_EQ(req.header("content-type"), "application/json");
        EXPECT_EQ(req.header("x-canvass-sync-secret"), kSecret);
        EXPECT_EQ(req.body.find("result_3"), std::string::npos);
    }

    auto& client = l.f.app.client();
    canvass::testing::sign_in(client, {.user_id = 1, .role = "admin"});
    const auto status = client.get("/api/sync/status").json();
    EXPECT_EQ(status["parked"], 3);
    EXPECT_EQ(status["recent_errors"].size(), 3u);
    EXPECT_EQ(client.get("/api/sync/queue?state=parked").json()["rows"].size(), 3u);
    EXPECT_EQ(client.post("/api/sync/retry", web::Json::object()).json()["requeued"], 3);
    EXPECT_EQ(l.f.count("synced_at IS NULL AND next_attempt_at = '1970-01-01T00:00:00Z' AND attempts = 0 AND last_error = ''"), 3);

    // Mended, a row flows; what is still bad is parked again, and nothing else waits for it.
    l.f.db.execute("UPDATE canvass_results SET notes = 'Ok' WHERE id = 3");
    l.f.db.commit();
    drain_until_empty(l.fs());
    EXPECT_EQ(l.rx.store()["results"]["result_3"]["notes"], "Ok");
    EXPECT_EQ(l.f.count("synced_at IS NULL AND next_attempt_at = '2099-01-01T00:00:00Z'"), 2);
    EXPECT_EQ(l.f.count("synced_at IS NULL"), 2);
}

// A batch refused in halves ends as its parts end: every record refused alone is parked with the
// message (the refusal did not hang on one record), and a part that fails otherwise stops the
// halving, its rows backed off and the parts not yet sent still due and uncounted.
TEST(DrainOnce, ARefusedBatchSentInHalvesEndsAsItsParts) {
    using P = FakeReceiver::PushScript;
    {
        SCOPED_TRACE("one record refused");
        Linked l;
        queue_results(l.f, 4);
        l.rx.refuse_batches_with({"result_2"}, PeerAnswer::json(422, R"({"error": "bad record"})"));
        Json out = drain_once(l.fs());
        EXPECT_FALSE(out["batch_id"].get<std::string>().empty());
        EXPECT_EQ(out["accepted"]["results"], 3) << "the parts' counts summed";
        out.erase("batch_id");
        out.erase("accepted");
        EXPECT_EQ(out, Json({{"ok", true}, {"sent", 3}, {"dropped_orphans", 0}, {"retired_revoked", 0},
                             {"held_not_activated", 0}, {"parked_rows", 1}}));
        EXPECT_EQ(l.rx.push_count(), 5u);  // 4, then 2 (refused) and 2, then the refused pair as two of one
    }
    {
        SCOPED_TRACE("every part refused");
        Linked l;
        queue_results(l.f, 4);
        l.rx.push_always(P{.answer = PeerAnswer::json(409, R"({"error": "This polling station is suspended."})")});
        const Json out = drain_once(l.fs());
        EXPECT_EQ(out, Json({{"ok", false}, {"error", "HTTP 409: This polling station is suspended."}, {"sent", 0}, {"parked", true}}));
        EXPECT_EQ(l.rx.push_count(), 7u);  // 4, then 2 and 2, then four of one
        EXPECT_EQ(l.f.count("next_attempt_at = '2099-01-01T00:00:00Z' AND attempts = 1"), 4);
        EXPECT_EQ(l.fs().state().last_error, "HTTP 409: This polling station is suspended.");
    }
    {
        SCOPED_TRACE("a part that fails otherwise");
        Linked l;
        queue_results(l.f, 4);
        l.rx.push_once(P{.answer = PeerAnswer::json(422, R"({"error": "bad record"})")});
        l.rx.push_once(P{.answer = PeerAnswer::json(503, R"({"error": "down"})")});
        const Json out = drain_once(l.fs());
        EXPECT_EQ(out, Json({{"ok", false}, {"error", "HTTP 503: down"}, {"sent", 0}, {"parked", false}}));
        EXPECT_EQ(l.rx.push_count(), 2u);
        EXPECT_EQ(l.f.count("entity_tid IN ('result_1', 'result_2') AND attempts = 1 AND next_attempt_at > '2090'"), 0);
        EXPECT_EQ(l.f.count("entity_tid IN ('result_1', 'result_2') AND attempts = 1 AND last_error = 'HTTP 503: down'"), 2);
        EXPECT_EQ(l.f.count("entity_tid IN ('result_3', 'result_4') AND attempts = 0 AND next_attempt_at = '1970-01-01T00:00:00Z'"), 2);
        EXPECT_EQ(l.f.count("synced_at IS NULL"), 4);
    }
}

// A full batch refused for good and then taken whole in its halves (a receiver that takes no
// batch of that size) does not end a drain of several batches: the drain goes on with the batch
// claimed behind it, which was never posted. Every record goes out once, in a batch with its
// run, and every row is closed by the batch that carried it.
TEST(DrainAll, AFullBatchTakenInItsHalvesLetsTheDrainGoOn) {
    Linked l(canvass::testing::TestApp::Env{{"SYNC_BATCH_SIZE", "4"}});
    queue_results(l.f, 12);
    l.rx.push_once(FakeReceiver::PushScript{.answer = PeerAnswer::json(413, R"({"error": "Batch too large."})")});

    const Json out = drain_all(l.fs());
    EXPECT_EQ(out["sent"], 12);
    EXPECT_EQ(l.f.count("synced_at IS NULL"), 0);
    std::map<std::string, int> posted;
    for (const auto& req : l.rx.requests_to("POST", "")) {
        const Json body = Json::parse(req.body);
        for (const auto& r : body["results"]) ++posted[r["result_tid"].get<std::string>()];
    }
    EXPECT_EQ(posted.size(), 12u);
    const std::set<std::string> refused_whole = {"result_1", "result_2", "result_3", "result_4"};
    for (const auto& [tid, n] : posted) EXPECT_EQ(n, refused_whole.count(tid) ? 2 : 1) << tid;
    // Every closed row names a batch that has its run, and the receiver committed that batch.
    const auto committed = l.rx.committed_batches();
    for (const auto& r : l.f.db.query("SELECT DISTINCT o.batch_id, r.ok FROM sync_outbox o LEFT JOIN sync_runs r "
                                      "ON r.batch_id = o.batch_id")) {
        SCOPED_TRACE(r["batch_id"].as_text());
        EXPECT_EQ(r["ok"].as_int(), 1);
        EXPECT_EQ(committed.count(r["batch_id"].as_text()), 1u);
    }
    EXPECT_EQ(l.f.db.scalar("SELECT COUNT(*) FROM sync_runs WHERE finished_at IS NULL").as_int(), 0);
    EXPECT_EQ(static_cast<std::size_t>(l.f.db.scalar("SELECT COUNT(*) FROM sync_runs").as_int()), l.rx.push_count());
}

// A drain copies the write-ahead log into the database beside itself once its commits have
// grown the log; a failed sync of the database file there ends the program with its line, as at
// the end of any other commit, instead of being passed over.
TEST(DrainAllDeathTest, AFailedSyncOfTheDatabaseFileWhileTheDrainCopiesTheLogEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            canvass::testing::SyncVfs::Default vfs;
            Linked l(canvass::testing::TestApp::Env{{"SYNC_BATCH_SIZE", "1"}});
            queue_results(l.f, 300);  // batches of one, some seven log frames each
            canvass::testing::SyncVfs::get().fail_db_syncs = 1;
            drain_all(l.fs(), 1000);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "could not be written to disk");
}

// In a drain of several batches the next batch is read while one is out: a knock of the batch
// that is out, changed meanwhile, is not closed by that batch's answer and goes in a later one.
TEST(DrainAll, AChangeMadeWhileABatchIsOutGoesInALaterBatch) {
    Linked l;
    queue_results(l.f, 450);
    std::atomic<bool> changed{false};
    l.rx.on_push([&] {
        if (changed.exchange(true)) return;
        auto other = l.f.app.db();
        other.execute("UPDATE canvass_results SET result = 'Refused' WHERE id = 1");
        other.commit();
    });
    EXPECT_EQ(drain_all(l.fs()), Json({{"batches", 3}, {"sent", 451}, {"ok", true}}));
    EXPECT_EQ(l.rx.store()["results"]["result_1"]["result"], "Refused");
    EXPECT_EQ(l.f.count("synced_at IS NULL"), 0);
}

// What a drain of several batches leaves when it stops between its steps (its marks fail while
// the next batch is out, as a kill there would leave it; or a batch claimed behind the one out is
// never posted): every row stays due, the next drain sends them all, and no row is closed by a
// batch the receiver did not take.
TEST(DrainAll, ADrainStoppedBetweenItsStepsLeavesEveryRowDue) {
    Linked l;
    queue_results(l.f, 450);
    l.f.db.execute_script("CREATE TRIGGER refused BEFORE UPDATE OF synced_at ON sync_outbox "
                          "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
    EXPECT_THROW(drain_all(l.fs()), sql::Error);
    EXPECT_EQ(l.rx.push_count(), 2u) << "the second batch went out before the first one's marks";
    EXPECT_EQ(l.f.count("synced_at IS NULL AND batch_id IS NOT NULL"), 400);
    l.f.db.execute_script("DROP TRIGGER refused");

    // A batch claimed behind the one that was out, never posted: no run, its rows carry its id.
    queue_results(l.f, 20, 451);
    l.f.db.execute("UPDATE sync_outbox SET batch_id = 'batch_never_posted' WHERE batch_id IS NULL");
    l.f.db.commit();

    EXPECT_EQ(drain_all(l.fs()), Json({{"batches", 3}, {"sent", 470}, {"ok", true}}));
    EXPECT_EQ(l.f.count("synced_at IS NULL"), 0);
    EXPECT_EQ(l.rx.store()["results"].size(), 470u);
    const auto taken = l.rx.committed_batches();
    for (const auto& r : l.f.db.query("SELECT DISTINCT batch_id FROM sync_outbox")) {
        EXPECT_EQ(taken.count(r["batch_id"].as_text()), 1u) << r["batch_id"].as_text();
    }
}

TEST(DrainOnce, AChangeMadeWhileItsBatchIsInFlightStaysDue) {
    Linked l;
    l.f.knock(1, "result_A", "2024-06-01 10:00:00", "Not Home");
    l.rx.on_push([&] {
        auto other = l.f.app.db();
        other.execute("UPDATE canvass_results SET result = 'Canvassed', canvassed_at = '2024-06-01 10:30:00'");
        other.commit();
    });
    const Json first = drain_once(l.fs());
    ASSERT_EQ(first["ok"], true);
    EXPECT_EQ(l.rx.store()["results"]["result_A"]["result"], "Not Home");
    EXPECT_EQ(l.f.count("synced_at IS NULL"), 1) << "the correction must not be closed by the older batch";
    l.rx.on_push({});
    drain_once(l.fs());
    EXPECT_EQ(l.rx.store()["results"]["result_A"]["result"], "Canvassed");
    EXPECT_EQ(l.f.count("synced_at IS NULL"), 0);

    // The same while the batch fails: the refreshed row keeps a clean count and stays due now.
    queue_results(l.f, 1, 2);
    l.rx.on_push([&] {
        auto other = l.f.app.db();
        other.execute("UPDATE canvass_results SET result = 'Refused' WHERE id = 2");
        other.commit();
    });
    l.rx.push_once({.answer = PeerAnswer::json(500, "{}")});
    drain_once(l.fs());
    const auto row = *l.f.db.one("SELECT * FROM sync_outbox WHERE synced_at IS NULL");
    EXPECT_EQ(row["attempts"].as_int(), 0);
    EXPECT_EQ(row["next_attempt_at"].as_text(), kEpoch);
}

// A new version of a knock committed while its batch is being read and claimed (here whenever
// the step reads the clock before it posts, as it does for the knock's missing time) is never
// closed by that batch: the row stays due, and the next step sends the new version. A version
// the step keeps out until its claim commits is written as soon as it can be.
TEST(DrainOnce, AChangeMadeWhileItsBatchIsReadStaysDue) {
    Linked l;
    l.f.knock(1, "result_A", "");
    auto write = [path = l.f.app.db_path()](int busy_ms, const std::string& notes) {
        auto other = sql::Db::open(path, {.busy_ms = busy_ms, .foreign_keys = false});
        other.execute("UPDATE canvass_results SET notes = ?", {notes});
        other.commit();
    };
    std::vector<std::thread> late;
    int version = 0;
    l.f.app.clock().on_now([&] {
        if (l.rx.push_count() > 0) return;
        const std::string notes = "version " + std::to_string(++version);
        try {
            write(0, notes);
        } catch (const sql::Error& e) {
            if (e.kind != sql::ErrorKind::busy) throw;
            late.emplace_back(write, 10000, notes);
        }
    });
    const Json first = drain_once(l.fs());
    l.f.app.clock().on_now({});
    for (auto& t : late) t.join();
    ASSERT_EQ(first["ok"], true) << first.dump();
    ASSERT_GE(version, 2);
    while (drain_once(l.fs())["sent"] != 0) {
    }
    EXPECT_EQ(l.rx.store()["results"]["result_A"]["notes"], l.f.db.scalar("SELECT notes FROM canvass_results").as_text());
    EXPECT_EQ(l.f.count("synced_at IS NULL"), 0);
}

// A step leaves its connection syncing to disk as it found it and no transaction open, whether
// its writes commit or fail; a failed claim sends nothing, and a failed marking leaves the
// acknowledged rows due (sent again, never lost) and the run open.
TEST(DrainStep, LeavesTheConnectionsSyncAsItFoundIt) {
    struct Case {
        const char* name;
        const char* refused_column;  // of sync_outbox, whose updates a trigger refuses ("": none)
        bool posted, marked;
    };
    for (const auto& c : std::vector<Case>{{"accepted", "", true, true},
                                           {"the claim fails", "batch_id", false, false},
                                           {"the marking fails", "synced_at", true, false}}) {
        SCOPED_TRACE(c.name);
        Linked l;
        l.f.knock(1, "result_A", "2024-06-01 10:00:00");
        if (*c.refused_column) {
            l.f.db.execute_script(std::string("CREATE TRIGGER refused BEFORE UPDATE OF ") + c.refused_column +
                                  " ON sync_outbox BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
        }
        auto db = get_db(l.fs());
        db.execute_script("PRAGMA synchronous = FULL");
        if (c.marked) {
            EXPECT_EQ(drain_step(l.fs(), db)["ok"], true);
        } else {
            EXPECT_THROW(drain_step(l.fs(), db), sql::Error);
        }
        EXPECT_EQ(db.scalar("PRAGMA synchronous").as_int(), 2);
        EXPECT_FALSE(db.in_transaction());
        EXPECT_EQ(l.rx.push_count(), c.posted ? 1u : 0u);
        EXPECT_EQ(l.f.count("synced_at IS NULL"), c.marked ? 0 : 1);
        EXPECT_EQ(l.f.db.scalar("SELECT COUNT(*) FROM sync_runs WHERE finished_at IS NULL").as_int(),
                  c.posted && !c.marked ? 1 : 0);
    }
}

TEST(BackoffAt, DrawsFromTheUpperHalfOfTheWindow) {
    Linked l;
    struct Case { std::int64_t attempts; double lo, hi; };
    for (auto c : std::vector<Case>{{0, 2, 5}, {1, 4, 10}, {3, 19, 40}, {9, 899, 1800}, {12, 899, 1800}, {100, 899, 1800}}) {
        for (int i = 0; i < 20; ++i) {
            const double wait = *core::parse_utc_z(_backoff_at(l.fs(), c.attempts)) - l.now();
            EXPECT_GE(wait, c.lo) << c.attempts;
            EXPECT_LE(wait, c.hi) << c.attempts;
        }
    }
}

}  // namespace
}  // namespace canvass::fieldsync

namespace canvass::fieldsync {
namespace {

TEST(PlainHttpWarning, OncePerHalfMinuteAndOnlyOffThisComputer) {
    for (const auto& [url, warns] : std::vector<std::pair<std::string, bool>>{
             {"http://ops:hunter2@hq.example:8080/", true}, {"https://hq.example", false}, {"http://127.0.0.1:9", false}}) {
        SCOPED_TRACE(url);
        testing_support::Field f(canvass::testing::TestApp::Env{{"URNWELL_URL", url}, {"URNWELL_SYNC_SECRET", std::nullopt}});
        ::testing::internal::CaptureStdout();
        warn_if_plain_secret(f.fs());
        warn_if_plain_secret(f.fs());
        f.app.clock().advance(31);
        warn_if_plain_secret(f.fs());
        const std::string out = ::testing::internal::GetCapturedStdout();
        std::size_t lines = 0;
        for (std::size_t at = out.find("WARNING:"); at != std::string::npos; at = out.find("WARNING:", at + 1)) ++lines;
        EXPECT_EQ(lines, warns ? 2u : 0u) << out;
        EXPECT_EQ(out.find("hunter2"), std::string::npos);
    }
}

}  // namespace
}  // namespace canvass::fieldsync
