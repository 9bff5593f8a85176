/*
 * Drives the /api/sync routes through the app's test client and checks status, JSON and effects,
 * with a fake receiver playing the other end. Linked ties the app and the receiver together, and
 * Admin adds a client signed in as an admin. A test first writes outbox rows and sets the
 * receiver's answer, then calls a route, then looks at the reply, the tables and what the receiver
 * was sent. Later steps in a test often build on rows that earlier ones left, so their order
 * matters.
 */
#include "fieldsync/routes.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fieldsync/outbox.h"
#include "linked.h"
#include "support/sessions.h"

namespace canvass::fieldsync {
namespace {

using canvass::testing::FakeReceiver;
using canvass::testing::PeerAnswer;
using canvass::testing::TestApp;
using testing_support::Linked;
using WebJson = web::Json;

// Tries every person on every route. Only the line between refused and not refused is tested: an
// allowed call may end in any status but 403.
TEST(SyncRoutes, AccessByRoute) {
    struct Route { const char* method; const char* path; bool admin; };
    const std::vector<Route> routes = {
        {"GET", "/api/sync/status", false},    {"POST", "/api/sync/now", false},   {"GET", "/api/sync/check", false},
        {"POST", "/api/sync/backfill", true},  {"POST", "/api/sync/retry", true},  {"POST", "/api/sync/prune", true},
        {"GET", "/api/sync/queue", false},     {"POST", "/api/sync/pull", true},
        {"POST", "/api/sync/devices/revoke", true},
    };
    struct Who { const char* name; WebJson session; bool signed_in, admin; };
    // The admin without user_id shows that the two checks are separate: admin routes go by the
    // role, the others by user_id, so this session passes the first kind and is refused the
    // second.
    const std::vector<Who> people = {
        {"nobody", WebJson::object(), false, false},
        {"a canvasser", {{"user_id", 7}, {"role", "canvasser"}}, true, false},
        {"an admin without user_id", {{"role", "admin"}}, false, true},
        {"an admin", {{"user_id", 1}, {"role", "admin"}}, true, true},
    };
    Linked l;
    l.f.knock(1, "result_A", "2024-06-01 10:00:00");
    // A parked row is not due, so the canvasser's permitted /api/sync/now pushes nothing and
    // push_count can be expected to stay 0. The parked time also serves as a marker that a retry
    // let through by mistake would change.
    l.f.db.execute("UPDATE sync_outbox SET next_attempt_at = ?", {kParkedAt});
    l.f.db.commit();
    auto& client = l.f.app.client();
    for (const auto& who : people) {
        canvass::testing::set_session(client, who.session);
        for (const auto& r : routes) {
            SCOPED_TRACE(std::string(who.name) + " " + r.path);
            const auto res = client.request(r.method, r.path, "{\"device_id\": \"device_1\"}", {{"Content-Type", "application/json"}});
            const bool allowed = r.admin ? who.admin : who.signed_in;
            if (allowed) {
                EXPECT_NE(res.status, 403) << res.body;
                continue;
            }
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.json()["error"], r.admin ? "Only an admin can change the sync queue" : "Sign in to view sync status");
        }
        // Checked only after people who are not admins, since an admin's retry does requeue the
        // row. Those people must therefore stay ahead of the admins in the list.
        if (!who.admin) {
            EXPECT_EQ(l.f.db.scalar("SELECT next_attempt_at FROM sync_outbox").as_text(), kParkedAt) << "refusals change nothing";
            EXPECT_EQ(l.rx.push_count(), 0u);
            EXPECT_TRUE(l.rx.requests_to("POST", "/devices/revoke").empty());
        }
    }
}

struct Admin : Linked {
    using Linked::Linked;
    // Signs in again on every call and returns the app's one client, so a test never has to sign
    // in first.
    web::TestClient& c() {
        auto& client = f.app.client();
        canvass::testing::sign_in(client, {.user_id = 1, .role = "admin"});
        return client;
    }
};

TEST(SyncRoutes, StatusOfAnEmptyAndAParkedQueue) {
    Admin a(TestApp::Env{{"URNWELL_URL", std::nullopt}});
    // An address with user information never shows it.
    Admin b(TestApp::Env{{"URNWELL_SYNC_SECRET", std::nullopt}, {"URNWELL_URL", "http://user:pw@127.0.0.1:9/"}});
    // b has an address but no secret, and that is not enough to count as configured. Lists with
    // nothing in them come back as empty arrays or objects, and only oldest_unsent is null.
    auto s = b.c().get("/api/sync/status").json();
    EXPECT_EQ(s["configured"], false);
    EXPECT_EQ(s["urnwell_url"], "http://127.0.0.1:9/");
    EXPECT_EQ(s["device_id"], "auto");
    EXPECT_EQ(s["pending"], 0);
    EXPECT_EQ(s["pending_by_type"], WebJson::object());
    EXPECT_EQ(s["oldest_unsent"], nullptr);
    EXPECT_EQ(s["canvassers"], WebJson::array());
    EXPECT_EQ(s["recent_errors"], WebJson::array());
    EXPECT_EQ(s.dump().find("pw@"), std::string::npos);

    Admin l;
    l.f.knock(1, "result_A", "2024-06-01 10:00:00");
    l.f.db.execute("UPDATE sync_outbox SET next_attempt_at = ?, last_error = 'HTTP 422: bad', attempts = 1", {kParkedAt});
    // No canvasser has this tid. If the status lists it, the full_name must be null.
    l.f.db.execute("INSERT INTO sync_outbox(entity_type, entity_tid, canvasser_tid, payload, event_at, queued_at) "
                   "VALUES ('track_point', 'tp_1', 'canvasser_gone', '{}', '2024-06-01 11:00:00', '2024-06-01 11:00:00')");
    l.f.db.commit();
    s = l.c().get("/api/sync/status").json();
    // A parked row is still unsent, so it counts in pending as well as in parked, and being the
    // older of the two it also sets oldest_unsent.
    EXPECT_EQ(s["pending"], 2);
    EXPECT_EQ(s["parked"], 1);
    EXPECT_EQ(s["pending_by_type"], WebJson({{"result", 1}, {"track_point", 1}}));
    EXPECT_EQ(s["oldest_unsent"], "2024-06-01 10:00:00");
    EXPECT_EQ(s["recent_errors"][0]["last_error"], "HTTP 422: bad");
    EXPECT_EQ(s["configured"], true);
    for (const auto& c : s["canvassers"]) {
        if (c["canvasser_tid"] == "canvasser_gone") {
            EXPECT_EQ(c["full_name"], nullptr);
        }
    }
    EXPECT_EQ(s.dump().find(testing_support::kSecret), std::string::npos);

    struct Q { const char* query; int status; std::size_t rows; };
    // Unlike the status count, state=pending leaves the parked row out, so each of the two rows
    // shows up under one state. No state at all means pending. Names are case-sensitive, an empty
    // one is refused, and of a repeated parameter the first counts: parked finds one row where
    // synced would find none.
    for (auto q : std::vector<Q>{{"", 200, 1}, {"?state=pending", 200, 1}, {"?state=parked", 200, 1},
                                 {"?state=synced", 200, 0}, {"?state=PARKED", 400, 0}, {"?state=", 400, 0},
                                 {"?state=all", 400, 0}, {"?state=parked&state=synced", 200, 1}}) {
        SCOPED_TRACE(q.query);
        const auto res = l.c().get(std::string("/api/sync/queue") + q.query);
        EXPECT_EQ(res.status, q.status);
        if (q.status == 200) {
            EXPECT_EQ(res.json()["rows"].size(), q.rows);
        } else {
            EXPECT_EQ(res.json()["error"], "state must be pending, parked or synced");
        }
    }
    EXPECT_EQ(l.c().get("/api/sync/queue?state=parked").json()["rows"][0]["entity_tid"], "result_A");
}

TEST(SyncRoutes, RetryAndPrune) {
    Admin l;
    // Row 1 was sent on 25 May, row 2 is parked, and row 3 waits for a later attempt.
    for (int i = 1; i <= 3; ++i) {
        l.f.db.execute("INSERT INTO sync_outbox(entity_type, entity_tid, payload, event_at, queued_at, synced_at, "
                       "next_attempt_at, attempts, last_error) VALUES ('result', ?, '{}', 'e', 'q', ?, ?, 4, 'x')",
                       {"r" + std::to_string(i), i == 1 ? sql::Value("2024-05-25T00:00:00Z") : sql::Value(),
                        i == 2 ? kParkedAt : "2024-06-01T12:10:00Z"});
    }
    l.f.db.commit();
    // Only unsent rows are requeued, parked or waiting, hence 2. Their next attempt moves to 1970,
    // which makes them due at once, and row 1 keeps its 4 attempts.
    EXPECT_EQ(l.c().post("/api/sync/retry", WebJson::object()).json(), WebJson({{"ok", true}, {"requeued", 2}}));
    EXPECT_EQ(l.f.count("attempts = 0 AND last_error = '' AND next_attempt_at = '1970-01-01T00:00:00Z'"), 2);
    EXPECT_EQ(l.f.count("synced_at IS NOT NULL AND attempts = 4"), 1);

    // A removed of -1 marks a body that must be refused with some error text. A missing keep_days
    // means 14, but an explicit null is refused. 1e300 is accepted and removes nothing, and "0" is
    // read as a number and removes row 1, so it has to come last.
    struct P { const char* body; const char* type; int status; int removed; };
    for (auto p : std::vector<P>{{"", "", 200, 0},                                  // 14 days: a week-old row stays
                                 {R"({"keep_days": null})", "application/json", 400, -1},
                                 {R"({"keep_days": "soon"})", "application/json", 400, -1},
                                 {R"({"keep_days": [1]})", "application/json", 400, -1},
                                 {R"({"keep_days": 1e300})", "application/json", 200, 0},
                                 {R"({"keep_days": "0"})", "application/json", 200, 1}}) {
        SCOPED_TRACE(p.body);
        const auto res = l.c().post_body("/api/sync/prune", p.body, p.type);
        EXPECT_EQ(res.status, p.status) << res.body;
        if (p.removed >= 0) EXPECT_EQ(res.json()["removed"], p.removed);
        else EXPECT_FALSE(res.json()["error"].get<std::string>().empty());
    }
    EXPECT_EQ(l.f.count(), 2) << "unsent rows survive any keep_days";
}

TEST(SyncRoutes, SendNow) {
    Admin l;
    l.f.knock(1, "result_A", "2024-06-01 10:00:00");
    // An unhealthy receiver stops the send before it starts: the row stays pending and no run is
    // recorded in sync_runs.
    l.rx.set_health(PeerAnswer::json(503, "{}"));
    auto res = l.c().post("/api/sync/now", WebJson::object());
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.json(), WebJson({{"ok", false}, {"online", false}, {"error", "health returned HTTP 503"}, {"pending", 1}}));
    EXPECT_EQ(l.f.db.scalar("SELECT COUNT(*) FROM sync_runs").as_int(), 0);

    l.rx.set_health(PeerAnswer::json(200, "{}"));
    res = l.c().post("/api/sync/now", WebJson{{"trigger", "dashboard"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.json()["sent"], 1);
    EXPECT_EQ(res.json()["pending"], 0);
    EXPECT_EQ(l.f.db.scalar("SELECT \"trigger\" FROM sync_runs").as_text(), "dashboard");
    // A trigger that is not text does not fail the call. The only row has already gone out, so
    // this run finds nothing to send.
    res = l.c().post("/api/sync/now", WebJson{{"trigger", 5}});
    EXPECT_EQ(res.json()["last"]["nothing_to_send"], true);

    // Two at once: one sends, the other is told to wait.
    l.f.db.execute("UPDATE canvass_results SET result = 'Refused' WHERE id = 1");
    l.f.db.commit();
    std::promise<void> entered, release;
    // A shared_future can be copied, which a plain future cannot, so the push hook can hold its
    // own copy.
    auto released = release.get_future().share();
    // Holds the first send inside its push until the test lets go, so the second request is sure
    // to arrive while it is running.
    l.rx.on_push([&, released] {
        entered.set_value();
        released.wait();
    });
    // Taken before the thread starts, so that signing in happens on the test's own thread.
    auto& client = l.c();
    auto first = std::async(std::launch::async, [&] { return client.post("/api/sync/now", WebJson::object()); });
    // Without this wait the second request could get in first and be the one that sends.
    entered.get_future().wait();
    l.rx.on_push({});
    auto second = l.c().post("/api/sync/now", WebJson::object());
    release.set_value();
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.json()["error"], "A send is already running; wait for it to finish and try again.");
    EXPECT_EQ(first.get().status, 200);
    // One push from the dashboard send and one from the first of the pair; the refused request
    // made none.
    EXPECT_EQ(l.rx.push_count(), 2u);
}

TEST(SyncRoutes, CheckPullAndRevoke) {
    Admin l;
    l.rx.stop_listening();
    auto res = l.c().get("/api/sync/check");
    // Being unreachable is an answer, not a failure of the route: the status is 200, with online
    // false and the reason in error.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.json()["online"], false);
    EXPECT_FALSE(res.json()["error"].get<std::string>().empty());
    EXPECT_EQ(l.c().get("/api/sync/status").json()["online"], false);
    l.rx.listen_again();

    l.rx.set_pull(PeerAnswer::json(200, R"({"server_time": "T1"})"));
    res = l.c().post("/api/sync/pull", WebJson::object());
    EXPECT_EQ(res.json()["cursor"], "T1");

    l.rx.set_revoke(PeerAnswer::json(202, R"({"ok": true, "device_id": "device_1"})"));
    // The id is trimmed before it is sent on, while revoked goes through as the 0 it was given and
    // is not turned into false. The receiver's 202 becomes the route's own status.
    res = l.c().post("/api/sync/devices/revoke", WebJson{{"device_id", "  device_1 "}, {"revoked", 0}});
    EXPECT_EQ(res.status, 202);
    EXPECT_EQ(res.json()["device_id"], "device_1");
    const auto sent = l.rx.requests_to("POST", "/devices/revoke");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), WebJson({{"device_id", "device_1"}, {"revoked", 0}}));
    EXPECT_EQ(sent[0].header("x-canvass-sync-secret"), testing_support::kSecret);
    // Only a space, so nothing is left after trimming and the request is refused with 400.
    EXPECT_EQ(l.c().post("/api/sync/devices/revoke", WebJson{{"device_id", " "}}).status, 400);
    PeerAnswer page;
    page.content_type = "text/html";
    page.body = "<html>";
    // An answer that is not JSON cannot be passed on, so the route reports 502.
    l.rx.set_revoke(page);
    EXPECT_EQ(l.c().post("/api/sync/devices/revoke", WebJson{{"device_id", "device_1"}}).status, 502);
}

}  // namespace
}  // namespace canvass::fieldsync
