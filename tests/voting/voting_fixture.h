// An application pointed at the voting system's stand-in, with a campaign, an admin and two
// canvassers, and clients signed in as each.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/fake_urnwell.h"
#include "sql/row_json.h"
#include "support/fixtures.h"
#include "support/sessions.h"
#include "support/test_app.h"

namespace canvass::testing {

using web::Json;

class VotingTest : public ::testing::Test {
protected:
    // A derived test class can pass further settings through extra. The rows are inserted before
    // the clients sign in, because each session carries the ids they produce.
    explicit VotingTest(TestApp::Env extra = {}) : app_(env_with(std::move(extra), urnwell_.url())), rows_(app_.db_path()) {
        campaign_ = rows_.campaign("Westlands").id;
        other_campaign_ = rows_.campaign("Kibra").id;
        admin_id_ = rows_.admin("boss").id;
        amina_ = rows_.canvasser("amina", campaign_, "Amina Wanjiru").id;
        brian_ = rows_.canvasser("brian", campaign_, "Brian Otieno").id;
        admin_ = std::make_unique<web::TestClient>(app_.app());
        amina_client_ = std::make_unique<web::TestClient>(app_.app());
        brian_client_ = std::make_unique<web::TestClient>(app_.app());
        sign_in(*admin_, {.user_id = admin_id_, .role = "admin"});
        sign_in(*amina_client_, {.user_id = amina_, .role = "canvasser", .campaign_id = campaign_});
        sign_in(*brian_client_, {.user_id = brian_, .role = "canvasser", .campaign_id = campaign_});
    }

    // Fills in only what the test did not set, so a value passed in extra wins. The default
    // password is set to nullopt, which leaves it unset and makes the routes demand one in the
    // body.
    static TestApp::Env env_with(TestApp::Env env, const std::string& url) {
        if (!env.count("URNWELL_URL")) env["URNWELL_URL"] = url;
        if (!env.count("VOTER_DEFAULT_PASSWORD")) env["VOTER_DEFAULT_PASSWORD"] = std::nullopt;
        return env;
    }

    web::TestClient& admin() { return *admin_; }
    web::TestClient& amina() { return *amina_client_; }
    web::TestClient& brian() { return *brian_client_; }
    sql::Db db() { return app_.db(); }

    // A local poll row straight into the table (no call to the voting system).
    std::int64_t local_poll(const std::string& title, std::optional<std::int64_t> urnwell_id = std::nullopt) {
        // Kept in a variable so that the insert and the commit run on the same connection.
        auto d = db();
        auto id = d.execute("INSERT INTO poll (title, lasts_from, lasts_until, urnwell_poll_id) VALUES (?, "
                            "'2025-03-01T08:00', '2025-03-01T18:00', ?)",
                            {title, sql::Value(urnwell_id)})
                      .lastrowid;
        d.commit();
        return id;
    }
    // Needs the id of an existing local poll. The options are JSON text, stored exactly as given,
    // and without urnwell_id the candidate has no link to the voting system.
    std::int64_t local_candidate(std::int64_t poll, const std::string& name, int ord,
                                 std::optional<std::int64_t> urnwell_id = std::nullopt,
                                 const std::string& options = "[]") {
        auto d = db();
        auto id = d.execute("INSERT INTO candidate (name, ord, poll, options, urnwell_cand_id) VALUES (?, ?, ?, ?, ?)",
                            {name, ord, poll, options, sql::Value(urnwell_id)})
                      .lastrowid;
        d.commit();
        return id;
    }

    FakeUrnwell urnwell_;  // first: the application is pointed at it
    TestApp app_;
    Fixture rows_;
    std::int64_t campaign_ = 0, other_campaign_ = 0, admin_id_ = 0, amina_ = 0, brian_ = 0;
    std::unique_ptr<web::TestClient> admin_, amina_client_, brian_client_;
};

}  // namespace canvass::testing
