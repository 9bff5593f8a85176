#include "assist/rules.h"

#include <cstdint>
#include <map>

#include "core/numbers.h"
#include "core/text.h"

namespace canvass::assist {

std::string rules_summary(const core::OrderedJson& rows, long long unassigned, const std::vector<std::string>& stale) {
    std::int64_t done = 0, total = 0;
    for (const auto& row : rows) {
        done += row.at("done").get<std::int64_t>();
        total += row.at("doors").get<std::int64_t>();
    }
    const long long pct =
        total == 0 ? 0
                   : static_cast<long long>(core::round_half_even(100.0 * static_cast<double>(done) / static_cast<double>(total), 0));
    std::string text = std::to_string(done) + " of " + std::to_string(total) + " doors done (" + std::to_string(pct) +
                       "%) across " + std::to_string(rows.size()) + " walklists.";
    if (unassigned != 0) text += " " + std::to_string(unassigned) + " walklist(s) have no canvasser.";
    if (!stale.empty()) {
        text += " No knocks in the last 24 hours on: ";
        for (std::size_t i = 0; i < stale.size() && i < 5; ++i) text += (i ? ", " : "") + stale[i];
        text += stale.size() <= 5 ? "." : " and more.";
    }
    return text;
}

std::string swap_labels(const std::string& text, const std::vector<std::pair<std::string, std::string>>& labels) {
    std::map<std::string, std::string, std::less<>> by_label;
    for (const auto& [name, label] : labels) by_label.emplace(label, name);
    return core::replace_whole_words(text, [&](std::string_view word) -> std::optional<std::string> {
        if (auto it = by_label.find(word); it != by_label.end()) return it->second;
        return std::nullopt;
    });
}

}  // namespace canvass::assist
