/*
 * Drives the registration admin routes (list, approve, reject) over HTTP and then reads the
 * database back to check what each request left behind. Tests seed applications straight into the
 * table, act through a signed-in client, and compare status, error text and stored columns.
 * Approving must turn a pending application into one canvasser account with a sync entry, while
 * rejecting only records a reason and a decider. The APPROVAL_AUTHORITY environment variable
 * switches approval off locally, and the last test races two decisions on the same row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "registration_fixture.h"
#include "web/errors.h"

namespace canvass::testing {
namespace {

std::string approve_path(std::int64_t id) { return "/api/registrations/" + std::to_string(id) + "/approve"; }
std::string reject_path(std::int64_t id) { return "/api/registrations/" + std::to_string(id) + "/reject"; }

// The role check has to come before the check of the approval mode: under "urnwell" an admin's
// approve gets 409, yet these clients must still see 403.
TEST_F(RegistrationTest, AdminRoutesNeedAnAdminInEitherMode) {
    const auto id = seed(reg_tid(1), "amina");
    web::TestClient nobody(app_.app());
    web::TestClient canvasser(app_.app());
    sign_in(canvasser, {.user_id = 5, .role = "canvasser", .campaign_id = campaign_});
    for (const char* mode : {"local", "urnwell"}) {
        ScopedEnv env{{"APPROVAL_AUTHORITY", mode}};
        for (auto* c : {&nobody, &canvasser}) {
            EXPECT_EQ(c->get("/api/registrations").error(), "Admin only") << mode;
            EXPECT_EQ(c->post(approve_path(id), Json{{"campaign_id", campaign_}}).status, 403) << mode;
            EXPECT_EQ(c->post(reject_path(id), Json::object()).error(), "Admin only") << mode;
        }
    }
    // The refused approve and reject calls in both modes must not have touched the application.
    EXPECT_EQ(row(id)["status"].as_text(), "pending");
}

TEST_F(RegistrationTest, ListingByStatusOldestFirst) {
    const auto later = seed(reg_tid(1), "later");
    const auto earlier = seed(reg_tid(2), "earlier");
    const auto gone = seed(reg_tid(3), "gone", "rejected");
    {
        auto d = db();
        // The row inserted second gets the older date, so a listing ordered by id would return the
        // two in the wrong order and fail.
        d.execute("UPDATE registrations SET created_at='2024-05-01 08:00:00' WHERE id=?", {earlier});
        d.execute("UPDATE registrations SET reject_reason='Moved away' WHERE id=?", {gone});
        d.commit();
    }
    const auto pending = admin().get("/api/registrations").json()["registrations"];
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["id"], earlier);
    EXPECT_EQ(pending[1]["id"], later);
    // The exact field count makes a newly exposed column fail here, and the next check names the
    // one that must never be listed.
    EXPECT_EQ(pending[0].size(), 11u);
    EXPECT_FALSE(pending[0].contains("pass"));
    const auto rejected = admin().get("/api/registrations?status=rejected").json()["registrations"];
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["reject_reason"], "Moved away");
    // An unknown status is a filter that matches nothing, not an error.
    EXPECT_EQ(admin().get("/api/registrations?status=whatever").json(), (Json{{"registrations", Json::array()}}));
}

TEST_F(RegistrationTest, ApprovalCases) {
    const auto id = seed(reg_tid(1), "amina");
    const auto clash = seed(reg_tid(2), "taken");
    rows_.canvasser("taken");
    struct Case {
        const char* what;
        // An id of 0 is a marker: the loop then uses a path whose 23-digit number does not fit in
        // 64 bits, which must end as a 404.
        std::int64_t id;
        Json body;
        int status;
        std::string error;
    } cases[] = {
        {"no campaign", id, Json::object(), 400, "Choose a campaign"},
        {"campaign 0", id, Json{{"campaign_id", 0}}, 400, "Choose a campaign"},
        {"unknown campaign", id, Json{{"campaign_id", 999}}, 400, "Choose a campaign"},
        {"campaign as a list", id, Json{{"campaign_id", Json::array({campaign_})}}, 400, "Choose a campaign"},
        {"not an object", id, Json::array({1}), 400, "Send the request as a JSON object."},
        {"unknown application", 4242, Json{{"campaign_id", campaign_}}, 404, "not found"},
        {"huge id", 0, Json{{"campaign_id", campaign_}}, 404, web::NOT_FOUND_MESSAGE},
        {"username taken", clash, Json{{"campaign_id", campaign_}}, 409, "A canvasser with this username already exists"},
    };
    for (const auto& c : cases) {
        const std::string path = c.id ? approve_path(c.id) : "/api/registrations/99999999999999999999999/approve";
        const auto r = admin().post(path, c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    EXPECT_EQ(row(id)["status"].as_text(), "pending");
    EXPECT_EQ(row(clash)["status"].as_text(), "pending");
    // The one match is the account made for "taken" above; none of the failed approvals may leave
    // one for "amina".
    EXPECT_EQ(count("SELECT count(*) FROM canvassers WHERE username IN ('amina', 'taken')"), 1);

    // The campaign id is sent as text here, and approval accepts it as it does a number.
    const auto ok = admin().post(approve_path(id), Json{{"campaign_id", std::to_string(campaign_)}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    const Json answer = ok.json();
    EXPECT_EQ(answer["username"], "amina");
    const auto approved = row(id);
    EXPECT_EQ(approved["status"].as_text(), "approved");
    EXPECT_EQ(approved["decided_by"].as_int(), admin_id_);
    EXPECT_EQ(approved["decided_at"].as_text(), "2024-06-01 12:00:00");
    EXPECT_EQ(approved["canvasser_id"].as_int(), answer["canvasser_id"].get<std::int64_t>());
    const auto account = *db().one("SELECT * FROM canvassers WHERE id=?", {approved["canvasser_id"]});
    EXPECT_EQ(account["canvasser_tid"].as_text(), answer["typed_id"].get<std::string>());
    // The account gets a typed id of its own and does not reuse the one of the application.
    EXPECT_NE(account["canvasser_tid"].as_text(), approved["canvasser_tid"].as_text());
    EXPECT_EQ(account["region"].as_text(), "Nairobi");
    EXPECT_EQ(count("SELECT count(*) FROM sync_outbox WHERE entity_type='canvasser' AND entity_tid='" +
                    account["canvasser_tid"].as_text() + "'"),
              1);
    EXPECT_EQ(sign_in_as("amina", "pw1234").status, 200);

    const auto twice = admin().post(approve_path(id), Json{{"campaign_id", campaign_}});
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(twice.error(), "already approved");

    // Stays in force to the end of the test, so the rejection below also runs in this mode.
    ScopedEnv authority{{"APPROVAL_AUTHORITY", "urnwell"}};
    const auto refused = admin().post(approve_path(clash), Json{{"campaign_id", campaign_}});
    EXPECT_EQ(refused.status, 409);
    // This application's username is taken, which would give 409 as well; the code and message
    // prove that the mode caused the refusal.
    EXPECT_EQ(refused.json()["code"], "approval_at_urnwell");
    EXPECT_EQ(refused.error(), "Volunteers are approved by Urnwell admins, who give them an activation code.");
    EXPECT_EQ(admin().post(reject_path(clash), Json::object()).status, 200);  // rejecting still works
}

TEST_F(RegistrationTest, RejectionCases) {
    const auto id = seed(reg_tid(1), "amina");
    const auto quiet = seed(reg_tid(2), "brian");
    const auto approved = seed(reg_tid(3), "chris", "approved");
    const auto r = admin().post(reject_path(id), Json{{"reason", std::string(150, 'a') + "  " + std::string(150, 'b')}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (Json{{"ok", true}}));
    // Runs of blanks shrink to one before the cut to 200 characters: 150 + 1 + 49 = 200. Cutting
    // first would leave only 48 of the b's.
    EXPECT_EQ(row(id)["reject_reason"].as_text(), std::string(150, 'a') + " " + std::string(49, 'b'));
    EXPECT_EQ(row(id)["decided_by"].as_int(), admin_id_);

    // A session whose user_id is not an integer leaves no decider.
    set_session(admin(), Json{{"role", "admin"}, {"user_id", "1"}});
    ASSERT_EQ(admin().post(reject_path(quiet), Json::object()).status, 200);
    EXPECT_EQ(row(quiet)["reject_reason"].as_text(), "");
    EXPECT_TRUE(row(quiet)["decided_by"].is_null());

    // Already rejected, already approved and unknown ids all get the same 409; unlike approve,
    // reject does not answer 404 for an unknown id.
    for (std::int64_t target : {id, approved, std::int64_t{4242}}) {
        const auto again = admin().post(reject_path(target), Json{{"reason", "x"}});
        EXPECT_EQ(again.status, 409) << target;
        EXPECT_EQ(again.error(), "not pending") << target;
    }
    EXPECT_EQ(row(approved)["status"].as_text(), "approved");
}

// Admins deciding at the same moment on a real file: never an account behind a rejection, and
// never two accounts for one application.
TEST_F(RegistrationTest, ApproveAgainstRejectAndTwoApprovals) {
    for (int round = 0; round < 12; ++round) {
        const auto id = seed(reg_tid(200 + round), "racer" + std::to_string(round));
        // Rounds 2, 5, 8 and 11 race two approvals; the other eight race an approval against a
        // rejection.
        const bool two_approvals = round % 3 == 2;
        int statuses[2] = {0, 0};
        std::atomic<int> ready{0};
        auto decide = [&](int which) {
            web::TestClient c(app_.app());
            sign_in(c, {.user_id = admin_id_, .role = "admin"});
            // Each thread signs in first and then waits for the other, so that the two decisions
            // start as close together as possible.
            ready++;
            while (ready.load() < 2) std::this_thread::yield();
            const bool approve = which == 0 || two_approvals;
            // Each thread writes only its own slot, and the slots are read after both joins, so
            // they need no lock.
            statuses[which] = approve ? c.post(approve_path(id), Json{{"campaign_id", campaign_}}).status
                                      : c.post(reject_path(id), Json{{"reason", "race"}}).status;
        };
        std::thread a(decide, 0), b(decide, 1);
        a.join();
        b.join();
        const auto final_row = row(id);
        const auto accounts = count("SELECT count(*) FROM canvassers WHERE username='racer" + std::to_string(round) + "'");
        // Either side may win the race; what matters is that the accounts agree with the final
        // status.
        if (final_row["status"].as_text() == "rejected") {
            EXPECT_EQ(accounts, 0) << round;
            EXPECT_TRUE(final_row["canvasser_id"].is_null()) << round;
        } else {
            EXPECT_EQ(final_row["status"].as_text(), "approved") << round;
            EXPECT_EQ(accounts, 1) << round;
        }
        // Exactly one request may report success, also when both approve: the loser must be told
        // that its decision did not count.
        EXPECT_EQ((statuses[0] == 200) + (statuses[1] == 200), 1) << round << " " << statuses[0] << " " << statuses[1];
    }
}

}  // namespace
}  // namespace canvass::testing
