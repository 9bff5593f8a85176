// The place index: places.db beside the map file, holding the named places of the map's "places"
// layer with the search form of each name, a position and a weight, so that a search finds a
// place by name without reading the map file. Built whole into a temporary file and renamed over
// the old index, so a reader sees either the old index or the new one.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "roads/pmtiles.h"
#include "roads/tiles.h"
#include "runtime/context.h"

namespace canvass::places {

// The zoom scanned when the caller names none (the file's own highest when lower).
inline constexpr int kIndexZoom = 13;
// Places this far outside the map file's bounds, in degrees, are still indexed.
inline constexpr double kBoundsMarginDeg = 0.2;
inline constexpr std::size_t kNameChars = 80;
inline constexpr std::size_t kDetailChars = 30;
// Progress is reported once every this many tiles.
inline constexpr std::int64_t kProgressEvery = 500;

// The installed map file's full path and its folder; nothing when there is no valid map file.
// Asked anew at every call.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> _tiles_file(const runtime::Context& ctx);

// `tiles_dir`/places.db
std::filesystem::path index_path(const std::filesystem::path& tiles_dir);
// The temporary index (the index path + ".building") and the lock file (+ ".lock").
std::filesystem::path building_path(const std::filesystem::path& db_path);
std::filesystem::path lock_path(const std::filesystem::path& db_path);

using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// A build asked to stop (the application is going away) ends with this, between two tiles.
struct BuildStopped : std::runtime_error {
    BuildStopped() : std::runtime_error("the build was stopped") {}
};

// One place held for the index.
struct PlaceCandidate {
    std::string name;    // trimmed, at most kNameChars characters
    std::string detail;  // at most kDetailChars characters
    double lat = 0, lng = 0;
    double weight = 0;
};

struct PlaceScan {
    int zoom = 0;            // the zoom scanned
    std::int64_t total = 0;  // tiles in the scanned range
    std::vector<PlaceCandidate> places;  // in the order their keys were first met
};

// Reads the "places" layer of every tile of the archive's bounds at one zoom (`zoom`, else
// kIndexZoom, held within the archive's zoom range), column by column, keeping per search form and
// two-decimal cell the heaviest place (the first on equal weight). Throws the reader's errors;
// BuildStopped when `stop` is set between tiles.
PlaceScan scan_places(roads::Archive& archive, std::optional<int> zoom = std::nullopt, const Progress& progress = {},
                      const std::atomic<bool>* stop = nullptr);

// Builds the index at `db_path` from the map file at `pmtiles_path` and returns the number of
// places written. The index is written to the temporary file and renamed over `db_path` only when
// complete; any failure leaves `db_path` as it was (and the temporary file for the next build to
// delete). The recorded map-file time is the one the open file's descriptor gave. Takes no lock:
// the caller keeps a second build in the same folder away.
std::int64_t build_index(const std::filesystem::path& pmtiles_path, const std::filesystem::path& db_path,
                         std::optional<int> zoom = std::nullopt, const Progress& progress = {},
                         const std::atomic<bool>* stop = nullptr);

// "ready" (built from the map file as it is now), "stale" (from another version of it, or with
// no recorded time) or "missing" (no index, or a file that does not read as one), with the number
// of places (0 when missing). Never creates the index file.
struct IndexState {
    std::string state;
    std::int64_t count = 0;
};
IndexState index_state(const std::filesystem::path& tiles_dir, const std::optional<std::filesystem::path>& pmtiles_path);

}  // namespace canvass::places
