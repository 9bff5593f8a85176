// Feeds arbitrary bytes to the door-step script text rules: as a model's answer (read, then
// tidied), as talking points for the English template, and as a request value to the cleaner.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "assist/model.h"
#include "core/text.h"
#include "hq/scripts/scripts.h"

namespace {

namespace scripts = canvass::store::scripts;
namespace core = canvass::core;

void check_tidy(const std::string& answer) {
    const std::string t = scripts::_tidy(answer);
    if (core::code_points(t) > scripts::MAX_SCRIPT || !core::valid_utf8(t)) __builtin_trap();
    for (char c : t)
        if (c == '*' || c == '_' || c == '#' || c == '`' || c == '>') __builtin_trap();
    if (core::code_points(t) < scripts::MAX_SCRIPT && t != core::trim(t))
        __builtin_trap();  // an answer short enough to stay whole is trimmed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = core::to_valid_utf8(bytes);
    check_tidy(text);
    try {
        if (const auto answer = canvass::assist::answer_text(bytes)) check_tidy(*answer);
    } catch (const std::runtime_error&) {
        // Not an answer of the service's shape: a failed call, never a crash.
    }

    const std::string points = scripts::_clean(nlohmann::json(text), scripts::MAX_POINTS + 1);
    if (core::code_points(points) > scripts::MAX_POINTS + 1 || !core::valid_utf8(points)) __builtin_trap();
    for (unsigned char c : points)
        if (scripts::_CTRL(c)) __builtin_trap();
    const std::string t = scripts::template_en(points, scripts::_clean(nlohmann::json(text), 60));
    if (!core::starts_with(t, "Hello, my name is [YOUR NAME] from ") ||
        !core::ends_with(t, " Thank you very much for your time.") || !core::valid_utf8(t))
        __builtin_trap();

    const auto value = nlohmann::json::parse(bytes, nullptr, false);
    if (!value.is_discarded()) {
        const std::string c = scripts::_clean(value, 40);
        if (core::code_points(c) > 40 || !core::valid_utf8(c)) __builtin_trap();
    }
    return 0;
}
