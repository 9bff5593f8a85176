/*
 * Reads settings from the process environment and applies one rule per reader to a value that is
 * absent, malformed or out of range. Text, flag and most integer readers start from env_get, which
 * copies the value; the integer reader taking a plain C string looks at the environment directly.
 * Nothing is cached, so a change made by env_set shows in the next read.
 */
#include "core/settings.h"

#include <cstdlib>

#include "core/numbers.h"

namespace canvass::core {

std::optional<std::string> env_get(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

const char* env_peek(const char* name) { return std::getenv(name); }

void env_set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::string setting_text(const std::string& name, const std::string& def) {
    return env_get(name).value_or(def);
}

std::string setting_text_nonempty(const std::string& name, const std::string& def) {
    auto value = env_get(name);
    if (!value || value->empty()) {
        return def;
    }
    return *value;
}

std::int64_t setting_int_clamped(const std::string& name, std::int64_t def, std::int64_t lo, std::int64_t hi) {
    auto raw = env_get(name);
    if (!raw) {
        return def;
    }
    auto value = parse_int_trimmed(*raw);
    if (!value) {
        return def;
    }
    // With limits 1 and 10, "50" gives 10 and "-3" gives 1, while "abc" has already returned def,
    // which is not clamped itself.
    if (*value < lo) {
        return lo;
    }
    if (*value > hi) {
        return hi;
    }
    return *value;
}

std::int64_t setting_int_or_default(const std::string& name, std::int64_t def, std::int64_t lo, std::int64_t hi) {
    // c_str() selects the const char* overload below; passing name itself would call this function
    // again without end.
    return setting_int_or_default(name.c_str(), def, lo, hi);
}

std::int64_t setting_int_or_default(const char* name, std::int64_t def, std::int64_t lo, std::int64_t hi) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return def;
    }
    auto value = parse_int_trimmed(raw);
    // Unlike the clamped reader, a number outside the limits is discarded: "50" with limits 1 and
    // 10 gives def, not 10.
    if (!value || *value < lo || *value > hi) {
        return def;
    }
    return *value;
}

std::int64_t setting_int_strict(const std::string& name, std::int64_t def, std::int64_t lo, std::int64_t hi) {
    auto raw = env_get(name);
    if (!raw) {
        return def;
    }
    auto value = parse_int_trimmed(*raw);
    if (!value) {
        throw SettingError(name + " must be a whole number.");
    }
    if (*value < lo || *value > hi) {
        throw SettingError(name + " must be between " + std::to_string(lo) + " and " + std::to_string(hi) + ".");
    }
    return *value;
}

bool setting_flag(const std::string& name, const std::string& on_value) {
    auto value = env_get(name);
    // The comparison is exact, so with "1" expected neither "true" nor "1 " turns the flag on.
    return value && *value == on_value;
}

bool setting_present(const std::string& name) {
    auto value = env_get(name);
    return value && !value->empty();
}

std::string urnwell_url_setting() { return setting_text("URNWELL_URL", kDefaultUrnwellUrl); }

}  // namespace canvass::core
