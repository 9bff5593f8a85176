#include "roads/rounding.h"

#include <cmath>

#include "core/numbers.h"

namespace canvass::roads {
namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr double kLargest = 0x1p52;  // past this a double has no fraction left to round

}  // namespace

Rounded round_decimals(double x, int decimals) {
    const double p = kPow10[decimals < 0 ? 0 : decimals > 9 ? 9 : decimals];
    const double y = x * p;
    if (std::fabs(y) < kLargest) {
        // y is the exact product rounded once, so it lies within |y|·2^-53 of it: unless a tie
        // (a half) lies that close, the nearest whole number to y is the nearest to the exact
        // product. That whole number and 10^k are both exact doubles, so their quotient is the
        // double nearest to the decimal number, which is what printing and parsing give.
        const double fraction = std::fabs(y - std::trunc(y));
        if (std::fabs(fraction - 0.5) > std::fabs(y) * 0x1p-50 + 0x1p-60) {
            const double whole = std::nearbyint(y);
            return {whole / p, static_cast<std::int64_t>(whole)};
        }
    }
    // Within a hair of a tie, or too large to scale: decide on the exact binary value.
    const double value = core::round_half_even(x, decimals);
    const double scaled = value * p;
    return {value, std::fabs(scaled) < 0x1p62 ? static_cast<std::int64_t>(std::nearbyint(scaled)) : 0};
}

}  // namespace canvass::roads
