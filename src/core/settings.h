// Settings are environment variables. One reader per rule, so every module applies the same rule.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace canvass::core {

// A setting whose bad value must stop the start-up.
struct SettingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The raw value; nullopt when unset.
std::optional<std::string> env_get(const std::string& name);
// The raw value read in place, without a copy (null when unset), for readers on every request
// that compare it with what they read last; valid until the variable is next set.
const char* env_peek(const char* name);
// Sets or unsets (nullopt) a variable of this process.
void env_set(const std::string& name, const std::optional<std::string>& value);

// Text with a default used only when the variable is unset (an empty value is kept).
std::string setting_text(const std::string& name, const std::string& def = "");
// Text with a default used when the variable is unset or empty.
std::string setting_text_nonempty(const std::string& name, const std::string& def = "");
// Whole number clamped into [lo, hi]; unset or unparsable gives def.
std::int64_t setting_int_clamped(const std::string& name, std::int64_t def, std::int64_t lo, std::int64_t hi);
// Whole number; unset, unparsable or outside [lo, hi] gives def.
std::int64_t setting_int_or_default(const std::string& name, std::int64_t def, std::int64_t lo, std::int64_t hi);
// The same for a name written in the code, read in place (nothing copied): for readers on every
// request.
std::int64_t setting_int_or_default(const char* name, std::int64_t def, std::int64_t lo, std::int64_t hi);
// Whole number; unset gives def; unparsable or outside [lo, hi] throws SettingError naming the setting.
std::int64_t setting_int_strict(const std::string& name, std::int64_t def, std::int64_t lo, std::int64_t hi);
// On only when the value is exactly `on_value` (by default "1").
bool setting_flag(const std::string& name, const std::string& on_value = "1");
// True when set and not empty.
bool setting_present(const std::string& name);

// The voting system's base address when URNWELL_URL is unset: the voting system on this machine.
inline constexpr const char* kDefaultUrnwellUrl = "http://127.0.0.1:3000";
// URNWELL_URL exactly as written (an empty value kept); kDefaultUrnwellUrl when unset.
std::string urnwell_url_setting();

}  // namespace canvass::core
