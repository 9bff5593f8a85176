// Text rules: UTF-8 validation, code-point cuts, cleaning of free text, Unicode lower-casing/NFKD.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace canvass::core {

bool valid_utf8(std::string_view s);
// Replaces invalid sequences with U+FFFD.
std::string to_valid_utf8(std::string_view s);
std::size_t code_points(std::string_view s);
// First `n` code points (never splits a character).
std::string cut_code_points(std::string_view s, std::size_t n);
// Control characters (Unicode Cc) become spaces, runs of white space collapse to one space,
// the result is trimmed and cut to max_len code points (0 means no cut).
std::string clean_text(std::string_view s, std::size_t max_len = 0);
// The same with only U+0000..U+001F and U+007F counted as control characters (C1 controls stay).
std::string clean_text_c0(std::string_view s, std::size_t max_len = 0);
// Runs of white space collapse to one space, trimmed and cut; control characters that are not
// white space stay as they are.
std::string collapse_spaces(std::string_view s, std::size_t max_len = 0);
// Unicode white space: U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);
// Trims ASCII and Unicode white space at both ends.
std::string trim(std::string_view s);
// The same for valid UTF-8 text, as a view of it: nothing is copied (invalid UTF-8 stops the
// trim where it stands).
std::string_view trim_view(std::string_view s);
// The longest start of the text within `max_bytes` bytes that does not end inside a character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);
std::string lower_ascii(std::string_view s);
// Equal when only ASCII letters differ in case (header names, SQL identifiers, tokens). Inline:
// header lists compare every name on every request, mostly of another length.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        // Otherwise equal only as the two cases of one letter: apart in the case bit alone.
        const auto lower = static_cast<unsigned char>(x | 0x20);
        if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
    }
    return true;
}
std::string unicode_lower(std::string_view s);   // full Unicode lower-case mapping (final sigma too)
std::string unicode_casefold(std::string_view s);  // Unicode case folding, for caseless comparison
std::string nfkd(std::string_view s);
// The number of digit characters in the text: code points whose Unicode numeric type is Decimal
// (every script's 0-9) or Digit (superscript, subscript, circled and similar digits).
std::size_t count_digit_chars(std::string_view s);
// The first username candidate of a person's name: lower-cased the Unicode way, every run of
// characters other than a-z and 0-9 made one "_", "_" trimmed from both ends, then cut to
// `cut` bytes (so it may end in "_"); "canvasser" when nothing is left.
std::string username_base(std::string_view name, std::size_t cut = 30);
// A polling station's address label: the code lower-cased the Unicode way (as the database's
// lower() does for the codes it compares), every "_" and "." made "-"; nothing else changes.
std::string slug_for(std::string_view code);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// The text as Python's repr() writes a str: in single quotes (double quotes when the text holds a
// single quote and no double quote), the backslash and that quote escaped, \t \n \r, other
// controls and every character Python counts as not printable as \xhh, \uhhhh or \Uhhhhhhhh,
// the rest as itself.
std::string python_repr(std::string_view s);
// A character of a word as regular expressions' Unicode \w has it: a letter or a number of any
// script (categories L* and N*) or the underscore.
bool is_word_char(char32_t cp);
// The text scanned once: every whole word (a maximal run of word characters) for which `swap`
// gives a replacement is replaced by it; inserted text is never scanned again.
std::string replace_whole_words(std::string_view text,
                                const std::function<std::optional<std::string>(std::string_view)>& swap);
// Text for an HTML page: &, <, >, " and ' as character references (&amp; &lt; &gt; &quot; &#x27;).
std::string html_escape(std::string_view s);

}  // namespace canvass::core
