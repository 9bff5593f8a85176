// The admins' list, approval into a station's own database and rejection.
#include <gtest/gtest.h>

#include <regex>

#include "fakes/fake_pipeline.h"
#include "registrations_fixture.h"

namespace canvass::store {
namespace {

TEST_F(Registrations, EveryAdminRouteNeedsAnAdmin) {
    seed("registration_a", "ann", "ABC");
    // Each call is run twice below, first without a session and then as a canvasser, so a new
    // admin route is covered by adding one entry.
    const std::vector<std::function<web::TestResponse()>> calls = {
        [&] { return client.get("/api/v2/registrations"); },
        [&] { return approve("registration_a"); },
        [&] { return reject("registration_a"); },
    };
    for (const auto& call : calls) {
        // The client is shared, and the previous round left it signed in as a canvasser; without
        // this the 401 check would meet a 403.
        client.clear_cookies();
        auto r = call();
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.error(), "Sign in required");
        as_canvasser();
        r = call();
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.error(), "Not allowed");
    }
    // The approve and reject calls above must have been refused before doing any work: the row is
    // still pending and no account was added.
    EXPECT_EQ(stored("registration_a")["status"], "pending");
    EXPECT_EQ(accounts("ABC"), 2) << "the fixture's own";
}

TEST_F(Registrations, TheListByStatusNewestFirstWithoutSecrets) {
    seed("registration_p", "pat", "ABC");
    seed("registration_q", "quin", "ABC");
    seed("registration_r", "rex", "ABC", "rejected");
    seed("registration_v", "val", "ABC", "approved");
    // All rows first get the same creation time, then one is moved a day later. The expected order
    // thus rests on created_at and not on the order of seeding.
    platform.q("UPDATE registrations SET created_at = '2026-05-01 10:00:00+00'");
    platform.q("UPDATE registrations SET created_at = '2026-05-02 09:30:05+00' WHERE registration_tid = 'registration_q'");
    platform.q("UPDATE registrations SET decided_at = '2026-05-03 00:00:00+00', decided_by = 'admin_1' "
               "WHERE status <> 'pending'");
    as_admin();
    const auto pending = client.get("/api/v2/registrations");
    ASSERT_EQ(pending.status, 200) << pending.body;
    no_secret(pending);
    const Json list = pending.json();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["registration_tid"], "registration_q");
    EXPECT_EQ(list[0]["created_at"], "Sat, 02 May 2026 09:30:05 GMT");
    // An undecided registration carries the key with a null value instead of leaving it out.
    EXPECT_TRUE(list[0]["decided_at"].is_null());
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) keys.push_back(k);
    // The exact number catches a column that slips into the answer later, even one that the list
    // of hidden names below does not mention.
    EXPECT_EQ(keys.size(), 15u);
    for (const char* hidden : {"pass_hash", "install_tid", "county_code", "constituency_code", "ward_code"})
        EXPECT_FALSE(list[0].contains(hidden)) << hidden;

    const auto count = [&](const std::string& query) {
        const auto r = client.get("/api/v2/registrations" + query);
        EXPECT_EQ(r.status, 200) << query;
        return r.json().size();
    };
    // The same two that the request without a status returned, so pending is the default filter.
    EXPECT_EQ(count("?status=pending"), 2u);
    EXPECT_EQ(count("?status=approved"), 1u);
    EXPECT_EQ(count("?status=rejected"), 1u);
    EXPECT_EQ(count("?status=all"), 4u);
    const auto rejected = client.get("/api/v2/registrations?status=rejected").json()[0];
    EXPECT_EQ(rejected["decided_at"], "Sun, 03 May 2026 00:00:00 GMT");
    EXPECT_EQ(rejected["decided_by"], "admin_1");
    // An empty status is an error and not the default, and the values are case-sensitive.
    for (const std::string bad : {"?status=waiting", "?status=", "?status=Pending"}) {
        const auto r = client.get("/api/v2/registrations" + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.error(), "Bad status");
    }
}

TEST_F(Registrations, TheListHoldsTheFiveHundredNewest) {
    // One minute separates the rows, so n = 600 is the newest. The 500 newest are 600 down to 101,
    // and both ends are checked to show that the oldest are dropped and the order is descending.
    platform.q("INSERT INTO registrations (registration_tid, username, pass_hash, full_name, station_code, created_at) "
               "SELECT 'registration_n' || n, 'user' || n, 'h', 'N', 'ABC', "
               "timestamptz '2026-01-01 00:00:00+00' + n * interval '1 minute' FROM generate_series(1, 600) AS n");
    as_admin();
    const Json list = client.get("/api/v2/registrations").json();
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list.front()["registration_tid"], "registration_n600");
    EXPECT_EQ(list.back()["registration_tid"], "registration_n101");
}

TEST_F(Registrations, ApprovalRefusalsAndOutcomes) {
    seed("registration_rej", "rej", "ABC", "rejected");
    seed("registration_none", "nostation", "");
    // Seeding takes a station text, so the missing station is made afterwards with NULL. Such a
    // row can only be approved if the request itself names a station.
    platform.q("UPDATE registrations SET station_code = NULL WHERE registration_tid = 'registration_none'");
    seed("registration_ok", "okay", "ABC");
    seed("registration_sus", "sus2", "ABC");
    as_admin();
    struct Case {
        std::string name, tid;
        Json body;
        int status;
        // Empty for the successes, where no error text is compared.
        std::string error;
    };
    // The order matters, because registration_ok is carried from refused to approved to repeated.
    // The rows also fix which check comes first: a rejected registration is refused as such even
    // when the station named is suspended, whereas an approved one still gets the suspended
    // station's 409 instead of the answer for a repeat.
    const std::vector<Case> cases = {
        {"unknown", "registration_ghost", Json::object(), 404, "Unknown registration"},
        {"rejected", "registration_rej", Json::object(), 409,
         "This registration was rejected. Ask the person to register again."},
        {"rejected, even into a suspended station", "registration_rej", {{"station", "SUS"}}, 409,
         "This registration was rejected. Ask the person to register again."},
        {"no station anywhere", "registration_none", Json::object(), 400,
         "Name the polling station to put this person in."},
        {"no such station", "registration_ok", {{"station", "NOPE"}}, 400,
         "Name the polling station to put this person in."},
        {"a list body", "registration_ok", Json::array({1}), 400, "Send the request as a JSON object."},
        {"suspended", "registration_sus", {{"station", "SUS"}}, 409, "That polling station is suspended."},
        {"approved", "registration_ok", Json::object(), 200, ""},
        {"approved again", "registration_ok", Json::object(), 200, ""},
        {"approved, into a suspended station", "registration_ok", {{"station", "SUS"}}, 409,
         "That polling station is suspended."},
        {"approved, named elsewhere", "registration_ok", {{"station", "KIB"}}, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = approve(c.tid, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        }
        // Run on refusals as well as successes, since an error body could leak just as an answer
        // could.
        no_secret(r);
    }
    EXPECT_EQ(stored("registration_rej")["status"], "rejected");
    EXPECT_EQ(stored("registration_none")["status"], "pending");
    EXPECT_EQ(stored("registration_sus")["status"], "pending");
    // The fixture's two and one new account, although registration_ok was approved several times.
    EXPECT_EQ(accounts("ABC"), 3);
    EXPECT_EQ(accounts("KIB"), 0);
    // The repeats answer with the station resolved in that request and write nothing.
    const Json again = approve("registration_ok", {{"station", "KIB"}}).json();
    // Compared whole: a repeat is marked by "already" and leaves out the username that a first
    // approval returns.
    EXPECT_EQ(again, (Json{{"ok", true}, {"canvasser_tid", "canvasser_of_registration_ok"}, {"station", "KIB"},
                           {"already", true}}));
    // The answer above said KIB, but a repeat must not move the row; only the first approval
    // decides the station.
    EXPECT_EQ(stored("registration_ok")["station_code"], "ABC");
}

TEST_F(Registrations, AnApprovedAccountCarriesTheApplication) {
    Json body = form("Achieng Otieno", "KIB", "mypass1");
    body["region"] = "Nairobi";
    body["constituency"] = "Kibra";
    body["locality"] = "Olympic";
    const std::string tid = applied(body);
    // Set straight in the table to a code no station is expected to have, so the account's ward
    // shows whether it came from the registration.
    platform.q("UPDATE registrations SET ward_code = '9999' WHERE registration_tid = $1", {tid});
    // Read before approving, because approval empties the registration's pass_hash and the
    // original is needed for the comparison with the account.
    const auto before = stored(tid);
    as_admin();
    const auto r = approve(tid);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"canvasser_tid", before["canvasser_tid"]}, {"station", "KIB"},
                              {"username", "achieng_otieno"}}));
    const auto account = field::find(reg, row("KIB"), "achieng_otieno");
    ASSERT_TRUE(account);
    // A null column turns into visible text, so a missing value fails as an ordinary mismatch.
    const auto text = [&](const char* column) { return field::text_of(*account, column).value_or("(null)"); };
    EXPECT_EQ(text("canvasser_tid"), before["canvasser_tid"].get<std::string>());
    EXPECT_EQ(text("pass_hash"), before["pass_hash"].get<std::string>()) << "the hash is taken over unchanged";
    EXPECT_EQ(text("full_name"), "Achieng Otieno");
    EXPECT_EQ(text("campaign_tid"), "campaign_1");
    EXPECT_EQ(text("county_code"), "047");
    EXPECT_EQ(text("ward_code"), "9999") << "the registration's code wins over the station's";
    EXPECT_EQ(text("region"), "Nairobi");
    EXPECT_EQ(text("constituency"), "Kibra");
    EXPECT_EQ(text("locality"), "Olympic");
    const auto after = stored(tid);
    EXPECT_EQ(after["status"], "approved");
    // Once the account holds the hash, the registration must not keep a second copy.
    EXPECT_EQ(after["pass_hash"], "");
    EXPECT_EQ(after["decided_by"], "admin_1");
    EXPECT_FALSE(after["decided_at"].is_null());
    // The admin copy has the new account at once.
    EXPECT_TRUE(platform.q1("SELECT 1 FROM field_canvassers WHERE canvasser_tid = $1", {before["canvasser_tid"].get<std::string>()}));

    // Drops the admin session, then signs in with the password typed in the form. This shows that
    // the hash carried over really works and was not hashed again.
    client.clear_cookies();
    const auto signin = sign_in("KIB", "achieng_otieno", "mypass1");
    EXPECT_EQ(signin.status, 200) << signin.body;
    EXPECT_EQ(status_of(tid).json()["status"], "approved");
}

TEST_F(Registrations, IntoAnotherStationTheAccountAndTheRowMove) {
    const std::string tid = applied(form("Mover Person", "ABC"));
    as_admin();
    // The spaces around the code must be trimmed before the station is looked up.
    const auto r = approve(tid, {{"station", " KIB "}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["station"], "KIB");
    // A first approval into another station rewrites the row's station, unlike the repeat in
    // ApprovalRefusalsAndOutcomes, which leaves it alone.
    EXPECT_EQ(stored(tid)["station_code"], "KIB");
    EXPECT_TRUE(field::find(reg, row("KIB"), "mover_person"));
    EXPECT_FALSE(field::find(reg, row("ABC"), "mover_person"));
    // The applicant's status must name the new station, or the person would try to sign in at the
    // one they applied to.
    EXPECT_EQ(status_of(tid).json()["station"], "KIB");
}

TEST_F(Registrations, ANameHeldByAnotherAccountOrRegistrationIsNeverTakenOver) {
    // Another account took the name in the station after the registration chose it.
    const std::string tid = applied(form("Taken Name", "ABC"));
    // Made directly in the station after the registration had settled on taken_name, so the clash
    // can only be noticed at approval.
    field::create(reg, app.clock(), row("ABC"), "taken_name", "other1", "Somebody Else");
    as_admin();
    const auto r = approve(tid);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(),
              "The username 'taken_name' already exists in ABC. Reject this one and ask the person to register again.");
    // Still pending, so the admin can follow the message and reject it.
    EXPECT_EQ(stored(tid)["status"], "pending");

    // Into another station where another registration holds the same name: nothing is made.
    const std::string here = applied(form("Same Name", "ABC"));
    const std::string there = applied(form("Same Name", "KIB"));
    // Usernames are held per station, so both applicants get the plain name. If this one had
    // become same_name_2 there would be no clash to test, hence the hard stop.
    ASSERT_EQ(stored(there)["username"], "same_name");
    const auto cross = approve(here, {{"station", "KIB"}});
    EXPECT_EQ(cross.status, 409) << cross.body;
    EXPECT_EQ(cross.error(),
              "The username 'same_name' already exists in KIB. Reject this one and ask the person to register again.");
    // KIB has no account at all; the pending registration there is enough to block the name.
    EXPECT_EQ(accounts("KIB"), 0);
    EXPECT_EQ(stored(here)["status"], "pending");
    EXPECT_EQ(stored(here)["station_code"], "ABC");
    // The refusal left nothing behind that would block a normal approval into ABC.
    EXPECT_EQ(approve(here).status, 200) << "its own station still takes it";
}

TEST_F(Registrations, AFailureAfterTheAccountWasMadeIsCompletedByARepeat) {
    const std::string tid = applied(form("Half Done", "ABC"));
    // The platform refuses the approval's update once the account is made.
    platform.q("CREATE FUNCTION refuse_approval() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "IF NEW.status = 'approved' THEN RAISE EXCEPTION 'injected failure'; END IF; RETURN NEW; END $$");
    // The trigger acts on the platform's table only. The account goes into the station's own
    // database, so it is written and stays written when the platform's update fails.
    platform.q("CREATE TRIGGER refuse_approval BEFORE UPDATE ON registrations FOR EACH ROW EXECUTE FUNCTION refuse_approval()");
    as_admin();
    const auto failed = approve(tid);
    EXPECT_EQ(failed.status, 500) << failed.body;
    // The half-finished state that the repeat has to cope with: an account that can be found, and
    // a registration that still says pending.
    EXPECT_TRUE(field::find(reg, row("ABC"), "half_done")) << "the account stands";
    EXPECT_EQ(stored(tid)["status"], "pending");
    platform.q("DROP TRIGGER refuse_approval ON registrations");
    // The name is now taken in the station, but by this registration's own account. The repeat
    // must recognise that and finish with 200, not answer 409 as it does for somebody else's
    // account.
    const auto repeat = approve(tid);
    EXPECT_EQ(repeat.status, 200) << repeat.body;
    EXPECT_EQ(repeat.json()["canvasser_tid"], stored(tid)["canvasser_tid"]);
    EXPECT_EQ(stored(tid)["status"], "approved");
    // One more than the fixture's two, so the repeat adopted the existing account and made no
    // second one.
    EXPECT_EQ(accounts("ABC"), 3);
}

TEST_F(Registrations, RejectionRules) {
    const std::string tid = applied(form("Reject Me"));
    as_admin();
    // 300 characters are accepted and cut to 200 instead of being refused.
    const auto first = reject(tid, {{"reason", std::string(300, 'r')}});
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.json(), (Json{{"ok", true}}));
    EXPECT_EQ(stored(tid)["reject_reason"], std::string(200, 'r'));
    EXPECT_EQ(stored(tid)["decided_by"], "admin_1");
    // Rejecting twice is allowed and the later reason replaces the earlier one. Outer spaces are
    // trimmed and inner runs shrink to one, giving "Second time".
    EXPECT_EQ(reject(tid, {{"reason", "  Second   time "}}).status, 200);
    const auto row = stored(tid);
    EXPECT_EQ(row["reject_reason"], "Second time");
    EXPECT_EQ(row["username"], "reject_me");
    EXPECT_NE(row["pass_hash"], "") << "kept, so the person can be told why";
    // A body that is not an object is refused before anything is written, so the stored reason
    // survives.
    EXPECT_EQ(reject(tid, Json::array({1})).status, 400);
    EXPECT_EQ(stored(tid)["reject_reason"], "Second time");
    EXPECT_EQ(reject("registration_ghost").status, 404);

    const std::string approved = applied(form("Keep Me"));
    ASSERT_EQ(approve(approved).status, 200);
    const auto late = reject(approved, {{"reason", "late"}});
    // Rejecting now would leave a working account behind a rejected row, so the admin is pointed
    // to switching the account off.
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.error(), "Already approved. Switch the account off instead.");
    EXPECT_EQ(stored(approved)["status"], "approved");
}

// A station whose database is at the hosted provider, reached through a relay that can be cut.
struct RemoteRegistrations : Registrations {
    testing::FakePipeline pipeline{{.db = dir / "remote.db", .token = "remote-token"}};
    // Declared after pipeline, because members are initialised in that order and the relay needs
    // the pipeline's port.
    testing::TcpRelay pipe{"127.0.0.1", pipeline.port()};
    // The base SetUp runs first, as this one adds to the environment and the registry. The
    // station's URL names the relay's port and not the pipeline's, so cut() severs the station
    // while the platform stays reachable.
    void SetUp() override {
        Registrations::SetUp();
        env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
        reg.register_station({.code = "REM", .name = "Remote", .campaign_tid = "campaign_1",
                              .turso_url = "libsql://127.0.0.1:" + std::to_string(pipe.port()),
                              .turso_token = "remote-token"});
        // Makes sure the station really is served by the remote driver; with a local file, cutting
        // the relay would prove nothing.
        ASSERT_EQ(db("REM")->kind(), "turso");
    }
};

TEST_F(RemoteRegistrations, AnUnreachableStationChangesNothingAndARepeatCompletes) {
    const std::string tid = applied(form("Far Away", "REM"));
    pipe.cut();
    const auto down = apply(form("Too Far", "REM"));
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_EQ(down.error(), "This polling station's data is temporarily unavailable. Please try again in a moment.");
    // Only the application made before the cut is stored; the refused one left no row.
    EXPECT_EQ(rows(), 1);
    // The whole row is kept, so any column changed by the failed approval would show.
    const auto before = stored(tid);
    as_admin();
    const auto r = approve(tid);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.error(), "This polling station's data is temporarily unavailable. Please try again in a moment.");
    EXPECT_EQ(stored(tid), before);
    pipe.restore();
    const auto repeat = approve(tid);
    EXPECT_EQ(repeat.status, 200) << repeat.body;
    // The account carries the id given at application time, so neither the failed attempt nor the
    // repeat made a new one.
    EXPECT_EQ(field::text_of(*field::find(reg, row("REM"), "far_away"), "canvasser_tid"), before["canvasser_tid"]);
    client.clear_cookies();
    EXPECT_EQ(sign_in("REM", "far_away", "pw1234").status, 200);
}

}  // namespace
}  // namespace canvass::store
