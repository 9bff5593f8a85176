// One station's queue sent to a fake voting system: what each kind of answer does to the rows,
// the run row, the accounts and the worker state, and the answer the drain returns.
#include <gtest/gtest.h>

#include <regex>

#include "fieldsync/worker.h"
#include "sync_fixture.h"

namespace canvass::store::station_sync {
namespace {

using testing::PeerAnswer;
using P = testing::FakeReceiver::PushScript;

// Runs the drain of one station against a fake receiver and checks what is left behind: outbox
// rows, run rows, account stamps, worker state and the returned answer. A case makes a station,
// queues rows by writing its tables, scripts the receiver's answer, calls drain_station or
// drain_station_all, then reads the tables and the received bodies. The receiver, the clock and
// the context are shared within a case, so the script must be set before the drain, and loops take
// a new station for each round. Backoff is passed by moving the fake clock, not by waiting.
struct Drain : SyncDb {
    void SetUp() override {
        SyncDb::SetUp();
        use(defaults());
    }
    // Everything queued so far counts as delivered: a case starts from an empty queue.
    void quiet(StationDB& d) { d.execute("UPDATE sync_outbox SET synced_at = 'before' WHERE synced_at IS NULL"); }
    // A walklist "walklist_<s>" with `knocks` results of canvasser_1, queued; the walklist's own row delivered.
    void knocks(StationDB& d, int count, const std::string& cv = "canvasser_1") {
        walklist(d, "walklist_s", count);
        // This marks whatever the station has queued so far, so rows a case wants sent must be
        // written after knocks, not before.
        quiet(d);
        for (int i = 0; i < count; ++i)
            knock(d, "result_" + std::to_string(i), "walklist_s_v" + std::to_string(i), "walklist_s", "Supporter",
                  "2026-11-01T08:00:00Z", cv);
    }
    // Needs at least one POST, since back() on an empty list is undefined. Parsing through
    // nlohmann::json sorts the members, so a dump of this body is alphabetical whatever order was
    // sent.
    Json last_body() { return nlohmann::json::parse(rx.requests_to("POST", "").back().body); }
    // Dereferences the newest run row, so a run must have been written before it is called.
    Row run(StationDB& d) { return *d.one("SELECT * FROM sync_runs ORDER BY id DESC LIMIT 1"); }
    // Shows NULL as "<null>" so that it cannot pass for an empty string.
    static std::string text(const sql::Value& v) { return v.is_null() ? "<null>" : fieldsync::record_text(v); }
};

TEST_F(Drain, EarlyAnswersWriteAndSendNothing) {
    const auto s = station();
    auto d = reg.db_for(s);
    EXPECT_EQ(drain_station(ctx, s).dump(), R"({"ok":true,"sent":0,"nothing_to_send":true})");
    // An empty queue still counts as one batch, and its answer is handed on under "last".
    EXPECT_EQ(drain_station_all(ctx, s).dump(),
              R"({"batches":1,"sent":0,"last":{"ok":true,"sent":0,"nothing_to_send":true}})");

    // Not yet due (one second ahead) and parked rows stay; a row due this very second goes.
    knocks(*d, 3);
    // The three rows differ in next_attempt_at alone: now + 1 s, parked, and exactly now. That
    // result_0 goes shows that the due check includes the current second.
    d->execute("UPDATE sync_outbox SET next_attempt_at = ? WHERE entity_tid = 'result_1'",
               {core::format_utc_z(clock.now() + 1)});
    d->execute("UPDATE sync_outbox SET next_attempt_at = ? WHERE entity_tid = 'result_2'", {_PARKED});
    d->execute("UPDATE sync_outbox SET next_attempt_at = ? WHERE entity_tid = 'result_0'", {core::format_utc_z(clock.now())});
    const Json one = drain_station(ctx, s);
    EXPECT_EQ(one["sent"], 1) << one.dump();
    EXPECT_EQ(last_body()["results"].size(), 1u);
    EXPECT_EQ(last_body()["results"][0]["result_tid"], "result_0");

    // Rows without a record are dropped before any send, and no run row is written for them.
    quiet(*d);
    d->execute("INSERT INTO sync_outbox (entity_type, entity_tid, payload, event_at, queued_at) VALUES "
               "('result', 'gone', '{\"id\": 999}', 'e', 'q'), ('voter', 'odd', 'not json', 'e', 'q')");
    const auto pushes = rx.push_count();
    const auto runs = n(*d, "SELECT COUNT(*) FROM sync_runs");
    EXPECT_EQ(drain_station_all(ctx, s).dump(), R"({"batches":1,"sent":0,"ok":true})");
    // A dropped row gets synced_at so that it leaves the queue, but no batch_id, which sets it
    // apart from a delivered one.
    EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM sync_outbox WHERE last_error = 'source record deleted' AND synced_at IS NOT NULL "
                    "AND batch_id IS NULL"),
              2);
    EXPECT_EQ(rx.push_count(), pushes);
    EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM sync_runs"), runs);
    EXPECT_EQ(ss.state_of(s.station_tid)["online"], true);  // from the one send above only
}

TEST_F(Drain, AnsweredStatusesMarkRowsRunAndState) {
    // The expected message is the status plus the answer's JSON error text. Where that is missing
    // or blank, or the body is no JSON object, the body itself is used, cut to 200 characters: 300
    // x's come back as 200.
    struct Case {
        int status;
        const char* type;
        std::string body;
        std::string message;
        // True for 403, 404 and 422, which are taken as final. The 401, 408, 429, 499 and 5xx
        // answers, and a 200 without a usable ok, are tried again later.
        bool parked;
    } cases[] = {
        {200, "text/html", "<html>busy</html>", "HTTP 200: <html>busy</html>", false},
        {200, "application/json", "[1, 2]", "HTTP 200: [1, 2]", false},
        {200, "application/json", R"({"ok": false, "error": "later"})", "HTTP 200: later", false},
        {401, "application/json", R"({"error": "bad secret"})", "HTTP 401: bad secret", false},
        {403, "application/json", R"({"error": "forbidden"})", "HTTP 403: forbidden", true},
        {404, "text/plain", "no such path", "HTTP 404: no such path", true},
        {408, "application/json", "{}", "HTTP 408: {}", false},
        {422, "application/json", R"({"error": "bad record"})", "HTTP 422: bad record", true},
        {422, "application/json", R"({"error": ""})", R"(HTTP 422: {"error": ""})", true},
        {429, "application/json", "{}", "HTTP 429: {}", false},
        {499, "application/json", "{}", "HTTP 499: {}", false},
        {500, "application/json", R"({"ok": true})", R"(HTTP 500: {"ok": true})", false},
        {503, "text/plain", std::string(300, 'x'), "HTTP 503: " + std::string(200, 'x'), false},
    };
    for (const auto& c : cases) {
        // A new station per case keeps the attempts, runs and state of one answer out of the next.
        const auto s = station();
        auto d = reg.db_for(s);
        knocks(*d, 2);
        account(*d, "canvasser_new");
        PeerAnswer a = PeerAnswer::json(c.status, c.body);
        a.content_type = c.type;
        // Every part refused alike: a refusal for good goes again in halves, and each record
        // refused alone is parked by itself (the account stays waiting).
        rx.push_always(P{.answer = a});
        const Json got = drain_station(ctx, s);
        // The script stays in force for as many pushes as the halving needs, so it has to be
        // lifted before the next case.
        rx.push_normal();
        const std::string label = std::to_string(c.status) + " " + c.body;
        EXPECT_EQ(got, (Json{{"ok", false}, {"error", c.message}, {"sent", 0}, {"parked", c.parked}})) << label;
        for (const char* tid : {"result_0", "result_1"}) {
            const auto r = outbox(*d, tid);
            EXPECT_TRUE(r["synced_at"].is_null()) << label;
            // Splitting does not add attempts: a result that went out among 3, then 2, then alone
            // still shows 1.
            EXPECT_EQ(r["attempts"].as_int(), 1) << label;
            EXPECT_EQ(r["last_error"].as_text(), c.message) << label;
            if (c.parked) {
                EXPECT_EQ(r["next_attempt_at"].as_text(), _PARKED) << label;
            } else {
                // The first retry falls somewhere within 5 to 10 s, so the test checks the bounds
                // and not a fixed time.
                EXPECT_GE(wait_of(r["next_attempt_at"]), 5) << label;
                EXPECT_LE(wait_of(r["next_attempt_at"]), 10) << label;
            }
        }
        const auto runs = d->query("SELECT * FROM sync_runs ORDER BY id");
        ASSERT_EQ(runs.size(), c.parked ? 5u : 1u) << label;  // 3, then 1 and 2, then 1 and 1
        EXPECT_EQ(runs[0]["sent"].as_int(), 3) << label;
        // The first run carried both results and the account. A final refusal of several records
        // is noted as split, and the parts get run rows of their own.
        EXPECT_EQ(runs[0]["error"].as_text(), c.parked ? c.message + " (sent again in halves)" : c.message) << label;
        for (const auto& runrow : runs) {
            // Failed runs are closed as well, so none is left looking as if it were still under
            // way.
            EXPECT_EQ(runrow["ok"].as_int(), 0) << label;
            EXPECT_FALSE(runrow["finished_at"].is_null()) << label;
        }
        if (c.parked) {
            EXPECT_EQ(runs.back()["error"].as_text(), c.message + " (parked)") << label;
        }
        // Accounts are not parked; without a stamp this one is simply offered again by a later
        // drain.
        EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM canvassers WHERE urnwell_synced_at IS NULL"), 1) << label;
        const Json st = ss.state_of(s.station_tid);
        EXPECT_EQ(st["last_error"], c.message) << label;
        EXPECT_FALSE(st.contains("online")) << label;  // a refusal leaves it as it was
        EXPECT_TRUE(st.contains("last_attempt")) << label;
    }
}

TEST_F(Drain, AnAcceptedBatchDeliversRetiresHoldsAndStamps) {
    const auto s = station();
    auto d = reg.db_for(s);
    knocks(*d, 3);
    // Three fates in one batch: result_0 comes from a rejected install, result_1 has no install
    // and is delivered normally, and result_2 belongs to a canvasser who is not activated.
    d->execute("UPDATE canvass_results SET install_tid = 'install_bad' WHERE result_tid = 'result_0'");
    d->execute("UPDATE canvass_results SET install_tid = '' WHERE result_tid = 'result_1'");
    d->execute("UPDATE canvass_results SET canvasser_tid = 'canvasser_held' WHERE result_tid = 'result_2'");
    // The update queues the walklist again after knocks had marked its row delivered, which makes
    // it one of the seven records sent.
    d->execute("UPDATE walklists SET name = 'Renamed'");  // a walklist row, never retired
    track(*d, "canvasser_held", "2026-11-01T08:00:05Z");
    // The point has both a rejected install and a held canvasser, so the case shows that the
    // install decides first.
    d->execute("UPDATE track_points SET install_tid = 'install_bad'");  // retired, not held
    account(*d, "canvasser_held", "2026-01-01 00:00:00");
    account(*d, "canvasser_ok", "2026-01-02 00:00:00");
    rx.set_rejected_installs({"install_bad"});
    rx.set_rejected_canvassers({"canvasser_held"});
    // Held rows go by the canvasser their outbox row names.
    d->execute("UPDATE sync_outbox SET canvasser_tid = 'canvasser_held' WHERE entity_tid = 'result_2'");

    const Json got = drain_station(ctx, s);
    ASSERT_TRUE(got["ok"].get<bool>()) << got.dump();
    const std::string batch = got["batch_id"];
    EXPECT_TRUE(std::regex_match(batch, std::regex("batch_[0-9a-f]{24}"))) << batch;
    // The 7 sent are 2 accounts, 3 results, 1 point and 1 walklist. Two are retired (result_0 and
    // the point), one is held (result_2), and one account counts as sent because the other is not
    // activated.
    EXPECT_EQ(got.dump(), Json({{"ok", true},
                                {"sent", 7},
                                {"accepted",
                                 {{"canvassers", 2}, {"installs", 0}, {"results", 3}, {"track_points", 1}, {"walklists", 1}}},
                                {"batch_id", batch},
                                {"dropped_orphans", 0},
                                {"retired_revoked", 2},
                                {"held_not_activated", 1},
                                {"roster_sent", 1}})
                              .dump());
    const Json body = last_body();
    EXPECT_EQ(body["device_id"], "device_test");
    // The pushed account leaves out the campaign_tid that _roster returns and adds
    // voting_username, here equal to username.
    EXPECT_EQ(body["canvassers"][0].dump(),
              R"({"campaign":"One","canvasser_tid":"canvasser_held","full_name":"Name canvasser_held","username":"u_canvasser_held","voting_username":"u_canvasser_held"})");

    // delivered together with an error text means retired: the row has left the queue for good but
    // keeps the reason.
    struct Want {
        const char* tid;
        const char* error;
        bool delivered;
    } wants[] = {{"result_0", "phone revoked at Urnwell", true},
                 {"result_1", "", true},
                 {"result_2", "waiting for Urnwell activation", false},
                 {"walklist_s", "", true},
                 {"canvasser_held@2026-11-01T08:00:05Z", "phone revoked at Urnwell", true}};
    for (const auto& w : wants) {
        const auto r = outbox(*d, w.tid);
        EXPECT_EQ(r["last_error"].as_text(), w.error) << w.tid;
        EXPECT_EQ(!r["synced_at"].is_null(), w.delivered) << w.tid;
        // A held row gets no batch_id although it travelled in the batch, because it still has to
        // be delivered.
        EXPECT_EQ(text(r["batch_id"]), w.delivered ? batch : "<null>") << w.tid;
    }
    const auto runrow = run(*d);
    EXPECT_EQ(runrow["ok"].as_int(), 1);
    EXPECT_EQ(runrow["accepted"].as_int(), 7);
    EXPECT_EQ(runrow["sent"].as_int(), 7);
    EXPECT_EQ(runrow["trigger"].as_text(), "auto");
    // The activated account was stamped; the held one stays unstamped, which is what makes it ride
    // along again.
    EXPECT_EQ(text(*d->scalar("SELECT group_concat(canvasser_tid) FROM canvassers WHERE urnwell_synced_at IS NULL")),
              "canvasser_held");
    const Json st = ss.state_of(s.station_tid);
    EXPECT_EQ(st["online"], true);
    EXPECT_EQ(st["last_error"], "");
    EXPECT_EQ(st["last_ok"], "2024-06-01T12:00:00Z");

    // The held row waits 320-640 s, then 640-1280 s, then 900-1800 s; its account rides along each time.
    const std::pair<double, double> windows[] = {{320, 640}, {640, 1280}, {900, 1800}};
    // The upper bound doubles from 640 to 1280 s; the next would be 2560 and stops at 1800. The
    // lower bound is half of it. Round 0 checks the wait set by the drain above.
    for (int i = 0; i < 3; ++i) {
        const auto r = outbox(*d, "result_2");
        EXPECT_EQ(r["attempts"].as_int(), i + 1);
        EXPECT_GE(wait_of(r["next_attempt_at"]), windows[i].first) << i;
        EXPECT_LE(wait_of(r["next_attempt_at"]), windows[i].second) << i;
        // Moves the clock to the exact second the row falls due, so the next drain picks it up
        // again.
        clock.set(*core::parse_utc_z(r["next_attempt_at"].as_text()));
        const Json again = drain_station(ctx, s);
        EXPECT_EQ(again["held_not_activated"], 1) << again.dump();
        EXPECT_EQ(last_body()["canvassers"].size(), 1u);
    }
}

// A row whose record no batch can carry (text that is not UTF-8, a distance stored as text) or
// that the voting system refuses is parked alone with its reason, and every other row and
// account goes; an account that cannot be sent stays waiting without holding up the rest.
TEST_F(Drain, ABadRowIsParkedAloneAndTheRestFlow) {
    const auto s = station();
    auto d = reg.db_for(s);
    knocks(*d, 6);
    // The cast keeps the bytes as they are, and the byte ff cannot occur in UTF-8, so the note
    // cannot be written as JSON text.
    d->execute("UPDATE canvass_results SET notes = CAST(X'4f6bff' AS TEXT) WHERE result_tid = 'result_1'");
    // SQLite keeps text that is no number even in a numeric column, so a distance can really hold
    // 'three'.
    d->execute("INSERT INTO walklists (walklist_tid, name, total_doors, distance_miles) VALUES ('walklist_T', 'T', 2, 'three')");
    account(*d, "canvasser_bad", "2026-01-01 00:00:00");
    d->execute("UPDATE canvassers SET full_name = CAST(X'ff' AS TEXT) WHERE canvasser_tid = 'canvasser_bad'");
    account(*d, "canvasser_ok", "2026-01-02 00:00:00");
    // A batch is refused as long as result_4 is in it, so the drain has to keep halving until that
    // row stands alone.
    rx.refuse_batches_with({"result_4"}, PeerAnswer::json(422, R"({"ok": false, "error": "result_4: unknown result"})"));

    Json got = drain_station(ctx, s);
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["sent"], 5);  // four results and the good account
    EXPECT_EQ(got["roster_sent"], 1);
    // Counts outbox rows: result_1, walklist_T and result_4. The unsendable account is not among
    // them.
    EXPECT_EQ(got["parked_rows"], 3);
    // Six records refused, then 3 taken and 3 refused, those as 1 (refused alone) and 2 taken.
    EXPECT_EQ(rx.push_count(), 5u);
    auto store = rx.store();
    EXPECT_EQ(store["results"].size(), 4u);
    EXPECT_EQ(store["results"].count("result_4"), 0u);
    EXPECT_EQ(store["walklists"].count("walklist_T"), 0u);
    EXPECT_EQ(store["canvassers"].count("canvasser_ok"), 1u);
    EXPECT_EQ(store["canvassers"].count("canvasser_bad"), 0u);
    struct Parked { const char* tid; const char* reason; };
    for (const auto& p : {Parked{"result_1", "cannot be put into a batch: notes holds text that is not UTF-8"},
                          Parked{"walklist_T", "cannot be put into a batch: distance_miles holds text where a number belongs"},
                          Parked{"result_4", "HTTP 422: result_4: unknown result"}}) {
        // The reason names the column or repeats the refusal, so whoever mends the record knows
        // where to look.
        const auto r = outbox(*d, p.tid);
        EXPECT_TRUE(r["synced_at"].is_null()) << p.tid;
        EXPECT_EQ(r["next_attempt_at"].as_text(), _PARKED) << p.tid;
        EXPECT_EQ(r["last_error"].as_text(), p.reason) << p.tid;
    }
    EXPECT_EQ(text(*d->scalar("SELECT group_concat(canvasser_tid) FROM canvassers WHERE urnwell_synced_at IS NULL")),
              "canvasser_bad");
    const Json status = station_status(ctx, s);
    // Parked rows are counted apart from pending ones, so a queue with nothing but parked rows
    // reads as pending 0.
    EXPECT_EQ(status["parked"], 3) << status.dump();
    EXPECT_EQ(status["pending"], 0);
    EXPECT_EQ(status["roster_pending"], 1);

    // Mended, a record is queued again and flows; the waiting account still holds nothing up.
    d->execute("UPDATE canvass_results SET notes = 'Ok' WHERE result_tid = 'result_1'");
    got = drain_station(ctx, s);
    EXPECT_EQ(got["sent"], 1) << got.dump();
    EXPECT_EQ(rx.store()["results"]["result_1"]["notes"], "Ok");
    // Nothing could be sent, yet the answer lacks nothing_to_send because canvasser_bad is still
    // pending. It is no failure either.
    EXPECT_EQ(drain_station(ctx, s), (Json{{"ok", true}, {"sent", 0}, {"dropped_orphans", 0}}));
}

TEST_F(Drain, AccountsTakeTheirPlaceFirst) {
    // A batch holds 200 records and accounts are placed first: 3 accounts leave room for 197 of
    // 250 rows, 200 leave none, and 2 go out even when no row is due.
    struct Case {
        int accounts, rows;
        std::size_t sent_accounts, sent_rows;
    } cases[] = {{3, 250, 3, 197}, {200, 5, 200, 0}, {2, 0, 2, 0}};
    for (const auto& c : cases) {
        const auto s = station();
        auto d = reg.db_for(s);
        knocks(*d, c.rows);
        for (int i = 0; i < c.accounts; ++i) account(*d, "canvasser_" + std::to_string(i));
        const Json got = drain_station(ctx, s);
        EXPECT_EQ(got["sent"], c.sent_accounts + c.sent_rows) << got.dump();
        EXPECT_EQ(got["roster_sent"], c.sent_accounts);
        EXPECT_EQ(last_body()["canvassers"].size(), c.sent_accounts);
        EXPECT_EQ(last_body()["results"].size(), c.sent_rows);
        EXPECT_EQ(run(*d)["sent"].as_int(), static_cast<long long>(c.sent_accounts + c.sent_rows));
        EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM canvassers WHERE urnwell_synced_at IS NULL"),
                  static_cast<long long>(c.accounts - c.sent_accounts));
    }
    // Accounts only, refused: the run ends, the accounts stay pending.
    const auto s = station();
    auto d = reg.db_for(s);
    account(*d, "canvasser_x");
    // One 500 answer is enough here, as this status is not sent again in halves.
    rx.push_once(P{.answer = PeerAnswer::json(500, "{}")});
    EXPECT_EQ(drain_station(ctx, s)["ok"], false);
    EXPECT_EQ(run(*d)["ok"].as_int(), 0);
    EXPECT_FALSE(run(*d)["finished_at"].is_null());
    EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM canvassers WHERE urnwell_synced_at IS NULL"), 1);
}

TEST_F(Drain, AnswerCountsAreReadSafely) {
    // run_accepted is the sum stored on the run row. Numbers add up, 3 + 2 = 5; a string, null or
    // true adds nothing, so the second case gives 2; 1.9e300 with -4 gives 0. An ok of 1 or "yes"
    // counts as accepted too.
    struct Case {
        const char* type;
        const char* body;
        long long run_accepted;
        const char* accepted;
    } cases[] = {
        {"application/json; charset=utf-8", R"({"ok": true, "accepted": {"results": 3, "track_points": 2}})", 5,
         R"({"results":3,"track_points":2})"},
        {"application/json", R"({"ok": 1, "accepted": {"results": "3", "x": null, "y": 2, "z": true}})", 2, nullptr},
        {"application/json", R"({"ok": "yes", "accepted": {"a": 1.9e300, "b": -4}})", 0, R"({"a":1.9e+300,"b":-4})"},
        {"application/json", R"({"ok": true, "accepted": [5]})", 0, "[5]"},
        {"application/json", R"({"ok": true})", 0, "null"},
    };
    for (const auto& c : cases) {
        const auto s = station();
        auto d = reg.db_for(s);
        knocks(*d, 2);
        PeerAnswer a = PeerAnswer::json(200, c.body);
        a.content_type = c.type;
        rx.push_once(P{.answer = a});
        const Json got = drain_station(ctx, s);
        ASSERT_EQ(got["ok"], true) << c.body << got.dump();
        // A null pointer skips this check, while the text "null" expects a JSON null, the result
        // when the answer has no accepted member.
        if (c.accepted) {
            EXPECT_EQ(got["accepted"].dump(), c.accepted) << c.body;
        }
        EXPECT_EQ(run(*d)["accepted"].as_int(), c.run_accepted) << c.body;
        // The counts are for the record: rows are delivered on ok, even where the sum is 0.
        EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL"), 0) << c.body;
    }
}

TEST_F(Drain, NoAnswerBacksOffAndMarksTheStationOffline) {
    const auto s = station();
    auto d = reg.db_for(s);
    knocks(*d, 2);
    // With nobody listening the push gets no answer, which the drain treats differently from a
    // refusal: it reports queued, not parked.
    rx.stop_listening();
    const Json got = drain_station(ctx, s);
    rx.listen_again();
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["sent"], 0);
    EXPECT_EQ(got["queued"], 2);
    const std::string error = got["error"];
    EXPECT_FALSE(error.empty());
    for (const char* tid : {"result_0", "result_1"}) {
        const auto r = outbox(*d, tid);
        EXPECT_EQ(r["attempts"].as_int(), 1);
        EXPECT_EQ(r["last_error"].as_text(), error);
        EXPECT_GE(wait_of(r["next_attempt_at"]), 5);
        EXPECT_LE(wait_of(r["next_attempt_at"]), 10);
    }
    EXPECT_EQ(run(*d)["error"].as_text(), error);
    // Getting no answer is what sets online to false; the refusals above left it alone.
    EXPECT_EQ(ss.state_of(s.station_tid)["online"], false);

    // Dropped after the commit, and a JSON answer that does not parse: the same backoff.
    for (auto script : {P{.mode = testing::FakeReceiver::Push::drop_after_commit},
                        P{.answer = PeerAnswer::json(200, "{\"ok\": tr")}}) {
        // An hour is longer than the longest wait seen here, 1800 s, so the rows are due again.
        clock.advance(3600);
        rx.push_once(script);
        const Json again = drain_station(ctx, s);
        EXPECT_EQ(again["queued"], 2) << again.dump();
        // The stopped receiver made attempt 1, the dropped connection 2 and the broken JSON 3. The
        // script that has an answer set is the last one.
        EXPECT_EQ(outbox(*d, "result_0")["attempts"].as_int(), script.answer ? 3 : 2);
    }
    // A later delivery lets the rows go; a release would have kept their attempts.
    clock.advance(3600);
    EXPECT_EQ(drain_station(ctx, s)["ok"], true);
    EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL"), 0);
}

TEST_F(Drain, FullBatchesRepeatUntilOneIsShortOrFails) {
    auto s = station();
    // 450 rows go as 200, 200 and 50, and the short third batch ends the loop.
    knocks(*reg.db_for(s), 450);
    EXPECT_EQ(drain_station_all(ctx, s).dump(), R"({"batches":3,"sent":450,"ok":true})");
    std::vector<std::size_t> sizes;
    for (const auto& r : rx.requests_to("POST", "")) sizes.push_back(nlohmann::json::parse(r.body)["results"].size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));

    s = station();
    auto d = reg.db_for(s);
    knocks(*d, 450);
    // The empty script lets the first push through as usual, so the failure hits the second.
    rx.push_once(P{});
    rx.push_once(P{.answer = PeerAnswer::json(500, R"({"error": "down"})")});
    const Json got = drain_station_all(ctx, s, 50, "manual");
    // The failed batch is counted but adds nothing to sent, and its answer is returned under
    // "last". The third batch is not tried.
    EXPECT_EQ(got["batches"], 2);
    EXPECT_EQ(got["sent"], 200);
    EXPECT_EQ(got["last"].dump(), R"({"ok":false,"error":"HTTP 500: down","sent":0,"parked":false})");
    // The trigger is stored on both runs, the failed one included.
    EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM sync_runs WHERE \"trigger\" = 'manual'"), 2);
}

// Accounts the voting system keeps answering as not activated go once per drain: a batch's worth
// of them neither holds the knocks back nor goes again and again; the next drain carries them again.
TEST_F(Drain, AccountsNotActivatedYetRideAlongOncePerDrain) {
    const auto s = station();
    auto d = reg.db_for(s);
    knocks(*d, 5);
    std::vector<std::string> waiting;
    // 200 accounts fill a batch exactly, so without a rule against repeating them the five results
    // would not get a place.
    for (int i = 0; i < 200; ++i) {
        waiting.push_back("canvasser_w" + std::to_string(i));
        account(*d, waiting.back());
    }
    account(*d, "canvasser_ok", "2027-01-01 00:00:00");  // the newest: it does not fit the first batch
    rx.set_rejected_canvassers(waiting);
    // The first batch is the 200 waiting accounts, the second canvasser_ok and the 5 results: 206
    // in all, though 200 of them stay pending.
    EXPECT_EQ(drain_station_all(ctx, s).dump(), R"({"batches":2,"sent":206,"ok":true})");
    auto posts = rx.requests_to("POST", "");
    ASSERT_EQ(posts.size(), 2u);
    const Json second = nlohmann::json::parse(posts[1].body);
    EXPECT_EQ(second["canvassers"].size(), 1u);
    EXPECT_EQ(second["canvassers"][0]["canvasser_tid"], "canvasser_ok");
    EXPECT_EQ(second["results"].size(), 5u);
    EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL"), 0);
    EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM canvassers WHERE urnwell_synced_at IS NULL"), 200);

    // Still pending: the next drain offers them again, first.
    knock(*d, "result_again", "walklist_s_v0", "walklist_s", "Supporter", "2026-11-01T09:00:00Z", "canvasser_1");
    // 200 accounts again, then the one new result. A knock is needed in the queue to show that it
    // still gets through behind them.
    EXPECT_EQ(drain_station_all(ctx, s).dump(), R"({"batches":2,"sent":201,"ok":true})");
    posts = rx.requests_to("POST", "");
    // The receiver keeps earlier requests, so index 2 is the first batch of this second drain.
    EXPECT_EQ(nlohmann::json::parse(posts[2].body)["canvassers"].size(), 200u);
}

// A knock corrected while its batch is in flight, in the same second as its queue time or a
// later one, stays due and goes with its new value in the next batch.
TEST_F(Drain, AnEditInFlightIsSentAgain) {
    // In the same-second round the queue time does not change, so comparing times alone would miss
    // the edit and mark the old value as delivered.
    for (bool same_second : {true, false}) {
        const auto s = station();
        auto d = reg.db_for(s);
        knocks(*d, 1);
        const std::string queued = outbox(*d, "result_0")["queued_at"].as_text();
        // Runs while the push is being answered, after the batch was read and before its rows are
        // marked, which is the gap the test is about.
        rx.on_push([&] {
            knock(*d, "result_0", "walklist_s_v0", "walklist_s", "Opposed", "2026-11-01T08:05:00Z");
            d->execute("UPDATE sync_outbox SET queued_at = ? WHERE entity_tid = 'result_0'",
                       {same_second ? queued : std::string("2099-12-31 23:59:59")});
        });
        const Json first = drain_station(ctx, s);
        // The callback holds references to this round's locals, so it must be removed before they
        // go out of scope. Left in place, it would also edit the row during the second drain.
        rx.on_push(nullptr);
        EXPECT_EQ(first["ok"], true) << first.dump();
        const auto r = outbox(*d, "result_0");
        EXPECT_TRUE(r["synced_at"].is_null()) << same_second;
        // The batch itself succeeded, but the row must not carry its id, since the value now
        // stored was not in it.
        EXPECT_TRUE(r["batch_id"].is_null()) << same_second;
        EXPECT_EQ(drain_station(ctx, s)["sent"], 1) << same_second;
        EXPECT_EQ(last_body()["results"][0]["result"], "Opposed");
        EXPECT_EQ(rx.store()["results"]["result_0"]["result"], "Opposed");
        EXPECT_EQ(n(*d, "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL"), 0);
    }
}

struct NoSecret : Drain {
    void SetUp() override {
        // Calls the base setup and not Drain's, so the settings are applied once, with the secret
        // already blank.
        SyncDb::SetUp();
        auto s = defaults();
        s.SYNC_SECRET = "";
        use(s);
    }
};

TEST_F(NoSecret, NothingIsOpenedOrSent) {
    const auto s = station();
    // station() may have opened a database, so the record is emptied first; anything found in it
    // later was opened by the drain.
    made.clear();
    EXPECT_EQ(drain_station(ctx, s).dump(), R"({"ok":false,"error":"URNWELL_SYNC_SECRET is not set","sent":0})");
    EXPECT_EQ(drain_station_all(ctx, s).dump(),
              R"({"batches":1,"sent":0,"last":{"ok":false,"error":"URNWELL_SYNC_SECRET is not set","sent":0}})");
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(rx.push_count(), 0u);
    // Not even last_attempt is written, unlike after a refused push.
    EXPECT_EQ(ss.state_of(s.station_tid), Json::object());
}

// The drain posts where the probe looks: URNWELL_URL without its trailing "/", then SYNC_PATH.
struct OtherPath : Drain {
    // Built before SetUp runs, so its address is known when the settings are filled in.
    testing::FakeReceiver other{"/urnwell/v2/sync", "s3cret"};
    void SetUp() override {
        SyncDb::SetUp();
        auto s = defaults();
        // Two slashes are added so that a join that leaves them in would miss the receiver's path.
        s.URNWELL_URL = other.url() + "//";
        s.SYNC_PATH = "/urnwell/v2/sync";
        use(s);
    }
};

TEST_F(OtherPath, ProbeAndPostUseOneAddress) {
    EXPECT_EQ(fieldsync::is_online(*fs).first, true);
    const auto s = station();
    knocks(*reg.db_for(s), 1);
    EXPECT_EQ(drain_station(ctx, s)["ok"], true);
    EXPECT_EQ(other.requests_to("POST", "").size(), 1u);
    EXPECT_EQ(other.requests_to("POST", "")[0].header("x-canvass-sync-secret").value_or(""), "s3cret");
    // The usual receiver must stay untouched, which shows that no part of the drain falls back to
    // the default address.
    EXPECT_EQ(rx.push_count(), 0u);
}

}  // namespace
}  // namespace canvass::store::station_sync
