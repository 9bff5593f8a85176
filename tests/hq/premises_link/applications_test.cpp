// Volunteer applications relayed by a station computer, verified and approved by an admin, and
// activated with the one-time code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <thread>

#include "core/timefmt.h"
#include "premises_fixture.h"
#include "registration/verification.h"

namespace canvass::store::premises_link {
namespace {

// The station side's paths. The admin calls use a separate prefix and a signed-in client.
constexpr const char* kApps = "/api/v2/premises/applications";

// The canvasser id is derived from the registration id, so a reply can be traced to its
// application. The double space in the name is deliberate: it shows that stored text has its
// whitespace collapsed.
Json application(const std::string& reg = "reg-1") {
    return Json{{"registration_tid", reg},
                {"canvasser_tid", "cv-" + reg},
                {"full_name", "Wanjiku  Kamau"},
                {"username", "wanjiku"},
                {"phone", "+254 712 345 678"},
                {"id_number", "12345678"},
                {"region", "Nairobi"},
                {"constituency", "Kibra"},
                {"locality", "Olympic"},
                {"install_tid", "install-1"}};
}

// Helpers for both ends of the exchange: station calls carry a computer's header, admin calls go
// through the signed-in client. The helpers that return a response leave judging it to the test.
struct AppTest : PremisesTest {
    StationRow st;
    Computer pc;
    // The base setup has to be called explicitly because this override replaces it. The campaign
    // row goes in before the station that refers to it, and the station before the computer linked
    // to it.
    void SetUp() override {
        PremisesTest::SetUp();
        pg().q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_a', 'Blue Wave')");
        st = add_station("KE-001", "Kibra Primary", "campaign_a");
        pc = linked_computer("KE-001");
    }
    web::TestResponse submit(const Computer& c, const Json& body) { return station.post(kApps, body, c.header()); }
    web::TestResponse status_of(const Computer& c, const std::string& reg) {
        // The id goes into the query unescaped, so callers must pass ids that need no escaping.
        return station.get(std::string(kApps) + "/status?registration_tid=" + reg, c.header());
    }
    // A null code leaves the member out altogether, which is how a test sends an activation
    // without a code.
    web::TestResponse activate(const Computer& c, const std::string& reg, const Json& code) {
        Json body{{"registration_tid", reg}};
        if (!code.is_null()) body["code"] = code;
        return station.post(std::string(kApps) + "/activate", body, c.header());
    }
    // Fills in the phone confirmation unless the caller set it, so most tests needn't repeat it.
    web::TestResponse approve(const std::string& reg, Json body = Json::object()) {
        if (!body.contains("phone_verified")) body["phone_verified"] = true;
        return admin.post("/api/v2/admin/premises/applications/" + reg + "/approve", body);
    }
    // Approves and hands back the plain code, which the tests can get only from this reply because
    // the row holds just its hash. A failure is recorded and gives an empty string, since a fatal
    // assertion can't be used in a function that returns a value.
    std::string approved(const std::string& reg, Json body = Json::object()) {
        auto r = approve(reg, std::move(body));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json()["code"].get<std::string>() : std::string();
    }
    web::TestResponse reject(const std::string& reg, const Json& body = Json::object()) {
        return admin.post("/api/v2/admin/premises/applications/" + reg + "/reject", body);
    }
    // Dereferences the result unchecked, so the application must exist. Use count to show that
    // none was written.
    sql::PgRow app_row(const std::string& reg) {
        return *pg().q1("SELECT * FROM premises_applications WHERE registration_tid = $1", {reg});
    }
    // An application relayed by the fixture's computer.
    void relayed(const std::string& reg = "reg-1") { ASSERT_EQ(submit(pc, application(reg)).status, 200); }
};

TEST_F(AppTest, SubmitChecksTheApplicationAndKeepsTheFirstRelay) {
    // Builds a valid application with one member changed, or removed when the value is null, so
    // each refusal has a single cause. It returns text because some cases send a body that is not
    // an object.
    auto with = [](const char* key, Json value) {
        Json a = application();
        if (value.is_null()) a.erase(key);
        else a[key] = std::move(value);
        return a.dump();
    };
    struct Case {
        std::string label, body;
        std::string error;
    };
    // "12-34 56" holds six digits, one too few. In the office case the seven digits come after the
    // point where the phone text is cut, so they are not counted. The name with a NUL needs its
    // explicit length of 8, or the string would end at "Wan".
    const std::vector<Case> cases = {
        {"dotted id", with("registration_tid", "reg.1"), "bad application"},
        {"65 characters", with("registration_tid", std::string(65, 'r')), "bad application"},
        {"no canvasser", with("canvasser_tid", nullptr), "bad application"},
        {"canvasser as a list", with("canvasser_tid", Json::array({"cv-1"})), "bad application"},
        {"blank name", with("full_name", " \n "), "bad application"},
        {"no user name", with("username", nullptr), "bad application"},
        {"six digits", with("phone", "12-34 56"), "bad application"},
        {"digits past the cut", with("phone", "Call me at the office: 1234567"), "bad application"},
        {"a NUL in the name", with("full_name", std::string("Wan\0jiku", 8)), "bad application"},
        {"a list", "[" + application().dump() + "]", "Send the request as a JSON object."},
        {"no body", "", "bad application"},
    };
    for (const auto& c : cases) {
        auto r = station.post_body(kApps, c.body, c.body.empty() ? "" : "application/json", pc.header());
        EXPECT_EQ(r.status, 400) << c.label << ": " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.label;
    }
    // Checked once after all the refusals: none of them may leave a row behind.
    EXPECT_EQ(count("premises_applications"), 0);

    auto first = submit(pc, application());
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json(), (Json{{"ok", true}, {"status", "pending"}}));
    auto row = app_row("reg-1");
    // The phone is kept as typed, while the name loses its extra space. The computer and the
    // station are not in the body; they follow from the caller's header.
    EXPECT_EQ(row["phone"], "+254 712 345 678");
    EXPECT_EQ(row["full_name"], "Wanjiku Kamau");
    EXPECT_EQ(row["computer_tid"], pc.tid);
    EXPECT_EQ(row["station_tid"], st.station_tid);
    EXPECT_EQ(row["install_tid"], "install-1");

    // A repeat answers the current state and changes nothing.
    Json changed = application();
    changed["full_name"] = "Someone Else";
    changed["phone"] = "0700 000 000";
    // The same computer gets a success even though the contents differ, so it can resend after a
    // lost reply. The checks below show that the first name and phone survive, both before and
    // after approval.
    EXPECT_EQ(submit(pc, changed).json(), (Json{{"ok", true}, {"status", "pending"}}));
    approved("reg-1");
    EXPECT_EQ(submit(pc, changed).json()["status"], "approved");
    EXPECT_EQ(app_row("reg-1")["full_name"], "Wanjiku Kamau");
    EXPECT_EQ(app_row("reg-1")["phone"], "+254 712 345 678");

    // Another computer's application is no business of this one.
    const Computer other = linked_computer("KE-001");
    auto theirs = submit(other, application());
    EXPECT_EQ(theirs.status, 400);
    EXPECT_EQ(theirs.error(), "bad application");
    EXPECT_EQ(status_of(other, "reg-1").status, 404);
    auto act = activate(other, "reg-1", "x");
    EXPECT_EQ(act.status, 404);
    EXPECT_EQ(act.json(), (Json{{"error", "not found"}}));
    // A malformed id gets the same answer as one that was never sent, and another computer's
    // application also answers 404.
    EXPECT_EQ(status_of(pc, "reg.1").error(), "not found");
    EXPECT_EQ(status_of(pc, "never-sent").error(), "not found");
}

// The station takes a phone written in any script's digits; headquarters counts them the same
// way, so that an application the station accepted is never refused here for good.
TEST_F(AppTest, PhonesInOtherDigitsAreTakenAsTheStationTakesThem) {
    // The first phone has ten digits, the second exactly seven, the fewest that pass.
    const std::vector<std::pair<std::string, std::string>> phones = {
        {"reg-arabic", "\u0660\u0667\u0661\u0662 \u0663\u0664\u0665 \u0666\u0667\u0668"},
        {"reg-devanagari", "\u0966\u096D\u0967\u0968\u0969\u096A\u096B"},
    };
    for (const auto& [reg, phone] : phones) {
        SCOPED_TRACE(reg);
        Json a = application(reg);
        a["phone"] = phone;
        // Runs the station's own check on the same text first, so a difference between the two
        // sides would show up here.
        ASSERT_TRUE(registration::verification::phone_ok(a["phone"].get<std::string>()));
        auto r = submit(pc, a);
        ASSERT_EQ(r.status, 200) << r.body;
        // The digits are stored in the script they were typed in, not converted.
        EXPECT_EQ(app_row(reg)["phone"], a["phone"]);
    }
    // Six digits of another script are still too few.
    Json six = application("reg-six");
    // These six digits take twelve bytes, so a check that counted bytes would wrongly let them
    // through.
    six["phone"] = "\xD9\xA0\xD9\xA7\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4";
    EXPECT_EQ(submit(pc, six).error(), "bad application");
}

TEST_F(AppTest, TwoFirstRelaysAtOnceKeepOneRow) {
    const Computer other = linked_computer("KE-001");
    // Nothing forces the three calls to overlap, so the race is repeated with a fresh id each
    // round.
    for (int round = 0; round < 8; ++round) {
        const std::string reg = "race-" + std::to_string(round);
        auto relay = [&](const Computer& c) {
            // Each thread uses a client of its own.
            web::TestClient client(app.app());
            return client.post(kApps, application(reg), c.header());
        };
        // The async policy forces a real thread; a deferred call would run only at get and the
        // relays would never meet. Two calls come from the same computer and one from another,
        // covering both a repeat and a rival.
        auto a = std::async(std::launch::async, relay, std::cref(pc));
        auto b = std::async(std::launch::async, relay, std::cref(pc));
        auto c = std::async(std::launch::async, relay, std::cref(other));
        // Whoever inserted first owns the row: its relays are answered, the other's refused.
        const auto ra = a.get(), rb = b.get(), rc = c.get();
        // Any of the three may win, so the expected answers are worked out from the stored owner.
        const bool ours = app_row(reg)["computer_tid"] == pc.tid;
        EXPECT_EQ(ra.status, ours ? 200 : 400) << round << ": " << ra.body;
        EXPECT_EQ(rb.status, ours ? 200 : 400) << round << ": " << rb.body;
        EXPECT_EQ(rc.status, ours ? 400 : 200) << round << ": " << rc.body;
        if (ours) {
            EXPECT_EQ(rc.error(), "bad application") << round;
        }
    }
    EXPECT_EQ(count("premises_applications"), 8);
}

TEST_F(AppTest, StatusHasFiveMembersAndJudgesExpiryAndLock) {
    relayed();
    // A past expiry planted on a pending application must not read as expired, because only an
    // approved one has a code to expire. The approval below overwrites the value.
    pg().q("UPDATE premises_applications SET code_expires_at = now() - interval '1 day'");
    EXPECT_EQ(status_of(pc, "reg-1").json(),
              (Json{{"status", "pending"}, {"campaign", ""}, {"reason", ""}, {"code_expired", false}, {"locked", false}}));
    approved("reg-1", {{"ttl_minutes", 5}});
    EXPECT_EQ(status_of(pc, "reg-1").json()["code_expired"], false);
    EXPECT_EQ(status_of(pc, "reg-1").json()["campaign"], "Blue Wave");
    // Moves the application's clock one second past the five minutes, so no real waiting is
    // needed.
    app.clock().advance(5 * 60 + 1);
    EXPECT_EQ(status_of(pc, "reg-1").json()["code_expired"], true);
    // Sets the lock directly instead of sending five wrong codes.
    pg().q("UPDATE premises_applications SET attempts = 5");
    EXPECT_EQ(status_of(pc, "reg-1").json()["locked"], true);
    // Once rejected, the application no longer reports an expired code although the time has
    // passed. The lock still shows, because rejecting leaves the attempts at 5, and the campaign
    // from the approval stays too.
    reject("reg-1", {{"reason", "Not  reachable"}});
    EXPECT_EQ(status_of(pc, "reg-1").json(), (Json{{"status", "rejected"},
                                                    {"campaign", "Blue Wave"},
                                                    {"reason", "Not reachable"},
                                                    {"code_expired", false},
                                                    {"locked", true}}));
}

TEST_F(AppTest, ActivationFollowsItsStepsInOrder) {
    relayed();
    // The state is judged before the code, so a pending application answers 409 and not 403.
    auto pending = activate(pc, "reg-1", "ANYTH-INGXX");
    EXPECT_EQ(pending.status, 409);
    EXPECT_EQ(pending.json(), (Json{{"error", "not approved"}, {"code", "not_approved"}}));

    const std::string code = approved("reg-1");
    // The fifth wrong code still answers 403, with 0 left. The lock appears only on the call after
    // it.
    for (int left = 4; left >= 0; --left) {
        auto r = activate(pc, "reg-1", "WRONG-CODE2");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.json(), (Json{{"error", "That code is not valid."}, {"code", "code_invalid"}, {"attempts_left", left}}));
    }
    // Even the right code is refused here, because the lock is tested before the code. The refused
    // call adds nothing either: attempts stay at 5.
    auto locked = activate(pc, "reg-1", code);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.json(), (Json{{"error", "Too many wrong codes. Ask HQ for a new one."}, {"code", "locked"}}));
    EXPECT_EQ(app_row("reg-1")["attempts"], 5);

    // A new approval lifts the lock; the earlier code no longer works.
    const std::string fresh = approved("reg-1", {{"ttl_minutes", 10}});
    EXPECT_EQ(app_row("reg-1")["attempts"], 0);
    // The replaced code now counts as any wrong one and uses up the first of the five new
    // attempts.
    EXPECT_EQ(activate(pc, "reg-1", code).json()["attempts_left"], 4);
    app.clock().advance(10 * 60 + 1);
    // The code is right but 601 seconds old against a lifetime of 600. The count stays at the 1
    // left by the replaced code.
    auto expired = activate(pc, "reg-1", fresh);
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.json()["code"], "code_expired");
    EXPECT_EQ(app_row("reg-1")["attempts"], 1) << "an expired code counts no attempt";

    const std::string last = approved("reg-1");
    // Lower case, with spaces around and in place of the dash.
    std::string typed = " " + last.substr(0, 5) + "  " + last.substr(6) + " ";
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto ok = activate(pc, "reg-1", typed);
    ASSERT_EQ(ok.status, 200) << ok.body;
    const Json answer{{"ok", true},
                      {"canvasser_tid", "cv-reg-1"},
                      {"campaign", "Blue Wave"},
                      {"username", "wanjiku"},
                      {"full_name", "Wanjiku Kamau"}};
    EXPECT_EQ(ok.json(), answer);
    const auto row = app_row("reg-1");
    EXPECT_EQ(row["status"], "activated");
    EXPECT_FALSE(row["activated_at"].is_null());
    // The hash must outlive the activation, since the repeats below are still checked against it.
    EXPECT_FALSE(row["code_hash"].is_null());

    relayed("reg-2");
    approved("reg-2");
    // Rejecting an approved application makes activation answer by its state, whatever code is
    // sent.
    reject("reg-2");
    auto rejected = activate(pc, "reg-2", "x");
    EXPECT_EQ(rejected.status, 409);
    EXPECT_EQ(rejected.json(), (Json{{"error", "This application was not approved."}, {"code", "rejected"}}));

    // Repeats with the code answer alike, at any time; another code is refused and not counted.
    app.clock().advance(30 * 86400);
    EXPECT_EQ(activate(pc, "reg-1", last).json(), answer);
    // On an activated application a wrong code gets no attempts_left, because nothing is counted
    // any more.
    auto other = activate(pc, "reg-1", "WRONG-CODE2");
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.json(), (Json{{"error", "That code is not valid."}, {"code", "code_invalid"}}));
    EXPECT_EQ(activate(pc, "reg-1", nullptr).status, 403) << "no code never matches";
    // The last approval set the count to 0, and neither the wrong code nor the missing one has
    // raised it.
    EXPECT_EQ(app_row("reg-1")["attempts"], 0);
}

// Holds every activation's write of an application inside its transaction (the row locked)
// until the test lets go, so that other calls meet it there.
struct HeldActivation {
    Platform& pg;
    // A session of its own, because an advisory lock belongs to the session that took it and has
    // to block the ones serving requests.
    sql::PgConnection holder;
    HeldActivation(Platform& pg, const std::string& url) : pg(pg), holder(sql::PgConnection::open(url)) {
        // The trigger waits for lock 4343 and gives it back at once, so held writes can pass one
        // after another after the release. It acts only on a change to 'activated', so approvals
        // and attempt counts are not held by it.
        pg.q("CREATE OR REPLACE FUNCTION hold_activation() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             "IF NEW.status = 'activated' THEN PERFORM pg_advisory_lock(4343); PERFORM pg_advisory_unlock(4343); "
             "END IF; RETURN NEW; END $$");
        pg.q("CREATE TRIGGER hold_activation BEFORE UPDATE ON premises_applications FOR EACH ROW "
             "EXECUTE FUNCTION hold_activation()");
        // Taken in the constructor, so an activation started afterwards can't slip through.
        holder.exec("SELECT pg_advisory_lock(4343)");
    }
    // Waits until a write is held (and, with `queued`, another one waits behind its row lock).
    bool waiting(bool queued = true) {
        // Polls for about ten seconds, then returns false, so a meeting that never happens fails
        // the test's assertion.
        for (int i = 0; i < 1000; ++i) {
            // An ungranted advisory lock is a write stopped in the trigger. A writer waiting for a
            // row that another transaction has changed shows up as an ungranted transactionid or
            // tuple lock.
            const auto row = *holder.one(
                "SELECT count(*) FILTER (WHERE locktype = 'advisory' AND objid = 4343 AND NOT granted) AS held, "
                "count(*) FILTER (WHERE locktype IN ('transactionid', 'tuple') AND NOT granted) AS queued "
                "FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity WHERE datname = current_database())");
            if (row["held"] == 1 && (!queued || row["queued"].get<std::int64_t>() >= 1)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void release() { holder.exec("SELECT pg_advisory_unlock(4343)"); }
    // The lock goes first: a write still held would keep the trigger's table locked.
    ~HeldActivation() {
        // Works whether or not release was called, as it drops whatever this session still holds.
        holder.exec("SELECT pg_advisory_unlock_all()");
        pg.q("DROP TRIGGER IF EXISTS hold_activation ON premises_applications");
    }
};

TEST_F(AppTest, TwoActivationsThatMeetGiveOneAnswerAndOneConflict) {
    relayed("reg-1");
    const std::string code = approved("reg-1");
    HeldActivation held(pg(), db.url());
    auto try_code = [&] {
        web::TestClient client(app.app());
        return client.post(std::string(kApps) + "/activate", Json{{"registration_tid", "reg-1"}, {"code", code}},
                           pc.header());
    };
    auto a = std::async(std::launch::async, try_code);
    auto b = std::async(std::launch::async, try_code);
    // By now one call is inside the trigger and the other is stuck behind its row lock, so the
    // conflict is certain and not a matter of timing.
    ASSERT_TRUE(held.waiting());
    held.release();
    std::vector<web::TestResponse> answers = {a.get(), b.get()};
    // Either thread may come first, so the answers are ordered by status: 200 before 409.
    std::sort(answers.begin(), answers.end(), [](const auto& x, const auto& y) { return x.status < y.status; });
    EXPECT_EQ(answers[0].status, 200) << answers[0].body;
    EXPECT_EQ(answers[0].json()["canvasser_tid"], "cv-reg-1");
    EXPECT_EQ(answers[1].status, 409) << answers[1].body;
    // The loser had the right code, so its refusal says the code was just used and carries no
    // attempts_left.
    EXPECT_EQ(answers[1].json(), (Json{{"error", "This code was just used."}, {"code", "code_invalid"}}));
    EXPECT_EQ(app_row("reg-1")["status"], "activated");
    // A later repeat is answered as one.
    EXPECT_EQ(try_code().status, 200);
}

TEST_F(AppTest, AnApprovalMeetingAnActivationAnswers409AndLeavesItActivated) {
    relayed("reg-1");
    const std::string code = approved("reg-1");
    HeldActivation held(pg(), db.url());
    auto act = std::async(std::launch::async, [&] {
        web::TestClient client(app.app());
        return client.post(std::string(kApps) + "/activate", Json{{"registration_tid", "reg-1"}, {"code", code}},
                           pc.header());
    });
    // The approval reads the application while the activation's write is held, then meets it.
    ASSERT_TRUE(held.waiting(false));
    // Needs its own thread because the call blocks until the activation is released, and its own
    // signed-in client because it can't share the fixture's across threads.
    auto appr = std::async(std::launch::async, [&] {
        web::TestClient client(app.app());
        testing::sign_in(client, {.user_id = 1, .role = "admin", .admin_tid = kAdminTid});
        return client.post("/api/v2/admin/premises/applications/reg-1/approve", Json{{"phone_verified", true}});
    });
    // Now the queued writer is the approval, which had seen the application before it became
    // activated.
    ASSERT_TRUE(held.waiting());
    held.release();
    EXPECT_EQ(act.get().status, 200);
    const auto approval = appr.get();
    EXPECT_EQ(approval.status, 409) << approval.body;
    EXPECT_EQ(approval.error(), "This volunteer is already activated.");
    const auto row = app_row("reg-1");
    EXPECT_EQ(row["status"], "activated");
    // The losing approval must not replace the hash, or the volunteer's code would stop working
    // for repeats. The hash is computed from the registration id together with the code.
    EXPECT_EQ(row["code_hash"], _code_hash("reg-1", code));
}

TEST_F(AppTest, SimultaneousActivationsAndWrongCodesAreAllCounted) {
    relayed("reg-1");
    const std::string code = approved("reg-1");
    // The counterpart without a hold: the calls meet or miss each other as timing has it, so the
    // checks accept either outcome.
    auto try_code = [&](const std::string& reg, const std::string& c) {
        web::TestClient client(app.app());
        return client.post(std::string(kApps) + "/activate", Json{{"registration_tid", reg}, {"code", c}},
                           pc.header());
    };
    auto a = std::async(std::launch::async, try_code, "reg-1", code);
    auto b = std::async(std::launch::async, try_code, "reg-1", code);
    std::vector<int> statuses = {a.get().status, b.get().status};
    std::sort(statuses.begin(), statuses.end());
    // Both may find it still approved: one activates, the other learns the code was just used.
    // The later of two that did not meet answers as a repeat.
    EXPECT_EQ(statuses[0], 200);
    EXPECT_TRUE(statuses[1] == 409 || statuses[1] == 200) << statuses[1];
    EXPECT_EQ(app_row("reg-1")["status"], "activated");

    relayed("reg-2");
    approved("reg-2");
    std::vector<std::future<web::TestResponse>> wrong;
    // Five wrong codes at once must add up to exactly five. If each call read the count and wrote
    // back its own sum, overlapping calls would lose some. All five answer 403, because the lock
    // applies only from the sixth.
    for (int i = 0; i < 5; ++i) wrong.push_back(std::async(std::launch::async, try_code, "reg-2", "WRONG-CODE2"));
    for (auto& w : wrong) EXPECT_EQ(w.get().status, 403);
    EXPECT_EQ(app_row("reg-2")["attempts"], 5);
}

TEST_F(AppTest, AdminsListApplicationsByStatus) {
    relayed("reg-a");
    relayed("reg-b");
    relayed("reg-c");
    approved("reg-b");
    reject("reg-c");
    // Without a status the list covers the open applications, pending and approved: reg-a and
    // reg-b here, not the rejected reg-c.
    auto open = admin.get("/api/v2/admin/premises/applications");
    ASSERT_EQ(open.status, 200) << open.body;
    const Json list = open.json();
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) keys.push_back(k);
    // The reply must hold exactly these columns plus the two station fields. The keys are compared
    // in sorted order, so a column added to the reply but not to the list fails here.
    std::vector<std::string> expected = _APP_COLS;
    expected.insert(expected.end(), {"station_code", "station_name"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    // Searches the raw body, so neither the hash member nor the computer's id can hide in a nested
    // value.
    EXPECT_EQ(open.body.find("code_hash"), std::string::npos);
    EXPECT_EQ(open.body.find(pc.tid), std::string::npos);
    // Finds reg-b by its id, so the check does not depend on the order of the list.
    const Json b = list[0]["registration_tid"] == "reg-b" ? list[0] : list[1];
    EXPECT_EQ(b["station_code"], "KE-001");
    EXPECT_EQ(b["station_name"], "Kibra Primary");
    EXPECT_EQ(b["decided_by"], kAdminTid);
    EXPECT_TRUE(b["code_expires_at"].get<std::string>().ends_with("+00:00")) << b;

    struct Case {
        std::string query;
        int status;
        std::size_t rows;
    };
    // An empty status is refused and not read as the default, while a valid status with no matches
    // gives an empty list.
    for (const Case& c : std::vector<Case>{{"?status=open", 200, 2},
                                           {"?status=all", 200, 3},
                                           {"?status=rejected", 200, 1},
                                           {"?status=activated", 200, 0},
                                           {"?status=", 400, 0},
                                           {"?status=expired", 400, 0}}) {
        auto r = admin.get("/api/v2/admin/premises/applications" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        if (c.status == 200) EXPECT_EQ(r.json().size(), c.rows) << c.query;
        else EXPECT_EQ(r.error(), "Bad status");
    }
}

TEST_F(AppTest, ApprovalChecksInOrderAndSetsTheLifetime) {
    relayed();
    struct Refusal {
        std::string label, reg;
        std::string body;
        int status;
        std::string error;
    };
    const std::string unconfirmed = "Confirm you phoned the volunteer and checked who they are.";
    // Malformed and unknown ids give the same 404. The confirmation must be the JSON value true:
    // neither 1 nor the text "true" will do.
    const std::vector<Refusal> refusals = {
        {"dotted", "reg.1", R"({"phone_verified": true})", 404, "Unknown application"},
        {"65 characters", std::string(65, 'r'), R"({"phone_verified": true})", 404, "Unknown application"},
        {"unknown", "reg-404", R"({"phone_verified": true})", 404, "Unknown application"},
        {"one", "reg-1", R"({"phone_verified": 1})", 400, unconfirmed},
        {"text true", "reg-1", R"({"phone_verified": "true"})", 400, unconfirmed},
        {"no body", "reg-1", "", 400, unconfirmed},
        {"a list", "reg-1", "[true]", 400, "Send the request as a JSON object."},
    };
    for (const auto& c : refusals) {
        auto r = admin.post_body("/api/v2/admin/premises/applications/" + c.reg + "/approve", c.body,
                                 c.body.empty() ? "" : "application/json");
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.label;
    }
    // None of the refusals may have moved the application on.
    EXPECT_EQ(app_row("reg-1")["status"], "pending");

    struct Ttl {
        Json value;
        std::int64_t minutes;
    };
    // A missing, zero or unreadable lifetime becomes 2880 minutes, two days. Others are held
    // between 5 and 10080: 1 becomes 5 and 20000 becomes 10080, seven days. Numbers in text are
    // accepted with spaces around them. The same application is approved each time, so a renewed
    // approval is allowed.
    for (const Ttl& t : std::vector<Ttl>{{nullptr, 2880}, {0, 2880}, {20000, 10080}, {1, 5}, {"abc", 2880}, {" 60 ", 60}}) {
        Json body = Json::object();
        if (!t.value.is_null()) body["ttl_minutes"] = t.value;
        auto r = approve("reg-1", body);
        ASSERT_EQ(r.status, 200) << r.body;
        const Json j = r.json();
        // The clock moves only when the test advances it, so the expiry can be compared exactly.
        EXPECT_EQ(j["expires_at"], _iso(app.clock().now() + static_cast<double>(t.minutes) * 60)) << t.value;
        EXPECT_EQ(j["campaign"], "Blue Wave");
        EXPECT_FALSE(j.contains("ttl_minutes"));
        const std::string code = j["code"];
        // Two groups of five characters with a dash between them.
        ASSERT_EQ(code.size(), 11u);
        EXPECT_EQ(code[5], '-');
    }
    EXPECT_EQ(app_row("reg-1")["campaign"], "Blue Wave");

    // A station without a campaign: refused, nothing written.
    const StationRow bare = add_station("KE-002");
    const Computer second = linked_computer("KE-002");
    // A station without a campaign can still relay an application; only the approval needs the
    // campaign.
    ASSERT_EQ(submit(second, application("reg-bare")).status, 200);
    auto no_campaign = approve("reg-bare");
    EXPECT_EQ(no_campaign.status, 409);
    EXPECT_EQ(no_campaign.error(),
              "This station has no campaign in the central database yet. Set it on the station first.");
    EXPECT_EQ(app_row("reg-bare")["status"], "pending");
    EXPECT_TRUE(app_row("reg-bare")["code_hash"].is_null());

    // Decided applications.
    const std::string code = approved("reg-1");
    ASSERT_EQ(activate(pc, "reg-1", code).status, 200);
    auto again = approve("reg-1");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.error(), "This volunteer is already activated.");
    // An activated application can't be rejected, and the empty reason checked below shows that
    // the attempt wrote nothing.
    auto no_reject = reject("reg-1", {{"reason", "late"}});
    EXPECT_EQ(no_reject.status, 409);
    EXPECT_EQ(no_reject.error(), "Already activated. Switch the account off instead.");
    EXPECT_EQ(app_row("reg-1")["status"], "activated");
    EXPECT_EQ(app_row("reg-1")["reason"], "");

    relayed("reg-r");
    const std::string rcode = approved("reg-r");
    // A rejection needs no body at all and may follow an approval. It clears the hash, so the code
    // already handed out has nothing left to match.
    EXPECT_EQ(admin.post_body("/api/v2/admin/premises/applications/reg-r/reject", "", "").status, 200);
    EXPECT_TRUE(app_row("reg-r")["code_hash"].is_null());
    EXPECT_EQ(app_row("reg-r")["reason"], "");
    auto after = approve("reg-r");
    EXPECT_EQ(after.status, 409);
    EXPECT_EQ(after.error(), "This application was rejected. The volunteer must apply again.");
    // Rejecting again is allowed and replaces the reason, whereas approving after a rejection is
    // not.
    ASSERT_EQ(reject("reg-r", {{"reason", "Second  thoughts"}}).status, 200);
    EXPECT_EQ(app_row("reg-r")["reason"], "Second thoughts");
    EXPECT_EQ(activate(pc, "reg-r", rcode).status, 409);

    // A client that never signed in is turned away from both the list and the approval.
    web::TestClient nobody(app.app());
    EXPECT_EQ(nobody.get("/api/v2/admin/premises/applications").status, 401);
    EXPECT_EQ(nobody.post("/api/v2/admin/premises/applications/reg-1/approve", Json::object()).status, 401);
}

// Only two outcomes are consistent. If the activation wins, the approval gets 409 and the status
// stays activated. If the approval wins, its new code has replaced the old one, so the activation
// fails and the status stays approved. Ten rounds give both orders a chance to occur.
TEST_F(AppTest, AnApprovalRacingAnActivationNeverUndoesIt) {
    for (int round = 0; round < 10; ++round) {
        const std::string reg = "race-" + std::to_string(round);
        relayed(reg);
        const std::string code = approved(reg);
        auto act = std::async(std::launch::async, [&] {
            web::TestClient client(app.app());
            return client.post(std::string(kApps) + "/activate", Json{{"registration_tid", reg}, {"code", code}},
                               pc.header());
        });
        auto appr = std::async(std::launch::async, [&] {
            web::TestClient client(app.app());
            testing::sign_in(client, {.user_id = 1, .role = "admin", .admin_tid = kAdminTid});
            return client.post("/api/v2/admin/premises/applications/" + reg + "/approve",
                               Json{{"phone_verified", true}});
        });
        const auto a = act.get();
        const auto p = appr.get();
        const std::string status = app_row(reg)["status"];
        if (a.status == 200) {
            EXPECT_EQ(status, "activated") << round;
            EXPECT_EQ(p.status, 409) << round << ": " << p.body;
        } else {
            EXPECT_EQ(p.status, 200) << round;
            EXPECT_EQ(status, "approved") << round;
        }
    }
}

TEST_F(AppTest, RequestTextTheDatabaseCannotHoldIsRefusedAndNothingWritten) {
    relayed("reg-1");
    // The length of 11 keeps the text after the NUL, which PostgreSQL text columns can't store.
    // The request has to be refused before it reaches the database.
    const std::string nul("called\0back", 11);
    auto approval = approve("reg-1", {{"note", nul}});
    EXPECT_EQ(approval.status, 400) << approval.body;
    EXPECT_EQ(approval.error(), "Remove the NUL characters from the text and send it again.");
    EXPECT_EQ(app_row("reg-1")["status"], "pending");
    EXPECT_EQ(reject("reg-1", {{"reason", nul}}).status, 400);
    EXPECT_EQ(app_row("reg-1")["status"], "pending");
    // The same rule holds on the station's side of the service, here for a request to join.
    Json ask = join_body("KE-001");
    ask["officer_name"] = nul;
    EXPECT_EQ(station.post("/api/v2/premises/requests", ask).status, 400);
    EXPECT_EQ(count("premises_requests"), 1) << "only the fixture's own join";
}

TEST_F(AppTest, DeletingTheComputerOrTheStationDeletesItsApplications) {
    relayed("reg-1");
    // A second computer at the same station, so that deleting one computer can be told apart from
    // deleting the station.
    const Computer other = linked_computer("KE-001");
    ASSERT_EQ(submit(other, application("reg-2")).status, 200);
    pg().q("DELETE FROM premises_computers WHERE computer_tid = $1", {pc.tid});
    // Only the deleted computer's application went with it. Deleting the station then removes the
    // one relayed by the computer that was left.
    EXPECT_EQ(count("premises_applications"), 1);
    pg().q("DELETE FROM polling_stations WHERE station_tid = $1", {st.station_tid});
    EXPECT_EQ(count("premises_applications"), 0);
}

}  // namespace
}  // namespace canvass::store::premises_link
