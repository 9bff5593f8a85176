// The text rules of door-step scripts: cleaning an admin's text, tidying a model's answer, the
// English template, one language's draft against the fake model, and the review notes.
#include <gtest/gtest.h>

#include "assist/model.h"
#include "core/text.h"
#include "fakes/fake_model.h"
#include "runtime/context.h"
#include "hq/scripts/scripts.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace canvass::store::scripts {
namespace {

using Json = nlohmann::json;

// Null, false and both zeros come out empty, while other values become text first. Each control
// character but tab and newline then turns into one blank, so "a\r\nb" gives "a \nb"; U+0085 and
// U+009F stay. Trimming comes before the cut: "   ab" at 1 gives "a", not an empty text, and "abc
// def" at 4 keeps its last blank because nothing trims again.
TEST(ScriptClean, TypedTextControlsTrimAndCut) {
    struct Case {
        Json v;
        // The limit counts characters, not bytes: "ñañ" cut at 2 is "ña", which takes three bytes.
        std::size_t n;
        std::string want;
    } cases[] = {
        {nullptr, 50, ""},
        {false, 50, ""},
        {0, 50, ""},
        {0.0, 50, ""},
        {12, 50, "12"},
        {2.5, 50, "2.5"},
        {true, 50, "true"},
        {Json::array({1, "ñ"}), 50, "[1, \"ñ\"]"},
        {Json{{"a", 1}}, 50, "{\"a\": 1}"},
        {"a\tb\nc", 50, "a\tb\nc"},
        {"a\r\nb", 50, "a \nb"},
        {"a\x01\x02\x03" "b\x7f" "c", 50, "a   b c"},
        {"a\x0b\x0c" "b", 50, "a  b"},
        {"a\u0085b\u009f", 50, "a\u0085b\u009f"},
        {"a    b", 50, "a    b"},
        {" \u00a0\u3000 x \x01\u2029", 50, "x"},
        {"abc def", 4, "abc "},
        {"   ab", 1, "a"},
        {"ñañ", 2, "ña"},
    };
    // The JSON dump in the message shows which input failed, with its control characters escaped.
    for (const auto& c : cases) EXPECT_EQ(_clean(c.v, c.n), c.want) << c.v.dump();
    // The sent order of an object is kept in its text.
    EXPECT_EQ(_clean(core::OrderedJson{{"b", 1}, {"a", 2}}, 50), "{\"b\": 1, \"a\": 2}");
}

// Markup characters go before runs of blanks are joined, so "care > about" ends with one blank,
// not two. Newlines survive the joining. Only double quotes, straight or curly, are taken off the
// ends: single quotes and quotes inside the text stay.
TEST(ScriptTidy, MarkupQuotesBlanksAndCut) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"\u201c**Habari, I am [YOUR NAME] from [CAMPAIGN].**\u201d", "Habari, I am [YOUR NAME] from [CAMPAIGN]."},
        {"We care > about # water", "We care about water"},
        {"__init__ snake_case `code`", "init snakecase code"},
        {"line one\n  line two\n\nthree", "line one\n line two\n\nthree"},
        {"x\t\t y", "x y"},
        {" \" \u201d  x  \" ", "\u201d x"},  // stripping stops at the first blank
        {"say \"hi\" now 'ok'", "say \"hi\" now 'ok'"},
        {"\"'quoted'\"", "'quoted'"},
        {"> ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(_tidy(c.in), c.want) << c.in;
    // The cut falls at 1200 characters; the 100 beyond it are dropped with no mark added.
    EXPECT_EQ(_tidy(std::string(1300, 'a')), std::string(1200, 'a'));
    // Each "é" takes two bytes, so a cut at 1200 bytes would leave only 600 characters and fail
    // here.
    std::string accents;
    for (int i = 0; i < 1300; ++i) accents += "é";
    EXPECT_EQ(core::code_points(_tidy(accents)), 1200u);
}

// Dots at the end of a point are dropped before one is added, so "Clean water.." gives "Clean
// water." but "Jobs for youth?" gives "Jobs for youth?.". Lines with nothing after the bullet make
// no sentence. The long case lists the characters that end a line; a no-break space is neither a
// line end nor trimmed.
TEST(ScriptTemplate, OneSentencePerPoint) {
    // This ends with a blank and the closing text starts with one, which is why an empty message
    // leaves two between them.
    const std::string open = "Hello, my name is [YOUR NAME] from ";
    const std::string close = " What matters most to you and your family in this area? Thank you very much for your time.";
    struct Case {
        std::string points, campaign, want;
    } cases[] = {
        {"- Clean water..\n* Jobs for youth?\n\u2022 Safer roads\n\n", "Amani",
         open + "Amani. Clean water. Jobs for youth?. Safer roads." + close},
        {"Clean water", "", open + "[CAMPAIGN]. Clean water." + close},
        {"\u2022\n- \n*\t*\r\n  \n", "", open + "[CAMPAIGN]. " + close},  // two blanks around the empty message
        {"a\rb\x0b" "c\x0c" "d\x1c" "e\x1d" "f\x1e" "g\u0085h\u2028i\u2029j\r\nk", "X",
         open + "X. a. b. c. d. e. f. g. h. i. j. k." + close},
        {"\u00a0x\u00a0 \u2023 y", "X", open + "X. \u00a0x\u00a0 \u2023 y." + close},
    };
    for (const auto& c : cases) EXPECT_EQ(template_en(c.points, c.campaign), c.want) << c.points;
}

// English needs no note, so its review text is empty; the other two each name their language.
TEST(ScriptNotes, ReviewNotesAndLanguages) {
    EXPECT_EQ(REVIEW("en"), "");
    EXPECT_EQ(REVIEW("sw"), "AI-drafted Kiswahili: have a fluent speaker read it before you publish.");
    EXPECT_EQ(REVIEW("luo"),
              "AI-drafted Dholuo: AI writes Dholuo less reliably than English or Kiswahili. Do not publish it without "
              "a native speaker's check.");
    EXPECT_EQ(lang_codes(), "en, sw, luo");
    EXPECT_TRUE(is_lang("luo"));
    // Codes match by exact case, so a caller has to send "en" in lower case.
    EXPECT_FALSE(is_lang("EN"));
}

// A case switches the AI on by setting this key and off by unsetting it.
constexpr const char* kScriptKey = "sk-scripts-test";

// The members are built in the order written, and each needs earlier ones: the certificates go in
// the temporary directory, the model serves with them, the environment takes the model's address,
// and the context takes the clock and directory. Moving one up would read an unbuilt member.
struct DraftOne : ::testing::Test {
    testing::TempDir dir{"scripts_draft"};
    testing::TestCerts certs = testing::make_test_certs(dir / "certs");
    testing::FakeModel model{certs};
    // The empty entries unset the model name, cap and cache time, so values from the shell running
    // the tests can't change the results.
    testing::ScopedEnv env{{"ANTHROPIC_API_KEY", kScriptKey},
                           {"ANTHROPIC_BASE_URL", model.url()},
                           {"ANTHROPIC_MODEL", std::nullopt},
                           {"AI_DAILY_CAP", std::nullopt},
                           {"AI_CACHE_SECONDS", std::nullopt}};
    testing::FakeClock clock;
    runtime::Context ctx{clock, dir.path()};

    // The assist state is loaded first and then adjusted: the test's own CA file lets the client
    // accept the fake model's certificate, and messages are dropped.
    void SetUp() override {
        assist::load_assist(ctx);
        auto& a = assist::assist_state(ctx);
        a.ca_file = certs.ca_cert.string();
        a.say = [](const std::string&) {};
    }
};

// A draft has three possible sources: the model, the template for English alone, or none, with an
// error in place of the text.
TEST_F(DraftOne, ModelTemplateOrNone) {
    const std::string points = "Clean water for every ward";
    const std::string tmpl = template_en(points, "");
    // The shortest answer that is accepted. Wrapped in asterisks it is 24 characters, and it
    // passes because 20 remain after tidying; one character fewer counts as no answer.
    const std::string twenty = "Habari! I am [YOUR N";  // 20 characters
    ASSERT_EQ(twenty.size(), 20u);
    const std::string off_sw =
        "A Kiswahili draft needs the AI, which is not switched on (no ANTHROPIC_API_KEY). You can type the script "
        "yourself.";
    struct Case {
        const char* what;
        bool on;
        std::optional<std::string> answer;  // what the model says
        const char* lang;
        core::OrderedJson want;
    } cases[] = {
        {"20 characters", true, "**" + twenty + "**", "sw",
         {{"language", "sw"}, {"name", "Kiswahili"}, {"text", twenty}, {"source", "ai"}, {"review", REVIEW("sw")}}},
        {"english by the model", true, twenty, "en",
         {{"language", "en"}, {"name", "English"}, {"text", twenty}, {"source", "ai"}, {"review", ""}}},
        {"19 characters, english", true, twenty.substr(0, 19), "en",
         {{"language", "en"}, {"name", "English"}, {"text", tmpl}, {"source", "template"},
          {"review", "Built from your talking points by a template (the AI draft was unavailable). Edit it so it "
                     "sounds like a person."}}},
        {"19 characters, dholuo", true, twenty.substr(0, 19), "luo",
         {{"language", "luo"}, {"name", "Dholuo"}, {"text", ""}, {"source", "none"}, {"review", REVIEW("luo")},
          {"error", "A Dholuo draft needs the AI, which is unavailable right now. You can type the script yourself."}}},
        {"blanks", true, "  \n ", "sw",
         {{"language", "sw"}, {"name", "Kiswahili"}, {"text", ""}, {"source", "none"}, {"review", REVIEW("sw")},
          {"error", "A Kiswahili draft needs the AI, which is unavailable right now. You can type the script yourself."}}},
        {"off, english", false, std::nullopt, "en",
         {{"language", "en"}, {"name", "English"}, {"text", tmpl}, {"source", "template"},
          {"review", "Built from your talking points by a template. Edit it so it sounds like a person."}}},
        {"off, kiswahili", false, std::nullopt, "sw",
         {{"language", "sw"}, {"name", "Kiswahili"}, {"text", ""}, {"source", "none"}, {"review", REVIEW("sw")},
          {"error", off_sw}}},
    };
    for (const auto& c : cases) {
        // The context is not reloaded between cases, so the draft has to notice the key as it
        // stands at each call.
        env.set("ANTHROPIC_API_KEY", c.on ? std::optional<std::string>(kScriptKey) : std::nullopt);
        if (c.answer) model.then(testing::FakeModel::text(*c.answer));
        // All cases share one fake model, so the count is compared with its value just before the
        // draft.
        const std::size_t before = model.call_count();
        EXPECT_EQ(draft_one(ctx, c.lang, points, ""), c.want) << c.what;
        // A refused answer still costs exactly one call, so a short or blank text is not asked for
        // again. Without the key no call goes out.
        EXPECT_EQ(model.call_count(), before + (c.on ? 1 : 0)) << c.what;
    }
}

// The drafts themselves are ignored here; what counts is the request bodies the fake model
// recorded.
TEST_F(DraftOne, TheModelSeesThePromptTheLimitAndThreeFacts) {
    model.answer_text("Habari, mimi ni [YOUR NAME] kutoka Amani.");
    draft_one(ctx, "sw", "Maji safi\nKazi kwa vijana", "Amani");
    draft_one(ctx, "sw", "Maji safi", "");  // every draft is asked afresh, never from the cache
    // This must stop the test on failure, as the next step reads the first recorded call.
    ASSERT_EQ(model.call_count(), 2u);
    const auto first = nlohmann::json::parse(model.calls()[0].body);
    EXPECT_EQ(first["system"], SYSTEM);
    EXPECT_EQ(first["max_tokens"], 700);
    // The facts travel as JSON text inside the message, so key order and spacing are compared too.
    // In the raw string "\n" is a backslash and an n, the escaped form of the line break between
    // the two points.
    EXPECT_EQ(first["messages"][0]["content"],
              R"({"language": "Kiswahili", "campaign": "Amani", "talking_points": "Maji safi\nKazi kwa vijana"})");
    EXPECT_EQ(model.last_facts_text(), R"({"language": "Kiswahili", "campaign": "[CAMPAIGN]", "talking_points": "Maji safi"})");
}

}  // namespace
}  // namespace canvass::store::scripts
