/*
 * Rounds by way of core::round_half_even and derives the scaled whole number from that, giving 0
 * where it is not finite or reaches 2^62.
 */
#include "roads/rounding.h"

#include "core/numbers.h"

namespace canvass::roads {

Rounded round_decimals_exact(double x, int decimals) {
    const double value = core::round_half_even(x, decimals);
    const double scaled = value * std::pow(10.0, decimals);
    return {value, std::fabs(scaled) < 0x1p62 ? static_cast<std::int64_t>(std::nearbyint(scaled)) : 0};
}

}  // namespace canvass::roads
