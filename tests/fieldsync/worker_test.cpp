/*
 * Drives the background sync worker, single sync cycles and the pull against a fake receiver whose
 * answers, delays and dropped connections are scripted. A cycle probes the receiver's health, then
 * delivers queued rows, then pulls changes; when the probe fails, the other two steps are left
 * out. Worker tests have a second thread and therefore wait with eventually, while the others call
 * run_cycle, drain_all or pull_once directly and can check results at once. Scripted answers have
 * to be set before the call that uses them. Checks compare the returned summary, the local tables
 * and the requests the receiver recorded.
 */
#include "fieldsync/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/worker.h"
#include "fieldsync/deliver.h"
#include "fieldsync/outbox.h"
#include "linked.h"

namespace canvass::fieldsync {
namespace {

using canvass::testing::FakeReceiver;
using canvass::testing::PeerAnswer;
using canvass::testing::TestApp;
using testing_support::eventually;
using testing_support::Field;
using testing_support::Linked;
using Json = nlohmann::ordered_json;

TEST(SyncWorker, RunsAtOnceEveryPollAndStopsWhenAsked) {
    // With keep_worker the application's own worker goes on running, which is why nothing here
    // starts one before the first checks. The one-second poll keeps the waits short.
    Linked l(TestApp::Env{{"SYNC_POLL_SECONDS", "1"}}, /*keep_worker=*/true);
    l.f.knock(1, "result_A", "2024-06-01 10:00:00");
    // A cycle delivers and then pulls; under load the knock may be written before the first
    // cycle starts, so the pull that follows the delivery is awaited too.
    ASSERT_TRUE(eventually([&] { return l.rx.store()["results"].count("result_A") == 1; }));
    // The receiver stores the knock before its answer gets back, so the local row can still be
    // open when the wait above ends. Closing it needs a wait of its own.
    EXPECT_TRUE(eventually([&] { return l.f.count("synced_at IS NULL") == 0; }));
    EXPECT_TRUE(eventually([&] { return !l.rx.pull_sinces().empty(); }));
    EXPECT_TRUE(worker_running(l.fs()));
    EXPECT_FALSE(start_worker(l.fs(), l.installs(), l.f.app.app())) << "one worker at a time";

    stop_worker(l.fs());
    // stop_worker only asks. The thread may still be finishing a cycle, and start_worker refuses
    // while one is running, so the restart has to wait for the end.
    ASSERT_TRUE(eventually([&] { return !worker_running(l.fs()); }));
    // Counted after the old worker has ended, so a higher number later can only come from the new
    // one.
    const auto pulls = l.rx.pull_sinces().size();
    EXPECT_TRUE(start_worker(l.fs(), l.installs(), l.f.app.app())) << "a new worker after the old one ended";
    EXPECT_TRUE(eventually([&] { return l.rx.pull_sinces().size() > pulls; })) << "its first cycle runs at once";
    EXPECT_FALSE(l.fs().state().syncing);
}

TEST(SyncWorker, NeedsASecret) {
    Linked l(TestApp::Env{{"URNWELL_SYNC_SECRET", std::nullopt}});
    // A missing secret is reported by the return value, not by an exception, and no thread is left
    // behind.
    EXPECT_FALSE(start_worker(l.fs(), l.installs(), l.f.app.app()));
    EXPECT_FALSE(worker_running(l.fs()));
}

TEST(SyncWorker, TheApplicationJoinsItMidCycleBeforeAnyStateGoes) {
    Linked l;
    PeerAnswer late = PeerAnswer::json(503, "{}");
    // Half a second of delay holds the probe open long enough for the application to be taken away
    // in the middle of the cycle.
    late.delay = std::chrono::milliseconds(500);
    l.rx.set_health(late);
    ASSERT_TRUE(start_worker(l.fs(), l.installs(), l.f.app.app()));  // its first cycle runs at once
    ASSERT_TRUE(eventually([&] { return !l.rx.requests_to("GET", "/health").empty(); }));
    // A weak_ptr watches the worker without owning it; a shared_ptr kept here would hold it alive
    // and expired() could not become true. It is copied under the lock that guards the field.
    std::weak_ptr<core::Worker> worker;
    {
        std::lock_guard lock(l.fs()._worker_lock);
        worker = l.fs()._worker;
    }
    // The application goes while the probe waits for its answer: its worker ends with it, and
    // the cycle it finished wrote into module state that was still there.
    l.f.app.context().set_app(nullptr);
    // There is deliberately no waiting here: the check holds only if set_app(nullptr) returns
    // after the worker has been joined and released.
    EXPECT_TRUE(worker.expired());
    EXPECT_EQ(l.fs().state().last_error, "health returned HTTP 503");
}

TEST(SyncWorker, ACycleSendsOnlyWhenTheProbeAnswers) {
    Linked l;
    EXPECT_FALSE(worker_running(l.fs())) << "the test application starts no worker";
    l.f.knock(1, "result_A", "2024-06-01 10:00:00");
    l.rx.set_health(PeerAnswer::json(503, "{}"));
    // Runs on the calling thread, so the counts below are final when it returns. The failed probe
    // ends the cycle early and the knock stays queued for the next one.
    run_cycle(l.fs(), l.installs());
    EXPECT_EQ(l.fs().state().online, std::optional<bool>(false));
    EXPECT_EQ(l.fs().state().last_error, "health returned HTTP 503");
    EXPECT_EQ(l.rx.push_count(), 0u);
    EXPECT_TRUE(l.rx.pull_sinces().empty());

    l.rx.set_health(PeerAnswer::json(200, "{}"));
    run_cycle(l.fs(), l.installs());
    EXPECT_EQ(l.rx.push_count(), 1u);
    EXPECT_EQ(l.rx.pull_sinces().size(), 1u) << "the pull comes after the delivery";
    EXPECT_FALSE(l.fs().state().syncing);
    EXPECT_TRUE(l.rx.requests_to("GET", "/health")[0].header("x-canvass-sync-secret") == std::nullopt)
        << "the probe carries no secret";

    l.rx.stop_listening();
    // A refused connection comes back as false with a text rather than as an exception. The
    // wording is left open; it only must not be empty.
    const auto [ok, error] = is_online(l.fs());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.empty());
}

// Lost field data is the worst failure: whatever the receiver does, every knock and track point
// ends in its store with its latest values, and no row is closed by a batch it did not commit.
TEST(SyncWorker, NoChangeIsLostWhileTheReceiverFlaps) {
    Linked l;
    using P = FakeReceiver::PushScript;
    // The 28 rounds go through the seven moods four times. Rounds 4, 9, 14, 19 and 24 are outages
    // and skip moods 4, 2, 0, 5 and 3 once each, so each mood is still scripted at least three
    // times.
    const std::vector<P> moods = {
        {},
        {.answer = PeerAnswer::json(503, "{}")},
        {.delay = std::chrono::milliseconds(1500)},  // past the one-second limit, after the commit
        {.mode = FakeReceiver::Push::drop_after_commit},
        {.mode = FakeReceiver::Push::drop_before_commit},
        {.answer = PeerAnswer::json(200, "<html>"), .commit = true},
        {.delay = std::chrono::milliseconds(300)},
    };
    for (int i = 2; i <= 40; ++i) {
        l.f.db.execute("INSERT INTO voters(id, address_id, full_name, voter_tid) VALUES (?, 1, 'V', ?)",
                       {i, "voter_" + std::to_string(i)});
    }
    l.f.db.commit();
    int writes = 0;
    for (int round = 0; round < 28; ++round) {
        // The writer adds and corrects knocks and track points between and during sends.
        auto writer = [&, round] {
            // Opens its own connection because the same function also runs from inside a push,
            // while the test's connection is in use elsewhere.
            auto db = l.f.app.db();
            // Each of the 28 rounds gets a different voter, so the conflict branch is reached only
            // when the writer runs again within its round, from the push hook. The knock then
            // turns from 'Not Home' to 'Canvassed' while the batch with the old value is on its
            // way, and that batch must not close the corrected row.
            const int v = 1 + round % 40;
            db.execute("INSERT INTO canvass_results(voter_id, walklist_id, canvasser_id, result, canvassed_at, result_tid) "
                       "VALUES (?, 1, 1, 'Not Home', ?, ?) ON CONFLICT(voter_id, walklist_id) DO UPDATE SET "
                       "result = 'Canvassed', canvassed_at = excluded.canvassed_at",
                       {v, core::format_sql_utc(1717236000.0 + round), "result_v" + std::to_string(v)});
            // The counter gives each point its own second, so no two points share a recorded time.
            db.execute("INSERT INTO track_points(canvasser_id, walklist_id, lat, lng, recorded_at) VALUES (1, 1, -1.28, 36.8, ?)",
                       {core::format_sql_utc(1717236000.0 + ++writes)});
            db.commit();
        };
        writer();
        // Every third round writes during the send. The other rounds install an empty function,
        // which also removes the hook of the round before.
        l.rx.on_push(round % 3 == 0 ? std::function<void()>(writer) : std::function<void()>());
        if (round % 5 == 4) {
            l.rx.stop_listening();
            // Delivery is called directly because run_cycle would stop at the failed probe and
            // never try to send to the closed port.
            drain_all(l.fs());
            l.rx.listen_again();
        } else {
            l.rx.push_once(moods[round % moods.size()]);
            run_cycle(l.fs(), l.installs());
        }
        l.f.app.clock().advance(2000);  // past every backoff
    }
    // The hook and the script are cleared first, so the last drain meets a normal receiver and no
    // row is added behind it. Only then is an empty queue a fair demand.
    l.rx.on_push({});
    l.rx.push_normal();
    l.f.app.clock().advance(2000);
    drain_all(l.fs());

    EXPECT_EQ(l.f.count("synced_at IS NULL"), 0);
    const auto store = l.rx.store();
    for (const auto& r : l.f.db.query("SELECT result_tid, result FROM canvass_results")) {
        const auto tid = r["result_tid"].as_text();
        ASSERT_EQ(store.at("results").count(tid), 1u) << tid;
        // Compares with the local value as it is now, so a correction overtaken by its own older
        // batch would show up here.
        EXPECT_EQ(store.at("results").at(tid)["result"], r["result"].as_text()) << tid;
    }
    // Equal counts rule out loss and also duplicates: points that were committed before a dropped
    // answer are sent again and must not be stored twice.
    EXPECT_EQ(store.at("track_points").size(),
              static_cast<std::size_t>(l.f.db.scalar("SELECT COUNT(*) FROM track_points").as_int()));
    const auto committed = l.rx.committed_batches();
    // Only rows closed without an error text are held to this rule; each batch id they carry must
    // be one the receiver really committed.
    for (const auto& r : l.f.db.query("SELECT DISTINCT batch_id FROM sync_outbox WHERE synced_at IS NOT NULL "
                                      "AND last_error = ''")) {
        EXPECT_EQ(committed.count(r["batch_id"].as_text()), 1u) << "closed by a batch the receiver never committed";
    }
}

// ---- the pull ----

std::string walklist(Field& f, const char* col) {
    // Null becomes the text "NULL" and integers become decimal text, so one string column in the
    // case table can state each outcome. The column name is spliced in because SQL cannot bind
    // one; callers pass literals.
    auto v = f.db.scalar(std::string("SELECT ") + col + " FROM walklists WHERE id = 1");
    return v.is_null() ? "NULL" : (v.is_int() ? std::to_string(v.as_int()) : v.as_text());
}

TEST(PullOnce, AppliesTheAnswerUnderTheEchoGuard) {
    struct Case {
        const char* name;
        const char* answer;
        bool ok;
        std::string assigned, target;  // walklist 1 afterwards ("1" and "0" before)
        const char* applied;           // the summary's counts, or the error's start
    };
    // The counts follow small rules. A target of 40.9 is cut to 40 and the text "12" is read as
    // 12. An unknown canvasser clears the assignment and counts as one, while null changes
    // nothing. The unknown walklist_Q counts as skipped, but an empty id is passed over uncounted.
    // In the roster the entry without an id is ignored, leaving 2, and of the three phones only
    // the valid one marked revoked counts.
    const std::vector<Case> cases = {
        {"assignment and target", R"({"walklists": [{"walklist_tid": "walklist_A", "assigned_tid": "canvasser_A", "target_voters": 40.9}]})",
         true, "1", "40", R"({"assignments":1,"targets":1,"canvassers":0,"installs":0,"skipped":0,"commands":0})"},
        {"an unknown canvasser unassigns", R"({"walklists": [{"walklist_tid": "walklist_A", "assigned_tid": "canvasser_Z"}]})",
         true, "NULL", "0", R"({"assignments":1,"targets":0,"canvassers":0,"installs":0,"skipped":0,"commands":0})"},
        {"null leaves alone; text target", R"({"walklists": [{"walklist_tid": "walklist_A", "assigned_tid": null, "target_voters": "12"}, {"walklist_tid": "walklist_Q"}, {"walklist_tid": ""}]})",
         true, "1", "12", R"({"assignments":0,"targets":1,"canvassers":0,"installs":0,"skipped":1,"commands":0})"},
        {"roster: one update, one new, one passed over", R"({"canvassers": [{"canvasser_tid": "canvasser_A", "full_name": "Wanjiru Kamau", "username": "ignored"}, {"canvasser_tid": "canvasser_N", "username": "neema", "full_name": "Neema", "campaign": "Nairobi Central"}, {"full_name": "x"}]})",
         true, "1", "0", R"({"assignments":0,"targets":0,"canvassers":2,"installs":0,"skipped":0,"commands":0})"},
        {"phones: one blocked, bad ids passed over", R"({"installs": [{"install_tid": "install_2222222222222222222222", "revoked": 1}, {"install_tid": "nope", "revoked": true}, {"install_tid": "install_3333333333333333333333"}]})",
         true, "1", "0", R"({"assignments":0,"targets":0,"canvassers":0,"installs":1,"skipped":0,"commands":0})"},
        {"a null list of commands is none", R"({"walklists": [{"walklist_tid": "walklist_A", "target_voters": 7}], "commands": null})",
         true, "1", "7", R"({"assignments":0,"targets":1,"canvassers":0,"installs":0,"skipped":0,"commands":0})"},
        // A failure keeps what was applied before it, and the cursor where it was.
        {"a null list fails the answer after the walklists", R"({"walklists": [{"walklist_tid": "walklist_A", "target_voters": 5}], "canvassers": null, "server_time": "T2"})",
         false, "1", "5", "canvassers must be a list"},
        {"a bad target after a good one", R"({"walklists": [{"walklist_tid": "walklist_A", "assigned_tid": "canvasser_Z", "target_voters": 9}, {"walklist_tid": "walklist_A", "target_voters": "many"}], "server_time": "T2"})",
         false, "NULL", "9", "invalid literal"},
        {"a target beyond 64 bits", R"({"walklists": [{"walklist_tid": "walklist_A", "target_voters": 1e30}], "server_time": "T2"})",
         false, "1", "0", "target_voters is out of range"},
        {"a target that is not a number", R"({"walklists": [{"walklist_tid": "walklist_A", "target_voters": "many"}], "server_time": "T2"})",
         false, "1", "0", "invalid literal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case puts the walklist back to canvasser 1 and target 0, the
        // values the expectations start from.
        Linked l;
        l.rx.set_pull(PeerAnswer::json(200, c.answer));
        const Json out = pull_once(l.fs(), l.installs());
        EXPECT_EQ(out["ok"], c.ok) << out.dump();
        if (c.ok) {
            // The JSON type keeps insertion order, so comparing the dumped text fixes the order of
            // the keys as well as the counts.
            EXPECT_EQ(out["applied"].dump(), c.applied);
        } else {
            // rfind from position 0 tests for a prefix, so whatever follows in the message, such
            // as the offending value, stays free to change.
            EXPECT_EQ(out["error"].get<std::string>().rfind(c.applied, 0), 0u) << out.dump();
            // Some of these answers carry server_time "T2", yet no cursor row may appear: the next
            // pull must ask for the same changes again.
            EXPECT_EQ(l.f.db.scalar("SELECT COUNT(*) FROM sync_cursor").as_int(), 0) << "the cursor stays";
        }
        EXPECT_EQ(walklist(l.f, "assigned_to"), c.assigned);
        EXPECT_EQ(walklist(l.f, "target_voters"), c.target);
        // The flag has to be 0 after failed pulls too. Left at 1, it would keep the knock made
        // below out of the outbox, and that change would never be sent.
        EXPECT_EQ(l.f.db.scalar("SELECT applying FROM sync_control").as_int(), 0);
        EXPECT_EQ(l.f.count(), 0) << "pulled writes queue nothing";
        l.f.knock(1, "result_A", "2024-06-01 10:00:00");
        EXPECT_EQ(l.f.count(), 1) << "the guard is down again for the next writer";
    }
    // Each walklist and canvasser an answer names is found through an index: an answer listing
    // every walklist read the whole table once for each of them.
    Linked l;
    for (const char* q : {"SELECT id FROM walklists WHERE walklist_tid = ?", "SELECT id FROM canvassers WHERE canvasser_tid = ?"}) {
        std::string plan;
        for (const auto& r : l.f.db.query(std::string("EXPLAIN QUERY PLAN ") + q, {std::string("x")})) plan += r["detail"].as_text();
        // In SQLite's plan text a lookup through an index contains "USING", while a plain scan of
        // the table does not.
        EXPECT_NE(plan.find("USING"), std::string::npos) << q << ": " << plan;
    }
}

TEST(PullOnce, MovesTheCursorAndReportsFailures) {
    Linked l;
    // The receiver's pull_once queues one scripted answer; the free function of the same name
    // performs a pull. Each pull below uses up the next of the four.
    l.rx.pull_once(PeerAnswer::json(200, R"({"server_time": "2024-06-01T12:00:00Z"})"));
    l.rx.pull_once(PeerAnswer::json(200, R"({"ok": true})"));
    l.rx.pull_once(PeerAnswer::json(500, "down for maintenance"));
    l.rx.pull_once(PeerAnswer::json(200, "not json"));
    EXPECT_EQ(pull_once(l.fs(), l.installs())["cursor"], "2024-06-01T12:00:00Z");
    // This answer has no server_time, so the cursor of the pull before it is kept and reported
    // again.
    EXPECT_EQ(pull_once(l.fs(), l.installs())["cursor"], "2024-06-01T12:00:00Z");
    EXPECT_EQ(pull_once(l.fs(), l.installs()), Json({{"ok", false}, {"error", "HTTP 500: down for maintenance"}}));
    EXPECT_EQ(l.fs().state().online, std::nullopt) << "an HTTP failure leaves the state alone";
    // A 200 whose body cannot be parsed marks the receiver offline, unlike the HTTP 500 before it,
    // which left the state untouched.
    EXPECT_EQ(pull_once(l.fs(), l.installs())["ok"], false);
    EXPECT_EQ(l.fs().state().online, std::optional<bool>(false));
    // These are the cursors sent with the requests: empty at first, then the stored time, which
    // neither failure resets.
    EXPECT_EQ(l.rx.pull_sinces(), (std::vector<std::string>{"", "2024-06-01T12:00:00Z", "2024-06-01T12:00:00Z",
                                                           "2024-06-01T12:00:00Z"}));
    EXPECT_EQ(l.rx.requests_to("GET", "/pull")[0].header("x-canvass-sync-secret"), testing_support::kSecret);
}

TEST(PullOnce, TheCursorRowFollowsTheAnswersServerTime) {
    constexpr const char* kOld = "2000-01-01T00:00:00Z";
    struct Case {
        const char* name;
        bool fresh;          // no pull applied before
        const char* answer;
        Json cursor;         // the summary's
        const char* value;   // the row's afterwards, or nullptr for no row
        bool rewritten;      // updated_at moved
    };
    // Missing and null are different answers. Without server_time the row is written again with
    // the value it had, or with "" on a new database. With null the row is not touched or created,
    // and the summary reports null even though "T1" is still stored.
    const std::vector<Case> cases = {
        {"a new time", false, R"({"server_time": "T2"})", "T2", "T2", true},
        {"no time keeps the value", false, R"({})", "T1", "T1", true},
        {"a null time leaves the row", false, R"({"server_time": null})", nullptr, "T1", false},
        {"a null time on a new database", true, R"({"server_time": null})", nullptr, nullptr, false},
        {"no time on a new database", true, R"({})", "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Linked l;
        if (!c.fresh) {
            l.rx.pull_once(PeerAnswer::json(200, R"({"server_time": "T1"})"));
            ASSERT_EQ(pull_once(l.fs(), l.installs())["cursor"], "T1");
            // Moves updated_at far into the past so that a rewrite is visible; two writes close
            // together could otherwise carry the same time.
            l.f.db.execute("UPDATE sync_cursor SET updated_at = ?", {kOld});
            l.f.db.commit();
        }
        l.rx.pull_once(PeerAnswer::json(200, c.answer));
        const Json out = pull_once(l.fs(), l.installs());
        ASSERT_EQ(out["ok"], true) << out.dump();
        EXPECT_EQ(out["cursor"], c.cursor);
        auto rows = l.f.db.query("SELECT value, updated_at FROM sync_cursor WHERE name = 'pull_since'");
        if (!c.value) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].as_text(), c.value);
        EXPECT_EQ(rows[0][1].as_text() != kOld, c.rewritten) << rows[0][1].as_text();
    }
}

TEST(PullOnce, AnErrorPageThatIsNotUtf8IsShownAsText) {
    Linked l;
    l.rx.pull_once(PeerAnswer::json(502, "<h1>\xff Bad gateway</h1>"));
    const Json out = pull_once(l.fs(), l.installs());
    // The byte ff can never occur in UTF-8. It is replaced by U+FFFD, whose encoding is ef bf bd,
    // and the rest of the page is kept.
    EXPECT_EQ(out["error"], "HTTP 502: <h1>\xef\xbf\xbd Bad gateway</h1>");
    // By default nlohmann's dump throws on invalid UTF-8, so the replacement has to happen before
    // the text goes into the result.
    EXPECT_NO_THROW((void)out.dump()) << "the answer of the sync route holds it";
}

TEST(PullOnce, CarriesOutPasswordCommandsAndAcknowledgesThemOnce) {
    Linked l;
    const std::string hash = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA";
    l.rx.pull_once(PeerAnswer::json(200, Json{{"commands",
                                               {{{"command_tid", "cmd_1"}, {"kind", "set_password"},
                                                 {"payload", {{"canvasser_tid", "canvasser_A"}, {"pass_hash", hash}}}},
                                                {{"command_tid", "cmd_2"}, {"kind", "set_password"},
                                                 {"payload", {{"canvasser_tid", "canvasser_A"}, {"pass_hash", "plain"}}}},
                                                {{"command_tid", "cmd_3"}, {"kind", "set_password"},
                                                 {"payload", {{"canvasser_tid", "canvasser_Q"}, {"pass_hash", hash}}}},
                                                {{"command_tid", "cmd_4"}, {"kind", std::string(40, 'k')}},
                                                {{"kind", "set_password"}}}}}
                                             .dump()));
    const Json out = pull_once(l.fs(), l.installs());
    // Counts commands that carry an id, whether they succeeded or not: cmd_1 to cmd_4. The fifth
    // has no id and is left out of both the count and the acknowledgement.
    EXPECT_EQ(out["applied"]["commands"], 4);
    // cmd_2 names the same canvasser with "plain"; its refusal must leave the hash from cmd_1 in
    // place.
    EXPECT_EQ(l.f.db.scalar("SELECT pass FROM canvassers WHERE id = 1").as_text(), hash);
    const auto acks = l.rx.requests_to("POST", "/ack");
    ASSERT_EQ(acks.size(), 1u);
    // One request carries all four results in the order of the commands. The 40-letter kind is
    // quoted only in part, which bounds the length of the error.
    EXPECT_EQ(nlohmann::json::parse(acks[0].body),
              nlohmann::json::parse(R"({"results": [{"command_tid": "cmd_1", "ok": true},
                {"command_tid": "cmd_2", "ok": false, "error": "not a password hash"},
                {"command_tid": "cmd_3", "ok": false, "error": "no such canvasser on this computer"},
                {"command_tid": "cmd_4", "ok": false, "error": "unknown command kkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"}]})"));

    l.rx.pull_once(PeerAnswer::json(200, R"({"commands": [{"kind": "set_password"}]})"));
    pull_once(l.fs(), l.installs());
    EXPECT_EQ(l.rx.requests_to("POST", "/ack").size(), 1u) << "no acknowledgement without a command id";
}

TEST(PullOnce, ACommandThatCannotBeReadEndsThePullAndTheOthersComeAgain) {
    Linked l;
    const std::string first = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$Zmlyc3Q";
    const std::string second = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$c2Vjb25k";
    l.f.db.execute("INSERT INTO canvassers(id, username, full_name, campaign_id, canvasser_tid) "
                   "VALUES (2, 'otieno', 'Otieno P', 1, 'canvasser_B')");
    l.f.db.commit();
    auto set_password = [](const char* tid, const char* canvasser, const std::string& hash) {
        return Json{{"command_tid", tid}, {"kind", "set_password"},
                    {"payload", {{"canvasser_tid", canvasser}, {"pass_hash", hash}}}};
    };
    const Json cmd_1 = set_password("cmd_1", "canvasser_A", first), cmd_3 = set_password("cmd_3", "canvasser_B", second);
    // The text element sits between two good commands to show that they run one at a time: what
    // precedes it takes effect, what follows it does not.
    l.rx.pull_once(PeerAnswer::json(
        200, Json{{"walklists", {{{"walklist_tid", "walklist_A"}, {"target_voters", 30}}}},
                  {"commands", {cmd_1, "not a command", cmd_3}},
                  {"server_time", "T1"}}
                 .dump()));
    const Json out = pull_once(l.fs(), l.installs());
    EXPECT_EQ(out["ok"], false) << out.dump();
    EXPECT_EQ(out["error"], "a command element must be an object");
    // COALESCE turns a password that was never set into "", so the lambda can read each row as
    // text.
    auto pass = [&](int id) { return l.f.db.scalar("SELECT COALESCE(pass, '') FROM canvassers WHERE id = ?", {id}).as_text(); };
    EXPECT_EQ(pass(1), first) << "the command before it stays carried out";
    EXPECT_EQ(pass(2), "") << "the commands after it wait for the next pull";
    EXPECT_EQ(walklist(l.f, "target_voters"), "30");
    // This differs from a bad list or target, which leaves the cursor alone. Here it has already
    // moved, so it is the missing acknowledgement that brings the commands back.
    EXPECT_EQ(_cursor(l.f.db, "pull_since"), "T1") << "the answer's changes were committed before its commands";
    EXPECT_EQ(l.f.db.scalar("SELECT applying FROM sync_control").as_int(), 0);
    EXPECT_TRUE(l.rx.requests_to("POST", "/ack").empty()) << "nothing is acknowledged by a pull that failed";

    // The receiver sends what it has not seen acknowledged again: each is carried out and
    // acknowledged once.
    l.rx.pull_once(PeerAnswer::json(200, Json{{"commands", {cmd_1, cmd_3}}, {"server_time", "T2"}}.dump()));
    // cmd_1 is carried out a second time and writes the same hash. A command must therefore bear
    // repetition, because a pull that fails late acknowledges none of those already done.
    const Json again = pull_once(l.fs(), l.installs());
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(pass(1), first);
    EXPECT_EQ(pass(2), second);
    const auto acks = l.rx.requests_to("POST", "/ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(acks[0].body), nlohmann::json::parse(R"({"results": [{"command_tid": "cmd_1", "ok": true},
                                                                         {"command_tid": "cmd_3", "ok": true}]})"));
    EXPECT_EQ(l.rx.pull_sinces(), (std::vector<std::string>{"", "T1"}));
}

TEST(PullOnce, CommandsComeOnlyOverHttpsOrFromThisComputer) {
    const std::string hash = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA";
    const auto cmds = Json::array({{{"command_tid", "cmd_1"}, {"kind", "set_password"},
                                    {"payload", {{"canvasser_tid", "canvasser_A"}, {"pass_hash", hash}}}}});
    for (const auto& [url, carried_out] : std::vector<std::pair<std::string, bool>>{
             {"http://hq.example:8080", false}, {"http://10.0.0.5", false}, {"https://hq.example", true},
             {"http://127.0.0.1:9", true}, {"http://localhost:9", true}}) {
        SCOPED_TRACE(url);
        Field f(TestApp::Env{{"URNWELL_URL", url}});
        auto db = get_db(f.fs());
        const auto results = _apply_commands(f.fs(), db, cmds);
        // A refused command still yields a result, with ok false and the reason, and leaves the
        // password unset.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["ok"], carried_out);
        EXPECT_EQ(f.db.scalar("SELECT COALESCE(pass, '') FROM canvassers WHERE id = 1").as_text() == hash, carried_out);
        if (!carried_out) {
            EXPECT_EQ(results[0]["error"], "Commands are refused over plain HTTP; set URNWELL_URL to an https address.");
        }
    }
}

}  // namespace
}  // namespace canvass::fieldsync
