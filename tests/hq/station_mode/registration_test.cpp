// Volunteer registration in station mode: the page's two calls answered by the registration's
// own views, unchanged, and answered 501 while no views are in the slot.
#include <gtest/gtest.h>

#include "identity/typed_id.h"
#include "hq/field/frame.h"
#include "hq/station_mode/compat.h"
#include "station_mode_fixture.h"

namespace canvass::store::station_mode {
namespace {

using Registration = StationMode;

// Checks that the registration calls of station mode hand the request to the two views held in
// registration_slot. The first test sends the same requests under /api/ and /api/v2/ and wants
// equal answers; the second replaces the slot's functions with recording ones and finally empties
// the slot. Both start from the slot as the start-up filled it. The count of rows in the
// platform's registrations table shows that a repeated form adds nothing.
TEST_F(Registration, AnsweredAsTheFieldApiAnswers) {
    const std::string tid = identity::RegistrationId().text();
    const Json form{{"station", "ABC"}, {"full_name", "Wanjiku Njeri"}, {"password", "pw1234"},
                    {"registration_tid", tid}};
    const auto made = client.post("/api/register", form);
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.json(), (Json{{"ok", true}, {"registration_tid", tid}, {"status", "pending"},
                                 {"username", "wanjiku_njeri"}, {"station", "ABC"}}));
    no_secret(made);
    EXPECT_EQ(platform.q1("SELECT count(*) AS n FROM registrations")->at("n"), 1);

    // The same requests to both: the same status and body.
    struct Case {
        std::string method, path;
        Json body;
        int status;
    };
    // The first case repeats the form that got 201 above and gets 200, because its
    // registration_tid is already known. The array case wraps that same valid form, so its 400 is
    // due to the shape of the body alone.
    const std::vector<Case> cases = {
        {"POST", "register", form, 200},  // a replay of the phone's identifier
        {"POST", "register", Json{{"station", "ABC"}, {"full_name", "A B"}}, 400},
        {"POST", "register", Json{{"station", "ZZZ"}, {"full_name", "A B"}, {"password", "pw1234"}}, 404},
        {"POST", "register", Json::array({form}), 400},
        {"GET", "register/status?registration_tid=" + tid, nullptr, 200},
        {"GET", "register/status?registration_tid=registration_x", nullptr, 404},
        {"GET", "register/status", nullptr, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Only the prefix differs between the two calls. A GET carries its argument in the path,
        // so the null body of those cases is never sent.
        auto send = [&](const std::string& prefix) {
            return c.method == "GET" ? client.get(prefix + c.path) : client.post(prefix + c.path, c.body);
        };
        // The form was registered before the loop, so both calls are repeats and the one that goes
        // first gains no different answer.
        const auto station = send("/api/"), v2 = send("/api/v2/");
        EXPECT_EQ(station.status, c.status) << station.body;
        EXPECT_EQ(station.status, v2.status);
        EXPECT_EQ(station.json(), v2.json());
    }
    // Still the one row of the first post, after two repeats and the refused forms.
    EXPECT_EQ(platform.q1("SELECT count(*) AS n FROM registrations")->at("n"), 1);
}

TEST_F(Registration, TheSlotsViewsGetTheRequestUntouched) {
    // Must be a reference: the assignments below have to change the slot that the running
    // application reads, not a copy.
    auto& slot = registration_slot(ctx);
    ASSERT_TRUE(slot.apply && slot.status);  // filled by the start-up
    std::string seen;
    slot.apply = [&seen](runtime::Context&, web::Request& r) {
        seen = r.method + " " + r.path + " " + r.body();
        throw field::Deny("Too many registrations from this connection. Try again later.", 429,
                          Json{{"retry", true}});
        // Never reached after the throw; it gives the lambda its Response return type, which would
        // otherwise be deduced as void.
        return web::Response::empty(200);
    };
    slot.status = [&seen](runtime::Context&, web::Request& r) {
        seen = r.arg("registration_tid").value_or("");
        return web::Response::json(202, Json{{"stand_in", true}});
    };
    // Sent as raw text, since building it from a Json value could change the spacing. The space
    // after the colon and the blanks around abc must both reach the view.
    const auto applied = client.request("POST", "/api/register", R"({"station": " abc "})",
                                        {{"Content-Type", "application/json"}});
    EXPECT_EQ(seen, R"(POST /api/register {"station": " abc "})");
    EXPECT_EQ(applied.status, 429);
    // The extra object given to Deny is merged beside the error text, not nested under it.
    EXPECT_EQ(applied.json(), (Json{{"error", "Too many registrations from this connection. Try again later."},
                                    {"retry", true}}));
    // The view reads the decoded argument, so a%20b arrives as "a b".
    const auto status = client.get("/api/register/status?registration_tid=a%20b");
    EXPECT_EQ(seen, "a b");
    EXPECT_EQ(status.status, 202);
    EXPECT_EQ(status.json(), (Json{{"stand_in", true}}));

    // Without the views both calls are refused like any call station mode does not answer.
    slot = {};
    // The status call without an identifier got 404 from the real view in the test above, so the
    // 501 here comes from the empty slot.
    for (const auto& r : {client.post("/api/register", Json::object()), client.get("/api/register/status")}) {
        EXPECT_EQ(r.status, 501);
        EXPECT_EQ(r.json(), (Json{{"error", "Not available in station mode yet."}, {"station_mode", true}}));
    }
}

}  // namespace
}  // namespace canvass::store::station_mode
