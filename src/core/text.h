// Text rules: UTF-8 validation, code-point cuts, cleaning of free text, Unicode lower-casing/NFKD.
#pragma once
#include <cstddef>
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
// Trims ASCII and Unicode white space at both ends.
std::string trim(std::string_view s);
std::string lower_ascii(std::string_view s);
std::string unicode_lower(std::string_view s);   // full Unicode case folding to lower
std::string nfkd(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace canvass::core
