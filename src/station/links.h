// The link files of a station (pending-link.json, link.json) and the headquarters copies'
// folder, as the other commands read them.
#pragma once
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "station/station.h"

namespace canvass::station {

// The file's JSON value; an empty object when it is missing, unreadable or not JSON.
nlohmann::json jload(const std::filesystem::path& path);
// Modification time (seconds since the epoch) of the newest "*.jsonl.gz" in the hq-copy folder
// by name; nothing when there is none.
std::optional<double> last_hq_copy(const Folders& f);
// The address canvassers open: station_url of link.json, else its app_url, else empty.
std::string canvasser_address(const Folders& f);
// A file's modification time in seconds since the epoch.
double mtime_seconds(const std::filesystem::path& path);

}  // namespace canvass::station
