// The model call against the fake messages service over HTTPS: the exact request, how answers
// are read, the daily budget on the context's clock, the answer cache and the refusals that send
// nothing.
#include <gtest/gtest.h>

#include <mutex>

#include "assist/model.h"
#include "core/crypto.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "fakes/fake_model.h"
#include "runtime/context.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace canvass::assist {
namespace {

using testing::FakeModel;
using testing::PeerAnswer;

constexpr const char* kKey = "sk-test-0123456789";

struct ModelCall : ::testing::Test {
    testing::TempDir dir{"assist"};
    testing::TestCerts certs = testing::make_test_certs(dir / "certs");
    FakeModel model{certs};
    testing::ScopedEnv env{{"ANTHROPIC_API_KEY", kKey},
                           {"ANTHROPIC_BASE_URL", model.url()},
                           {"ANTHROPIC_MODEL", std::nullopt},
                           {"AI_DAILY_CAP", std::nullopt},
                           {"AI_CACHE_SECONDS", std::nullopt}};
    testing::FakeClock clock;
    runtime::Context ctx{clock, dir.path()};
    std::mutex lines_mu;
    std::vector<std::string> lines;

    void SetUp() override {
        load_assist(ctx);
        auto& a = assist_state(ctx);
        a.ca_file = certs.ca_cert.string();
        a.say = [this](const std::string& line) {
            std::lock_guard lock(lines_mu);
            lines.push_back(line);
        };
    }
    void TearDown() override {
        for (const auto& line : lines) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
    Assist& a() { return assist_state(ctx); }
    std::optional<std::string> ask(const OrderedJson& facts = {{"n", 1}}) { return ask_claude(ctx, "sys", facts); }
};

TEST_F(ModelCall, TheRequestCarriesHeadersModelAndTheFactsAsWritten) {
    const OrderedJson facts = {{"zone", "Nyerí"}, {"b", 1}, {"a", {2.5, nullptr, "x"}}};
    EXPECT_EQ(ask_claude(ctx, SYSTEM_SUMMARY, facts), "Noted.");
    ASSERT_EQ(model.call_count(), 1u);
    const auto call = model.calls().back();
    EXPECT_EQ(call.header("x-api-key"), kKey);
    EXPECT_EQ(call.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(call.header("content-type"), "application/json");
    const auto body = nlohmann::ordered_json::parse(call.body);
    std::vector<std::string> members;
    for (const auto& [k, v] : body.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"model", "max_tokens", "system", "messages"}));
    EXPECT_EQ(body["model"], "claude-haiku-5-5");
    EXPECT_EQ(body["max_tokens"], 300);
    EXPECT_EQ(body["system"], SYSTEM_SUMMARY);
    EXPECT_EQ(body["messages"], nlohmann::ordered_json::parse(R"([{"role": "user", "content": "{\"zone\": \"Nyerí\", \"b\": 1, \"a\": [2.5, null, \"x\"]}"}])"));
    // The cache key is formed from the sorted, escaped form of the same facts.
    EXPECT_EQ(cache_key("k", "who", facts),
              core::sha256_hex("kwho{\"a\": [2.5, null, \"x\"], \"b\": 1, \"zone\": \"Nyer\\u00ed\"}"));

    env.set("ANTHROPIC_MODEL", "");
    ask_claude(ctx, "s", facts, 700);
    EXPECT_EQ(model.last_body()["model"], "claude-haiku-5-5");
    EXPECT_EQ(model.last_body()["max_tokens"], 700);
    env.set("ANTHROPIC_MODEL", " other-model ");
    EXPECT_EQ(_model(), " other-model ");
    ask();
    EXPECT_EQ(model.last_body()["model"], " other-model ");
}

TEST_F(ModelCall, AnswersAreReadByTheirRulesAndEveryCallSpendsItsUnit) {
    const auto blocks = [](const char* json) { return FakeModel::blocks(nlohmann::json::parse(json)); };
    PeerAnswer not_json = PeerAnswer::json(200, "<html>busy</html>");
    not_json.content_type = "text/html";
    struct Case {
        const char* name;
        PeerAnswer answer;
        std::optional<std::string> text;
        std::string line;  // the start of the one console line, empty for none
    } cases[] = {
        {"blocks joined and trimmed",
         blocks(R"([{"type": "text", "text": "  One"}, {"type": "tool_use", "text": "X"}, {"type": "text", "text": " two. "}])"),
         "One two.", ""},
        {"a text block without text", blocks(R"([{"type": "text"}, {"type": "text", "text": "B"}])"), "B", ""},
        {"only blanks", blocks(R"([{"type": "text", "text": " \n\t "}])"), std::nullopt, ""},
        {"no content", PeerAnswer::json(200, R"({"id": "m"})"), std::nullopt, ""},
        {"status 500", PeerAnswer::json(500, R"({"error": "x"})"), std::nullopt, "[ai] API answered 500"},
        {"status 429", PeerAnswer::json(429, "{}"), std::nullopt, "[ai] API answered 429"},
        {"not JSON", not_json, std::nullopt, "[ai] JSONDecodeError: "},
        {"content not a list", PeerAnswer::json(200, R"({"content": "hi"})"), std::nullopt, "[ai] TypeError: "},
        {"dropped connection", PeerAnswer::dropped(), std::nullopt, "[ai] ConnectionError: "},
    };
    long long spent = 0;
    for (auto& c : cases) {
        lines.clear();
        model.then(c.answer);
        EXPECT_EQ(ask(), c.text) << c.name;
        EXPECT_EQ(a()._calls.n, ++spent) << c.name;
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.name << ": " << lines[0];
        }
    }
}

TEST_F(ModelCall, ASilentServiceTimesOutIntoOneLine) {
    a().timeout_s = 0.3;
    PeerAnswer slow = FakeModel::text("late");
    slow.delay = std::chrono::milliseconds(3000);
    model.then(slow);
    EXPECT_EQ(ask(), std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[ai] Timeout: ", 0), 0u) << lines[0];
}

TEST_F(ModelCall, RefusalsSendNothing) {
    // A key of blanks is no key: nothing sent, nothing counted, nothing printed.
    env.set("ANTHROPIC_API_KEY", "  \t ");
    EXPECT_FALSE(enabled());
    EXPECT_EQ(ask(), std::nullopt);
    EXPECT_EQ(a()._calls.day, "");
    // Without a key even a bad cap is never read.
    env.set("AI_DAILY_CAP", "lots");
    EXPECT_EQ(ask(), std::nullopt);
    // With a key, a cap that is no whole number counts as 0: no call, one warning per 30 s.
    env.set("ANTHROPIC_API_KEY", kKey);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ask(), std::nullopt);
    EXPECT_EQ(ask(), std::nullopt);
    clock.advance(30);
    EXPECT_EQ(ask(), std::nullopt);
    const std::string warned = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(warned, "WARNING: AI_DAILY_CAP is not a whole number of calls; it counts as 0.\n"
                      "WARNING: AI_DAILY_CAP is not a whole number of calls; it counts as 0.\n");
    EXPECT_EQ(a()._calls.n, 0);
    env.set("AI_DAILY_CAP", "0");
    EXPECT_EQ(ask(), std::nullopt);
    EXPECT_EQ(model.call_count(), 0u);
    EXPECT_TRUE(lines.empty());

    // The key goes to nobody but a verified HTTPS server: a plain address is a failed call.
    env.set("AI_DAILY_CAP", " 5 ");
    testing::FakePeer plain;
    env.set("ANTHROPIC_BASE_URL", plain.url() + "/");
    EXPECT_EQ(ask(), std::nullopt);
    EXPECT_EQ(plain.request_count(), 0u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[ai] InsecureURL: ", 0), 0u) << lines[0];
    // A server whose certificate is not trusted is never sent the key either.
    env.set("ANTHROPIC_BASE_URL", model.url());
    a().ca_file.clear();
    lines.clear();
    EXPECT_EQ(ask(), std::nullopt);
    EXPECT_EQ(model.call_count(), 0u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[ai] ConnectionError: ", 0), 0u) << lines[0];
}

TEST_F(ModelCall, ALongErrorIsCutTo120Characters) {
    env.set("ANTHROPIC_BASE_URL", "https://" + std::string(200, 'h') + ".invalid");
    EXPECT_EQ(ask(), std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    const auto message = lines[0].substr(lines[0].find(": ") + 2);
    EXPECT_EQ(message.size(), 120u) << lines[0];
}

TEST_F(ModelCall, TheDayBudgetCountsPerLocalDay) {
    env.set("AI_DAILY_CAP", "2");
    EXPECT_TRUE(ask());
    EXPECT_EQ(a()._calls.day, core::format_local(clock.now(), "%Y-%m-%d"));
    EXPECT_EQ(a()._calls.n, 1);
    EXPECT_TRUE(ask());
    EXPECT_EQ(ask(), std::nullopt);
    EXPECT_EQ(model.call_count(), 2u);
    clock.advance(86400);
    EXPECT_TRUE(ask());
    EXPECT_EQ(a()._calls.n, 1);
    EXPECT_EQ(model.call_count(), 3u);
    // A clock set back a day starts that day afresh too.
    clock.advance(-86400 * 2);
    EXPECT_TRUE(_budget_ok(ctx));
    EXPECT_EQ(a()._calls.n, 1);
}

TEST_F(ModelCall, TheCacheKeepsEveryAnswerForItsTime) {
    int made = 0;
    const auto make = [&]() -> std::optional<std::string> {
        ++made;
        return ask_claude(ctx, "sys", {{"n", 1}});
    };
    const OrderedJson facts = {{"a", 1}, {"b", "two"}};
    const OrderedJson reordered = {{"b", "two"}, {"a", 1}};
    model.then(PeerAnswer::json(500, "{}"));
    // A failed call is kept like a text: no new call, no budget, until the entry is stale.
    EXPECT_EQ(cached(ctx, "summary-v2", "admin", facts, make), std::nullopt);
    EXPECT_EQ(cached(ctx, "summary-v2", "admin", reordered, make), std::nullopt);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(a()._calls.n, 1);
    clock.advance(599.5);
    EXPECT_EQ(cached(ctx, "summary-v2", "admin", facts, make), std::nullopt);
    EXPECT_EQ(made, 1);
    clock.advance(0.5);  // exactly the time to live: stale
    EXPECT_EQ(cached(ctx, "summary-v2", "admin", facts, make), "Noted.");
    EXPECT_EQ(made, 2);
    EXPECT_EQ(cached(ctx, "summary-v2", "admin", facts, make), "Noted.");
    EXPECT_EQ(made, 2);
    // Another requester or kind is another entry.
    cached(ctx, "summary-v2", "canvasser_1", facts, make);
    cached(ctx, "brief", "admin", facts, make);
    EXPECT_EQ(made, 4);
    EXPECT_EQ(model.call_count(), 4u);

    env.set("AI_CACHE_SECONDS", "0");
    cached(ctx, "brief", "admin", facts, make);
    EXPECT_EQ(made, 5);
    EXPECT_EQ(a()._cache.size(), 3u);

    // A time to live that is no whole number counts as 0: make runs every time and is stored;
    // a cap that is no whole number makes the make step give nothing without a call.
    ::testing::internal::CaptureStdout();
    env.set("AI_CACHE_SECONDS", "ten");
    env.set("ANTHROPIC_API_KEY", std::nullopt);
    EXPECT_EQ(cached(ctx, "x", "y", facts, make), std::nullopt);
    EXPECT_EQ(cached(ctx, "x", "y", facts, make), std::nullopt);
    EXPECT_EQ(made, 7);
    EXPECT_EQ(a()._cache.size(), 4u);
    env.set("AI_CACHE_SECONDS", " 600 ");
    env.set("ANTHROPIC_API_KEY", kKey);
    env.set("AI_DAILY_CAP", "2.5");
    EXPECT_EQ(cached(ctx, "x", "z", facts, make), std::nullopt);
    EXPECT_EQ(made, 8);
    EXPECT_EQ(model.call_count(), 5u);
    const std::string warned = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(warned.find("WARNING: AI_CACHE_SECONDS is not a whole number of seconds; it counts as 0.\n"), std::string::npos);
    EXPECT_NE(warned.find("WARNING: AI_DAILY_CAP is not a whole number of calls; it counts as 0.\n"), std::string::npos);
}

TEST_F(ModelCall, TheCacheIsEmptiedWholeAboveItsBound) {
    const auto value = []() -> std::optional<std::string> { return "v"; };
    for (int i = 0; i < 500; ++i) cached(ctx, "k", std::to_string(i), {}, value);
    EXPECT_EQ(a()._cache.size(), 500u);
    cached(ctx, "k", "500", {}, value);
    EXPECT_EQ(a()._cache.size(), 501u);
    cached(ctx, "k", "501", {}, value);
    EXPECT_EQ(a()._cache.size(), 1u);
}

}  // namespace
}  // namespace canvass::assist
