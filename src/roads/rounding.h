// Rounding map coordinates to a few decimals, fast. The result is exactly the double that
// core::round_half_even gives (the nearest number with that many decimals to the value as
// stored, an exact tie going to the even digit), without printing and parsing each number.
#pragma once
#include <cstdint>

namespace canvass::roads {

struct Rounded {
    double value = 0;          // the rounded number
    std::int64_t scaled = 0;   // value × 10^decimals, a whole number
};

// `decimals` from 0 to 9.
Rounded round_decimals(double x, int decimals);

}  // namespace canvass::roads
