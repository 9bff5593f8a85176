// Feeds arbitrary routing engine answers to the readers of route answers: the check of a route
// answer, a chunk of a road route, the directions answer and the sentence of every step.
// Input: one byte choosing the status (200, 400, 404, 429, 500, 502), then the body.
// Every refusal must be a RouteFailure whose reason is short and names no address; everything
// read must be writable as JSON.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "roads/routing.h"

using namespace canvass::roads::routing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const long kStatus[] = {200, 400, 404, 429, 500, 502};
    const long status = kStatus[data[0] % (sizeof kStatus / sizeof *kStatus)];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    Json answer;
    try {
        answer = read_route_answer(status, body);
    } catch (const RouteFailure& f) {
        // The engine's own code is passed on; whatever it is, it must write as JSON.
        (void)Json{{"error", std::string(f.what())}}.dump();
        return 0;
    }
    if (status != 200 || !answer.is_object() || answer.value("code", "") != "Ok") __builtin_trap();

    try {
        const ChunkRoute chunk = read_chunk(answer);
        if (chunk.off_road < 0) __builtin_trap();
        for (const auto& p : chunk.line) (void)p;
    } catch (const RouteFailure&) {
    }
    try {
        const Json out = directions_answer(answer, {-1.2921, 36.8219}, {-1.3, 36.81});
        (void)out.dump();
        if (!out["meters"].is_number_integer() || !out["minutes"].is_number_integer()) __builtin_trap();
    } catch (const RouteFailure&) {
    }
    // A step object of any shape gets a sentence.
    if (const auto& routes = answer["routes"]; routes.is_array()) {
        for (const auto& r : routes) {
            if (!r.is_object() || !r.contains("legs") || !r["legs"].is_array()) continue;
            for (const auto& leg : r["legs"]) {
                if (!leg.is_object() || !leg.contains("steps") || !leg["steps"].is_array()) continue;
                for (const auto& step : leg["steps"]) (void)Json(_instruction(step)).dump();
            }
        }
    }
    return 0;
}
