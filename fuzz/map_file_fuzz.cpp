// Feeds arbitrary bytes to the map file reader, twice: as a vector tile (every layer, every
// feature's tags, properties and geometry) and as a PMTiles archive on disk (header, directories
// and leaves, the tiles of the first zooms decoded, and a road extraction around Nairobi). The
// only failures allowed out are the reader's own errors; anything else, or a read outside the
// bytes, is a finding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_folder.h"
#include "roads/mvt.h"
#include "roads/pmtiles.h"
#include "roads/properties.h"
#include "roads/roadpack.h"

using namespace canvass::roads;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;

void walk_tile(std::string_view bytes) {
    Geometry g;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tags;
    for (auto name : layer_names(bytes)) {
        const auto layer = decode_layer(bytes, name);
        if (!layer) __builtin_trap();  // a named layer must be found again
        RoadReader roads(*layer);
        PlaceReader places(*layer);
        for (const auto& f : layer->features) {
            layer->tags_of(f, tags);
            roads.read(f);
            places.read(f);
            decode_geometry(f, g);
            for (std::size_t i = 0; i < g.part_count(); ++i) (void)g.part(i);
        }
    }
}

// One file per process, rewritten for every input.
const fs::path& archive_path() {
    static const canvass::fuzzing::ProcessFolder folder("canvass-fuzz-map");
    static const fs::path path = folder.dir / "map.pmtiles";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        walk_tile(bytes);
    } catch (const MapReadError&) {
    }

    {
        std::ofstream out(archive_path(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    try {
        auto archive = Archive::open(archive_path());
        for (int z = 0; z <= 2; ++z) {
            for (std::uint64_t x = 0; x < (1u << z); ++x) {
                for (std::uint64_t y = 0; y < (1u << z); ++y) {
                    if (auto tile = archive.tile(z, x, y)) walk_tile(*tile);
                }
            }
        }
        (void)archive.tile(15, 19735, 16501);
    } catch (const MapReadError&) {
    }
    try {
        extract(archive_path(), Box{36.81, -1.30, 36.83, -1.28});
    } catch (const MapReadError&) {
    } catch (const PlainReason&) {
    }
    return 0;
}
