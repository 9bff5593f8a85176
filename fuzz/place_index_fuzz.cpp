// Feeds arbitrary bytes to the place index's scan as a map file: the archive's bounds and zoom
// range, the "places" layer's names, kinds, populations and point geometry, and the merging of
// places by search form and cell. The only failures allowed out are the map reader's own errors.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "fuzz_folder.h"
#include "places/index.h"
#include "roads/pmtiles.h"
#include "roads/tiles.h"

using namespace canvass;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
// A file whose bounds cover more tiles than this at the scanned zoom is passed over: the scan
// would only look up absent tiles for a long time.
constexpr std::int64_t kMaxTiles = 4096;

const fs::path& archive_path() {
    static const canvass::fuzzing::ProcessFolder folder("canvass-fuzz-places");
    static const fs::path path = folder.dir / "map.pmtiles";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    {
        std::ofstream out(archive_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        auto archive = roads::Archive::open(archive_path());
        const auto& h = archive.header();
        const int z = std::min<int>(std::max<int>(std::min<int>(places::kIndexZoom, h.max_zoom), h.min_zoom), h.max_zoom);
        if (z > roads::kMaxReadableZoom) return 0;
        const auto [x0, y1] = roads::lnglat_to_tile(h.min_lon_e7 / 1e7, h.min_lat_e7 / 1e7, z);
        const auto [x1, y0] = roads::lnglat_to_tile(h.max_lon_e7 / 1e7, h.max_lat_e7 / 1e7, z);
        if ((x1 - x0 + 1) * (y1 - y0 + 1) > kMaxTiles) return 0;
        const auto scan = places::scan_places(archive);
        for (const auto& p : scan.places) {
            if (p.name.empty()) __builtin_trap();  // a nameless place is never kept
        }
    } catch (const roads::MapReadError&) {
    }
    return 0;
}
