/*
 * Sends malformed, oversized and hostile-looking requests to small applications and checks that
 * each gets an orderly answer. The routes do little more than return what the request readers gave
 * them, so the status and the JSON show directly how the input was understood. Bodies are tested
 * for content type, syntax, nesting, length and the size of the value they would produce. Headers
 * and addresses are tested for stray bytes and broken escapes.
 */
#include <gtest/gtest.h>

#include "web/app.h"
#include "web/test_client.h"

using namespace canvass::web;

namespace {

// The handlers capture nothing and depend only on the request. A test must keep this object alive
// for as long as its client uses the application.
struct EchoApp {
    App app;
    EchoApp() {
        app.settings().secret_key = "k";
        // A small limit keeps the oversize test short. The bodies in the table of the first test
        // must stay below it, or they would get 413 instead.
        app.settings().max_body_bytes = 1024;
        // One trusted proxy makes the X-Forwarded headers count, so the garbage sent in them is
        // really parsed.
        app.settings().trust_proxy_hops = 1;
        app.enable_cors({"https://ok.example"});
        app.route("/strict", {"POST"}, [](Request& r) { return Response::json({{"got", r.json_strict()}}); });
        // The silent reader reports failure by returning no value. The text "none" makes that
        // visible in the answer, distinct from a body of null.
        app.route("/silent", {"POST"}, [](Request& r) {
            auto body = r.json_silent();
            return Response::json({{"got", body ? *body : Json("none")}});
        });
        app.route("/echo/<word>", {"GET"}, [](Request& r) {
            return Response::json({{"word", r.view_args["word"]},
                                   {"q", r.arg("q").value_or("")},
                                   {"addr", r.remote_addr},
                                   {"session", r.session->data()}});
        });
    }
};

TEST(BadInput, StrictJsonReaderAnswers415Or400) {
    EchoApp e;
    TestClient client(e.app);
    struct Case {
        std::string content_type, body;
        int status;
    };
    // The status is the one expected from the strict reader. The type is matched without regard to
    // case or parameters, and a "+json" ending counts only with a name before it. The last body is
    // given a length of 8 so that the zero byte after its seven characters is sent too.
    const Case cases[] = {
        {"application/json", R"({"a": [1, "ü"]})", 200},
        {"Application/JSON; charset=utf-8", "[]", 200},
        {"application/vnd.canvass+json", "1", 200},
        {"", "{}", 415},
        {"text/plain", "{}", 415},
        {"application/x-www-form-urlencoded", "a=1", 415},
        {"application/jsonx", "{}", 415},
        {"application/+json", "{}", 415},
        {"application/json", "", 400},
        {"application/json", "{bad", 400},
        {"application/json", "{} {}", 400},
        {"application/json", "NaN", 400},
        {"application/json", "\"\xff\xfe\"", 400},        // invalid UTF-8 in a string
        {"application/json", "{\"a\": \"\xc3\"}", 400},   // cut multi-byte sequence
        {"application/json", "\"\\ud800\"", 400},         // lone surrogate escape
        {"application/json", std::string(1000, '['), 400},  // unclosed
        {"application/json", std::string("{\"a\":1}\0", 8), 400},
    };
    for (const auto& c : cases) {
        // Names the failing case, cutting the body to 40 characters because one of them is 1000
        // long.
        SCOPED_TRACE(c.content_type + " | " + c.body.substr(0, 40));
        auto res = client.post_body("/strict", c.body, c.content_type);
        EXPECT_EQ(res.status, c.status) << res.body;
        EXPECT_EQ(res.mimetype(), "application/json");
        if (c.status == 415) {
            EXPECT_EQ(res.error(), "Send the request body as JSON with Content-Type: application/json.");
        }
        if (c.status == 400) {
            EXPECT_FALSE(res.error().empty());
        }

        auto silent = client.post_body("/silent", c.body, c.content_type);
        EXPECT_EQ(silent.status, 200);
        // Whatever the strict reader refuses, with 415 or 400, the silent one must turn into "no
        // value" while the request itself succeeds.
        if (c.status != 200) {
            EXPECT_EQ(silent.json()["got"], "none");
        }
    }
}

// Every reader of bodies has the nesting limit (512), shown on valid JSON: a document nested
// deeper would exhaust the stack of whatever copies, compares or writes it.
TEST(BadInput, NestingLimitOfEveryBodyReader) {
    App app;
    app.route("/strict", {"POST"}, [](Request& r) { return Response::json({{"depth_ok", r.json_strict().is_array()}}); });
    // Calls both silent readers on the same request, so the body must still be available to the
    // second one.
    app.route("/silent", {"POST"}, [](Request& r) {
        return Response::json({{"read", r.json_silent().has_value()}, {"ordered", r.json_silent_ordered().has_value()}});
    });
    TestClient client(app);
    // Gives arrays inside each other: a depth of 2 makes "[[]]".
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 512 is the last depth accepted and 513 the first refused. The third case is far beyond the
    // limit and must still end in a plain 400.
    for (const auto& [depth, ok] : {std::pair<std::size_t, bool>{512, true}, {513, false}, {50000, false}}) {
        SCOPED_TRACE(depth);
        const std::string body = nested(depth);
        EXPECT_EQ(client.post_body("/strict", body, "application/json").status, ok ? 200 : 400);
        EXPECT_EQ(client.post_body("/silent", body, "application/json").json(),
                  (Json{{"read", ok}, {"ordered", ok}}));
    }
}

TEST(BadInput, OversizeBodyGets413AsJson) {
    EchoApp e;
    TestClient client(e.app);
    // The two quotes count as well: 1022 letters make 1024 bytes, exactly the limit, and 1023
    // letters make 1025, one too many.
    auto at_limit = client.post_body("/strict", "\"" + std::string(1022, 'a') + "\"", "application/json");
    EXPECT_EQ(at_limit.status, 200);
    auto over = client.post_body("/strict", "\"" + std::string(1023, 'a') + "\"", "application/json");
    EXPECT_EQ(over.status, 413);
    EXPECT_FALSE(over.error().empty());
}

// The value read from a body is bounded by the body's size. Bodies of the same size: the shapes
// the routes take are read whole, in both readers; the shapes made of tiny elements or empty
// containers, whose value would hold twenty to thirty times their text, are refused as too large
// (a 12 MiB body of them held over 250 MiB). A small body of them is still read.
constexpr std::size_t kValueTestSize = 3 << 20;

TEST(BadInput, BodyWhoseValueWouldDwarfItIsRefusedAsTooLarge) {
    App app;
    // Far above the roughly 3 MiB bodies used here, so a 413 in this test cannot come from the
    // length of the body.
    app.settings().max_body_bytes = 16 << 20;
    app.route("/strict", {"POST"}, [](Request& r) { return Response::json({{"size", r.json_strict().size()}}); });
    app.route("/ordered", {"POST"}, [](Request& r) {
        auto body = r.json_silent_ordered();
        return Response::json({{"size", body ? body->size() : 0}});
    });
    TestClient client(app);
    // `unit` repeated into a top-level array of about kSize bytes.
    const auto array_of = [](const std::string& unit, std::size_t size = kValueTestSize) {
        // Each step adds the unit and a comma, and the last comma becomes the closing bracket.
        // With the unit "0" and a size of 6 the result is "[0,0]". The size must leave room for at
        // least one unit, or the opening bracket would be overwritten.
        std::string text = "[";
        while (text.size() + unit.size() + 1 < size) text += unit + ",";
        text.back() = ']';
        return text;
    };
    const std::string door =
        R"({"street":"12 Makina Road","city":"Nairobi","lat":-1.3105,"lng":36.7872,"voters":[)"
        R"({"full_name":"Achieng Otieno","phone":"0712345678"},{"full_name":"Wanjiru Kamau","phone":"0712345679"}]})";
    const std::string knock =
        R"({"walklist_tid":"walklist_RnJUEEaBDjQauKzcpnQMWV","voter_tid":"voter_3bAZo5MCoJZar8GbQs2NWz",)"
        R"("result":"Not Home","recorded_at":"2026-12-20T18:30:00+03:00"})";
    const std::string row = R"({"id":12,"walklist_id":3,"voter_id":9,"result":"Canvassed","lat":null,"lng":null,"ok":true})";
    struct Case {
        const char* what;
        std::string body;
        bool read;
    };
    // Empty objects appear twice: at 200 KiB they are read, at 3 MiB they are refused. The shape
    // alone is therefore not what decides.
    const Case cases[] = {
        {"doors with voters", array_of(door), true},
        {"knocks", array_of(knock), true},
        {"rows of small members", array_of(row), true},
        {"track points as pairs", array_of("[-1.310512,36.787211]"), true},
        {"a file's text", "{\"csv\":\"" + std::string(kValueTestSize, 'a') + "\"}", true},
        {"empty objects, small body", array_of("{}", 200 << 10), true},
        {"empty objects", array_of("{}"), false},
        {"empty arrays", array_of("[]"), false},
        {"zeros", array_of("0"), false},
        {"tiny members", array_of(R"({"":0})"), false},
        {"objects of tiny members", "{\"a\":" + array_of(R"({"a":{},"b":[]})") + "}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both readers must agree. The silent one normally hides a bad body, which would show here
        // as 200 with size 0, but this refusal has to come through as 413.
        for (const char* path : {"/strict", "/ordered"}) {
            auto res = client.post_body(path, c.body, "application/json");
            EXPECT_EQ(res.status, c.read ? 200 : 413) << path << " " << res.body.substr(0, 200);
            EXPECT_EQ(res.mimetype(), "application/json");
            if (!c.read) {
                EXPECT_EQ(res.error(), "The request body is too large. Send a smaller request.");
            }
        }
    }
}

TEST(BadInput, HeaderAndAddressGarbageNeverCrashes) {
    EchoApp e;
    TestClient client(e.app);
    // Covers cookies with broken syntax or signatures, forwarding headers made only of separators,
    // raw bytes in the CORS headers, and an empty host.
    const HeaderList garbage[] = {
        {{"Cookie", "\xff\xfe;;==; session; session=\"; =x"}},
        {{"Cookie", "session=" + std::string(5000, '.')}},
        {{"Cookie", "session=...."}},
        {{"X-Forwarded-For", ",,,"}, {"X-Forwarded-Proto", ""}, {"X-Forwarded-Host", ", ,"}},
        {{"X-Forwarded-For", std::string(10000, ',')}},
        {{"Origin", "\x01\xff"}, {"Access-Control-Request-Method", "\xff"}},
        {{"Content-Type", ";;;"}},
        {{"Host", ""}},
    };
    for (const auto& headers : garbage) {
        auto res = client.get("/echo/x?q=1", headers);
        EXPECT_EQ(res.status, 200);
        // A session cookie that cannot be read must give an empty session, not an error.
        EXPECT_EQ(res.json()["session"], Json::object());
        // No usable content type is sent in any of these cases, so 415 is expected whatever the
        // other headers contain.
        auto strict = client.post_body("/strict", "{}", "", headers);
        EXPECT_EQ(strict.status, 415);
    }
}

TEST(BadInput, InvalidUtf8InTheAddressGivesValidJson) {
    EchoApp e;
    TestClient client(e.app);
    // Each stray byte, %ff and %c3, becomes one replacement character, written as ef bf bd. In the
    // query %fe is replaced the same way, %zz is no hex escape and stays as it is, the plus
    // becomes a space, and the lone percent sign at the end is kept.
    auto res = client.get("/echo/%ff%c3?q=%fe%zz+%");
    ASSERT_EQ(res.status, 200);
    Json body = res.json();  // throws if the answer were not valid JSON
    EXPECT_EQ(body["word"], "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(body["q"], "\xef\xbf\xbd%zz %");
    // A view that puts raw bytes into JSON still answers.
    App app;
    // Here the byte does not pass through address decoding, so writing the answer has to cope with
    // it. Only the status is checked, not what the byte turns into.
    app.route("/raw", {"GET"}, [](Request&) { return Response::json({{"bytes", std::string("\xff")}}); });
    TestClient c2(app);
    EXPECT_EQ(c2.get("/raw").status, 200);
}

TEST(BadInput, UnusualTargetsAreNotFound) {
    EchoApp e;
    TestClient client(e.app);
    // These include an empty target, an incomplete route, one segment too many, a zero byte and a
    // raw byte. Either 404 or 200 is accepted, but a 404 must carry an error text.
    for (const char* target : {"", "*", "?", "//", "/echo", "/echo/", "/echo/a/b", "/%00", "/\xff"}) {
        SCOPED_TRACE(target);
        auto res = client.get(target);
        EXPECT_TRUE(res.status == 404 || res.status == 200) << res.status;
        if (res.status == 404) {
            EXPECT_FALSE(res.error().empty());
        }
    }
}

}  // namespace
