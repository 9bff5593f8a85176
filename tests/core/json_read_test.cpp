#include "core/json_read.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "core/text.h"

namespace canvass::core {
namespace {

// The readers must take and refuse exactly what nlohmann's parser does, and give the same value,
// so that a body reads alike wherever it is read.
TEST(JsonRead, AgreesWithTheLibraryParser) {
    const std::vector<std::string> texts = {
        "{}", "[]", "null", "true", " false ", "0", "-0", "-0.0", "7", "-7", "18446744073709551615",
        "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1.5e3", "0.1", "1e400",
        "2.2250738585072011e-308", "1E-7", "\"\"", "\"a\\u00e9\\\"b\\\\\\n\\t\\/\"", "\"\\ud83d\\ude00 \xf0\x9f\x98\x80\"",
        R"({"b": [1, {"z": null, "a": "x"}], "a": {"y": 2, "x": [true, false]}})",
        R"({"a": 1, "b": 2, "a": 3})", "\xEF\xBB\xBF{\"bom\": 1}", "\t\r\n [ 1 ,\n2 ] \n",
        // Refused by both:
        "", " ", "[1,]", "{\"a\":1,}", "// c\n1", "01", "-", "1.", ".5", "+1", "\"\\ud800\"", "\"\\udc00x\"",
        "\"\xff\"", "\"\xed\xa0\x80\"", std::string("[1,\0]", 5), std::string("\"a\0\"", 4), "\"tab\there\"",
        "{} x", "[1] [2]", "{\"a\" 1}", "{1: 2}", "[1 2]", "nul", "True", "\"\\x41\"", "'a'", "NaN", "\xEF\xBB\xBF",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const Json expected = Json::parse(text, nullptr, false);
        const auto plain = read_json(text);
        const auto ordered = read_ordered_json(text);
        ASSERT_EQ(plain.has_value(), !expected.is_discarded());
        ASSERT_EQ(ordered.has_value(), !expected.is_discarded());
        if (!plain) continue;
        EXPECT_EQ(*plain, expected);
        EXPECT_EQ(plain->dump(), expected.dump());  // the same number types, not only equal values
        EXPECT_EQ(ordered->dump(), OrderedJson::parse(text).dump());
    }
}

// As requests are read: a whole number outside 64 signed bits is the text of its digits, in the
// document and in the members reader alike, and every other number reads as the library reads it.
TEST(JsonRead, WideIntegersAsDigitsKeepWhatWasSent) {
    struct Case {
        std::string text;
        Json want;
    };
    const Case cases[] = {
        {"9223372036854775807", Json(9223372036854775807ULL)},
        {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", Json("9223372036854775808")},
        {"18446744073709551615", Json("18446744073709551615")},
        {"18446744073709551616", Json("18446744073709551616")},
        {"-9223372036854775809", Json("-9223372036854775809")},
        {"12345678901234567890123", Json("12345678901234567890123")},
        {"1.5e3", Json(1500.0)},
        {"12345678901234567890123.0", Json(12345678901234567890123.0)},
        {"1e400", Json()},  // refused, as ever
        {R"({"a": [1180591620717411303424, 2], "b": {"c": -99999999999999999999}})",
         Json{{"a", {"1180591620717411303424", 2}}, {"b", {{"c", "-99999999999999999999"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto plain = read_json(c.text, WideIntegers::digits);
        const auto ordered = read_ordered_json(c.text, WideIntegers::digits);
        ASSERT_EQ(plain.has_value(), !c.want.is_null());
        ASSERT_EQ(ordered.has_value(), !c.want.is_null());
        if (!plain) continue;
        EXPECT_EQ(plain->dump(), c.want.dump());
        EXPECT_EQ(ordered->dump(), OrderedJson(c.want).dump());
    }
    const std::string body =
        R"({"big": 1180591620717411303424, "u": 18446744073709551615, "n": 7, "list": [99999999999999999999]})";
    const std::vector<std::string_view> names = {"big", "u", "n", "list"};
    const auto m = read_members(body, names, JSON_MEMBER_TEXT_MAX, WideIntegers::digits);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->members[0].kind(), JsonMember::Kind::string);
    EXPECT_EQ(m->members[0].text(), "1180591620717411303424");
    EXPECT_EQ(m->members[1].text(), "18446744073709551615");
    EXPECT_EQ(m->members[2].number(), 7);
    EXPECT_EQ(m->members[3].text(), R"(["99999999999999999999"])");
    EXPECT_EQ(read_members(body, names)->members[0].number(), 1180591620717411303424.0);  // the library's way
}

TEST(JsonRead, NestingPastTheLimitIsRefused) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(read_json(nested(MAX_JSON_DEPTH)).has_value());
    EXPECT_FALSE(read_json(nested(MAX_JSON_DEPTH + 1)).has_value());
    EXPECT_FALSE(read_ordered_json("{\"a\":" + nested(MAX_JSON_DEPTH) + "}").has_value());
}

// A budget of the value's memory: within it both readers give the value read without one;
// past it they give nothing and say so, which a text that is not JSON never does. The cost is
// that of the value built, not of the text: the same number of bytes of empty objects costs
// many times what a few long texts cost.
TEST(JsonRead, BudgetOfTheValueStopsTheReadingAndSaysSo) {
    std::string objects = "[";
    for (int i = 0; i < 10000; ++i) objects += "{},";
    objects.back() = ']';
    const std::string texts = "[\"" + std::string(objects.size() / 2, 'a') + "\",\"" + std::string(objects.size() / 2, 'b') + "\"]";
    ASSERT_GT(texts.size(), objects.size());
    const std::size_t twice = 2 * objects.size();
    struct Case {
        const std::string* text;
        std::size_t bytes;
        bool read;
    };
    for (const auto& [text, bytes, read] : {Case{&objects, 200 * objects.size(), true}, Case{&objects, twice, false},
                                            Case{&texts, twice, true}}) {
        JsonBudget plain{bytes}, ordered{bytes};
        const auto a = read_json(*text, WideIntegers::digits, plain);
        const auto b = read_ordered_json(*text, WideIntegers::digits, ordered);
        EXPECT_EQ(a.has_value(), read);
        EXPECT_EQ(b.has_value(), read);
        EXPECT_EQ(plain.exceeded, !read);
        EXPECT_EQ(ordered.exceeded, !read);
        if (read) {
            EXPECT_EQ(*a, *read_json(*text));
            EXPECT_EQ(b->dump(), read_ordered_json(*text)->dump());
        }
    }
    JsonBudget roomy{std::size_t{1} << 30};
    EXPECT_FALSE(read_json("{\"a\":", WideIntegers::digits, roomy).has_value());
    EXPECT_FALSE(roomy.exceeded);
}

// An ordered object keeps the members in the order sent, a member sent again keeping the
// later value at the first one's place, also past the members it looks through one by one.
TEST(JsonRead, OrderedObjectsKeepTheOrderAndTheLastValueOfARepeatedMember) {
    std::string text = "{";
    for (int i = 0; i < 20; ++i) text += "\"m" + std::to_string(19 - i) + "\":" + std::to_string(i) + ",";
    text += R"("m17":"again","m2":"late","new":true})";
    const auto doc = read_ordered_json(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc, OrderedJson::parse(text));
    ASSERT_EQ(doc->size(), 21u);
    EXPECT_EQ(doc->begin().key(), "m19");
    EXPECT_EQ((*doc)["m17"], "again");
    EXPECT_EQ(std::next(doc->begin(), 2).key(), "m17");
    EXPECT_EQ(std::prev(doc->end()).key(), "new");
}

// The library's ordered parse of this body takes about half a minute (each member looked up
// among all earlier ones); read in one pass it takes milliseconds, even under the sanitizers.
TEST(JsonRead, ManyMembersCostTimeInProportion) {
    std::string text = "{";
    for (int i = 0; i < 100000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"username\":\"a\"}";
    // The processor time of this thread, not the clock: on a busy machine the clock also counts
    // the time other programs had, and these reads took up to 8 s by it while they took under 2 s.
    auto cpu_now = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto start = cpu_now();
    const auto ordered = read_ordered_json(text);
    const auto plain = read_json(text);
    const auto members = read_members(text, std::vector<std::string_view>{"username"});
    const auto spent = cpu_now() - start;
    ASSERT_TRUE(ordered && plain && members);
    EXPECT_EQ(ordered->size(), 100001u);
    EXPECT_EQ(std::prev(ordered->end()).key(), "username");
    EXPECT_EQ(members->members[0].text(), "a");
    // Looking each member up among the earlier ones costs minutes here under the sanitizers
    // (20,000 members already took 13 s); reading in one pass, about two seconds.
    EXPECT_LT(spent, std::chrono::seconds(30));
}

TEST(JsonMembers, ReadsOnlyTheNamedMembersAsTheyStand) {
    const std::string text =
        R"({"skip": {"deep": [1, 2, {"x": "y"}]}, "plain": "as sent", "escaped": "a\"b\u00e9",
            "n": -3, "u": 5, "f": 2.5, "t": true, "z": null, "empty": [], "list": [1, "two", {"k": false}],
            "obj": {"b": 1, "a": [null]}, "again": "first", "again": "second"})";
    const std::vector<std::string_view> names = {"plain", "escaped", "n", "u", "f", "t", "z", "empty", "list", "obj",
                                                 "again", "missing"};
    const auto read = read_members(text, names);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->top, Json::value_t::object);
    const auto& m = read->members;
    using K = JsonMember::Kind;
    EXPECT_EQ(m[0].kind(), K::string);
    EXPECT_EQ(m[0].text(), "as sent");
    // A text without escapes is not copied: it is a view of the body itself.
    EXPECT_GE(m[0].text().data(), text.data());
    EXPECT_LE(m[0].text().data() + m[0].text().size(), text.data() + text.size());
    EXPECT_EQ(m[1].text(), "a\"b\xc3\xa9");
    EXPECT_EQ(m[2].number().dump(), "-3");
    EXPECT_TRUE(m[2].number().is_number_integer());
    EXPECT_TRUE(m[3].number().is_number_unsigned());
    EXPECT_EQ(m[4].number(), 2.5);
    EXPECT_EQ(m[5].kind(), K::boolean);
    EXPECT_TRUE(m[5].flag());
    EXPECT_EQ(m[6].kind(), K::null);
    EXPECT_EQ(m[7].kind(), K::array);
    EXPECT_TRUE(m[7].empty_container());
    EXPECT_EQ(m[7].text(), "[]");
    EXPECT_FALSE(m[8].empty_container());
    EXPECT_EQ(m[8].text(), R"([1,"two",{"k":false}])");
    EXPECT_EQ(m[9].kind(), K::object);
    EXPECT_EQ(m[9].text(), R"({"b":1,"a":[null]})");  // in the order sent
    EXPECT_EQ(m[10].text(), "second");
    EXPECT_FALSE(m[11].present());
}

TEST(JsonMembers, ContainerTextIsCutAndOtherDocumentsGiveNoMembers) {
    const std::string big = "{\"v\": [\"" + std::string(10000, 'x') + "\", 1, {\"k\": \"\xc3\xa9\xc3\xa9\"}]}";
    const std::vector<std::string_view> v = {"v"};
    const auto cut = read_members(big, v, 100);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->members[0].text(), "[\"" + std::string(98, 'x'));
    const auto accented = read_members(R"({"v": {"k": "ééé"}})", v, 9);
    ASSERT_TRUE(accented);
    EXPECT_EQ(accented->members[0].text(), "{\"k\":\"\xc3\xa9");  // never half a character

    struct Case {
        std::string text;
        bool json;
        Json::value_t top;
    };
    for (const Case& c : std::vector<Case>{{R"(["v", 1])", true, Json::value_t::array},
                                           {R"("v")", true, Json::value_t::string},
                                           {"null", true, Json::value_t::null},
                                           {"12", true, Json::value_t::number_unsigned},
                                           {R"({"v": 1,})", false, {}},
                                           {R"({"v": "x"} junk)", false, {}},
                                           {"{\"v\": \"\xff\"}", false, {}}}) {
        SCOPED_TRACE(c.text);
        const auto read = read_members(c.text, v);
        ASSERT_EQ(read.has_value(), c.json);
        if (!read) continue;
        EXPECT_EQ(read->top, c.top);
        EXPECT_FALSE(read->members[0].present());
    }
}

TEST(Utf8Views, TrimAndPrefixCopyNothingAndNeverSplitACharacter) {
    struct Case {
        std::string in, trimmed;
    };
    for (const Case& c : std::vector<Case>{{"  a b \t\n", "a b"},
                                           {"\xe3\x80\x80x\xc2\xa0", "x"},  // ideographic and no-break spaces
                                           {"\xc3\xa9", "\xc3\xa9"},
                                           {" \xff ", "\xff"},
                                           {"   ", ""}}) {
        EXPECT_EQ(trim_view(c.in), c.trimmed) << c.in;
        if (valid_utf8(c.in)) {
            EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
        }
    }
    const std::string s = "ab\xc3\xa9\xe2\x82\xac";
    EXPECT_EQ(utf8_prefix(s, 3), "ab");
    EXPECT_EQ(utf8_prefix(s, 4), "ab\xc3\xa9");
    EXPECT_EQ(utf8_prefix(s, 6), "ab\xc3\xa9");
    EXPECT_EQ(utf8_prefix(s, 100), s);
}

}  // namespace
}  // namespace canvass::core
