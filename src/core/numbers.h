// Number rules: rounding half to even on the exact binary value, strict parsers, range checks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace canvass::core {

// Formats with "%.*f" and parses back: rounds the exact binary value (2.675 -> 2.67).
double round_half_even(double x, int digits);
// The digits "%.*f" prints for |x| with `digits` (0 to 15) decimals, as one whole number: |x| *
// 10^digits rounded on the exact binary value, an exact half to the even one. Nothing when x is
// not finite or that number reaches 2^53.
std::optional<std::uint64_t> scaled_digits(double x, int digits);
// Appends x as "%.*f" writes it with `digits` decimals, whole however long: a number far out of
// range (a coordinate typed wildly) prints hundreds of digits, and a text cut short would name
// another number.
void append_fixed(std::string& out, double x, int digits);

// Optional sign, decimal digits only; no blanks, no "+"/"-" alone, no separators, must fit int64.
std::optional<std::int64_t> parse_int_strict(std::string_view text);
// The same after removing white space at both ends (" 50 " reads as 50), as settings are read.
std::optional<std::int64_t> parse_int_trimmed(std::string_view text);
// Non-negative decimal digits only (no sign); must fit int64.
std::optional<std::int64_t> parse_uint_strict(std::string_view text);
// Decimal number: optional sign, digits, optional fraction and exponent. Refuses hex floats,
// digit separators, blanks, "inf" and "nan". Result is finite.
std::optional<double> parse_decimal_strict(std::string_view text);
// A number as a query value reads: white space around it allowed, the decimal form of
// parse_decimal_strict, the words "nan", "inf" and "infinity" in any case and with a sign, and a
// decimal too large for a double as an infinity. The words and the overflow give numbers that
// are not finite, which the caller's range test then refuses. Anything else gives nothing.
std::optional<double> parse_float(std::string_view text);
// lo <= x <= hi; NaN fails.
bool in_range(double x, double lo, double hi);
// a + b and a * b, stopping at the ends of the 64-bit range instead of wrapping round.
std::int64_t add_saturating(std::int64_t a, std::int64_t b);
std::int64_t multiply_saturating(std::int64_t a, std::int64_t b);

}  // namespace canvass::core
