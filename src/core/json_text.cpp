/*
 * Turns JSON values into text in three forms, and takes integers and plain text back out of them.
 * write_value recurses through a value for the Python form. write_canonical does its own recursion
 * for containers and its own floats, and hands the remaining scalars to write_value. Both send
 * strings and member names through write_string, which repairs bad UTF-8 before append_escaped
 * decodes it; that order matters because next_code_point assumes valid input. The prefix form runs
 * nlohmann's serializer into a bounded buffer and stops it with an exception. Writers append to a
 * string the caller owns, so one buffer serves a whole recursive walk.
 */
#include "core/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/numbers.h"
#include "core/text.h"

namespace canvass::core {

namespace {

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
    out.append(buf, sizeof buf);
}

// Reads one code point of valid UTF-8 at i (the text was made valid before; a sequence cut
// short by the end is read as far as it goes).
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte gives the length, and the mask on the next line strips its marker bits. For
    // the bytes C3 A9 the length is 2, C3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
    const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    // Moves by the full length even when the text ended early, so i can pass the end. Callers
    // therefore loop on i < size() and never test for equality.
    i += len;
    return cp;
}

// Which bytes a JSON string holds as they stand: not the controls, the quote and the backslash,
// and, for the ASCII-only form, nothing from 0x7F up. One look-up a byte finds the runs of them.
struct PlainBytes {
    // Bytes from 0x80 up count as plain here, so multi-byte characters are copied inside a run
    // without being decoded. 0x7F is plain here too, but not in the ASCII table.
    bool any[256] = {};
    bool ascii[256] = {};
    constexpr PlainBytes() {
        for (int c = 0x20; c < 256; ++c) {
            any[c] = c != '"' && c != '\\';
            ascii[c] = any[c] && c < 0x7F;
        }
    }
};
constexpr PlainBytes kPlainBytes;

// `s` is valid UTF-8.
void append_escaped(std::string& out, std::string_view s, bool ensure_ascii) {
    out.push_back('"');
    const bool* plain = ensure_ascii ? kPlainBytes.ascii : kPlainBytes.any;
    for (std::size_t i = 0; i < s.size();) {
        // A run of characters written as they stand goes out at once (an 8 MB text went
        // character by character).
        std::size_t run = i;
        while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
        if (run > i) {
            out.append(s, i, run - i);
            i = run;
            continue;
        }
        // Reached only at a byte the chosen table does not call plain. The start is kept because
        // next_code_point moves i past the whole character, and the branches below need its
        // original bytes.
        const std::size_t start = i;
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20) {
            append_u_escape(out, cp);
        } else if (cp < 0x7F) {
            out.push_back(static_cast<char>(cp));
        } else if (!ensure_ascii) {
            out.append(s, start, i - start);
        } else {
            append_ascii_escaped(out, s.substr(start, i - start));
        }
    }
    out.push_back('"');
}

void write_string(std::string& out, const std::string& raw, bool ensure_ascii) {
    // Text that is not valid UTF-8 has no Python form; invalid bytes are written as U+FFFD.
    std::string repaired;
    if (!valid_utf8(raw)) {
        repaired = to_valid_utf8(raw);
    }
    // An empty repaired text means raw was valid, since invalid text has at least one byte and its
    // repair leaves at least one U+FFFD. Valid text is thus written without a copy.
    append_escaped(out, repaired.empty() ? raw : repaired, ensure_ascii);
}

// Python's float repr: the shortest digits that read back to the same double; plain notation
// when the decimal exponent is in [-4, 16), else d.ddde+XX; whole numbers keep ".0".
void write_float(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buf[64];
    // With no precision given, to_chars yields the shortest digits that read back to the same
    // double. The code below only rearranges those digits and never rounds again.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (ec != std::errc()) {
        throw std::runtime_error("Could not format a number");
    }
    const std::string sci(buf, end);
    std::string sign;
    std::size_t p = 0;
    if (sci[0] == '-') {
        sign = "-";
        p = 1;
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t k = p; k < e; ++k) {
        if (sci[k] != '.') digits.push_back(sci[k]);
    }
    const int exp10 = std::stoi(sci.substr(e + 1));
    // For 1234.5 the text is 1.2345e+03, so the digits are 12345, exp10 is 3 and decpt is 4: four
    // digits stand before the point.
    const int decpt = exp10 + 1;  // position of the decimal point relative to the digits
    out += sign;
    // In terms of exp10 this is -4 to 15. So 0.0001 (decpt -3) is written plainly, while 0.00001
    // becomes 1e-05 and 1e16 (decpt 17) becomes 1e+16.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            // 0.05 has the digit 5 and decpt -1, which gives "0.", one zero, then 5.
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
            // 1500 has the digits 15 and decpt 4, so two zeros are added and then ".0". Zero also
            // comes here, as 0.0, or -0.0 with its sign kept.
            out += digits;
            out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
        }
        return;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1, std::string::npos);
    }
    char exp_buf[16];
    // The exponent has a sign and at least two digits, as in 1e-07; a three-digit one such as
    // 1e+100 is written in full.
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
    out += exp_buf;
}

// Recurses once for each level of nesting, so stack use grows with the depth of the value. Binary
// and discarded values leave the switch and throw, at which point out may already hold part of the
// text.
template <class J>
void write_value(std::string& out, const J& v, const PyJsonOptions& opts) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: out += "null"; return;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: write_float(out, v.template get<double>()); return;
        case nlohmann::json::value_t::string:
            write_string(out, v.template get_ref<const std::string&>(), opts.ensure_ascii);
            return;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += opts.item_sep;
                first = false;
                write_value(out, item, opts);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            // Holds iterators, so sorting moves no names or values. Without sort_keys the members
            // go out in the container's own order.
            std::vector<typename J::const_iterator> items;
            for (auto it = v.cbegin(); it != v.cend(); ++it) items.push_back(it);
            if (opts.sort_keys) {
                // Byte order of UTF-8 is code point order, which is how Python sorts str keys.
                std::stable_sort(items.begin(), items.end(),
                                 [](const auto& a, const auto& b) { return a.key() < b.key(); });
            }
            out.push_back('{');
            bool first = true;
            for (const auto& it : items) {
                if (!first) out += opts.item_sep;
                first = false;
                write_string(out, it.key(), opts.ensure_ascii);
                out += opts.key_sep;
                write_value(out, it.value(), opts);
            }
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            break;
    }
    throw std::invalid_argument("This value has no JSON text form.");
}

}  // namespace

// Adds no quotes and lets quotes, backslashes and control characters through unchanged, so text
// that may hold them must be escaped by other means. The text must be valid UTF-8.
void append_ascii_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x7F) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        const char32_t cp = next_code_point(text, i);
        if (cp < 0x10000) {
            append_u_escape(out, cp);  // U+007F too: only printable ASCII stays as it is
        } else {
            // Splits the code point into a surrogate pair. For U+1F600, v is 0xF600: the high ten
            // bits are 0x3D and give d83d, the low ten are 0x200 and give de00.
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 | (v >> 10));
            append_u_escape(out, 0xDC00 | (v & 0x3FF));
        }
    }
}

std::string py_dumps(const Json& value, const PyJsonOptions& opts) {
    std::string out;
    write_value(out, value, opts);
    return out;
}

std::string py_dumps(const OrderedJson& value, const PyJsonOptions& opts) {
    std::string out;
    write_value(out, value, opts);
    return out;
}

namespace {

// A number as JavaScript's Number::toString writes it (JSON.stringify uses it): the shortest
// digits that read back to the same double, plain notation from 1e-6 up to below 1e21, else
// d.ddde+N; whole values without a fraction; non-finite values as null.
void write_js_number(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    if (x == 0) {
        out += '0';  // -0 too
        return;
    }
    // The sign is written first and dropped from x, so that the digit loop below sees only digits
    // and the point.
    if (x < 0) {
        out += '-';
        x = -x;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (ec != std::errc()) throw std::runtime_error("Could not format a number");
    const std::string sci(buf, end);
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t k = 0; k < e; ++k) {
        if (sci[k] != '.') digits.push_back(sci[k]);
    }
    const int k = static_cast<int>(digits.size());
    const int n = std::stoi(sci.substr(e + 1)) + 1;  // x = 0.d1d2... * 10^n
    // k is the number of digits and n the place of the decimal point. 1500 has k = 2 and n = 4, so
    // two zeros follow 15. 1e20 has n = 21 and is still plain; 1e21 has n = 22 and goes to the
    // exponent form.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n), std::string::npos);
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        // The exponent is n - 1. Its sign is written here and its size on the next line, without
        // the zero padding that write_float uses.
        out += n - 1 < 0 ? "e-" : "e+";
        out += std::to_string(n - 1 < 0 ? 1 - n : n - 1);
    }
}

// The key as UTF-16 code units, which is what JavaScript's default sort compares.
std::u16string utf16_units(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const char32_t cp = next_code_point(s, i);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
        }
    }
    return out;
}

// Floats take the JavaScript form, so the float 1.0 and the integer 1 both come out as 1. Integers
// are written from their 64-bit value and keep every digit, even past 2^53 where a double would
// round.
template <class J>
void write_canonical(std::string& out, const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::number_float: write_js_number(out, v.template get<double>()); return;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                write_canonical(out, item);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            std::vector<std::pair<std::u16string, typename J::const_iterator>> items;
            for (auto it = v.cbegin(); it != v.cend(); ++it) {
                // The name is repaired before it is decoded, as utf16_units needs valid UTF-8.
                // write_string repairs it again when it is written, so the order follows the text
                // that appears in the output.
                items.emplace_back(utf16_units(valid_utf8(it.key()) ? it.key() : to_valid_utf8(it.key())), it);
            }
            // This order differs from byte order above U+FFFF. U+1F600 starts with the unit D83D
            // and sorts before U+FF5E, while in UTF-8 its first byte F0 sorts after EF. Names that
            // become equal through repair keep the container's order.
            std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            out.push_back('{');
            bool first = true;
            for (const auto& [units, it] : items) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, it.key(), false);
                out.push_back(':');
                write_canonical(out, it.value());
            }
            out.push_back('}');
            return;
        }
        default: write_value(out, v, PyJsonOptions{false}); return;  // null, booleans, integers, text
    }
}

}  // namespace

std::optional<std::int64_t> json_int64(const Json& value) {
    // Must come before the signed test: is_number_integer is true for unsigned values too, and a
    // signed read of 2^63 would come out negative. Floats give nullopt, even a whole one such as
    // 3.0.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> json_truncated_int64(const Json& value) {
    if (value.is_number_float()) {
        // Drops the fraction towards zero, so -2.7 gives -2. The upper bound is exclusive because
        // 2^63 itself does not fit, and the largest int64 has no exact double. The negated test
        // also refuses NaN, for which both comparisons are false.
        const double t = std::trunc(value.get<double>());
        // The range check comes first: converting a value outside int64 is undefined.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }
    if (value.is_string()) return parse_int_trimmed(value.get_ref<const std::string&>());
    return json_int64(value);
}

std::string canonical_json(const Json& value) {
    std::string out;
    write_canonical(out, value);
    return out;
}

std::string canonical_json(const OrderedJson& value) {
    std::string out;
    write_canonical(out, value);
    return out;
}

}  // namespace canvass::core

namespace canvass::core {
namespace {

struct PrefixFull {};  // thrown by the output to stop the writer once the prefix is complete

// nlohmann's own writer into a bounded buffer, so that the text is exactly dump()'s.
class PrefixOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    PrefixOutput(std::string& out, std::size_t max) : out_(out), max_(max) {}
    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* s, std::size_t n) override {
        // Cannot wrap below zero: out_ starts empty and grows by at most the room left. The writer
        // is stopped as soon as the room is used up, so each write begins with at least one byte
        // free.
        const std::size_t room = max_ - out_.size();
        out_.append(s, std::min(n, room));
        // Thrown also when the text ends exactly at the limit: with max 4, writing "true" fills
        // the buffer and throws, and the result is still complete.
        if (n >= room) throw PrefixFull{};
    }

private:
    std::string& out_;
    std::size_t max_;
};

template <class J>
std::string dump_prefix_of(const J& value, std::size_t max_bytes) {
    std::string out;
    if (max_bytes == 0) return out;
    // The adapter keeps a reference to out, so out has to outlive it. The limit counts bytes, so
    // the cut can fall inside a token or a multi-byte character.
    auto output = std::make_shared<PrefixOutput>(out, max_bytes);
    // With the replace handler invalid UTF-8 is written as U+FFFD; the default handler would throw
    // an exception that the catch below does not take.
    nlohmann::detail::serializer<J> writer(output, ' ', J::error_handler_t::replace);
    try {
        // The exception unwinds the serializer's recursion, so what lies beyond the prefix is not
        // walked.
        writer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, 0);
    } catch (const PrefixFull&) {
    }
    return out;
}

}  // namespace

std::string dump_prefix(const Json& value, std::size_t max_bytes) { return dump_prefix_of(value, max_bytes); }
std::string dump_prefix(const OrderedJson& value, std::size_t max_bytes) { return dump_prefix_of(value, max_bytes); }

// These two add the surrounding quotes but, unlike write_string, make no repair: the text must
// already be valid UTF-8.
void append_json_string_ascii(std::string& out, std::string_view text) { append_escaped(out, text, true); }
void append_json_string(std::string& out, std::string_view text) { append_escaped(out, text, false); }

namespace {

// Zero of any number type, including -0.0, gives the same empty text as null, so a caller cannot
// tell them apart. A string is returned as it stands, so the text "0" stays "0".
template <class J>
std::string value_text_of(const J& v) {
    switch (v.type()) {
        case J::value_t::string: return v.template get<std::string>();
        case J::value_t::number_integer: {
            const auto n = v.template get<std::int64_t>();
            return n == 0 ? std::string() : std::to_string(n);
        }
        case J::value_t::number_unsigned: {
            const auto n = v.template get<std::uint64_t>();
            return n == 0 ? std::string() : std::to_string(n);
        }
        case J::value_t::number_float:
            // Other floats take the Python form: 2.0 gives "2.0", not "2", and 1e16 gives "1e+16".
            return v.template get<double>() == 0.0 ? std::string() : py_dumps(v);
        default: return {};  // null, booleans, lists, objects, binary
    }
}

}  // namespace

std::string value_text(const Json& value) { return value_text_of(value); }
std::string value_text(const OrderedJson& value) { return value_text_of(value); }
std::string clean_value(const Json& value, std::size_t max_len) { return collapse_spaces(value_text(value), max_len); }
std::string clean_value(const OrderedJson& value, std::size_t max_len) {
    return collapse_spaces(value_text(value), max_len);
}

}  // namespace canvass::core
