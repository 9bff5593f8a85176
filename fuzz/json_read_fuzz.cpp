// Feeds arbitrary bytes to the readers of JSON from outside (core/json_read.h) beside nlohmann's
// own parser: both must take and refuse the same texts (short of the nesting limit) and give the
// same value, the ordered reader the same members in the same order, and the members reader the
// same members as the whole document.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_read.h"

using namespace canvass;

namespace {

// The library's ordered parser looks each member up among all earlier ones: past this size a
// seed of many members would spend the run's time there.
constexpr std::size_t kOrderedCompareMax = 1 << 16;

std::size_t depth_of(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto plain = core::read_json(text);
    const auto ordered = core::read_ordered_json(text);
    if (plain.has_value() != ordered.has_value()) __builtin_trap();
    // No JSON text holds a raw NUL (not in a string, not between values), but the library's
    // parser takes one as the end of the text and reads only what comes before it.
    if (text.find('\0') != std::string_view::npos) {
        if (plain) __builtin_trap();
        return 0;
    }
    const core::Json library = core::Json::parse(text, nullptr, false);
    if (depth_of(text) <= core::MAX_JSON_DEPTH) {
        if (plain.has_value() == library.is_discarded()) __builtin_trap();
    } else if (plain) {
        __builtin_trap();
    }
    if (!plain) return 0;
    if (*plain != library) __builtin_trap();
    if (size <= kOrderedCompareMax && ordered->dump() != core::OrderedJson::parse(text).dump()) __builtin_trap();

    // Members by the names the sign-in readers ask for, and by the document's own first names
    // (each name asked once: a reader's names are distinct).
    std::vector<std::string> names = {"username", "station", "password"};
    if (plain->is_object())
        for (auto it = plain->begin(); it != plain->end() && names.size() < 8; ++it)
            if (std::find(names.begin(), names.end(), it.key()) == names.end()) names.push_back(it.key());
    const std::vector<std::string_view> views(names.begin(), names.end());
    const auto members = core::read_members(text, views, 64);
    if (!members || members->top != plain->type()) __builtin_trap();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& m = members->members[i];
        const auto found = plain->is_object() ? plain->find(names[i]) : plain->end();
        if (m.present() != (plain->is_object() && found != plain->end())) __builtin_trap();
        if (!m.present()) continue;
        const core::Json& v = *found;
        using K = core::JsonMember::Kind;
        switch (m.kind()) {
            case K::string:
                if (!v.is_string() || m.text() != v.get_ref<const std::string&>()) __builtin_trap();
                break;
            case K::number:
                if (m.number() != v) __builtin_trap();
                break;
            case K::boolean:
                if (!v.is_boolean() || m.flag() != v.get<bool>()) __builtin_trap();
                break;
            case K::null:
                if (!v.is_null()) __builtin_trap();
                break;
            case K::array:
            case K::object:
                if (v.is_array() != (m.kind() == K::array) || m.empty_container() != v.empty() || m.text().size() > 64)
                    __builtin_trap();
                break;
            default: __builtin_trap();
        }
    }
    return 0;
}
