// An application in local or authority mode (pointed at the voting system's stand-in), with a
// campaign and an admin, a phone client and a signed-in admin client, and rows of
// `registrations` put straight into canvassing.db.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/fake_urnwell.h"
#include "registration/registration.h"
#include "registration/verification.h"
#include "core/text.h"
#include "identity/typed_id.h"
#include "runtime/local_db.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "support/sessions.h"
#include "support/test_app.h"

namespace canvass::testing {

using web::Json;

inline constexpr const char* kSyncSecret = "shared-sync-secret";

// A registration identifier of the full form, distinct per `n`.
inline std::string reg_tid(int n) {
    // The number sits at the end, padded with A to 22 characters: 10 gives twenty A and then "1o".
    std::string suffix = std::to_string(n);
    // A zero is not accepted in an identifier, so it is written as the letter o. Decimal digits
    // contain no o, so different numbers still give different identifiers.
    for (char& c : suffix)
        if (c == '0') c = 'o';
    return "registration_" + std::string(22 - suffix.size(), 'A') + suffix;
}

class RegistrationTest : public ::testing::Test {
protected:
    explicit RegistrationTest(const std::string& mode = "local")
        : env_{{"APPROVAL_AUTHORITY", mode},
               {"URNWELL_SYNC_SECRET", std::string(kSyncSecret)},
               {"URNWELL_URL", urnwell_.url()},
               {"APPLICATIONS_PATH", std::nullopt}},
          rows_(app_.db_path()) {
        campaign_ = rows_.campaign("Westlands").id;
        admin_id_ = rows_.admin("boss").id;
        // A separate client keeps the admin's session apart from the phone client, which stays
        // signed out.
        admin_ = std::make_unique<web::TestClient>(app_.app());
        sign_in(*admin_, {.user_id = admin_id_, .role = "admin"});
    }

    // A complete application; members of `changes` replace or add (null removes).
    static Json form(const Json& changes = Json::object()) {
        Json body{{"full_name", "Amina Wanjiru"},
                  {"region", "Nairobi"},
                  {"constituency", "Westlands"},
                  {"locality", "Parklands"},
                  {"phone", "+254 712 345 678"},
                  {"password", "pw1234"}};
        // Since null erases the member, a case written with nullptr sends a form without that
        // field, not one holding a JSON null.
        for (const auto& [k, v] : changes.items()) {
            if (v.is_null()) body.erase(k);
            else body[k] = v;
        }
        return body;
    }

    web::TestClient& phone() { return app_.client(); }
    web::TestClient& admin() { return *admin_; }
    // These posts share one client and so one peer address; they count together towards the
    // connection limit.
    web::TestResponse apply(const Json& body) { return phone().post("/api/register", body); }
    sql::Db db() { return app_.db(); }
    runtime::Context& ctx() { return app_.context(); }

    // One application row straight into the table; returns its id.
    std::int64_t seed(const std::string& tid, const std::string& username, const std::string& status = "pending",
                      const std::string& uw_status = "", const std::string& password = "pw1234") {
        // Goes round the route: no field checks, no limits and no username derivation, so a test
        // can set up states that an application could not reach by itself.
        auto d = db();
        const auto id =
            d.execute("INSERT INTO registrations (registration_tid, username, pass, full_name, region, constituency, "
                      "locality, status, created_at, canvasser_tid, phone, uw_status) "
                      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                      {tid, username, hash_of(password), "Seeded " + username, "Nairobi", "Westlands", "Parklands",
                       status, "2024-06-01 11:00:00", "canvasser_" + std::string(22, 'S'), "0712345678", uw_status})
                .lastrowid;
        d.commit();
        return id;
    }
    // The result is dereferenced unchecked; the row must exist, here and in `row_of`.
    sql::Row row(std::int64_t id) { return *db().one("SELECT * FROM registrations WHERE id=?", {id}); }
    sql::Row row_of(const std::string& tid) {
        return *db().one("SELECT * FROM registrations WHERE registration_tid=?", {tid});
    }
    std::int64_t count(const std::string& sql) { return db().scalar(sql).as_int(); }
    // Hashing is slow by design, so each password is hashed once per test. The returned reference
    // stays valid as more are added, because a std::map does not move its elements.
    const std::string& hash_of(const std::string& password) {
        if (password == rows_.password) return rows_.password_hash();
        // Indexing inserts an empty string for a new password, and empty means not hashed yet.
        auto& h = hashes_[password];
        if (h.empty()) h = runtime::_ph.hash(password);
        return h;
    }
    web::TestResponse sign_in_as(const std::string& username, const std::string& password) {
        // A new client for each attempt, so no session carries over from one sign-in to the next.
        web::TestClient c(app_.app());
        return c.post("/api/login", Json{{"username", username}, {"password", password}});
    }

    FakeUrnwell urnwell_;  // first: the settings point at it
    ScopedEnv env_;
    TestApp app_;
    Fixture rows_;
    std::int64_t campaign_ = 0, admin_id_ = 0;
    std::unique_ptr<web::TestClient> admin_;
    std::map<std::string, std::string> hashes_;
};

class AuthorityTest : public RegistrationTest {
protected:
    AuthorityTest() : RegistrationTest("urnwell") {}
};

}  // namespace canvass::testing
