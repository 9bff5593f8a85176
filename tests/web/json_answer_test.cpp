// Every JSON answer is written one way: keys sorted at every level, non-ASCII as \u escapes.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/files.h"
#include "web/test_client.h"

namespace canvass::web {
namespace {

using OrderedJson = nlohmann::ordered_json;

TEST(JsonAnswers, OneWriterForEveryAnswer) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "kept.json") << R"({"z": 1, "name": "Kasarani – ward ✓"})";
    AppSettings settings;
    settings.max_body_bytes = 64;
    App app("app", settings);
    app.route("/nested", {"GET"}, [](Request&) {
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
    app.route("/body", {"POST"}, [](Request& req) { return Response::json(200, req.json_strict()); });
    const auto folder = dir.path();
    app.route("/kept", {"GET"}, [folder](Request& req) { return send_file(req, folder, "kept.json"); });
    TestClient client(app);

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
        {"routing 404", client.get("/nowhere"), 404, ""},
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
        EXPECT_EQ(body, json_answer_text(Json::parse(body)) + "\n");
        EXPECT_FALSE(c.response.error().empty() && c.status >= 400);
    }
    // A file streamed from disk goes out as it is stored.
    auto kept = client.get("/kept");
    ASSERT_TRUE(kept.is_streamed());
    EXPECT_EQ(kept.file->length, std::filesystem::file_size(dir.path() / "kept.json"));
    EXPECT_TRUE(kept.body.empty());
}

}  // namespace
}  // namespace canvass::web
