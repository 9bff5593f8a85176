// Station mode's readers of outside bytes: the request path through the gate's row matcher and
// pass-through list, and a knock body (one record, and the elements of a batch) through the
// voter lookup on a migrated station file. A row that takes a path must find exactly its fixed
// texts around one run of ASCII digits and hand on their value when it fits in 64 bits; the
// lookup gives none or the record's own voter_tid or a stored one, and raises nothing. A GPS
// upload's points clean to fixes on Earth with finite measures and distinct, non-empty times
// of at most 40 characters.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "fuzz_station.h"
#include "hq/station_mode/compat.h"

using namespace canvass::store;
using canvass::web::Json;

namespace {

StationDB& station() {
    static StationDB* db = [] {
        auto* d = canvass::fuzzing::migrated_station("station_mode_fuzz");
        d->transaction([](StationTx& tx) {
            tx.execute("INSERT INTO walklists (walklist_tid, name) VALUES ('walklist_n', 'N')");
            tx.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES ('address_1', 1, 1, 'S', 'C')");
            for (const char* v : {"voter_a", "voter_b", "17"})
                tx.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?, 1, 'V')", {v});
        });
        return d;
    }();
    return *db;
}

void check_path(const std::string& path) {
    (void)station_mode::_PASS(path);
    for (const auto& row : station_mode::_ROUTES()) {
        station_mode::PathId id = -1;
        if (!station_mode::match_row(row, path, id)) continue;
        const auto group = row.pattern.find("(\\d+)");
        if (group == std::string::npos) {
            if ("^" + path + "$" != row.pattern) __builtin_trap();
            continue;
        }
        const std::string head = row.pattern.substr(1, group - 1);
        const std::string tail = row.pattern.substr(group + 5, row.pattern.size() - group - 6);
        if (path.size() <= head.size() + tail.size() || path.compare(0, head.size(), head) != 0) __builtin_trap();
        const std::string digits = path.substr(head.size(), path.size() - head.size() - tail.size());
        if (path.substr(path.size() - tail.size()) != tail) __builtin_trap();
        std::uint64_t v = 0;
        bool fits = true;
        for (char c : digits) {
            if (c < '0' || c > '9') __builtin_trap();
            if (fits && v > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(c - '0')) / 10) fits = false;
            if (fits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (fits != id.has_value() || (fits && static_cast<std::uint64_t>(*id) != v)) __builtin_trap();
    }
}

void check_record(const Json& rec) {
    const auto voter = station_mode::_voter_tid(station(), rec);
    if (!voter) return;
    if (rec.is_object() && rec.contains("voter_tid") && *voter == rec["voter_tid"]) return;
    if (!voter->is_string()) __builtin_trap();
}

void check_track(const Json& body) {
    if (!body.is_object()) return;
    const auto points = body.find("points");
    if (points == body.end()) return;
    std::set<std::string> times;
    for (const auto& f : station_mode::_clean_track(*points)) {
        if (!std::isfinite(f.lat) || !std::isfinite(f.lng) || std::fabs(f.lat) > 90 || std::fabs(f.lng) > 180)
            __builtin_trap();
        if (std::fabs(f.lat) < 1e-9 && std::fabs(f.lng) < 1e-9) __builtin_trap();
        if (!std::isfinite(f.accuracy_m) || !std::isfinite(f.speed_ms)) __builtin_trap();
        std::size_t chars = 0;
        for (unsigned char c : f.recorded_at) chars += (c & 0xC0) != 0x80;
        if (chars == 0 || chars > 40 || !times.insert(f.recorded_at).second) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_path(text);
    const Json body = Json::parse(text, nullptr, false);
    if (body.is_discarded()) return 0;
    check_record(body);
    check_track(body);
    if (body.is_object())
        if (auto it = body.find("results"); it != body.end() && it->is_array())
            for (const auto& element : *it) check_record(element);
    return 0;
}
