// Feeds arbitrary bytes to the station's readers of headquarters' answers: the link answer's
// check (a sound answer must carry its own key), and a page of the export as the copy writes it
// (every line one ASCII JSON object whose first member is `t`), and a cursor as it is sent back.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/url.h"
#include "station/connect.h"
#include "station/hq_copy.h"

using namespace canvass;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // As the station reads headquarters' answers (station/links.cpp).
    const auto read = core::read_ordered_json(bytes);
    if (!read) return 0;
    nlohmann::ordered_json answer = std::move(*read);
    if (!station::link_answer_problem(answer)) {
        const std::string tid = answer["computer_tid"];
        const std::string key = answer["computer_key"];
        if (key.rfind(tid + ".", 0) != 0 || key.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
    if (!answer.is_object()) return 0;
    if (auto rows = answer.find("rows"); rows != answer.end() && rows->is_array()) {
        for (const auto& row : *rows) {
            std::string line;
            try {
                line = station::copy_line("results", row);
            } catch (const std::runtime_error&) {
                continue;
            }
            for (unsigned char c : line.substr(0, line.size() - 1)) {
                if (c >= 0x80 || c == '\n') __builtin_trap();
            }
            const auto back = nlohmann::ordered_json::parse(line);
            if (!back.is_object() || back.begin().key() != "t") __builtin_trap();
        }
    }
    if (auto next = answer.find("next"); next != answer.end() && next->is_string()) {
        const std::string sent = core::percent_encode(next->get<std::string>(), "/");
        if (sent.find_first_of("|&?# ") != std::string::npos) __builtin_trap();
    }
    return 0;
}
