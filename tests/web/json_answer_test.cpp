// Every JSON answer is written one way: keys sorted at every level, non-ASCII as \u escapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

#include "support/temp_dir.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/files.h"
#include "web/test_client.h"

namespace canvass::web {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The requests are sent while the cases table is being initialised, one after another, so the loop
// below only compares answers already collected. The table mixes answers made by views, by thrown
// errors and by the framework's own refusals, to show that they share one form.
TEST(JsonAnswers, OneWriterForEveryAnswer) {
    testing::TempDir dir;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before anything serves it. Its keys are unsorted and its text is raw UTF-8,
    // so a rewrite by the answer writer would show.
    std::ofstream(dir.path() / "kept.json") << R"({"z": 1, "name": "Kasarani – ward ✓"})";
    AppSettings settings;
    // Small enough that the 100-byte body below is refused with 413, while the two-byte "{}" fits
    // and is refused for its content type alone.
    settings.max_body_bytes = 64;
    App app("app", settings);
    app.route("/nested", {"GET"}, [](Request&) {
        // An ordered_json keeps insertion order, so z, m, a really is the order handed over; with
        // a sorted type here the test could not tell whether sorting took place.
        OrderedJson inner = {{"z", 1}, {"m", {{"y", true}, {"b", nullptr}}}, {"a", OrderedJson::array({{{"k", 2}, {"c", 3}}})}};
        return Response::json(200, Json(OrderedJson{{"zeta", inner}, {"alpha", 0}}));
    });
    app.route("/text", {"GET"}, [](Request&) {
        return Response::json(200, {{"dash", "Kasarani – ward ✓"},
                                    {"emoji", "ok 😀"},
                                    {"nul", std::string("a\0b", 3)},
                                    {"broken", "a\xff\xc3" "b"}});
    });
    app.route("/refuse", {"GET"}, [](Request&) -> Response {
        throw HttpError(403, "Zuia – tena.", {{"code", "locked"}, {"attempts_left", 0}});
    });
    app.route("/plain-error", {"GET"}, [](Request&) -> Response {
        throw HttpError(409, "Zuia \"tena\" \\ – \n\x01\xff.");
    });
    app.route("/body", {"POST"}, [](Request& req) { return Response::json(200, req.json_strict()); });
    const auto folder = dir.path();
    app.route("/kept", {"GET"}, [folder](Request& req) { return send_file(req, folder, "kept.json"); });
    TestClient client(app);

    // An empty body means that the exact text is not compared; the other checks of the loop still
    // apply to that case.
    struct Case {
        const char* what;
        TestResponse response;
        int status;
        std::string body;
    } cases[] = {
        {"nested, built in reverse order", client.get("/nested"), 200,
         R"({"alpha":0,"zeta":{"a":[{"c":3,"k":2}],"m":{"b":null,"y":true},"z":1}})"},
        {"escapes", client.get("/text"), 200,
         R"({"broken":"a\ufffd\ufffdb","dash":"Kasarani \u2013 ward \u2713","emoji":"ok \ud83d\ude00","nul":"a\u0000b"})"},
        {"error with extra members", client.get("/refuse"), 403,
         R"({"attempts_left":0,"code":"locked","error":"Zuia \u2013 tena."})"},
        {"error of a sentence alone, escaped", client.get("/plain-error"), 409,
         R"({"error":"Zuia \"tena\" \\ \u2013 \n\u0001\ufffd."})"},
        {"routing 404", client.get("/nowhere"), 404, R"({"error":"Nothing is at this address. Check the address and try again."})"},
        {"415", client.post_body("/body", "{}", "text/plain"), 415, ""},
        {"413", client.post_body("/body", std::string(100, ' '), "application/json"), 413, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.response.status, c.status);
        EXPECT_EQ(c.response.headers.get("Content-Type"), "application/json");
        const std::string body = c.response.body;
        if (!c.body.empty()) {
            EXPECT_EQ(body, c.body + "\n");
        }
        // Whatever the answer, the text is ASCII and round-trips to the same sorted dump.
        for (unsigned char ch : body) EXPECT_LT(ch, 0x80);
        // Parsing and writing again must give the same bytes, which fails if keys were out of
        // order or a character was escaped in another way. The line feed is added here because it
        // belongs to the answer and not to json_answer_text.
        EXPECT_EQ(body, json_answer_text(Json::parse(body)) + "\n");
        EXPECT_FALSE(c.response.error().empty() && c.status >= 400);
    }
    // A file streamed from disk goes out as it is stored.
    auto kept = client.get("/kept");
    // This has to be an ASSERT, since the next line dereferences the file.
    ASSERT_TRUE(kept.is_streamed());
    EXPECT_EQ(kept.file->length, std::filesystem::file_size(dir.path() / "kept.json"));
    EXPECT_TRUE(kept.body.empty());
}

// The answer text is the library's ASCII-only dump, character for character: every code point of
// the first 4096, then a spread of the rest with the edges of each encoded length, every one- and
// two-byte string (broken UTF-8 included) and a few longer broken sequences.
TEST(JsonAnswers, TextIsTheLibrarysAsciiDumpForEveryCharacter) {
    std::size_t differences = 0;
    std::string first;
    // Differences are counted and only the first is kept, so a fault that touches thousands of
    // strings gives one readable failure at the end.
    auto check = [&](const std::string& s) {
        const Json v = {{"k", s}};
        const auto ours = json_answer_text(v);
        // The arguments ask for no indentation, ASCII output and U+FFFD in place of invalid UTF-8;
        // the default error handler would throw on the broken strings below.
        const auto library = v.dump(-1, ' ', true, Json::error_handler_t::replace);
        if (ours == library) return;
        if (differences++ == 0) first = ours + " instead of " + library;
    };
    std::vector<char32_t> points;
    for (char32_t cp = 0; cp < 0x1000; ++cp) points.push_back(cp);
    for (char32_t cp = 0x1000; cp <= 0x10FFFF; cp += 251) points.push_back(cp);
    for (char32_t cp : {0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) points.push_back(cp);
    for (char32_t cp : points) {
        // The stride of 251 also lands on surrogates, which have no valid UTF-8 form. One is
        // tested as broken input further down, as the bytes ED A0 80.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string s = "a";
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            // U+1F600, for example, becomes F0 9F 98 80: its top bits are 0, then come the six-bit
            // groups 1F, 18 and 00, each with 0x80 added.
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        check(s + "b");
    }
    for (int a = 0; a < 256; ++a) {
        check(std::string(1, static_cast<char>(a)));
        // The braces build a string of exactly these two bytes, zeros included; parentheses would
        // take the first value as a repeat count.
        for (int b = 0; b < 256; ++b) check(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
    // In order: a four-byte character cut short, a surrogate, a value past U+10FFFF, overlong
    // forms of NUL and of the slash, and a cut-off sequence at the end of the text.
    for (const char* s : {"\xF0\x9F\x98", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\x80", "\xE0\x80\xAF", "x\xF0\x9F"}) {
        check(s);
    }
    EXPECT_EQ(differences, 0u) << "first: " << first;
}

// Numbers, containers and keys are the library's ASCII-only dump too.
TEST(JsonAnswers, EveryKindOfValueIsTheLibrarysAsciiDump) {
    // The integers reach both ends of the signed range and the top of the unsigned one. NaN and
    // infinity have no JSON form, and the library writes them as null.
    const Json values[] = {
        nullptr, true, false, 0, -1, INT64_MIN, INT64_MAX, UINT64_MAX,
        0.0, -0.0, 0.1, 1.0, 1e16, 1e-7, 123456789.125, std::nan(""), INFINITY,
        Json::array(), Json::object(), Json::array({1, "two", nullptr, Json::array({Json::object()})}),
        {{"b", 1}, {"a", {{"d", 2.5}, {"c", "x"}}}},
        {{"quote\"key", 1}, {"tab\tkey", 2}, {"ñ", 3}, {"back\\slash", "\x7f"}, {std::string("\xff"), "\xc3"}},
        "plain text", "", "\x01\x1f ~",
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.dump(-1, ' ', true, Json::error_handler_t::replace));
        EXPECT_EQ(json_answer_text(v), v.dump(-1, ' ', true, Json::error_handler_t::replace));
    }
}

}  // namespace
}  // namespace canvass::web
