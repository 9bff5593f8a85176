// Feeds arbitrary text, as a bulk account request's "text" member brings it, to the reading of
// people's names. A refusal is an answer; any other error, or a name that is empty, longer than
// 80 characters or holds a line break or control character, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "hq/field/frame.h"
#include "hq/planning/bulk.h"

using namespace canvass::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = canvass::core::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const auto names = planning::_people(nlohmann::json{{"text", text}});
        if (names.empty() || names.size() > planning::MAX_PEOPLE) std::abort();
        for (const auto& n : names) {
            if (n.empty() || canvass::core::code_points(n) > 80 || !canvass::core::valid_utf8(n)) std::abort();
            for (unsigned char c : n)
                if (c < 0x20 || c == 0x7F) std::abort();
            if (n.find(',') != std::string::npos) std::abort();
        }
    } catch (const field::Deny&) {
    }
    return 0;
}
