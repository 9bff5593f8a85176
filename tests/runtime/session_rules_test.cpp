/*
 * Checks the rules that read sign-in, admin role and canvasser id from a session's JSON, and the
 * 403 reply used for refusals. Each session text in the table goes through all three readers, so a
 * row shows how they differ on the same input.
 */
#include "runtime/session_rules.h"

#include <gtest/gtest.h>

#include "web/session.h"

namespace canvass::runtime {
namespace {

struct Case {
    const char* session;
    bool signed_in;
    bool admin;
    const char* canvasser_id;  // JSON text of the result, nullptr for nothing
};

TEST(SessionRules, ReadTheSessionAsStored) {
    // Sign-in needs a user_id that is present and not null, so 0 and "" count. The role must equal
    // the string exactly. The id needs both, and keeps its JSON type: 7 stays a number, "7" a
    // string.
    const Case cases[] = {
        {R"({})", false, false, nullptr},
        {R"({"user_id": 0})", true, false, nullptr},
        {R"({"user_id": ""})", true, false, nullptr},
        {R"({"user_id": null, "role": "canvasser"})", false, false, nullptr},
        {R"({"role": "admin"})", false, true, nullptr},
        {R"({"user_id": 3, "role": "admin"})", true, true, nullptr},
        {R"({"user_id": 7, "role": "canvasser"})", true, false, "7"},
        {R"({"user_id": "7", "role": "canvasser"})", true, false, R"("7")"},
        {R"({"role": "canvasser"})", false, false, nullptr},
        {R"({"user_id": 7, "role": "Admin"})", true, false, nullptr},
        {R"({"user_id": 7, "role": ["admin"]})", true, false, nullptr},
    };
    for (const auto& c : cases) {
        web::Session session(web::Json::parse(c.session));
        web::Request request;
        // The request holds only a pointer, so the session must outlive its use.
        request.session = &session;
        EXPECT_EQ(_signed_in(request), c.signed_in) << c.session;
        EXPECT_EQ(_is_admin(request), c.admin) << c.session;
        const auto id = _session_canvasser_id(request);
        EXPECT_EQ(id ? id->dump() : std::string("none"), c.canvasser_id ? c.canvasser_id : "none") << c.session;
    }
    web::Request without_session;
    EXPECT_FALSE(_signed_in(without_session));
    EXPECT_FALSE(_is_admin(without_session));
}

TEST(SessionRules, DenyIsA403WithTheMessage) {
    auto r = _deny();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(web::Json::parse(r.body), web::Json({{"error", "Sign in required"}}));
    EXPECT_EQ(web::Json::parse(_deny("Admin only").body)["error"], "Admin only");
}

}  // namespace
}  // namespace canvass::runtime
