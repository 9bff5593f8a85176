// Feeds arbitrary text, as an import's "csv" member brings it, to the door and voter parser
// (and through it the CSV reader), then cuts the doors into walklists and keys the import.
// A refusal is an answer; any other error, or a result that breaks the parser's own rules
// (row counts that do not add up, a door without voters, a field past its length, a group
// larger than the limit or a door placed twice) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "core/text.h"
#include "hq/field/frame.h"
#include "hq/planning/imports.h"

using namespace canvass::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A JSON text member is always valid UTF-8.
    const std::string text = canvass::core::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        auto [doors, report] = planning::parse(text);
        if (report.rows != report.invalid_count + report.duplicate_voters + report.voters) std::abort();
        if (report.invalid.size() > 50) std::abort();
        long voters = 0;
        std::vector<const planning::Door*> view;
        for (const auto& d : doors) {
            if (d.voters.empty() || d.street.empty()) std::abort();
            if (canvass::core::code_points(d.street) > 200 || canvass::core::code_points(d.city) > 80) std::abort();
            if (d.lat.has_value() != d.lng.has_value()) std::abort();
            voters += static_cast<long>(d.voters.size());
            view.push_back(&d);
        }
        if (voters != report.voters) std::abort();
        const int per = 5 + static_cast<int>(size % 7);
        std::set<const planning::Door*> seen;
        for (const auto& g : planning::split(view, per)) {
            if (g.empty() || g.size() > static_cast<std::size_t>(per)) std::abort();
            for (const auto* d : g)
                if (!seen.insert(d).second) std::abort();
        }
        if (seen.size() != view.size()) std::abort();
    } catch (const field::Deny& d) {
        if (d.code != 400) std::abort();
    }
    StationRow row;
    row.station_tid = "station_fuzz";
    if (planning::_key(row, text, 40, "", false).size() != 64) std::abort();
    return 0;
}
