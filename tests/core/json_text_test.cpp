/*
 * Pins two ways of writing JSON text and two ways of reading a 64-bit integer out of a JSON value.
 * py_dumps must give Python's text byte for byte and canonical_json the text JavaScript gives for
 * sorted members, so the two differ in spacing, escapes, number format and member order. The
 * integer readers differ in how much they convert: json_int64 takes stored integers alone, while
 * json_truncated_int64 also takes doubles and numeric strings.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace canvass::core {
namespace {

// Plain notation runs from 0.0001 up to just below 1e16, and a whole number keeps its ".0".
// Outside that range the exponent has a sign and at least two digits, so 0.00001 gives "1e-05".
TEST(PyDumps, FloatsAreWrittenAsPythonReprWritesThem) {
    struct Case {
        double x;
        const char* want;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e15, "1000000000000000.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {2.5e-07, "2.5e-07"},
        {1.0 / 3, "0.3333333333333333"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {12345.678, "12345.678"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_dumps(Json(c.x)), c.want);
    }
    // Neither word is valid JSON, but Python writes them; the library's own dump would write null.
    EXPECT_EQ(py_dumps(Json(std::numeric_limits<double>::quiet_NaN())), "NaN");
    EXPECT_EQ(py_dumps(Json(-std::numeric_limits<double>::infinity())), "-Infinity");
}

TEST(PyDumps, SeparatorsEscapesAndMemberOrder) {
    OrderedJson v = OrderedJson::object();
    v["b"] = OrderedJson::array({1, 2.0, nullptr, true, -5, 18446744073709551615ULL});
    v["a"] = "\xc3\xa9\"\\\n\r\t\b\f\x01\x7f\xf0\x9f\x98\x80/";
    EXPECT_EQ(py_dumps(v),
              R"({"b": [1, 2.0, null, true, -5, 18446744073709551615], )"
              R"("a": "\u00e9\"\\\n\r\t\b\f\u0001\u007f\ud83d\ude00/"})");

    PyJsonOptions raw;
    // With ensure_ascii off, U+007F and characters beyond ASCII go out as raw bytes, while U+0002
    // is still escaped. The ordered object holds "b" first, so "a" leading the result shows that
    // sort_keys did the work.
    raw.ensure_ascii = false;
    raw.sort_keys = true;
    OrderedJson w = {{"b", 1}, {"a", "\xc3\xa9\x7f\xf0\x9f\x98\x80\x02"}};
    EXPECT_EQ(py_dumps(w, raw), "{\"a\": \"\xc3\xa9\x7f\xf0\x9f\x98\x80\\u0002\", \"b\": 1}");

    EXPECT_EQ(py_dumps(Json::object()), "{}");
    EXPECT_EQ(py_dumps(Json::array()), "[]");
    EXPECT_EQ(py_dumps(OrderedJson{{"k", OrderedJson::array({OrderedJson::object()})}}), R"({"k": [{}]})");
}

TEST(PyDumps, InvalidUtf8IsWrittenAsReplacementCharacter) {
    // The literal is split because "\xffb" would be read as one hex escape.
    EXPECT_EQ(py_dumps(Json("a\xff" "b")), R"("a\ufffdb")");
}

TEST(CanonicalJson, WritesWhatJavaScriptStringifyWritesOfTheSortedRecord) {
    // Members sorted by UTF-16 code units: U+1F600 (a surrogate pair, 0xD83D...) before U+E000,
    // and both after ASCII and U+00E9.
    Json v = {{"\xee\x80\x80", 1}, {"\xf0\x9f\x98\x80", 2}, {"\xc3\xa9", 3}, {"z", 4}, {"Z", 5},
              {"a", {{"y", "x"}, {"b", nullptr}}}};
    // UTF-8 byte order would put U+E000 (EE...) before U+1F600 (F0...), and that is how Json
    // itself holds them, so the writer has to sort again.
    EXPECT_EQ(canonical_json(v), "{\"Z\":5,\"a\":{\"b\":null,\"y\":\"x\"},\"z\":4,\"\xc3\xa9\":3,"
                                 "\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}");
    OrderedJson o = {{"z", 1}, {"a", 2}};
    EXPECT_EQ(canonical_json(o), R"({"a":2,"z":1})");
    // Only the quote, the backslash and C0 controls are escaped; U+007F and U+2028 stay as they are.
    EXPECT_EQ(canonical_json(Json("\x01\n\"\\\x7f\xe2\x80\xa8\b\f\r\t\x1f/")),
              "\"\\u0001\\n\\\"\\\\\x7f\xe2\x80\xa8\\b\\f\\r\\t\\u001f/\"");
    EXPECT_EQ(canonical_json(Json::array({true, false, nullptr, -5, 18446744073709551615ULL, Json::object()})),
              "[true,false,null,-5,18446744073709551615,{}]");
}

TEST(JsonInt64, OnlyIntegersWithinSixtyFourBits) {
    EXPECT_EQ(json_int64(Json(5)), 5);
    EXPECT_EQ(json_int64(Json(-5)), -5);
    EXPECT_EQ(json_int64(Json(9223372036854775807ULL)), INT64_MAX);
    // 2^63 is one past the limit, and 5.0 is refused although it is whole: the stored type
    // decides, not the value.
    for (const Json& v : {Json(9223372036854775808ULL), Json(5.0), Json(true), Json("5"), Json(nullptr), Json::array({5})}) {
        EXPECT_EQ(json_int64(v), std::nullopt) << v;
    }
}

TEST(JsonTruncatedInt64, AsPythonsIntReadsThem) {
    struct Case {
        Json value;
        std::optional<std::int64_t> n;
    };
    // Doubles lose their fraction toward zero, but a string must hold an integer once trimmed, so
    // 7.9 gives 7 and "7.0" gives nothing. -2^63 is exact as a double and still fits; 9.3e18 lies
    // above 2^63 (about 9.22e18).
    for (const auto& c : {Case{7, 7}, Case{7.9, 7}, Case{-7.9, -7}, Case{" 7 ", 7}, Case{"7.0", std::nullopt},
                          Case{"", std::nullopt}, Case{true, std::nullopt}, Case{nullptr, std::nullopt},
                          Case{Json(9223372036854775807ULL), INT64_MAX}, Case{Json(9223372036854775808ULL), std::nullopt},
                          Case{9.3e18, std::nullopt}, Case{-9223372036854775808.0, INT64_MIN},
                          Case{Json::object(), std::nullopt}}) {
        EXPECT_EQ(json_truncated_int64(c.value), c.n) << c.value.dump();
    }
}

TEST(CanonicalJson, FractionalNumbersAsJavaScriptWritesThem) {
    // Unlike py_dumps, whole doubles lose the ".0", negative zero loses its sign, plain notation
    // runs from 1e-6 to below 1e21, and exponents are not padded.
    const std::pair<double, const char*> cases[] = {
        {5.0, "5"},          {1.5, "1.5"},         {-0.0, "0"},        {0.000001, "0.000001"},
        {0.0000001, "1e-7"}, {1.5e-7, "1.5e-7"},   {1e21, "1e+21"},    {1.2e21, "1.2e+21"},
        {1e20, "100000000000000000000"},           {123.456, "123.456"}, {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(canonical_json(Json(x)), text) << x;
    EXPECT_EQ(canonical_json(Json(std::nan(""))), "null");
}

}  // namespace
}  // namespace canvass::core
