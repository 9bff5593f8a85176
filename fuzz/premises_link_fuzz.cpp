// Feeds arbitrary bytes to the premises link's own readers of outside text: the request's host
// as written into install scripts, the download route's code and file-name checks, the
// identifier checks, one-time code normalisation, and request bodies (the body rule, the text
// cleaning and the lifetime reader on every member), sync batches and command acknowledgements
// as a linked computer sends them, and the export's page size. The first byte picks nothing: every reader
// sees the same bytes. A reader may refuse; anything else, or a result that breaks its rule, is a
// finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "hq/premises_link/common.h"
#include "hq/premises_link/export.h"
#include "hq/premises_link/install_codes.h"
#include "hq/premises_link/sync_in.h"

using namespace canvass::store::premises_link;
using canvass::web::Json;

namespace {

bool root_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']' || c == '/';
}

void check_text_rules(std::string_view text) {
    canvass::web::Request r;
    r.scheme = "http";
    r.host = std::string(text);
    if (auto root = _plain_root(r)) {
        // Whatever passes goes into a shell line: nothing that could leave its quotes.
        for (char c : *root)
            if (!root_char(c)) __builtin_trap();
    }
    if (_TID(text) && text.size() < 24) __builtin_trap();
    if (_SAFE_ID(text) && (text.empty() || text.size() > 64)) __builtin_trap();
    if (_DL_FILE(text) && (text.find('/') != std::string_view::npos || text.find("..") == 0)) __builtin_trap();
    for (char c : _norm_code(Json(std::string(canvass::core::to_valid_utf8(text)))))
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) __builtin_trap();
}

void check_body(std::string_view bytes) {
    canvass::web::Request r;
    r.method = "POST";
    r.headers.set("Content-Type", "application/json");
    r.set_body(std::string(bytes));
    Json body;
    try {
        body = _body(r);
    } catch (const Deny& d) {
        if (d.code != 400) __builtin_trap();
        return;
    }
    if (!body.is_object()) __builtin_trap();
    for (const auto& [key, value] : body.items()) {
        const std::string cleaned = _clean(value, 40);
        if (canvass::core::code_points(cleaned) > 40) __builtin_trap();
        const auto n = _lifetime(body, key.c_str(), 30, 5, 1440);
        if (n < 5 || n > 1440) __builtin_trap();
        (void)_whole(value);
        (void)_text_member(body, key.c_str());
    }
}

// A sync batch and an acknowledgement read from the same bytes: refusals are 400 or 413 only,
// and what is kept keeps the column rules.
void check_sync_bodies(std::string_view bytes) {
    canvass::web::Request r;
    r.method = "POST";
    r.headers.set("Content-Type", "application/json");
    r.set_body(std::string(bytes));
    const auto body = r.json_silent();
    if (body && body->is_object()) {
        try {
            const IngestBatch batch = _read_batch(*body);
            const std::size_t kept =
                batch.canvassers.size() + batch.walklists.size() + batch.results.size() + batch.track_points.size();
            if (kept > MAX_ITEMS) __builtin_trap();
            for (const auto& row : batch.canvassers)
                if (!_SAFE_ID(row["canvasser_tid"].as_text())) __builtin_trap();
            for (const auto& row : batch.track_points) {
                const double lat = row["lat"].as_double(), lng = row["lng"].as_double();
                if (!(lat >= -90 && lat <= 90 && lng >= -180 && lng <= 180)) __builtin_trap();
                if (row["recorded_at"].as_text().empty()) __builtin_trap();
            }
            for (const auto& row : batch.results)
                if (!row["lat"].is_null() && !(row["lat"].as_double() >= -90 && row["lat"].as_double() <= 90))
                    __builtin_trap();
            (void)batch.accepted();
        } catch (const Deny& d) {
            if (d.code != 400 && d.code != 413) __builtin_trap();
        }
    }
    try {
        const auto entries = _read_ack(body);
        if (entries.size() > 100) __builtin_trap();
        for (const auto& e : entries) {
            if (!_TID(e.command_tid)) __builtin_trap();
            if (canvass::core::code_points(e.result) > 200 || e.result.find('\n') != std::string::npos) __builtin_trap();
        }
    } catch (const Deny& d) {
        if (d.code != 400) __builtin_trap();
    }
    const auto limit = _export_limit(std::string(bytes));
    if (limit < 1 || limit > 5000) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1 << 16)) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_text_rules(bytes);
    check_body(bytes);
    check_sync_bodies(bytes);
    return 0;
}
