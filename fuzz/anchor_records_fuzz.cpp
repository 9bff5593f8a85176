// Feeds arbitrary bytes to result anchoring's readers of outside data: agents' key and signature
// texts, posted counts (JSON bodies) and the chain file. The input's first line is a key text, the
// second a signature text, the rest both a count body and the chain file's contents.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "anchoring/chain.h"
#include "anchoring/records.h"
#include "core/clock.h"
#include "fuzz_folder.h"

using namespace canvass;
namespace fs = std::filesystem;

namespace {

std::string_view take_line(std::string_view& rest) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzzing::ProcessFolder folder("canvass-anchor-fuzz");
    static std::mutex mu;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string key(take_line(rest));
    const std::string sig(take_line(rest));

    anchoring::load_p256(anchoring::Json(key));
    anchoring::verify_sig(anchoring::Json(key), rest, anchoring::Json(sig));

    const auto body = anchoring::Json::parse(rest, nullptr, false);
    if (!body.is_discarded() && body.is_object()) {
        const auto names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id", "candidates"});
        const sql::Row election(names, {std::int64_t{1}, std::string(R"(["Ann","Bo"])")});
        if (const auto built = anchoring::build_core(election, 2, body); built.core) anchoring::result_hash_of(*built.core);
    }

    const fs::path file = folder.dir / "anchor_chain.jsonl";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << rest;
    anchoring::FileChain chain(file, mu, core::system_clock());
    chain.verify();
    chain.get(sig);
    try {
        chain.anchor("result", anchoring::Json::object());
    } catch (const anchoring::ChainError&) {
        // a damaged last line is refused, never appended to
    }
    return 0;
}
