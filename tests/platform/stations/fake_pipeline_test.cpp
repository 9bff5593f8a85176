// The loopback stand-in for the hosted database, held to the pipeline protocol by raw requests:
// batch conditions, statement results, and the errors of requests it cannot run.
#include <gtest/gtest.h>

#include <functional>

#include "core/http_client.h"
#include "fakes/fake_pipeline.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {

using json = nlohmann::json;

struct Posted {
    long status = 0;
    json body;
};

// Takes the body as text, not as a json value, so that the last loop can send broken JSON. The
// answer is parsed without exceptions: one that isn't JSON becomes a discarded value, and the
// caller still gets the status to check.
Posted post(const FakePipeline& fake, const std::string& body) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = fake.url() + "/v2/pipeline";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    auto res = core::http_call(req);
    return {res.status, json::parse(res.body, nullptr, false)};
}

json stmt(const std::string& sql, json args = json::array()) { return json{{"sql", sql}, {"args", std::move(args)}}; }
json text(const std::string& s) { return json{{"type", "text"}, {"value", s}}; }
// A condition that holds when the given step ran without an error; steps count from 0.
json ok(int step) { return json{{"type", "ok"}, {"step", step}}; }

// The cases share one database and run in order: the row `a` written by the first batch is what
// the second case selects, so the order of the table matters.
TEST(FakePipeline, AnswersRequestsAsTheProtocolSays) {
    TempDir dir("fake-pipeline");
    FakePipeline fake({.db = dir / "db.sqlite"});
    ASSERT_EQ(post(fake, json{{"requests", {{{"type", "execute"}, {"stmt", stmt("CREATE TABLE t (k TEXT PRIMARY KEY, n REAL)")}}}}}.dump()).status,
              200);

    struct Case {
        const char* what;
        json request;
        // Gets the answer to the case's own request, not the whole body. An ASSERT inside it
        // leaves only this function, and the loop goes on with its remaining checks.
        std::function<void(const json& result)> check;
    };
    // Leaves `n` out, so it is stored as null, which the second case sees. Running it again breaks
    // the primary key, which gives the batch its failing step.
    const json insert = stmt("INSERT INTO t (k) VALUES (?)", {text("a")});
    const std::vector<Case> cases = {
        {"conditions on earlier steps",
         {{"type", "batch"},
          {"batch",
           {{"steps",
             {{{"stmt", insert}},
              {{"stmt", insert}, {"condition", ok(0)}},  // fails: the key is taken
              {{"stmt", stmt("INSERT INTO t (k) VALUES ('b')")}, {"condition", {{"type", "error"}, {"step", 1}}}},
              {{"stmt", stmt("INSERT INTO t (k) VALUES ('c')")}, {"condition", {{"type", "and"}, {"conds", {ok(0), ok(1)}}}}},
              {{"stmt", stmt("INSERT INTO t (k) VALUES ('d')")}, {"condition", {{"type", "or"}, {"conds", {ok(1), ok(2)}}}}},
              {{"stmt", stmt("INSERT INTO t (k) VALUES ('e')")},
               {"condition", {{"type", "not"}, {"cond", {{"type", "is_autocommit"}}}}}}}}}}},
         [](const json& r) {
             // Step 0 writes `a`; step 1 is let through by it and fails on the key; step 2 runs
             // because step 1 failed. Step 3 needs both 0 and 1, so it is skipped, while step 4
             // needs either 1 or 2 and runs. Step 5 wants autocommit off, but no transaction is
             // open, so it is skipped.
             ASSERT_EQ(r["type"], "ok") << r;
             const auto& b = r["response"]["result"];
             std::vector<bool> ran;
             for (const auto& s : b["step_results"]) ran.push_back(!s.is_null());
             EXPECT_EQ(ran, (std::vector<bool>{true, false, true, false, true, false}));
             EXPECT_NE(b["step_errors"][1]["message"].get<std::string>().find("UNIQUE constraint failed"), std::string::npos);
             // A failed step and a skipped one both have a null result; only the error tells them
             // apart. Steps 3 and 5 were skipped, so theirs is null too.
             for (int i : {0, 2, 3, 4, 5}) EXPECT_TRUE(b["step_errors"][i].is_null()) << i;
             EXPECT_EQ(b["step_results"][0]["affected_row_count"], 1);
         }},
        {"rows, columns and named arguments",
         {{"type", "execute"},
          {"stmt",
           {{"sql", "SELECT k, n, :x + 1 AS y FROM t WHERE k = 'a'"},
            {"named_args", {{{"name", "x"}, {"value", {{"type", "integer"}, {"value", "41"}}}}}}}}},
         [](const json& r) {
             const auto& res = r["response"]["result"];
             // `y` is an expression, not a column of the table, so it has no declared type.
             EXPECT_EQ(res["cols"], json::parse(R"([{"name":"k","decltype":"TEXT"},{"name":"n","decltype":"REAL"},{"name":"y","decltype":null}])"));
             // Integers travel as strings in both directions: "41" goes in and "42" comes back. A
             // bare number is refused, as a later case shows.
             EXPECT_EQ(res["rows"], json::parse(R"([[{"type":"text","value":"a"},{"type":"null"},{"type":"integer","value":"42"}]])"));
         }},
        {"rows left out when not wanted",
         {{"type", "execute"}, {"stmt", {{"sql", "SELECT k FROM t"}, {"want_rows", false}}}},
         [](const json& r) { EXPECT_EQ(r["response"]["result"]["rows"], json::array()); }},
        {"an integer sent as a number",
         {{"type", "execute"}, {"stmt", stmt("SELECT ?", {{{"type", "integer"}, {"value", 5}}})}},
         [](const json& r) { EXPECT_NE(r["error"]["message"].get<std::string>().find("malformed request"), std::string::npos) << r; }},
        {"too few arguments",
         {{"type", "execute"}, {"stmt", stmt("SELECT ?, ?", {text("x")})}},
         [](const json& r) { EXPECT_NE(r["error"]["message"].get<std::string>().find("the statement takes 2 arguments"), std::string::npos) << r; }},
        {"no statement", {{"type", "execute"}},
         [](const json& r) { EXPECT_EQ(r["error"]["message"], "a statement needs its sql text"); }},
        {"an unknown condition fails the whole batch",
         {{"type", "batch"}, {"batch", {{"steps", {{{"stmt", insert}, {"condition", {{"type", "maybe"}}}}}}}}},
         [](const json& r) { EXPECT_EQ(r["error"]["message"], "unknown batch condition: maybe"); }},
        {"an unknown request", {{"type", "describe"}},
         [](const json& r) { EXPECT_EQ(r["error"]["message"], "unsupported request type: describe"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each request is followed by a close, which must still be answered when the one before it
        // failed. A bad statement therefore gives status 200 with the error inside its own result,
        // and two results either way.
        auto got = post(fake, json{{"requests", {c.request, {{"type", "close"}}}}}.dump());
        ASSERT_EQ(got.status, 200);
        ASSERT_EQ(got.body["results"].size(), 2u) << got.body;
        EXPECT_TRUE(got.body["baton"].is_null());
        c.check(got.body["results"][0]);
        EXPECT_EQ(got.body["results"][1], json::parse(R"({"type":"ok","response":{"type":"close"}})"));
    }

    // Of the batch, the first step, the one on the failure and the one on either wrote.
    auto rows = post(fake, json{{"requests", {{{"type", "execute"}, {"stmt", stmt("SELECT k FROM t ORDER BY k")}}}}}.dump());
    EXPECT_EQ(rows.body["results"][0]["response"]["result"]["rows"],
              json::parse(R"([[{"type":"text","value":"a"}],[{"type":"text","value":"b"}],[{"type":"text","value":"d"}]])"));

    // Here the request as a whole can't be read: JSON that is cut off, JSON that isn't an object,
    // and `requests` that isn't a list. These are refused with a 400 for the entire call, unlike
    // the failures in the table above.
    for (const char* bad : {"{\"requests\": [", "[]", "{\"requests\": {}}"}) {
        SCOPED_TRACE(bad);
        auto got = post(fake, bad);
        EXPECT_EQ(got.status, 400);
        EXPECT_TRUE(got.body.contains("error"));
    }
}

}  // namespace
}  // namespace canvass::testing
