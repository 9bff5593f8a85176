// Feeds arbitrary bodies of the language model's 200 answers to the reader of their text.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "assist/model.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    try {
        const auto text = canvass::assist::answer_text(body);
        // A text is trimmed, never empty, and whole UTF-8 (it is written into JSON answers).
        if (text && (text->empty() || *text != canvass::core::trim(*text) || !canvass::core::valid_utf8(*text)))
            __builtin_trap();
    } catch (const std::runtime_error&) {
        // A body that is not JSON or not of the answer's shape is a failed call, never a crash.
    }
    return 0;
}
