// Dated, checked copies of canvassing.db in the data folder's backups folder.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "station/station.h"

namespace canvass::station {

// Copies the live database into backups/canvassing-YYYYMMDD-HHMMSS.db (local time), keeps it only
// when SQLite's integrity check passes, prunes to the newest KEEP_BACKUPS, and copies it into
// `copy_to` when given. Returns the new file's path; a failed check ends through die. A copy
// that fails is reported after the saved backup: a runtime_error saying both, and why.
std::filesystem::path backup(const Station& s, const std::optional<std::string>& copy_to = std::nullopt,
                             bool quiet = false);
// Modification time of the newest "canvassing-*" backup by name; nothing when there is none.
std::optional<double> last_backup(const Folders& f);

}  // namespace canvass::station
