// Tile arithmetic of the Web Mercator square (XYZ scheme: row 0 in the north) and the probe
// that says whether the map readers are there. The road packs and the place index both use these.
#pragma once
#include <algorithm>
#include <cmath>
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

// The longitude of the point px units east of the west edge of column tx at zoom z, and the
// latitude of the point py units south of the north edge of row ty (one tile side is `extent`
// units). Every division is a real one: 2048 / 4096 is 0.5.
inline double tile_x_to_lng(std::int64_t tx, int z, double px, double extent) {
    const double n = static_cast<double>(std::int64_t{1} << std::clamp(z, 0, 62));
    return (static_cast<double>(tx) + px / extent) / n * 360.0 - 180.0;
}
inline double tile_y_to_lat(std::int64_t ty, int z, double py, double extent) {
    constexpr double kPi = 3.141592653589793;
    const double n = static_cast<double>(std::int64_t{1} << std::clamp(z, 0, 62));
    return std::atan(std::sinh(kPi * (1.0 - 2.0 * (static_cast<double>(ty) + py / extent) / n))) * (180.0 / kPi);
}

// The point (px, py) in the units of tile (tx, ty) at zoom `z` (py growing southwards, `extent`
// units a side) as (longitude, latitude) in degrees, at full precision.
inline std::pair<double, double> tile_point_to_lnglat(std::int64_t tx, std::int64_t ty, int z, double px, double py,
                                                      double extent) {
    return {tile_x_to_lng(tx, z, px, extent), tile_y_to_lat(ty, z, py, extent)};
}

// The two conversions for the points of one tile, giving the very doubles tile_x_to_lng and
// tile_y_to_lat give: a division by a power of two (2^z always, the extent mostly) is the
// multiplication by its exact inverse.
class TileConverter {
public:
    TileConverter(std::int64_t tx, std::int64_t ty, int z, double extent)
        : tx_(static_cast<double>(tx)),
          ty_(static_cast<double>(ty)),
          inv_n_(1.0 / static_cast<double>(std::int64_t{1} << std::clamp(z, 0, 62))),
          extent_(extent),
          inv_extent_(power_of_two(extent) ? 1.0 / extent : 0.0) {}
    // True when the extent is a power of two up to 2^16: then tile + offset / extent is exact for
    // offsets within a few tiles (at most 30 + 16 + a few bits), so the same place reached from
    // two neighbouring tiles gives the same doubles.
    bool exact_offsets() const { return inv_extent_ != 0.0 && extent_ <= 65536.0; }
    double lng(double px) const { return (tx_ + over_extent(px)) * inv_n_ * 360.0 - 180.0; }
    double lat(double py) const {
        constexpr double kPi = 3.141592653589793;
        return std::atan(std::sinh(kPi * (1.0 - 2.0 * (ty_ + over_extent(py)) * inv_n_))) * (180.0 / kPi);
    }

private:
    static bool power_of_two(double v) {
        int exp = 0;
        return v > 0 && std::frexp(v, &exp) == 0.5;
    }
    double over_extent(double p) const { return inv_extent_ != 0.0 ? p * inv_extent_ : p / extent_; }
    double tx_, ty_, inv_n_, extent_, inv_extent_;
};

// Tile compression codes of the archive header.
enum class Compression : std::uint8_t { unknown = 0, none = 1, gzip = 2, brotli = 3, zstd = 4 };

class Archive;
struct Layer;

// The map facilities, present together: the archive reader (which reads the file piece by piece
// with pread), the tile-compression codes, and the vector-tile decoder.
struct MapLibs {
    Archive (*open_archive)(const char* path);  // opens the file (see Archive::open)
    Compression gzip = Compression::gzip;
    // Decodes one layer of tile bytes into a layer kept from tile to tile; false when the tile has
    // no layer of that name.
    bool (*decode_layer)(std::string_view tile, std::string_view layer_name, Layer& out);
};

// Both readers are built into the program, so they are always there. The answer is still asked
// for at each use, and a build without them would answer nothing.
std::optional<MapLibs> _libs();

// What a reading says when _libs gives nothing.
inline constexpr const char* kInstallReason =
    "the map readers are missing: install the PMTiles map-archive reader and the vector-tile decoder on the "
    "server";

}  // namespace canvass::roads
