// Feeds arbitrary replies of the hosted station database's pipeline endpoint to the client's
// reader: the reply's members, the statement results of an execute and of a batch, the values
// of their rows, and the next address a transaction's reply may name.
// Input: one byte choosing the reader (bits 0-2: a batch of 1-8 statements when bit 3 is set,
// else one statement; bits 4-5: the status 200, 200, 400 or 401), then the body.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/stations/remote_backend.h"

using namespace canvass::store;

namespace {

// What a caller does with a result: every row to JSON (as the station routes answer), every
// value read by position and name.
void use(const Result& r) {
    for (const auto& row : r.rows) {
        (void)row.to_json().dump();
        for (std::size_t i = 0; i < row.values().size(); ++i) (void)row[static_cast<long long>(i)];
        for (const auto& name : row.names()) (void)row[name];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const long kStatus[] = {200, 200, 400, 401};
    const std::uint8_t mode = data[0];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The client of a database at the provider, never connected: only its reply reader runs.
    static RemoteBackend backend("libsql://fuzz-db.turso.io", std::nullopt, nullptr);
    try {
        const auto reply = RemoteBackend::_read_reply(kStatus[(mode >> 4) & 3], body);
        if (!reply.results.is_array()) __builtin_trap();
        if (reply.base_url && !reply.base_url->empty()) (void)backend._accept_base(*reply.base_url);
        if (mode & 8) {
            const std::size_t n = (mode & 7) + 1;
            const auto results = RemoteBackend::_batch_results(reply.results, n);
            if (results.size() != n) __builtin_trap();
            for (const auto& r : results) use(r);
        } else {
            use(RemoteBackend::_statement_result(reply.results));
        }
    } catch (const std::exception&) {
        // A reply the client cannot read is refused with an error its callers handle.
    }
    return 0;
}
