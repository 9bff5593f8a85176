// Tile arithmetic of the Web Mercator square (XYZ scheme: row 0 in the north) and the probe
// that says whether the map readers are there. The road packs and the place index both use these.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace canvass::roads {

// Highest zoom the readers accept: tile ids and 2^z stay well inside 64 bits.
inline constexpr int kMaxReadableZoom = 30;

// The column and row of the tile at zoom `z` (0..kMaxReadableZoom) that holds the point. The
// latitude is held within ±85.0511 and both results within 0..2^z − 1, so every finite input gives
// a tile of the square (a NaN gives column or row 0). The fraction is dropped only after the
// clamps, on numbers that fit.
std::pair<std::int64_t, std::int64_t> lnglat_to_tile(double lng, double lat, int z);

// The point (px, py) in the units of tile (tx, ty) at zoom `z` (py growing southwards, `extent`
// units a side) as (longitude, latitude) in degrees, at full precision. Every division is a real
// one: 2048 / 4096 is 0.5.
std::pair<double, double> tile_point_to_lnglat(std::int64_t tx, std::int64_t ty, int z, double px, double py,
                                               double extent);

// Tile compression codes of the archive header.
enum class Compression : std::uint8_t { unknown = 0, none = 1, gzip = 2, brotli = 3, zstd = 4 };

class Archive;
struct Layer;

// The four map facilities, present together: the archive reader set on a read-only mapping of
// the file, the tile-compression codes, and the vector-tile decoder.
struct MapLibs {
    Archive (*open_archive)(const char* path);  // opens and maps the file (see Archive::open)
    Compression gzip = Compression::gzip;
    // Decodes one layer of tile bytes; nothing when the tile has no layer of that name.
    std::optional<Layer> (*decode_layer)(std::string_view tile, std::string_view layer_name);
};

// Both readers are built into the program, so they are always there. The answer is still asked
// for at each use, and a build without them would answer nothing.
std::optional<MapLibs> _libs();

// What a reading says when _libs gives nothing.
inline constexpr const char* kInstallReason =
    "the map readers are missing: install the PMTiles map-archive reader and the vector-tile decoder on the "
    "server";

}  // namespace canvass::roads
