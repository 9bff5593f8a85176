#include "core/text.h"

#include <gtest/gtest.h>

namespace canvass::core {
namespace {

TEST(Utf8, ValidationRefusesMalformedSequences) {
    EXPECT_TRUE(valid_utf8("plain"));
    EXPECT_TRUE(valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80"}) {
        EXPECT_FALSE(valid_utf8(bad)) << bad;
        // Found after runs of ASCII that are checked eight bytes at a time, at every offset.
        for (std::size_t lead = 1; lead <= 17; ++lead) {
            EXPECT_FALSE(valid_utf8(std::string(lead, 'a') + bad + "tail ascii")) << lead;
            EXPECT_FALSE(valid_utf8(std::string(lead, 'a') + bad)) << lead;
        }
    }
    EXPECT_TRUE(valid_utf8(std::string(21, 'a') + "\xc3\xa9" + std::string(9, 'b')));
    // A cut-off character becomes one replacement character, a stray byte another.
    EXPECT_EQ(to_valid_utf8("a\xe2\x82" "b\xff"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(CodePointCuts, NeverSplitACharacter) {
    const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(code_points(s), 5u);
    EXPECT_EQ(cut_code_points(s, 0), "");
    EXPECT_EQ(cut_code_points(s, 2), "a\xc3\xa9");
    EXPECT_EQ(cut_code_points(s, 4), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(cut_code_points(s, 50), s);
}

TEST(CleanText, ControlsBecomeSpacesRunsCollapseTrimThenCut) {
    struct Case {
        const char* in;
        std::size_t max;
        const char* want;
    };
    const Case cases[] = {
        {"  hello \t\n world  ", 0, "hello world"},
        {"a\x01\x02" "b", 0, "a b"},
        {"a\x7f" "b\xc2\x85" "c\xc2\x9b" "d", 0, "a b c d"},              // DEL, NEL and a C1 control
        {"a\xc2\xa0\xe3\x80\x80" "b", 0, "a b"},                          // no-break and ideographic space
        {"abc  def", 4, "abc "},                                         // cut after trimming may end in a space
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
        {"\x01\x02 \t", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_text(c.in, c.max), c.want) << c.in;
    }
    // The narrower rules: only C0 and DEL, or white space only.
    EXPECT_EQ(clean_text_c0("a\xc2\x9b  b\x01", 0), "a\xc2\x9b b");
    EXPECT_EQ(collapse_spaces(" a\x01\t\tb ", 0), "a\x01 b");
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("\xe2\x80\x83 x y\t\xc2\xa0"), "x y");
    EXPECT_EQ(trim("\x01x"), "\x01x");
    // ASCII text, trimmed as it stands, by the same white space.
    EXPECT_EQ(trim(std::string_view("\x1c\x1f\v x\0y \r\n", 10)), std::string("x\0y", 3));
    EXPECT_EQ(trim(" \t "), "");
    // Bytes that are not UTF-8 still come back as U+FFFD.
    EXPECT_EQ(trim(" a\xff "), "a\xef\xbf\xbd");
}

TEST(CaseAndNormalisation, FollowTheUnicodeTables) {
    EXPECT_EQ(lower_ascii("AbC\xc3\x89"), "abc\xc3\x89");
    EXPECT_EQ(unicode_lower("\xc3\x89" "COLE"), "\xc3\xa9" "cole");
    EXPECT_EQ(unicode_lower("Moi AVENUE 12, Plot [7]_@Z"), "moi avenue 12, plot [7]_@z");
    EXPECT_EQ(unicode_lower("\xc4\xb0"), "i\xcc\x87");  // İ has a two-character lower case
    // Capital sigma at the end of a word becomes final sigma.
    EXPECT_EQ(unicode_lower("\xce\x91\xce\xa3 \xce\xa3\xce\x91"), "\xce\xb1\xcf\x82 \xcf\x83\xce\xb1");
    EXPECT_EQ(unicode_casefold("Stra\xc3\x9f" "E"), "strasse");
    EXPECT_EQ(nfkd("\xef\xac\x81"), "fi");                       // ligature
    EXPECT_EQ(nfkd("\xef\xbc\xa1\xc2\xb2"), "A2");               // full-width A, superscript two
    EXPECT_EQ(nfkd("\xc3\xa9"), "e\xcc\x81");                    // base letter and combining acute
}

TEST(PythonRepr, WritesTextAsPythonDoes) {
    const std::pair<const char*, const char*> cases[] = {
        {"A1", "'A1'"},
        {" A1 ", "' A1 '"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b", "'a\\\\b'"},
        {"\t\n\r\x01\x7f", "'\\t\\n\\r\\x01\\x7f'"},
        {"Wanjik\xc5\xa9", "'Wanjik\xc5\xa9'"},                 // printable non-ASCII stays
        {"\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", "'\\xa0\\u2028\\ufeff'"},  // spaces and format characters
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(python_repr(text), want) << text;
}

}  // namespace
}  // namespace canvass::core
