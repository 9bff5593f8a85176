/*
 * Checks decimal rounding of doubles and the parsers that turn text into numbers. round_half_even
 * is held both to a hand-written table and to what printf prints, and scaled_digits, which gives
 * the rounded digits as one integer, is checked against the same printed text. The parsers range
 * from strict ones, which refuse blanks and non-finite results, to parse_float, which trims and
 * lets NaN and infinities through; in_range is then what turns those away.
 */
#include "core/numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace canvass::core {
namespace {

TEST(RoundHalfEven, RoundsTheExactBinaryValue) {
    struct Case {
        double x;
        int digits;
        double want;
    };
    // In 6.25 the tie stays on the even 2, while 1/16 to one place is 0.0625, past the halfway
    // point 0.05, so it goes up to 0.1.
    const Case cases[] = {
        {2.675, 2, 2.67},     // really 2.67499999..., so it goes down
        {0.0625, 3, 0.062},   // exact tie goes to the even digit
        {6.25, 1, 6.2},
        {1.0 / 16, 1, 0.1},
        {0.375, 2, 0.38},     // exact tie, even digit is 8
        {2.5, 0, 2.0},
        {3.5, 0, 4.0},
        {-2.675, 2, -2.67},
        {33.333333, 1, 33.3},
        {1e300, 2, 1e300},    // a value wider than any small buffer
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_half_even(c.x, c.digits), c.want) << c.x << " to " << c.digits;
    }
    // The result is negative zero, which compares equal to 0.0, so only the sign bit can show that
    // the sign was kept.
    EXPECT_TRUE(std::signbit(round_half_even(-0.001, 2)));
    EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
}

// The digits worked out without printing are the ones "%.*f" prints, and so is the rounded
// value: random coordinates and distances, exact ties (k / 64 and friends), tiny and
// subnormal values, and the edges of 2^53.
TEST(RoundHalfEven, DigitsWorkedOutMatchThePrintedOnes) {
    // A fixed seed makes a failure repeatable.
    std::mt19937_64 gen(20260301);
    std::uniform_real_distribution<double> coord(-180.0, 180.0), wide(-1e9, 1e9);
    std::vector<double> xs = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.015625, -0.015625, 1.0 / 64 * 3, 0.125, 0.375,
                              1e-300, -1e-300, 5e-324, 4503599627370495.5, 4503599627370497.0, 9007199254740991.0,
                              36.8219375, -1.2833325, 0.000005, 0.0000049999999999, 123456.789e-3};
    for (int i = 0; i < 2000; ++i) xs.push_back(coord(gen));
    for (int i = 0; i < 500; ++i) xs.push_back(wide(gen));
    // The cast drops the fraction, leaving a multiple of 1/64, which a double holds exactly. Such
    // a value has at most six decimals, so 0.015625 to five places is a true tie.
    for (int i = 0; i < 500; ++i) xs.push_back(static_cast<double>(static_cast<int>(coord(gen) * 64)) / 64);  // ties
    for (double x : xs) {
        for (int digits : {0, 1, 2, 3, 5, 6, 9, 15}) {
            // The largest double has 309 digits before the point; with sign, point, 15 places and
            // the terminator that makes 327 characters.
            char text[400];
            std::snprintf(text, sizeof text, "%.*f", digits, std::fabs(x));
            std::string printed(text);
            // Without the point the text is the scaled integer: 2.675 to two places prints "2.67"
            // and becomes 267.
            printed.erase(std::remove(printed.begin(), printed.end(), '.'), printed.end());
            const auto q = scaled_digits(x, digits);
            // Up to 15 digits stay below 2^53, so a result is required. Longer texts, leading zero
            // included, are left to the round_half_even check below, which runs for every pair.
            if (printed.size() <= 15) {
                ASSERT_TRUE(q.has_value()) << x << " to " << digits;
                EXPECT_EQ(*q, std::stoull(printed)) << x << " to " << digits;
            }
            // Printed again with its sign, since the text above was made from the absolute value.
            std::snprintf(text, sizeof text, "%.*f", digits, x);
            double want = 0;
            std::from_chars(text, text + std::strlen(text), want);
            const double got = round_half_even(x, digits);
            EXPECT_EQ(got, want) << x << " to " << digits;
            EXPECT_EQ(std::signbit(got), std::signbit(want)) << x << " to " << digits;
        }
    }
    EXPECT_FALSE(scaled_digits(9007199254740992.0, 0));  // 2^53
    // 1e10 scaled by 10^6 is 1e16, beyond 2^53 (about 9.007e15); 1.0 with 16 digits reaches the
    // same size.
    EXPECT_FALSE(scaled_digits(1e10, 6));
    EXPECT_FALSE(scaled_digits(std::numeric_limits<double>::infinity(), 2));
    EXPECT_FALSE(scaled_digits(1.0, 16));
}

TEST(StrictIntegers, AcceptOnlyPlainDecimalDigits) {
    EXPECT_EQ(parse_int_strict("42"), 42);
    EXPECT_EQ(parse_int_strict("-7"), -7);
    EXPECT_EQ(parse_int_strict("+7"), 7);
    EXPECT_EQ(parse_int_strict("007"), 7);
    EXPECT_EQ(parse_int_strict("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse_int_strict("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    // Values one past either end are refused, not clamped, and digits outside ASCII do not count
    // as digits.
    for (const char* bad : {"", "-", "+", " 1", "1 ", "1_000", "1,000", "0x10", "1.0", "1e3", "١٢",
                            "9223372036854775808", "-9223372036854775809", "--1"}) {
        EXPECT_EQ(parse_int_strict(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(parse_uint_strict("12"), 12);
    EXPECT_EQ(parse_uint_strict("+12"), std::nullopt);
    // Any sign is refused here, even where the value would be zero.
    EXPECT_EQ(parse_uint_strict("-0"), std::nullopt);
    EXPECT_EQ(parse_int_trimmed(" \t50\n"), 50);
    // Trimming touches the ends only; a blank between digits still fails.
    EXPECT_EQ(parse_int_trimmed(" 5 0 "), std::nullopt);
}

TEST(StrictDecimals, RefuseWhatIsNotAPlainFiniteNumber) {
    EXPECT_EQ(parse_decimal_strict("1.5"), 1.5);
    EXPECT_EQ(parse_decimal_strict("-0.25"), -0.25);
    EXPECT_EQ(parse_decimal_strict("+3"), 3.0);
    EXPECT_EQ(parse_decimal_strict(".5"), 0.5);
    EXPECT_EQ(parse_decimal_strict("5."), 5.0);
    EXPECT_EQ(parse_decimal_strict("1e3"), 1000.0);
    EXPECT_EQ(parse_decimal_strict("-36.8219"), -36.8219);
    EXPECT_EQ(parse_decimal_strict("1e-400"), 0.0);  // underflow reads as zero
    // Overflow is refused, although underflow above reads as zero.
    for (const char* bad : {"", " 1", "1 ", "0x1p3", "0x10", "1_000", "1,5", "nan", "NaN", "inf", "-Infinity",
                            "1e999", ".", "e5", "1e", "1e+", "+-1", "1.2.3"}) {
        EXPECT_EQ(parse_decimal_strict(bad), std::nullopt) << bad;
    }
}

TEST(QueryFloats, ReadWordsAndOverflowAsNonFiniteNumbers) {
    EXPECT_EQ(parse_float(" 12.5 "), 12.5);
    EXPECT_EQ(parse_float("-3"), -3.0);
    // The word is taken in any case, with a sign and with blanks around it. NaN never equals
    // itself, hence isnan.
    for (const char* nan_word : {"nan", "NaN", "-nan", " +NAN "}) {
        auto v = parse_float(nan_word);
        ASSERT_TRUE(v) << nan_word;
        EXPECT_TRUE(std::isnan(*v)) << nan_word;
    }
    EXPECT_EQ(parse_float("inf"), HUGE_VAL);
    EXPECT_EQ(parse_float("-Infinity"), -HUGE_VAL);
    EXPECT_EQ(parse_float("1e999"), HUGE_VAL);
    EXPECT_EQ(parse_float("-1e999"), -HUGE_VAL);
    // Text after an overflowing number still spoils it, as in "1e999x", and the hex and "nan(1)"
    // forms that strtod takes are refused.
    for (const char* bad : {"", " ", "abc", "0x1p3", "1e", "1.2.3", "infinite", "nan(1)", "1e999x", "--1"}) {
        EXPECT_EQ(parse_float(bad), std::nullopt) << bad;
    }
}

TEST(InRange, NanIsNeverInRange) {
    // Both bounds belong to the range. Every comparison with NaN is false, so a check written as
    // "not below and not above" would let NaN in.
    EXPECT_TRUE(in_range(-90, -90, 90));
    EXPECT_TRUE(in_range(90, -90, 90));
    EXPECT_FALSE(in_range(90.0001, -90, 90));
    EXPECT_FALSE(in_range(std::nan(""), -90, 90));
    EXPECT_FALSE(in_range(std::numeric_limits<double>::infinity(), -90, 90));
}

}  // namespace
}  // namespace canvass::core
