/*
 * Turns walklist figures that are already worked out into short English sentences, and puts staff
 * names back into a text that carries labels. Each function builds its string from its arguments
 * alone, with no database and no shared state. The summary adds up its own totals, while the
 * briefing relies on the order it is given: the front entry is where to start and the back entry
 * is the last choice.
 */
#include "assist/rules.h"

#include <cstdint>
#include <cstdio>
#include <optional>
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
    // The zero test keeps the division defined. Half to even shows on exact halves: 1 of 8 is 12.5
    // and prints 12, 3 of 8 is 37.5 and prints 38.
    const long long pct =
        total == 0 ? 0
                   : static_cast<long long>(core::round_half_even(100.0 * static_cast<double>(done) / static_cast<double>(total), 0));
    std::string text = std::to_string(done) + " of " + std::to_string(total) + " doors done (" + std::to_string(pct) +
                       "%) across " + std::to_string(rows.size()) + " walklists.";
    if (unassigned != 0) text += " " + std::to_string(unassigned) + " walklist(s) have no canvasser.";
    if (!stale.empty()) {
        text += " No knocks in the last 24 hours on: ";
        for (std::size_t i = 0; i < stale.size() && i < 5; ++i) text += (i ? ", " : "") + stale[i];
        // Exactly five names end with a full stop; a sixth is not named and turns the ending into
        // " and more."
        text += stale.size() <= 5 ? "." : " and more.";
    }
    return text;
}

namespace {

// A real already rounded to one decimal, written with exactly one digit after the point.
std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// A number given and not 0 (null, absent and 0.0 are none).
std::optional<double> nonzero(const core::OrderedJson& f, const char* key) {
    // A missing key, null and 0 all mean "say nothing about it", so the caller drops that phrase
    // instead of printing 0.0.
    const auto it = f.find(key);
    if (it == f.end() || it->is_null()) return std::nullopt;
    const double v = it->get<double>();
    if (v == 0) return std::nullopt;
    return v;
}

}  // namespace

std::string rules_briefing(const core::OrderedJson& ranked, long long finished) {
    if (ranked.empty())
        return finished != 0 ? "All your assigned walklists are finished."
                             : "You have no assigned walklists yet. Ask your supervisor to assign you one.";
    const auto& a = ranked.front();
    std::string text = "Start with " + a.at("name").get<std::string>() + ": " +
                       std::to_string(a.at("remaining").get<std::int64_t>()) + " doors left";
    if (const auto per_mile = nonzero(a, "doors_per_mile"))
        text += ", about " + one_decimal(*per_mile) + " doors per mile of walking";
    text += ".";
    // With a single walklist front and back are the same entry, so there is nothing to add.
    if (ranked.size() > 1) {
        const auto& b = ranked.back();
        const auto first_miles = nonzero(a, "route_miles"), last_miles = nonzero(b, "route_miles");
        // Both lengths must be known. With 2.0 miles first, a last one of 4.0 is not more than
        // twice as long and the second walklist is named; 4.1 gives the transport sentence.
        if (first_miles && last_miles && *last_miles > 2 * *first_miles)
            text += " " + b.at("name").get<std::string>() + " is more spread out (" + one_decimal(*last_miles) +
                    " miles), so keep it for when you have transport.";
        else
            text += " Then " + ranked.at(1).at("name").get<std::string>() + ".";
    }
    return text;
}

std::string swap_labels(const std::string& text, const std::vector<std::pair<std::string, std::string>>& labels) {
    std::map<std::string, std::string, std::less<>> by_label;
    // emplace keeps the first entry, so when a label occurs twice the earlier name wins.
    for (const auto& [name, label] : labels) by_label.emplace(label, name);
    return core::replace_whole_words(text, [&](std::string_view word) -> std::optional<std::string> {
        if (auto it = by_label.find(word); it != by_label.end()) return it->second;
        return std::nullopt;
    });
}

}  // namespace canvass::assist
