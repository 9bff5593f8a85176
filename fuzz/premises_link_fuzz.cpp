// Feeds arbitrary bytes to the premises link's own readers of outside text: the request's host
// as written into install scripts, the download route's code and file-name checks, the
// identifier checks, one-time code normalisation, and request bodies (the body rule, the text
// cleaning and the lifetime reader on every member). The first byte picks nothing: every reader
// sees the same bytes. A reader may refuse; anything else, or a result that breaks its rule, is a
// finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "store/premises_link/common.h"
#include "store/premises_link/install_codes.h"

using namespace canvass::store::premises_link;
using canvass::web::Json;

namespace {

bool root_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']' || c == '/';
}

void check_text_rules(std::string_view text) {
    canvass::web::Request r;
    r.scheme = "http";
    r.host = std::string(text);
    if (auto root = _plain_root(r)) {
        // Whatever passes goes into a shell line: nothing that could leave its quotes.
        for (char c : *root)
            if (!root_char(c)) __builtin_trap();
    }
    if (_TID(text) && text.size() < 24) __builtin_trap();
    if (_SAFE_ID(text) && (text.empty() || text.size() > 64)) __builtin_trap();
    if (_DL_FILE(text) && (text.find('/') != std::string_view::npos || text.find("..") == 0)) __builtin_trap();
    for (char c : _norm_code(Json(std::string(canvass::core::to_valid_utf8(text)))))
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) __builtin_trap();
}

void check_body(std::string_view bytes) {
    canvass::web::Request r;
    r.method = "POST";
    r.headers.set("Content-Type", "application/json");
    r.set_body(std::string(bytes));
    Json body;
    try {
        body = _body(r);
    } catch (const Deny& d) {
        if (d.code != 400) __builtin_trap();
        return;
    }
    if (!body.is_object()) __builtin_trap();
    for (const auto& [key, value] : body.items()) {
        const std::string cleaned = _clean(value, 40);
        if (canvass::core::code_points(cleaned) > 40) __builtin_trap();
        const auto n = _lifetime(body, key.c_str(), 30, 5, 1440);
        if (n < 5 || n > 1440) __builtin_trap();
        (void)_whole(value);
        (void)_text_member(body, key.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1 << 16)) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_text_rules(bytes);
    check_body(bytes);
    return 0;
}
