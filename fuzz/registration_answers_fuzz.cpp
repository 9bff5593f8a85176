// Feeds arbitrary answers of the approval authority to the readers of volunteer registration:
// the answer body, a status answer's verdict and the refusal passed on to a volunteer whose code
// was not taken. Input: one byte choosing the status (200, 201, 400, 403, 404, 409, 410, 429,
// 500, 502), then the body. A refusal answered with another status than the authority's passed-on
// ones or 502, without a sentence or a word, a verdict reason longer than 200 characters, or an
// answer that cannot be written out is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.h"
#include "registration/verification.h"

using namespace canvass::registration::verification;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const long kStatus[] = {200, 201, 400, 403, 404, 409, 410, 429, 500, 502};
    const long status = kStatus[data[0] % (sizeof kStatus / sizeof *kStatus)];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Answer answer = answer_of(status, body);
    if (!answer.body.is_object() || answer.status != status) __builtin_trap();

    const Verdict verdict = verdict_of(answer);
    if (canvass::core::code_points(verdict.reason) > 200) __builtin_trap();
    if (verdict.kind != Verdict::Kind::rejected && !verdict.reason.empty()) __builtin_trap();

    const auto refusal = activation_refusal(answer);
    const bool passed_on = status == 403 || status == 404 || status == 409 || status == 410 || status == 429;
    if (refusal.status != (passed_on ? status : 502)) __builtin_trap();
    const auto written = Json::parse(refusal.body, nullptr, false);
    if (written.is_discarded() || !written.is_object()) __builtin_trap();
    if (!written["error"].is_string() || written["error"].get<std::string>().empty()) __builtin_trap();
    if (!written["code"].is_string()) __builtin_trap();
    return 0;
}
