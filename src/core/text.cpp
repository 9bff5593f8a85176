/*
 * Decodes, cleans, changes the case of and escapes UTF-8 text. Most of the work goes through
 * decode, which reports a bad sequence as U+FFFD and still advances by at least one byte, so loops
 * over it always end. Functions that rebuild text from code points thereby replace bad bytes,
 * while those that slice the input, such as cut_code_points and trim_view, leave them as they are.
 * The cleaning functions share collapse_trim_cut, and case folding and NFKD share utf8proc_apply.
 * No state is kept between calls.
 */
#include "core/text.h"

#include <algorithm>

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace canvass::core {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t cp;        // kReplacement when invalid
    std::size_t len;    // bytes consumed, at least 1
    // Tells a bad sequence from a real U+FFFD in the text, which has the same cp.
    bool valid;
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). An invalid sequence
// consumes its maximal valid prefix, so a cut-off character becomes one replacement character.
Decoded decode(std::string_view s, std::size_t i) {
    // The caller must pass i < s.size(); only the bytes after the first are checked against the
    // end.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // These limits apply to the second byte only; later bytes take the full 80 to BF. The narrower
    // limits set below refuse E0 80 80 (overlong), ED A0 80 (a surrogate), F0 80 80 80 (overlong)
    // and F4 90 80 80 (above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 and F5 upwards can never start a character, so one
        // byte is consumed.
        return {kReplacement, 1, false};
    }
    // k is also the number of bytes accepted so far, hence the length returned on failure: E2 82
    // 41 consumes two bytes, and 41 is then decoded as a character of its own.
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) {
            return {kReplacement, k, false};
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            return {kReplacement, k, false};
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

// Writes the shortest form and checks nothing, so cp must already be a valid code point. U+00E9
// becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is always enough room.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode(s, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

std::string from_code_points(const std::u32string& cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) {
        append_utf8(out, cp);
    }
    return out;
}

bool is_cc(char32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Runs of white space become one space, then both ends are trimmed and the text cut.
std::string collapse_trim_cut(const std::u32string& cps, std::size_t max_len) {
    std::u32string out;
    out.reserve(cps.size());
    // A space is held back until another character follows, so a run at the end is never written;
    // the test for an empty out drops a run at the start.
    bool in_space = false;
    for (char32_t cp : cps) {
        if (is_unicode_space(cp)) {
            in_space = true;
            continue;
        }
        if (in_space && !out.empty()) {
            out.push_back(U' ');
        }
        in_space = false;
        out.push_back(cp);
    }
    // A max_len of 0 means no limit. The limit counts code points after collapsing, so "a", three
    // spaces and "b" cut to 3 keep both letters.
    if (max_len != 0 && out.size() > max_len) {
        out.resize(max_len);
    }
    return from_code_points(out);
}

// utf8proc_map allocates its result with malloc, so it must be released with free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

std::string utf8proc_apply(std::string_view s, int options) {
    // utf8proc_map refuses invalid UTF-8, so bad sequences are replaced first instead of making
    // the call fail.
    const std::string valid = to_valid_utf8(s);
    utf8proc_uint8_t* raw = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                            static_cast<utf8proc_ssize_t>(valid.size()), &raw,
                                            static_cast<utf8proc_option_t>(options));
    // Ownership is taken before the error test and the string copy, so a throw from either does
    // not leak the buffer.
    std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(raw);
    if (n < 0) {
        throw std::runtime_error(std::string("Unicode mapping failed: ") + utf8proc_errmsg(n));
    }
    // The length comes from n, not from a terminator, so text containing a zero byte is kept
    // whole.
    return std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n));
}

// Title-case letters such as U+01C5 are tested by category, being neither plain upper nor plain
// lower case.
bool is_cased(char32_t cp) {
    const auto c = static_cast<utf8proc_int32_t>(cp);
    return utf8proc_islower(c) || utf8proc_isupper(c) || utf8proc_category(c) == UTF8PROC_CATEGORY_LT;
}

// final_sigma looks past these characters in both directions, so an accent or apostrophe neither
// ends a word nor counts as a letter of it.
bool is_case_ignorable(char32_t cp) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            return cp == U'\'' || cp == U'.' || cp == U':' || cp == 0x00B7 || cp == 0x2018 || cp == 0x2019 ||
                   cp == 0x2024 || cp == 0xFE52 || cp == 0xFF07 || cp == 0xFF0E || cp == 0x00AD;
    }
}

// Capital sigma lower-cases to final sigma at the end of a word (preceded by a cased letter,
// not followed by one), as the Unicode special-casing rules say.
bool final_sigma(const std::u32string& cps, std::size_t at) {
    // Only the nearest character that is not ignorable decides. In "ΟΔΟΣ" the sigma follows a
    // cased letter and ends the text, so it is final; in "ΣΑ" nothing precedes it, so it is not.
    std::size_t j = at;
    bool before = false;
    while (j > 0) {
        --j;
        if (is_case_ignorable(cps[j])) continue;
        before = is_cased(cps[j]);
        break;
    }
    if (!before) {
        return false;
    }
    for (std::size_t k = at + 1; k < cps.size(); ++k) {
        if (is_case_ignorable(cps[k])) continue;
        return !is_cased(cps[k]);
    }
    return true;
}

}  // namespace

// The separators 1C to 1F count as white space here, but the zero-width space U+200B does not and
// survives trimming.
bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // ASCII eight bytes at a time: request texts of megabytes are checked whole.
        if (i + 8 <= s.size()) {
            std::uint64_t word;
            // memcpy reads the eight bytes at any alignment; the mask tests the top bit of each,
            // so byte order does not matter.
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const Decoded d = decode(s, i);
        if (!d.valid) {
            return false;
        }
        i += d.len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    if (valid_utf8(s)) {
        return std::string(s);
    }
    return from_code_points(to_code_points(s));
}

// A bad sequence counts as one, which agrees with the length of to_code_points.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        i += decode(s, i).len;
    }
    return n;
}

// Cuts between decoded units, so no valid character is split; a text shorter than n is returned
// whole.
std::string cut_code_points(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        i += decode(s, i).len;
    }
    return std::string(s.substr(0, i));
}

std::string clean_text(std::string_view s, std::size_t max_len) {
    std::u32string cps = to_code_points(s);
    for (char32_t& cp : cps) {
        // Controls become spaces before the collapse, so a zero byte between two words separates
        // them instead of joining them.
        if (is_cc(cp)) {
            cp = U' ';
        }
    }
    return collapse_trim_cut(cps, max_len);
}

std::string clean_text_c0(std::string_view s, std::size_t max_len) {
    std::u32string cps = to_code_points(s);
    for (char32_t& cp : cps) {
        // C1 controls (80 to 9F) are kept here, unlike in clean_text, except U+0085, which the
        // collapse treats as white space.
        if (cp <= 0x1F || cp == 0x7F) {
            cp = U' ';
        }
    }
    return collapse_trim_cut(cps, max_len);
}

std::string collapse_spaces(std::string_view s, std::size_t max_len) {
    return collapse_trim_cut(to_code_points(s), max_len);
}

std::string slug_for(std::string_view code) {
    // Lower-casing comes first, and the byte-wise swap after it cannot damage a multi-byte
    // character, since '_' and '.' are ASCII. "Ward_3.B" gives "ward-3-b".
    std::string out = unicode_lower(code);
    for (char& c : out)
        if (c == '_' || c == '.') c = '-';
    return out;
}

// The result points into s, so the caller must keep those bytes alive. A bad sequence at either
// end stops the trimming there.
std::string_view trim_view(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b) {
        const Decoded d = decode(s, a);
        if (!d.valid || !is_unicode_space(d.cp)) break;
        a += d.len;
    }
    while (b > a) {
        // The last character starts at most three continuation bytes before the end.
        std::size_t start = b - 1;
        while (start > a && b - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // The view ends at b so that decode cannot read into what was already trimmed. The length
        // test catches stray continuation bytes: for 20 80 the walk back lands on the space, but 0
        // + 1 is not 2, so nothing is removed.
        const Decoded d = decode(s.substr(0, b), start);
        if (!d.valid || start + d.len != b || !is_unicode_space(d.cp)) break;
        b = start;
    }
    return s.substr(a, b - a);
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[end] is the first byte left out, and exists because s is longer than max_bytes. For 61 C3
    // A9 with a limit of 2 it is A9, so end moves back to 1 and only "a" remains.
    std::size_t end = max_bytes;
    // Back to the first byte of the character that the cut falls in (or after).
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string trim(std::string_view s) {
    // Valid text (the common case) is trimmed as it stands, without a copy of its code points.
    if (valid_utf8(s)) return std::string(trim_view(s));
    // Text with bad sequences is rebuilt, so they come out as U+FFFD rather than as the original
    // bytes.
    const std::u32string cps = to_code_points(s);
    std::size_t a = 0, b = cps.size();
    while (a < b && is_unicode_space(cps[a])) ++a;
    while (b > a && is_unicode_space(cps[b - 1])) --b;
    return from_code_points(cps.substr(a, b - a));
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Bytes of 80 and above are left alone, so multi-byte characters stay intact.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string unicode_lower(std::string_view s) {
    // ASCII has no other lower-case mapping than A-Z: most cells and names are lowered here
    // without decoding them.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return lower_ascii(s);
    const std::u32string cps = to_code_points(s);
    std::u32string out;
    out.reserve(cps.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (cp == 0x0130) {
            // The one character whose full lower-case mapping is two characters.
            out.push_back(U'i');
            out.push_back(0x0307);
        } else if (cp == 0x03A3) {
            // The context is read from the unchanged input, because the choice also depends on
            // characters not yet lowered.
            out.push_back(final_sigma(cps, i) ? 0x03C2 : 0x03C3);
        } else {
            // utf8proc_tolower maps one code point to one, which is why the longer mapping is
            // handled separately above.
            out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        }
    }
    return from_code_points(out);
}

// Folding can lengthen text: "ß" becomes "ss". Both sides of a comparison must be folded.
std::string unicode_casefold(std::string_view s) {
    return utf8proc_apply(s, UTF8PROC_STABLE | UTF8PROC_CASEFOLD);
}

// Compatibility forms are replaced and accents split off: the ligature U+FB01 becomes "fi", and
// U+00E9 becomes "e" followed by U+0301.
std::string nfkd(std::string_view s) {
    return utf8proc_apply(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

namespace {

// Python's str.isprintable() for one character: false for the categories Cc, Cf, Cs, Co, Cn,
// Zl, Zp and Zs, except the ASCII space.
bool python_printable(char32_t cp) {
    // The ASCII space is itself of category Zs, so it must be accepted before the switch.
    if (cp == U' ') return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::string python_repr(std::string_view s) {
    const std::u32string cps = to_code_points(s);
    const bool has_single = cps.find(U'\'') != std::u32string::npos;
    const bool has_double = cps.find(U'"') != std::u32string::npos;
    // Double quotes are used only when they save escaping: it's is wrapped in double quotes, but
    // text holding both kinds gets single quotes, with its single ones escaped.
    const char32_t quote = has_single && !has_double ? U'"' : U'\'';
    std::string out(1, static_cast<char>(quote));
    // The longest form, \U and eight digits, takes 10 characters and a terminator.
    char buf[16];
    for (char32_t cp : cps) {
        if (cp == quote || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F || (cp > 0x7F && !python_printable(cp))) {
            const char* form = cp <= 0xFF ? "\\x%02x" : cp <= 0xFFFF ? "\\u%04x" : "\\U%08x";
            std::snprintf(buf, sizeof buf, form, static_cast<unsigned>(cp));
            out += buf;
        } else {
            out += from_code_points(std::u32string(1, cp));
        }
    }
    out += static_cast<char>(quote);
    return out;
}

// Combining marks are not word characters, so an "e" followed by U+0301 ends a word at the "e".
bool is_word_char(char32_t cp) {
    if (cp == U'_') return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

std::string replace_whole_words(std::string_view text,
                                const std::function<std::optional<std::string>(std::string_view)>& swap) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode(text, i);
        // A bad sequence decodes to U+FFFD, a symbol, so it separates words and its original bytes
        // are copied through.
        if (!is_word_char(d.cp)) {
            out.append(text.substr(i, d.len));
            i += d.len;
            continue;
        }
        std::size_t end = i + d.len;
        while (end < text.size()) {
            const Decoded next = decode(text, end);
            if (!is_word_char(next.cp)) break;
            end += next.len;
        }
        // swap sees the longest run of word characters, so a rule for "cat" leaves "cats" alone.
        // The view is into text, and an empty optional keeps the word.
        const std::string_view word = text.substr(i, end - i);
        if (auto replacement = swap(word)) out += *replacement;
        else out.append(word);
        // Continues after the original word; a replacement is never scanned again.
        i = end;
    }
    return out;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // The five characters are ASCII, so going by bytes is enough, and each input byte is handled
    // once, so the "&" of an entity just written is not escaped again.
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// Code points of numeric type Digit (Unicode 14): digits that are not decimal digits of a script.
constexpr std::pair<char32_t, char32_t> kDigitTypeRanges[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0x1369, 0x1371},   {0x19DA, 0x19DA},   {0x2070, 0x2070},
    {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2460, 0x2468},   {0x2474, 0x247C},   {0x2488, 0x2490},
    {0x24EA, 0x24EA},   {0x24F5, 0x24FD},   {0x24FF, 0x24FF},   {0x2776, 0x277E},   {0x2780, 0x2788},
    {0x278A, 0x2792},   {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A},
};

bool is_digit_char(char32_t cp) {
    if (cp >= '0' && cp <= '9') return true;
    if (cp < 0x80) return false;
    // Decimal digits of other scripts come from the category; the table adds forms such as
    // superscripts and circled digits. Fractions and Roman numerals match neither.
    if (utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND) return true;
    for (const auto& [lo, hi] : kDigitTypeRanges)
        if (cp >= lo && cp <= hi) return true;
    return false;
}

}  // namespace

std::size_t count_digit_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode(s, i);
        if (d.valid && is_digit_char(d.cp)) ++n;
        i += d.len;
    }
    return n;
}

std::string username_base(std::string_view name, std::size_t cut) {
    const std::string lower = unicode_lower(name);
    std::string out;
    // Works like the held-back space above: a separator is written only between kept characters.
    // "Ann O'Neil" gives "ann_o_neil", and the bytes of a non-ASCII letter count as a gap, so
    // "José" gives "jos".
    bool gap = false;
    for (char c : lower) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !out.empty()) out.push_back('_');
            gap = false;
            out.push_back(c);
        } else {
            gap = true;
        }
    }
    // Only ASCII is left by now, so a cut in bytes cannot split a character.
    if (out.size() > cut) out.resize(cut);
    // Tested after the cut, so a cut of 0 gives the fallback too, and the fallback itself is not
    // shortened.
    return out.empty() ? std::string("canvasser") : out;
}

}  // namespace canvass::core
