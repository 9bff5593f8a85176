#include "core/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.h"

namespace canvass::core {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, at least one, and fits int64 with the given sign.
std::optional<std::int64_t> parse_digits(std::string_view digits, bool negative) {
    if (digits.empty()) {
        return std::nullopt;
    }
    for (char c : digits) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
    }
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    for (char c : digits) {
        const int d = c - '0';
        if (value < (INT64_MIN + d) / 10) {
            return std::nullopt;
        }
        value = value * 10 - d;
    }
    if (!negative) {
        if (value == INT64_MIN) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}
}  // namespace

std::optional<std::uint64_t> scaled_digits(double x, int digits) {
    static constexpr std::uint64_t kPow10[] = {1,           10,           100,           1000,           10000,
                                               100000,      1000000,      10000000,      100000000,      1000000000,
                                               10000000000, 100000000000, 1000000000000, 10000000000000, 100000000000000,
                                               1000000000000000};
    constexpr std::uint64_t kLimit = 1ULL << 53;
    if (!std::isfinite(x) || digits < 0 || digits > 15) return std::nullopt;
    x = std::fabs(x);
    if (x >= static_cast<double>(kLimit)) return std::nullopt;
    // x is m * 2^e exactly, with m a whole number below 2^53.
    int e = 0;
    const double frac = std::frexp(x, &e);
    const auto m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    e -= 53;
    // m * 10^digits < 2^53 * 10^15 < 2^103: exact in 128 bits.
    const unsigned __int128 n = static_cast<unsigned __int128>(m) * kPow10[digits];
    unsigned __int128 q = 0;
    if (e >= 0) {
        if (n != 0 && e >= 75) return std::nullopt;  // n * 2^e is far past 2^53
        q = n << e;
    } else if (-e < 110) {
        const int s = -e;
        q = n >> s;
        const unsigned __int128 rest = n & ((static_cast<unsigned __int128>(1) << s) - 1);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (s - 1);
        if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }  // else below 2^-6 of a unit in the last decimal: rounds to 0
    if (q >= kLimit) return std::nullopt;
    return static_cast<std::uint64_t>(q);
}

double round_half_even(double x, int digits) {
    if (!std::isfinite(x)) {
        return x;
    }
    if (digits < 0) {
        digits = 0;
    }
    // Most values need no printing: the rounded digits are worked out exactly, and their
    // quotient by a power of ten (both exact doubles) is the double nearest to that decimal,
    // which is what reading the printed text gives.
    if (const auto q = scaled_digits(x, digits)) {
        static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const double r = static_cast<double>(*q) / kPow10[digits];
        return std::signbit(x) ? -r : r;
    }
    // "%.*f" prints the exact binary value correctly rounded (half to even on exact ties), so
    // 2.675 (really 2.67499999...) becomes 2.67. Scaling by 10^n first would round a different number.
    char small[64];
    const int size = std::snprintf(small, sizeof small, "%.*f", digits, x);
    double out = 0;
    if (static_cast<std::size_t>(size) < sizeof small) {
        std::from_chars(small, small + size, out);
        return out;
    }
    std::vector<char> buf(static_cast<std::size_t>(size) + 1);
    std::snprintf(buf.data(), buf.size(), "%.*f", digits, x);
    std::from_chars(buf.data(), buf.data() + size, out);
    return out;
}

void append_fixed(std::string& out, double x, int digits) {
    char small[64];
    const int size = std::snprintf(small, sizeof small, "%.*f", digits, x);
    if (size < 0) return;
    if (static_cast<std::size_t>(size) < sizeof small) {
        out.append(small, static_cast<std::size_t>(size));
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(size) + 1);
    std::snprintf(out.data() + at, static_cast<std::size_t>(size) + 1, "%.*f", digits, x);
    out.resize(at + static_cast<std::size_t>(size));
}

std::optional<std::int64_t> parse_int_strict(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    return parse_digits(text, negative);
}

std::optional<std::int64_t> parse_int_trimmed(std::string_view text) {
    return parse_int_strict(trim(text));
}

std::optional<std::int64_t> parse_uint_strict(std::string_view text) {
    return parse_digits(text, false);
}

std::optional<double> parse_decimal_strict(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    while (i < n && is_digit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && is_digit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        std::size_t exp_digits = 0;
        while (i < n && is_digit(text[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) {
            return std::nullopt;
        }
    }
    if (i != n) {
        return std::nullopt;
    }
    // from_chars takes no leading "+" but is locale independent; the syntax was checked above.
    std::string_view body = text;
    if (!body.empty() && body.front() == '+') {
        body.remove_prefix(1);
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Overflow is refused; underflow reads as the nearest tiny value or zero.
        const std::string copy(body);
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parse_float(std::string_view text) {
    const std::string t = trim(text);
    if (auto v = parse_decimal_strict(t)) {
        return v;
    }
    std::string_view body = t;
    const bool negative = !body.empty() && body.front() == '-';
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        body.remove_prefix(1);
    }
    const std::string word = lower_ascii(body);
    if (word == "nan") {
        return std::nan("");
    }
    if (word == "inf" || word == "infinity") {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    // The decimal form refused only for its size: an overflow reads as an infinity.
    if (body.empty() || body.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isinf(v)) {
        return std::nullopt;
    }
    return v;
}

bool in_range(double x, double lo, double hi) {
    return x >= lo && x <= hi;
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b < 0 ? INT64_MIN : INT64_MAX;
    return out;
}

std::int64_t multiply_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
    return out;
}

}  // namespace canvass::core
