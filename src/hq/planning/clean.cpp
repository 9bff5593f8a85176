#include "hq/planning/clean.h"

#include "core/json_text.h"
#include "core/text.h"

namespace canvass::store::planning {

namespace {

// The text form of a value that counts as true: a text as it is, a number as Python writes it,
// true as "True", a list or object as its JSON text.
std::string clean_text_form(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return "True";
    return core::py_dumps(v, core::PyJsonOptions{.ensure_ascii = false});
}

}  // namespace

std::string _clean(const nlohmann::json& value, std::size_t n) {
    if (!core::truthy(value)) return {};
    return core::clean_text_c0(clean_text_form(value), n);
}

std::string _clean(std::string_view value, std::size_t n) {
    // Most cells are printable ASCII with single inner spaces: already clean, one byte a character.
    bool plain = value.empty() || (value.front() != ' ' && value.back() != ' ');
    for (std::size_t i = 0; plain && i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        plain = c >= 0x20 && c < 0x7F && !(c == ' ' && value[i + 1] == ' ');
    }
    if (plain) return std::string(value.substr(0, n));
    return core::clean_text_c0(value, n);
}

}  // namespace canvass::store::planning
