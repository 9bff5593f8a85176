/*
 * Turns one environment variable into a yes or no: " V2 " passes, unset fails.
 */
#include "runtime/station_mode.h"

#include "core/settings.h"
#include "core/text.h"

namespace canvass::runtime {

bool station_mode_enabled() {
    const auto raw = core::env_get("FIELD_API");
    return raw && core::unicode_lower(core::trim(*raw)) == "v2";
}

}  // namespace canvass::runtime
