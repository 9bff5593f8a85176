// The audit's pure parts: redaction, summaries, targets, and the guard that keeps every
// failure of the audit away from the answer.
#include <gtest/gtest.h>

#include "platform/security/audit.h"
#include "platform/security/common.h"
#include "support/fake_clock.h"
#include "web/test_client.h"

namespace canvass::testing {
namespace {

using store::security::OrderedJson;
using store::security::summarise;

// OrderedJson keeps members in the order of the text, so the comparisons and dumps below check the
// order of members as well as their values.
OrderedJson parse(const std::string& text) { return OrderedJson::parse(text); }

TEST(AuditSummary, SecretNamesAreRedacted) {
    // The check leans towards redaction: "passenger" and "monkey" are expected to be secret
    // although they are ordinary words. The long s and the Kelvin sign must count as s and k. The
    // Kelvin literal is in two pieces because a hex escape takes every hex digit after it, and
    // would swallow the e of "ey".
    const char* secret[] = {"Password", "api_key", "csv", "talking_points", "script_id", "passenger", "monkey",
                            "token", "pass_hash", "request_secret", "computer_key", "temp_password",
                            "new_password", "code", "activation_code", "link_code", "otp", "pin", "new_pin",
                            "PASSWORD", "pa\xC5\xBFsword" /* long s */, "\xE2\x84\xAA" "ey" /* Kelvin sign */,
                            "newPin", "OTP", "login-otp", "session_cookie", "credentials", "codes", "pwd"};
    // These hold a secret word where it must not count: "pin" inside "shipping" or in front in
    // "pin_colour", "cookie" in front in "cookie_consent". A final "code" is secret in "link_code"
    // above but plain after station, county, ward, zip or postal.
    const char* plain[] = {"username", "station_code", "county_code", "ward_code", "name", "shipping", "mapping",
                           "full_name", "reason", "footprint", "pin_colour", "cookie_consent", "spinner",
                           "barcode_scanned", "credentialed_by", "zip_code", "zip", "postal_code", "ZIP_CODE"};
    for (const char* n : secret) EXPECT_TRUE(store::security::is_secret_name(n)) << n;
    for (const char* n : plain) EXPECT_FALSE(store::security::is_secret_name(n)) << n;
    // A door's place code keeps its value in an admin request's detail.
    EXPECT_EQ(summarise(parse(R"({"street": "Moi Ave", "zip_code": "00100", "zip": 100, "pin": "1234"})")),
              parse(R"({"street": "Moi Ave", "zip_code": "00100", "zip": 100, "pin": "[redacted]"})"));
}

// The member as the sign-in readers take it (a text member is a view of `body`, which must outlive it).
core::JsonMember member_of(const std::string& body, std::string_view name) {
    // One name is asked for, so the answer is read from members[0].
    const std::string_view names[] = {name};
    auto read = core::read_members(body, names);
    if (!read) ADD_FAILURE() << body;
    // An unreadable body marks the test as failed but still returns an empty member, so the caller
    // runs on to its own checks instead of moving from a missing result.
    return read ? std::move(read->members[0]) : core::JsonMember();
}

// A member's text form is made only as far as it is kept: a wide array costs its first bytes.
TEST(AuditSummary, MemberTextOfAHugeValueIsCutWhileMade) {
    // The array comes to 1,288,891 bytes. It is written without spaces, so its compact text form
    // equals the source and can be compared with a plain prefix of it.
    std::string wide = "[";
    for (int i = 0; i < 200000; ++i) wide += (i ? "," : "") + std::to_string(i);
    wide += "]";
    // The small member stands after the huge one, so reading it means getting past the whole
    // array. Its text drops the space after the colon and keeps the letter unescaped.
    const std::string body = R"({"username": )" + wide + R"(, "station": {"code": "ü"}})";
    const std::string text = store::security::member_text(member_of(body, "username"));
    EXPECT_EQ(text.size(), store::security::MEMBER_TEXT_MAX_BYTES);
    EXPECT_EQ(text, wide.substr(0, text.size()));
    EXPECT_EQ(store::security::member_text(member_of(body, "station")), R"({"code":"ü"})");
}

TEST(AuditSummary, MemberTextForms) {
    struct Case {
        const char* value;
        std::string text, trimmed_cut_to_4;
    };
    // Null, false, zero and empty values give no text, while true gives "True". The largest
    // unsigned 64-bit number must keep every digit. The last row shows that trimming comes before
    // the cut and that the cut counts bytes: the wide space and the blank take four bytes, so
    // cutting first would leave nothing, and four bytes hold just two of the two-byte letters.
    const std::vector<Case> cases = {
        {"null", "", ""},        {"false", "", ""},          {"0", "", ""},      {"0.0", "", ""},
        {"\"\"", "", ""},      {"[]", "", ""},             {"{}", "", ""},     {"true", "True", "True"},
        {"-12", "-12", "-12"},   {"18446744073709551615", "18446744073709551615", "1844"},
        {"2.5", "2.5", "2.5"},   {"[1, 2]", "[1,2]", "[1,2"}, {R"(" Ab  ")", " Ab  ", "Ab"},
        {"\"\u3000 \u00e9\u00e9\u00e9 \"", "\xe3\x80\x80 \xc3\xa9\xc3\xa9\xc3\xa9 ", "\xc3\xa9\xc3\xa9"},
    };
    for (const auto& c : cases) {
        // The value is pasted in as raw JSON. The body stays a named local because the member read
        // from it may point into it until the end of the round.
        const std::string body = std::string(R"({"username": )") + c.value + "}";
        const auto m = member_of(body, "username");
        EXPECT_EQ(store::security::member_text(m), c.text) << c.value;
        EXPECT_EQ(store::security::member_text(m, 4, /*trimmed=*/true), c.trimmed_cut_to_4) << c.value;
    }
    EXPECT_EQ(store::security::member_text(core::JsonMember()), "");
}

TEST(AuditSummary, Table) {
    // One string sits exactly at the limit of 80 and must stay whole; the other is one past it and
    // must lose its last letter to an ellipsis.
    const std::string s80(80, 'a'), s81(81, 'b');
    std::string ten = "{";
    for (int i = 0; i < 10; ++i) ten += (i ? ", \"m" : "\"m") + std::to_string(i) + "\": 1";
    ten += "}";
    std::string arr = "[";
    for (int i = 0; i < 130; ++i) arr += (i ? ",0" : "0");
    arr += "]";
    const std::string e3 = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three two-byte letters: cuts count code points
    struct Case {
        std::string input;
        std::string expected;  // compact JSON of the summary at depth 0
    };
    // Only the outer object keeps its members. A nested object shrinks to its first eight names,
    // so m8 and m9 vanish without a mark, and an array shrinks to its count at any level. In the
    // "w" row 3 + 87 letters are cut to 3 + 77, which is 80 code points but 83 bytes.
    const std::vector<Case> cases = {
        {R"({"Password": "x", "api_key": 1, "username": "u"})", R"({"Password":"[redacted]","api_key":"[redacted]","username":"u"})"},
        {R"({"o": )" + ten + "}", R"({"o":"{m0, m1, m2, m3, m4, m5, m6, m7}"})"},
        {R"({"o": {}})", R"({"o":"{}"})"},
        {R"({"t": ")" + s80 + "\"}", R"({"t":")" + s80 + "\"}"},
        {R"({"t": ")" + s81 + "\"}", R"({"t":")" + std::string(80, 'b') + "\xE2\x80\xA6\"}"},
        {R"({"w": ")" + e3 + std::string(87, 'x') + "\"}", R"({"w":")" + e3 + std::string(77, 'x') + "\xE2\x80\xA6\"}"},
        {R"({"n": 1.5, "b": true, "z": null, "i": -3})", R"({"n":1.5,"b":true,"z":null,"i":-3})"},
        {R"({"a": [1, 2, 3], "e": [], "one": [{}]})", R"({"a":"[3 items]","e":"[0 items]","one":"[1 items]"})"},
        {arr, R"("[130 items]")"},
        {R"("plain text")", R"("plain text")"},
        {"42", "42"},
    };
    for (const auto& c : cases) EXPECT_EQ(summarise(parse(c.input)).dump(), c.expected) << c.input;
}

TEST(AuditSummary, KeepsTwentyFiveMembersAndCutsNamesToForty) {
    OrderedJson big = OrderedJson::object();
    // Starting at 100 gives every name the same length. The names run from k100 to k129, so the
    // first 25 end at k124.
    for (int i = 0; i < 30; ++i) big["k" + std::to_string(100 + i)] = i;
    OrderedJson out = summarise(big);
    ASSERT_EQ(out.size(), 25u);
    EXPECT_EQ(out.begin().key(), "k100");
    EXPECT_TRUE(out.contains("k124"));
    EXPECT_FALSE(out.contains("k125"));

    // A 45-character name is cut to 40 and still redacted for a word beyond the cut; two names
    // that coincide once cut keep the earlier place and the later value.
    std::string long_secret = std::string(41, 'n') + "pass";
    std::string a = std::string(40, 'q') + "AAAAA", b = std::string(40, 'q') + "BBBBB";
    OrderedJson in = OrderedJson::object();
    in[long_secret] = "hunter2";
    in[a] = 1;
    in["mid"] = 2;
    in[b] = 3;
    OrderedJson o = summarise(in);
    // Reading a missing name here would add a null member and fail the comparison, not throw.
    EXPECT_EQ(o[std::string(40, 'n')], "[redacted]");
    EXPECT_EQ(o.dump(), "{\"" + std::string(40, 'n') + "\":\"[redacted]\",\"" + std::string(40, 'q') + "\":3,\"mid\":2}");
}

TEST(AuditSummary, TargetIsTheLastTypedIdentifierSegment) {
    // An identifier is lowercase letters, an underscore and at least ten letters or digits. The
    // search runs from the right, so "reset" is passed over and the station before it is found;
    // empty segments between slashes are ignored.
    struct Case {
        const char* path;
        std::optional<std::string> target;
    } cases[] = {
        {"/api/v2/admin/stations/station_ABCDEFGHIJ/canvassers/canvasser_0123456789xyz", "canvasser_0123456789xyz"},
        {"/api/v2/admin/stations/station_ABCDEFGHIJ/reset", "station_ABCDEFGHIJ"},
        {"/api/v2/admin/things/canvasser_012345678", std::nullopt},   // nine characters
        {"/api/v2/admin/things/Canvasser_0123456789", std::nullopt},  // capital letter
        {"/api/v2/admin/things/canv4sser_0123456789", std::nullopt},  // digit in the first part
        {"/api/v2/admin/things/a_0123456789-x", std::nullopt},
        {"/api/v2/admin/canvassers", std::nullopt},
        {"//x_abcdefghij//", "x_abcdefghij"},
    };
    for (const auto& c : cases) EXPECT_EQ(store::security::_target(c.path), c.target) << c.path;
    // The segment has 102 characters, of which the target keeps 80.
    std::string long_id = "/a/x_" + std::string(100, 'z');
    EXPECT_EQ(store::security::_target(long_id)->size(), 80u);
}

TEST(AuditRow, EmptyOrFalseDetailIsStoredAsAnEmptyObject) {
    FakeClock clock;
    core::LogEvery log(clock);
    store::security::AuditStore store([] { return nullptr; }, [] { return std::filesystem::path("/nonexistent"); }, log);
    web::Request request;
    request.method = "POST";
    request.path = "/api/v2/x";
    // Each JSON type has an empty or zero form, and all of them must become {}, so the stored
    // column has one shape for "no detail".
    for (const char* empty : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        store::security::RecordArgs args;
        args.detail = parse(empty);
        EXPECT_EQ(store._row(request, "e", args)["detail"], OrderedJson::object()) << empty;
    }
    // Only the value itself is judged, not what it holds: [0] and {"a": null} are not empty, and
    // -1 is not zero.
    for (const char* kept : {"\"x\"", "[0]", "{\"a\": null}", "true", "-1"}) {
        store::security::RecordArgs args;
        args.detail = parse(kept);
        EXPECT_EQ(store._row(request, "e", args)["detail"], parse(kept)) << kept;
    }
}

TEST(AuditHook, AFailingRecordLeavesTheAnswerUnchanged) {
    web::App app;
    // The extra header shows that the view's own answer comes through, and not a new one built
    // with the same status and text.
    app.route("/api/v2/login", {"POST"}, [](web::Request&) {
        web::Response r = web::Response::error(401, "Invalid username or password");
        r.headers.set("X-View", "1");
        return r;
    });
    int calls = 0;
    // The count goes up before the throw. Without it the test would also pass if the recorder were
    // never reached.
    store::security::Recorder throwing = [&](const web::Request&, const std::string&, const store::security::RecordArgs&) {
        ++calls;
        throw std::runtime_error("boom");
    };
    app.after_request([&](web::Request& req, web::Response& resp) {
        // The answer is handed over by move and replaced by what comes back, so audit_after has to
        // return it even when the recorder throws.
        resp = store::security::audit_after(throwing, req, std::move(resp));
    });
    web::TestClient client(app);
    auto r = client.post("/api/v2/login", {{"username", "u"}, {"password", "p"}});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error(), "Invalid username or password");
    EXPECT_EQ(r.header("X-View"), "1");
}

}  // namespace
}  // namespace canvass::testing
