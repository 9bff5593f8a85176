// Decisions and registrations arriving at the same moment, each on its own client (and so on its
// own platform connection).
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "registrations_fixture.h"

namespace canvass::store {
namespace {

struct Races : Registrations {
    // A client of the same application signed in as the admin.
    std::unique_ptr<web::TestClient> admin_client() {
        // Each client keeps its own session, so two threads can act as admin without sharing one
        // client.
        auto c = std::make_unique<web::TestClient>(app.app());
        testing::set_session(*c, {{"role", "admin"}, {"user_id", "admin_1"}, {"admin_tid", "admin_1"}});
        return c;
    }
    // Runs the calls at once, one thread each; their answers in call order.
    std::vector<web::TestResponse> together(const std::vector<std::function<web::TestResponse()>>& calls) {
        // Sized in full before any thread starts: each thread writes only its own slot, so no lock
        // is needed and the vector never moves.
        std::vector<web::TestResponse> out(calls.size());
        // Expects exactly one arrival per call. Starting fewer threads than calls would leave the
        // others waiting forever.
        std::barrier start(static_cast<std::ptrdiff_t>(calls.size()));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < calls.size(); ++i)
            threads.emplace_back([&, i] {
                // Holds every thread until the last one exists; otherwise the first call could
                // finish before the second thread had started.
                start.arrive_and_wait();
                // The index is captured by copy, because the loop variable goes on changing while
                // the threads run.
                out[i] = calls[i]();
            });
        // The threads refer to locals of this function, so all of them must end before it returns.
        for (auto& t : threads) t.join();
        return out;
    }
};

TEST_F(Races, ApprovalAgainstRejectionNeverLeavesAnAccountBehindARejection) {
    auto approver = admin_client();
    auto rejecter = admin_client();
    // Which side wins is left to the scheduler, so the race is run repeatedly, each time on a
    // fresh registration and username.
    for (int round = 0; round < 12; ++round) {
        const std::string tid = "registration_race" + std::to_string(round);
        const std::string name = "racer" + std::to_string(round);
        seed(tid, name, "ABC");
        const auto answers = together({
            [&] { return approver->post("/api/v2/registrations/" + tid + "/approve", Json::object()); },
            [&] { return rejecter->post("/api/v2/registrations/" + tid + "/reject", Json{{"reason", "race"}}); },
        });
        // Read after both calls have returned, so this is the settled state and not one in
        // between.
        const std::string status = stored(tid)["status"];
        const bool account = field::find(reg, row("ABC"), name).has_value();
        SCOPED_TRACE("round " + std::to_string(round) + ": " + answers[0].body + " / " + answers[1].body);
        // Either winner is right, provided the row, the account and both answers agree. An
        // approval brings an account and a 409 for the rejecter; a rejection leaves no account and
        // a 409 for the approver.
        if (status == "approved") {
            EXPECT_TRUE(account);
            EXPECT_EQ(answers[0].status, 200);
            EXPECT_EQ(answers[1].status, 409);
        } else {
            EXPECT_EQ(status, "rejected");
            EXPECT_FALSE(account);
            EXPECT_EQ(answers[0].status, 409);
            EXPECT_EQ(answers[1].status, 200);
        }
    }
}

TEST_F(Races, TwoApprovalsMakeOneAccount) {
    const std::string tid = applied(form("Twice Approved"));
    auto a = admin_client();
    auto b = admin_client();
    const auto answers = together({
        [&] { return a->post("/api/v2/registrations/" + tid + "/approve", Json::object()); },
        [&] { return b->post("/api/v2/registrations/" + tid + "/approve", Json::object()); },
    });
    for (const auto& r : answers) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["canvasser_tid"], stored(tid)["canvasser_tid"]);
    }
    // Two booleans that must differ: exactly one answer is marked as a repeat, so one request did
    // the work and the other found it done.
    EXPECT_NE(answers[0].json().contains("already"), answers[1].json().contains("already"));
    EXPECT_EQ(accounts("ABC"), 3);
}

TEST_F(Races, TwoRegistrationsOfOneNameAtOneStation) {
    web::TestClient a(app.app()), b(app.app());
    a.peer_addr = "10.9.0.1";
    b.peer_addr = "10.9.0.2";
    const auto answers = together({
        [&] { return a.post("/api/v2/register", form("Same Moment")); },
        [&] { return b.post("/api/v2/register", form("Same Moment")); },
    });
    std::vector<std::string> names;
    for (const auto& r : answers) {
        // Two outcomes are allowed. If one request ends before the other picks its name, both
        // succeed with different names; if both pick the same name, one is refused and has to try
        // again.
        if (r.status == 201) {
            names.push_back(r.json()["username"]);
        } else {
            EXPECT_EQ(r.status, 409) << r.body;
            EXPECT_EQ(r.error(), "Could not register. Please try again.");
            // The retry gets the next free name.
            const auto retry = apply(form("Same Moment"));
            ASSERT_EQ(retry.status, 201) << retry.body;
            names.push_back(retry.json()["username"]);
        }
    }
    // Either request may get the plain name, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"same_moment", "same_moment_2"}));
    // A refused attempt must leave no row behind, so there are two whether or not a retry was
    // needed.
    EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace canvass::store
