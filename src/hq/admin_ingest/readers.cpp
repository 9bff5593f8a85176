/*
 * Turns loosely formed JSON from outbox payloads and copy requests into plain optional values,
 * checking each type before reading it, so malformed input becomes an empty result or a 400
 * answer.
 */
#include "hq/admin_ingest/readers.h"

#include <nlohmann/json.hpp>

namespace canvass::store::admin_ingest {

std::optional<long long> outbox_local_id(const sql::Value& payload) {
    if (!payload.is_text()) return std::nullopt;
    // Parsing with exceptions turned off marks bad JSON as discarded, so one broken payload cannot
    // abort a batch.
    const auto j = nlohmann::json::parse(payload.as_text(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto it = j.find("id");
    // An id written as 5.0 is a fraction to the parser and is refused.
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
}

StationRef station_ref(const web::Request& request) {
    const auto body = request.json_silent();
    if (!body || body->is_null()) return {};
    if (!body->is_object()) return {std::nullopt, web::Response::error(400, "Send the request as a JSON object.")};
    const auto it = body->find("station");
    if (it == body->end() || it->is_null()) return {};
    std::string text;
    if (it->is_string())
        text = it->get<std::string>();
    else if (it->is_number())
        text = it->dump();
    else
        return {std::nullopt, web::Response::error(400, "Name the station")};
    if (text.empty()) return {};
    return {std::move(text), std::nullopt};
}

}  // namespace canvass::store::admin_ingest
