// Feeds arbitrary bytes to the oversight tools' readers of outside values: as JSON, to the
// retention's reading of `days` (and the cutoff made from it) and to the privacy text cleaner;
// as raw bytes, to the quality rules as knocks and fixes built from them. A kept retention is a
// whole number whose cutoff is a 19-character time no earlier than year 1; cleaned text is valid
// UTF-8 of at most its limit; no rule keeps more than three
// examples and the findings come in rule order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.h"
#include "hq/privacy/privacy.h"
#include "hq/quality/quality.h"

using namespace canvass;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void retention_and_text(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return;
    const nlohmann::json days = json.is_object() && json.contains("days") ? json["days"] : json;
    if (const auto whole = store::privacy::whole_days(days); whole && *whole >= store::privacy::MIN_DAYS) {
        const std::string cutoff = store::privacy::track_cutoff(1798000000.5, *whole);
        check(cutoff.size() == 19 && cutoff >= "0001-01-01 00:00:00");
    }
    const std::string cleaned = store::privacy::_clean(json, 60);
    check(core::valid_utf8(cleaned) && core::code_points(cleaned) <= 60);
}

void rules(const std::uint8_t* data, std::size_t size) {
    using namespace store::quality;
    std::vector<Knock> knocks;
    std::vector<Fix> fixes;
    Micros t = 1798000000LL * 1000000;
    static const char* const results[] = {"Supporter", "Not Home", "Undecided", "Refused"};
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        t += static_cast<Micros>(data[i]) * 7000000 + data[i + 1] * 1000;
        const double lat = -1.3 + (data[i + 2] % 64) * 0.001, lng = 36.8 + (data[i + 3] % 64) * 0.001;
        if (data[i + 3] & 0x80) {
            fixes.push_back({t, lat, lng});
        } else {
            Knock k{t, results[data[i + 2] % 4], lat, lng, "result_x"};
            if (data[i + 2] & 0x40) k.lat.reset();
            knocks.push_back(k);
        }
    }
    const auto found = analyse(knocks, fixes);
    static const std::vector<std::string> order = {"impossible_speed", "burst",         "night_work",
                                                   "uniform_results",  "no_gps_nearby", "far_from_door"};
    std::size_t last = 0;
    for (const auto& f : found) {
        const auto at = static_cast<std::size_t>(std::find(order.begin(), order.end(), f.rule) - order.begin());
        check(at < order.size() && at >= last && f.count > 0 && f.samples.size() <= SAMPLES && !f.why.empty());
        last = at + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    retention_and_text(std::string(reinterpret_cast<const char*>(data), size));
    rules(data, size);
    return 0;
}
