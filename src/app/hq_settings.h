// Every setting the headquarters service reads, with one line on what it does and its default:
// what `hq-server --help` prints and what the README's table of settings lists.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace canvass::app {

struct SettingLine {
    std::string_view name;
    std::string_view line;      // what it does, one line
    std::string_view fallback;  // what holds while it is unset
};

// In the order an operator meets them: listening, the platform database and keys, security,
// station databases, the voting system, maps, the language model, the rest.
std::span<const SettingLine> hq_settings();

// The text of `hq-server --help`: usage, the settings one a line, the fixed worker count.
std::string hq_server_help(std::size_t worker_threads);

}  // namespace canvass::app
