// Sign-in bodies reach the security layer's throttle and audit before any view: hostile ones
// must be answered like any bad body, by the real application.
#include <gtest/gtest.h>

#include "support/test_app.h"

namespace canvass::testing {
namespace {

TEST(SignInBodies, DeeplyNestedMembersAreAnsweredNotACrash) {
    TestApp t;
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');  // valid JSON, 100 KB
    for (const char* path : {"/api/login", "/api/v2/login"}) {
        for (const char* member : {"username", "station"}) {
            SCOPED_TRACE(std::string(path) + " " + member);
            const std::string body = std::string("{\"") + member + "\": " + deep + ", \"password\": \"x\"}";
            auto r = t.client().post_body(path, body, "application/json");
            EXPECT_GE(r.status, 400);
            EXPECT_LT(r.status, 500);
        }
    }
}

}  // namespace
}  // namespace canvass::testing
