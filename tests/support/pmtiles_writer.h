// Map files for tests: Mapbox Vector Tiles written through protozero, and PMTiles v3 archives
// around them (tile ids on the Hilbert curve, runs of repeated tiles, raw or gzip directories and
// tiles, leaf directories, empty and damaged tiles).
//
//   auto tile = mvt_tile({{.name = "roads", .features = {mvt_line({{0, 0}, {100, 100}}, {{"kind", "minor_road"}})}}});
//   write_pmtiles(dir / "kenya.pmtiles", {{15, 19735, 16501, tile}}, {.max_zoom = 15});
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace canvass::testing {

// ---- Vector tiles ---------------------------------------------------------------------------

struct Sint {  // a value written as sint (zigzag), apart from int
    std::int64_t value;
};
// text, float, double, int, uint, sint, bool: the seven kinds of a property value.
using MvtValue = std::variant<std::string, float, double, std::int64_t, std::uint64_t, Sint, bool>;
using MvtProperties = std::vector<std::pair<std::string, MvtValue>>;
using MvtPoint = std::pair<std::int64_t, std::int64_t>;

struct MvtFeature {
    enum class Type : std::uint8_t { unknown = 0, point = 1, line = 2, polygon = 3 };
    Type type = Type::unknown;
    // Points: every part's points go into one MoveTo. Lines: one part per line. Polygons: one
    // ring per part, written without its closing point and closed with ClosePath.
    std::vector<std::vector<MvtPoint>> parts;
    MvtProperties properties;
    std::optional<std::uint64_t> id;
    std::optional<std::vector<std::uint32_t>> raw_geometry;  // commands written as given instead of parts
};

struct MvtLayer {
    std::string name;
    std::optional<std::uint32_t> extent = 4096;  // nullopt writes none
    std::vector<MvtFeature> features{};
    std::uint32_t version = 2;
};

std::string mvt_tile(const std::vector<MvtLayer>& layers);

MvtFeature mvt_point(MvtPoint p, MvtProperties props = {});
MvtFeature mvt_points(std::vector<MvtPoint> points, MvtProperties props = {});
MvtFeature mvt_line(std::vector<MvtPoint> line, MvtProperties props = {});
MvtFeature mvt_lines(std::vector<std::vector<MvtPoint>> lines, MvtProperties props = {});
MvtFeature mvt_polygon(std::vector<std::vector<MvtPoint>> rings, MvtProperties props = {});

// One command integer: id (1 MoveTo, 2 LineTo, 7 ClosePath) and count.
std::uint32_t mvt_command(std::uint32_t id, std::uint32_t count);
std::uint32_t mvt_zigzag(std::int64_t v);

// ---- Archives -------------------------------------------------------------------------------

struct PmtilesTile {
    int z = 0;
    std::uint64_t x = 0, y = 0;
    std::string data;  // the tile's bytes before the archive's tile compression ("" is an empty tile)
    bool raw = false;  // stored exactly as given, never compressed (a damaged tile)
};

struct PmtilesOptions {
    int tile_compression = 2;      // 1 none, 2 gzip (other codes are written as given)
    int internal_compression = 2;  // directories and metadata: 1 none, 2 gzip
    int tile_type = 1;
    int min_zoom = 0, max_zoom = 15;
    double west = 33.8, south = -5.2, east = 42.2, north = 5.6;
    // Entries per leaf directory when leaves are made. Leaves are made when leaf_levels > 0, and
    // always when the header and root directory would pass 16,384 bytes.
    std::size_t leaf_size = 4096;
    int leaf_levels = 0;
    int version = 3;
};

// The whole archive as bytes (tests may change them further to damage it).
std::string pmtiles_archive(std::vector<PmtilesTile> tiles, const PmtilesOptions& options = {});
void write_pmtiles(const std::filesystem::path& path, std::vector<PmtilesTile> tiles, const PmtilesOptions& options = {});

// The tile id of (z, x, y): tiles of all lower zooms plus the Hilbert position.
std::uint64_t pmtiles_tile_id(int z, std::uint64_t x, std::uint64_t y);

// One gzip member of `bytes`.
std::string gzip_bytes(std::string_view bytes);

// Byte positions of header fields, for tests that damage an archive.
namespace pmtiles_field {
inline constexpr std::size_t version = 7, root_offset = 8, root_length = 16, leaf_offset = 40, leaf_length = 48,
                             data_offset = 56, data_length = 64, internal_compression = 97, tile_compression = 98,
                             max_zoom = 101;
}
// Writes a little-endian number into bytes at `at`.
void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width);

}  // namespace canvass::testing
