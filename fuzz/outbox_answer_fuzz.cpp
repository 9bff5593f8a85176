// Feeds arbitrary answers of the outbox receiver to the delivery's reader of a batch's answer.
// Input: one byte choosing the status (200, 201, 204, 400, 401, 408, 409, 429, 500, 503), one
// choosing the content type, then the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fieldsync/deliver.h"

using namespace canvass::fieldsync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const long kStatus[] = {200, 201, 204, 400, 401, 408, 409, 429, 500, 503};
    static const char* const kType[] = {"application/json", "application/json; charset=utf-8", "text/html",
                                        "text/plain", ""};
    const long status = kStatus[data[0] % (sizeof kStatus / sizeof *kStatus)];
    const std::string type = kType[data[1] % (sizeof kType / sizeof *kType)];
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);

    // The reader refuses nothing by throwing: whatever comes back is a verdict.
    const BatchAnswer a = read_batch_answer(status, type, body);
    if (a.ok && (a.parked || !a.unreadable.empty() || (status >= 400 && status <= 599))) __builtin_trap();
    if (a.parked && !(status >= 400 && status <= 499)) __builtin_trap();
    // Its words reach the sync status answer and the run journal as JSON text: they must be
    // whole UTF-8, or writing the answer fails.
    const nlohmann::ordered_json shown{{"error", a.unreadable.empty() ? a.message : a.unreadable},
                                       {"accepted", nlohmann::ordered_json(a.accepted)}};
    (void)shown.dump();
    for (const auto& s : a.rejected_installs) (void)nlohmann::json(s).dump();
    return 0;
}
