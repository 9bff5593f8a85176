// Feeds arbitrary bytes to the station's readers of outside release text: an update server's
// manifest answer (UTF-8 and JSON reading, the manifest check, the archive's address beside it,
// version order) and, with a first byte of 'H', a Host header as the phone front reads it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "release/front.h"
#include "release/manifest.h"
#include "release/update.h"

using namespace canvass;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (!bytes.empty() && bytes[0] == 'H') {
        const std::string host = release::front_host(bytes.substr(1));
        const std::string https = release::https_address(host, 8443);
        if (https.rfind("https://", 0) != 0 || https.back() != '/') __builtin_trap();
        return 0;
    }
    nlohmann::json m;
    try {
        m = release::parse_manifest_bytes(bytes.substr(0, release::MAX_MANIFEST_BYTES));
    } catch (const std::runtime_error&) {
        return 0;
    }
    static const std::string key(32, '\x07');
    const bool valid = release::verify_manifest_with(m, key);
    if (m.is_object() && m.contains("version")) (void)(release::vtuple(m["version"]) < release::vtuple(nlohmann::json("1.2")));
    if (m.is_object() && m.contains("file") && m["file"].is_string()) {
        const std::string url = release::resolve_beside("https://hq.example/dl/CODE/latest.json?x=1", m["file"]);
        if (url.rfind("https://hq.example/", 0) != 0) __builtin_trap();
    }
    if (valid) (void)release::sign_text(m);
    return 0;
}
