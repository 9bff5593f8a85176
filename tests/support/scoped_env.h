// Sets and unsets environment variables for one test and puts the previous values back after.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace canvass::testing {

class ScopedEnv {
public:
    using Entry = std::pair<std::string, std::optional<std::string>>;  // nullopt unsets

    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<Entry> entries);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value);
    void unset(const std::string& name) { set(name, std::nullopt); }

private:
    std::vector<Entry> saved_;  // first value seen for each name, restored in reverse order
};

}  // namespace canvass::testing
