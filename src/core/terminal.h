// Lines typed on a terminal without echo (passwords), and lines read from a pipe, both bounded.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace canvass::core {

struct TypedLine {
    enum class End {
        line,         // a whole line (its line break dropped) or the text before the end of input
        nothing,      // the input ended before anything was typed
        too_long,     // more than the limit before the line break (the rest of the line is read and dropped)
        interrupted,  // Ctrl+C (SIGINT), SIGTERM or SIGHUP while waiting
    };
    End end = End::nothing;
    std::string text;  // a trailing carriage return is dropped with the line break
};

// Shows `prompt` on `prompt_fd` once echo is off (what is typed after it is never echoed), then
// reads one line from the terminal `fd` and ends the prompt's line. Echo and the signal handling
// are put back on every way out, so a Ctrl+C at the prompt leaves the terminal as it was (the
// caller then ends the program).
TypedLine read_hidden_line(int fd, std::string_view prompt, int prompt_fd, std::size_t max_bytes);
// Reads one line from `fd` (a pipe or a file), at most `max_bytes` of it kept.
TypedLine read_line(int fd, std::size_t max_bytes);

}  // namespace canvass::core
