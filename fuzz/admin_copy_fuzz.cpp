// Feeds arbitrary bytes to the admin copy's readers of outside bytes: as an outbox row's payload
// (the local id it names) and as the body of the copy-now and backfill routes (the station it
// names), under each content type the routes may meet. A reader may find nothing or refuse with
// its 400; any other error, an id that the payload does not hold, or a station reference that
// is empty or not the member as sent is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "hq/admin_ingest/readers.h"

using namespace canvass::store::admin_ingest;

namespace {

void check_payload(const std::string& bytes) {
    const auto id = outbox_local_id(canvass::sql::Value(bytes));
    if (!id) return;
    const auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("id") || !j["id"].is_number_integer()) __builtin_trap();
    if (j["id"].get<long long>() != *id) __builtin_trap();
}

void check_body(const std::string& bytes, const char* type) {
    canvass::web::Request r;
    r.method = "POST";
    if (type) r.headers.set("Content-Type", type);
    r.set_body(bytes);
    const StationRef got = station_ref(r);
    if (got.refused) {
        if (got.ref || got.refused->status != 400) __builtin_trap();
        const auto answer = nlohmann::json::parse(got.refused->body, nullptr, false);
        if (answer.is_discarded() || !answer.is_object() || !answer.contains("error")) __builtin_trap();
        return;
    }
    if (!got.ref) return;
    if (got.ref->empty()) __builtin_trap();
    const auto body = r.json_silent();
    if (!body || !body->is_object() || !body->contains("station")) __builtin_trap();
    const auto& member = (*body)["station"];
    const std::string as_sent = member.is_string() ? member.get<std::string>() : member.dump();
    if (as_sent != *got.ref) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    check_payload(bytes);
    (void)outbox_local_id(canvass::sql::Value());
    for (const char* type : {"application/json", "application/merge-patch+json", "text/plain", "application/x-www-form-urlencoded"})
        check_body(bytes, type);
    check_body(bytes, nullptr);
    return 0;
}
