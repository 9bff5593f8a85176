#include "app/shell_hooks.h"

#include <zlib.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace canvass::app {
namespace {

constexpr std::size_t kMinBytes = 1024;
constexpr int kLevel = 5;
constexpr int kGzipWindow = 15 + 16;  // 15-bit window, gzip wrapper

// One gzip member of the whole input, or nothing when zlib fails.
std::optional<std::string> gzip(std::string_view in) {
    if (in.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
    z_stream zs{};
    if (deflateInit2(&zs, kLevel, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    struct End {
        z_stream* z;
        ~End() { deflateEnd(z); }
    } end{&zs};
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    out.resize(zs.total_out);
    return out;
}

// Every Accept-Encoding line taken together: a client may split its list over several lines.
std::string accept_encoding(const web::Request& request) {
    std::string joined;
    for (const auto& line : request.headers.get_all("Accept-Encoding")) {
        if (!joined.empty()) joined += ',';
        joined += line;
    }
    return joined;
}

}  // namespace

void _compress(web::Request& request, web::Response& response) {
    try {
        if (response.status != 200) return;
        if (response.is_streamed()) return;
        // The cheap looks first: most answers are small.
        if (response.body.size() < kMinBytes) return;
        if (response.headers.has("Content-Encoding")) return;
        const std::string type = response.mimetype();
        if (type != "application/json" && type != "text/html") return;
        if (accept_encoding(request).find("gzip") == std::string::npos) return;

        // Build the new body and headers aside and swap them in together, so that no failure
        // can send gzip bytes without their Content-Encoding or the other way round.
        auto packed = gzip(response.body);
        if (!packed) return;
        web::Headers headers = response.headers;
        headers.set("Content-Encoding", "gzip");
        headers.add("Vary", "Accept-Encoding");
        if (headers.has("Content-Length")) headers.set("Content-Length", std::to_string(packed->size()));
        response.body.swap(*packed);
        response.headers = std::move(headers);
    } catch (...) {
        // The response stays as it came.
    }
}

void _isolate(web::Request&, web::Response& response) {
    response.headers.set("Cross-Origin-Opener-Policy", "same-origin");
    response.headers.set("Cross-Origin-Embedder-Policy", "credentialless");
}

}  // namespace canvass::app
