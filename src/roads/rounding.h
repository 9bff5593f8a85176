// Rounding map coordinates to a few decimals, fast. The result is exactly the double that
// core::round_half_even gives (the nearest number with that many decimals to the value as
// stored, an exact tie going to the even digit), without printing and parsing each number:
// scaled by 10^k, the nearest whole number decided on the exact product, divided back.
#pragma once
#include <cmath>
#include <cstdint>

namespace canvass::roads {

struct Rounded {
    double value = 0;          // the rounded number
    std::int64_t scaled = 0;   // value × 10^decimals, a whole number
};

// The printed-and-parsed path, for numbers too large to scale and for those not finite.
Rounded round_decimals_exact(double x, int decimals);

// `decimals` from 0 to 9.
inline Rounded round_decimals(double x, int decimals) {
    constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const double p = kPow10[decimals < 0 ? 0 : decimals > 9 ? 9 : decimals];
    const double y = x * p;
    if (!(std::fabs(y) < 0x1p52)) return round_decimals_exact(x, decimals);
    // y is the exact product x·10^k rounded once. Every half lies on a double here, so when y is
    // not a half itself the product and y lie on the same side of every half and round to the
    // same whole number. When y is a half, the product's rounding error, which fma gives exactly,
    // says on which side the product lies (none: an exact tie, to even).
    double whole;
    if (std::fabs(y - std::trunc(y)) != 0.5) {
        whole = std::nearbyint(y);
    } else {
        const double error = std::fma(x, p, -y);
        whole = error > 0 ? std::ceil(y) : error < 0 ? std::floor(y) : std::nearbyint(y);
    }
    // The whole number and 10^k are exact doubles, so their quotient is the double nearest to the
    // decimal number, which is what printing and parsing it give.
    return {whole / p, static_cast<std::int64_t>(whole)};
}

}  // namespace canvass::roads
