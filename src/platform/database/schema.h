// The platform database's schema text: every table, index, trigger function and trigger that
// headquarters keeps in PostgreSQL. Idempotent; run whole by platform_ready.
#pragma once
#include <string>

namespace canvass::store {

// A polling-station code: 1 to 39 characters, the first an ASCII letter or digit, the rest
// ASCII letters, digits, underscores, dots or hyphens. The registry validates with the same text.
inline constexpr const char* STATION_CODE_RE = "^[A-Za-z0-9][A-Za-z0-9_.-]{0,38}$";

// The whole schema as one multi-statement text, without transaction control, so the server
// applies it as one unit.
const std::string& platform_schema();

}  // namespace canvass::store
