// JSON text forms. nlohmann::json for parsing and building; this writer reproduces Python's
// json.dumps byte for byte where files and hashes depend on the exact text.
#pragma once
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace canvass::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct PyJsonOptions {
    bool ensure_ascii = true;      // \uXXXX escapes (surrogate pairs) for non-ASCII
    bool sort_keys = false;
    const char* item_sep = ", ";
    const char* key_sep = ": ";
};

// json.dumps(value) with the given options. Floats are written as Python's repr writes them
// (shortest round trip, "1.0" for whole floats, "1e+16" forms).
std::string py_dumps(const Json& value, const PyJsonOptions& opts = {});
std::string py_dumps(const OrderedJson& value, const PyJsonOptions& opts = {});
// The canonical form of signed and hashed records, the text JavaScript's JSON.stringify makes of
// the record with every object's members sorted by UTF-16 code units (its default sort), so that
// a phone computes the same text: "," and ":" without spaces; in text only the quote, the
// backslash and U+0000 to U+001F escaped (\b \f \n \r \t, else lower-case \u00xx), every other
// character, U+007F and non-ASCII included, as itself; integers as their digits; a fractional
// number as JavaScript writes it (records meant for signing hold none).
std::string canonical_json(const Json& value);

// Truth of a JSON value as the service's rules mean it: null, false, zero and empty texts,
// arrays and objects are false, everything else true.
template <class J>
bool truthy(const J& v) {
    switch (v.type()) {
        case J::value_t::null: return false;
        case J::value_t::boolean: return v.template get<bool>();
        case J::value_t::number_integer: return v.template get<std::int64_t>() != 0;
        case J::value_t::number_unsigned: return v.template get<std::uint64_t>() != 0;
        case J::value_t::number_float: return v.template get<double>() != 0.0;
        // empty() of a JSON string is always false, so a text is measured by its own length.
        case J::value_t::string: return !v.template get_ref<const typename J::string_t&>().empty();
        case J::value_t::array:
        case J::value_t::object: return !v.empty();
        default: return true;
    }
}

std::string canonical_json(const OrderedJson& value);

// The text of a request value as free-text fields take it: null, false, zero, an empty text,
// true, lists and objects give ""; a number gives its decimal text (a fraction as Python writes
// it); a text stays as it is.
std::string value_text(const Json& value);
std::string value_text(const OrderedJson& value);
// That text with every run of white space made one space (collapse_spaces: other control
// characters stay), trimmed, then cut to `max_len` code points.
std::string clean_value(const Json& value, std::size_t max_len);
std::string clean_value(const OrderedJson& value, std::size_t max_len);

// A JSON integer that fits in 64 signed bits, or nothing: true/false, fractions (5.0 too), text
// and integers beyond int64 are not one.
std::optional<std::int64_t> json_int64(const Json& value);
// A JSON value read as a whole number the way Python's int() reads it: such an integer, a
// fraction truncated toward zero once it is known to fit, or integer text (white space around it
// allowed); nothing for anything else, true and false included.
std::optional<std::int64_t> json_truncated_int64(const Json& value);

// The first `max_bytes` bytes of value.dump() (compact, text kept as itself, invalid UTF-8
// replaced), made without ever building more: a huge value costs no more than its prefix. The
// cut may fall inside a multi-byte character.
std::string dump_prefix(const Json& value, std::size_t max_bytes);
std::string dump_prefix(const OrderedJson& value, std::size_t max_bytes);

// Appends `text` (valid UTF-8) with every character from U+007F up written as a \uXXXX escape
// (a surrogate pair above U+FFFF), as JSON's ASCII-only form writes it; the rest as it stands.
void append_ascii_escaped(std::string& out, std::string_view text);
// Appends `text` (valid UTF-8) as a quoted JSON string in the ASCII-only form: quotes, backslashes
// and control characters escaped (the short forms where JSON has them, else \u00XX), and every
// character from U+007F up as append_ascii_escaped writes it.
void append_json_string_ascii(std::string& out, std::string_view text);
// The same with the characters beyond ASCII written as they stand (nlohmann's compact form).
void append_json_string(std::string& out, std::string_view text);

}  // namespace canvass::core
