/*
 * Checks who may call the campaign routes and how a campaign_id argument turns into a filter on
 * walklists. The access tests run tables of sessions against tables of routes through the test
 * app, setting the session first and then comparing status and error text. Here a caller who is
 * not signed in gets 403, not 401. The scope test needs no app: it builds a request by hand and
 * passes the parsed id straight to the filter.
 */
#include <gtest/gtest.h>

#include "campaign/access.h"
#include "campaign_fixture.h"

namespace canvass::testing {
namespace {

using Json = nlohmann::json;

class CampaignAccess : public CampaignTest {};

TEST_F(CampaignAccess, WhoMayCallWhat) {
    struct Route {
        const char* method;
        const char* path;
        bool admin_only;
    } routes[] = {
        {"GET", "/api/campaign/config", false},
        {"PUT", "/api/campaign/config", true},
        {"GET", "/api/campaign/overview", true},
    };
    // An `admin` value of 0 means the admin routes should let this caller through with 200. The
    // session's user_id must be a JSON integer: text, float and boolean values count as not signed
    // in even with the admin role, while the integer 0 is a valid id.
    struct Who {
        const char* what;
        Json session;
        int plain;       // status on a signed-in route
        int admin;       // status on an admin route
        const char* error_admin;
    } people[] = {
        {"nobody", Json::object(), 403, 403, "Sign in required"},
        {"user_id without role", {{"user_id", 5}}, 403, 403, "Sign in required"},
        {"text user_id", {{"user_id", "7"}, {"role", "admin"}}, 403, 403, "Sign in required"},
        {"float user_id", {{"user_id", 7.0}, {"role", "admin"}}, 403, 403, "Sign in required"},
        {"boolean user_id", {{"user_id", true}, {"role", "admin"}}, 403, 403, "Sign in required"},
        {"user_id 0 admin", {{"user_id", 0}, {"role", "admin"}}, 200, 0, ""},
        {"canvasser", {{"user_id", 11}, {"role", "canvasser"}, {"campaign_id", 1}}, 200, 403, "Admin only"},
    };
    for (const auto& who : people) {
        set_session(client(), who.session);
        for (const auto& route : routes) {
            // The same body goes to each route, GET included, so that the PUT has a campaign to
            // work on when the caller is allowed.
            auto r = client().request(route.method, route.path, "{\"campaign_id\": 1}", {{"Content-Type", "application/json"}});
            const std::string label = std::string(who.what) + " " + route.method + " " + route.path;
            if (route.admin_only && who.admin != 0) {
                EXPECT_EQ(r.status, who.admin) << label;
                EXPECT_EQ(r.error(), who.error_admin) << label;
            } else if (!route.admin_only && who.plain == 403) {
                EXPECT_EQ(r.status, 403) << label;
                EXPECT_EQ(r.error(), "Sign in required") << label;
            } else {
                EXPECT_EQ(r.status, 200) << label << " " << r.body;
            }
        }
    }
    // Signed in as admin, so the 404 cannot come from the access check: an id that is not a number
    // finds no route or record.
    as_admin();
    EXPECT_EQ(client().get("/api/campaign/voters/abc/export").status, 404);
}

// Every oversight route checks its caller before anything else: status and error for nobody,
// a session whose user_id is text, a canvasser and an admin (0: the route went on).
TEST_F(CampaignAccess, OversightRoutesCheckTheCallerFirst) {
    struct Route {
        const char* method;
        const char* path;
        char access;  // 'a' admin, 'c' canvasser, 's' signed in
    } routes[] = {
        {"GET", "/api/campaign/regions?level=ward", 'a'},
        {"GET", "/api/campaign/coverage", 'a'},
        {"POST", "/api/campaign/presence", 'c'},
        {"DELETE", "/api/campaign/presence", 'c'},
        {"GET", "/api/campaign/presence", 'a'},
        {"POST", "/api/campaign/incidents", 'c'},
        {"GET", "/api/campaign/incidents", 'a'},
        {"POST", "/api/campaign/incidents/1/resolve", 'a'},
        {"GET", "/api/campaign/canvassers", 'a'},
        {"GET", "/api/campaign/followups", 's'},
        {"POST", "/api/campaign/followups/1/100/done", 's'},
        {"POST", "/api/campaign/voters/1/opt-out", 's'},
        {"DELETE", "/api/campaign/voters/1/opt-out", 'a'},
        {"GET", "/api/campaign/voters?q=ab", 'a'},
        {"GET", "/api/campaign/voters/1/export", 'a'},
        {"POST", "/api/campaign/voters/1/erase", 'a'},
        {"GET", "/api/campaign/export.csv?kind=x", 'a'},
    };
    struct Who {
        const char* what;
        Json session;
    } people[] = {
        {"nobody", Json::object()},
        {"text user_id", {{"user_id", "11"}, {"role", "canvasser"}}},
        {"canvasser", {{"user_id", 11}, {"role", "canvasser"}, {"campaign_id", 1}}},
        {"admin", {{"user_id", 1}, {"role", "admin"}}},
    };
    for (const auto& who : people) {
        const std::string name = who.what;
        const bool signed_in = name == "canvasser" || name == "admin";
        for (const auto& route : routes) {
            set_session(client(), who.session);
            auto r = client().request(route.method, route.path, "{}", {{"Content-Type", "application/json"}});
            const std::string label = name + " " + route.method + " " + route.path;
            // At most one of these conditions holds for a given pair, so their order does not
            // matter. On canvasser routes a stranger and an admin get the same "Canvassers only",
            // never "Sign in required". An empty result means the caller may pass.
            std::string want;
            if (route.access == 'c' && name != "canvasser") want = "Canvassers only";
            if (route.access != 'c' && !signed_in) want = "Sign in required";
            if (route.access == 'a' && name == "canvasser") want = "Admin only";
            if (want.empty()) {
                // Past the check a route may still fail on the empty body or an unknown id, so any
                // status but 403 will do.
                EXPECT_NE(r.status, 403) << label << " " << r.body;
            } else {
                EXPECT_EQ(r.status, 403) << label;
                EXPECT_EQ(r.error(), want) << label;
            }
        }
    }
}

// Only plain digits that fit 64 bits make an id: 007 reads as 7, while a sign, a fraction, a
// leading space or twenty nines give no id and no error. Both 0 and a missing id produce an empty
// filter, which leaves the walklists unrestricted.
TEST(CampaignScope, CampaignArgumentAndWalklistFilter) {
    struct Case {
        const char* query;
        std::optional<std::int64_t> cid;
        const char* cond;
    } cases[] = {
        {"campaign_id=007", 7, " AND w.campaign_id=?"},
        {"campaign_id=0", 0, ""},
        {"campaign_id=-1", std::nullopt, ""},
        {"campaign_id=1.5", std::nullopt, ""},
        {"campaign_id=", std::nullopt, ""},
        {"campaign_id=+3", std::nullopt, ""},
        {"campaign_id=%207", std::nullopt, ""},
        {"campaign_id=99999999999999999999", std::nullopt, ""},
        {"other=1", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        web::Request request;
        web::set_target(request, std::string("/api/campaign/overview?") + c.query);
        EXPECT_EQ(campaign::_cid(request), c.cid) << c.query;
        const auto scope = campaign::_wl_filter(campaign::_cid(request));
        EXPECT_EQ(scope.cond, c.cond) << c.query;
        // One bound value for the one placeholder, or none at all; a mismatch would break the
        // query the condition is added to. As the condition begins with AND, that query needs a
        // WHERE clause already.
        EXPECT_EQ(scope.params.size(), scope.cond.empty() ? 0u : 1u) << c.query;
    }
    // The second argument replaces the default table alias w, for queries that name walklists
    // differently.
    EXPECT_EQ(campaign::_wl_filter(7, "wl").cond, " AND wl.campaign_id=?");
}

}  // namespace
}  // namespace canvass::testing
