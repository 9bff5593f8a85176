// Cleaning of one free-text value of the planning tools (request members and file cells):
// a value that counts as false becomes "", any other its text form; control characters
// U+0000-U+001F and U+007F become spaces, runs of Unicode white space one space, the ends are
// trimmed and only then the text is cut to `n` code points (so it may end with a space).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace canvass::store::planning {

std::string _clean(const nlohmann::json& value, std::size_t n);
std::string _clean(std::string_view value, std::size_t n);

}  // namespace canvass::store::planning
