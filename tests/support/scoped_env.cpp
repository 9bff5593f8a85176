/*
 * Changes variables through the core environment calls, keeping what each name held before its
 * first change so that destruction can undo them, latest name first.
 */
#include "support/scoped_env.h"

#include <algorithm>

#include "core/settings.h"

namespace canvass::testing {

ScopedEnv::ScopedEnv(std::initializer_list<Entry> entries) {
    for (const auto& [name, value] : entries) {
        set(name, value);
    }
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        core::env_set(it->first, it->second);
    }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // Setting A to 1, then 2, saves only what preceded 1.
    const bool known = std::any_of(saved_.begin(), saved_.end(), [&](const Entry& e) { return e.first == name; });
    if (!known) {
        saved_.emplace_back(name, core::env_get(name));
    }
    core::env_set(name, value);
}

}  // namespace canvass::testing
