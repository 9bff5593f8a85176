// Feeds arbitrary bytes to the transport's request reader as a connection does: the head within
// its limits, then the body (by its Content-Length or in chunks) within the body cap, counted
// against a budget of body bytes in flight. Checks that a body never passes the cap, that the
// budget holds exactly the reader's room, and that every byte of it comes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/server_internal.h"

using namespace canvass::web::detail;

namespace {

constexpr std::uint64_t kCap = 64 * 1024;
constexpr std::uint64_t kBudget = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::atomic<std::uint64_t> pool{0};
    {
        RequestReader reader(100, pool, kBudget);
        reader.header_limit(64 * 1024);
        reader.body_limit(boost::none);
        const char* at = reinterpret_cast<const char*>(data);
        std::size_t left = size;
        bool limited = false;
        while (left > 0 && !reader.is_done()) {
            error_code ec;
            const std::size_t used = reader.put(net::buffer(at, left), ec);
            at += used;
            left -= used;
            if (ec == bhttp::error::need_more) {
                if (used == 0) break;
                continue;
            }
            if (ec) break;
            if (reader.is_header_done() && !limited) {
                // As the connection does once the head is in: a declared length, then the cap.
                limited = true;
                (void)reader.chunked_last();
                (void)reader.coded_before_last();
                (void)reader.chunked_before_last();
                const auto length = reader.content_length();
                if (length && *length > kCap) break;
                if (length && *length > 0 && !reader.expect_length(*length)) break;
                reader.limit_body(kCap);
                reader.eager(true);
            }
        }
        if (pool.load() > kBudget) std::abort();
        BodyHold hold = reader.take_hold();
        if (pool.load() != hold.held()) std::abort();
        const std::string body = reader.take_body();
        if (body.size() > kCap) std::abort();
    }
    if (pool.load() != 0) std::abort();
    return 0;
}
