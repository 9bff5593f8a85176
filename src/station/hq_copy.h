// The station's daily copy of its own data as headquarters holds it: one gzip-compressed
// JSON-lines file per day in the data folder's hq-copy folder, the newest seven kept.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "station/station.h"

namespace canvass::station {

inline constexpr const char* HQ_TABLES[] = {"canvassers", "walklists", "results", "track_points"};
inline constexpr int KEEP_HQ_COPIES = 7;

// Copies the station's rows of the four tables from headquarters, page by page, into a file of
// its own and renames it over the day's file when complete. Gives the number of rows written, or
// nothing when the station is not linked (no link or no computer key: nothing is made or sent)
// or the copy failed (its temporary file removed, the day's earlier file kept; the reason
// printed unless `quiet`). Headquarters out of reach stops through die. Folder errors pass through.
std::optional<std::int64_t> hq_copy_once(const Station& s, bool quiet = true);

// One line of a copy file for a row headquarters sent: `t` = the table first, then the row's
// members as sent (a member `t` takes the table's place), ASCII-escaped, ", " and ": ".
// Throws std::runtime_error when the row is not a JSON object.
std::string copy_line(std::string_view table, const nlohmann::ordered_json& row);

}  // namespace canvass::station
