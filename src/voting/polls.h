// Poll times as the voting system takes them.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace canvass::voting {

struct TimeFormError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Milliseconds since 1970-01-01T00:00:00Z of "YYYY-MM-DDTHH:MM", "YYYY-MM-DDTHH:MM:SS",
// "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD HH:MM" (two digits each, a four-digit year). One trailing
// "Z" makes the time UTC; without it the time is this computer's local time. Anything else
// throws TimeFormError "Cannot parse datetime: '<text>'".
std::int64_t _iso_to_ms(const std::string& dt_str);

}  // namespace canvass::voting
