// A decoder of Mapbox Vector Tiles (version 2 of the published protocol-buffer format), built on
// protozero. Only the wanted layer is decoded; its texts are views into the tile's bytes, which
// must outlive the layer. Anything malformed is a DecodeError, never a read past the bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace canvass::roads {

// A property value: one of the seven kinds of the format.
struct Value {
    enum class Type : std::uint8_t { string, float_value, double_value, int_value, uint_value, sint_value, bool_value };
    Type type = Type::string;
    std::string_view text;             // string
    double real = 0;                   // float (widened) and double
    std::int64_t integer = 0;          // int and sint
    std::uint64_t unsigned_integer = 0;  // uint
    bool boolean = false;              // bool
};

enum class GeomType : std::uint8_t { unknown = 0, point = 1, linestring = 2, polygon = 3 };

struct Feature {
    std::optional<std::uint64_t> id;
    GeomType type = GeomType::unknown;
    std::string_view tags;      // packed key and value indexes, undecoded
    std::string_view geometry;  // packed commands, undecoded
};

struct Layer {
    std::string_view name;
    std::uint32_t version = 1;
    std::uint32_t extent = 4096;  // the format's default when the layer gives none
    bool extent_given = false;
    std::vector<std::string_view> keys;
    std::vector<Value> values;
    std::vector<Feature> features;

    // The position of `key` among the layer's keys, or nothing.
    std::optional<std::uint32_t> key_index(std::string_view key) const;
    // The feature's (key index, value index) pairs, checked against the layer's tables; `out` is
    // cleared first. DecodeError for an odd count or an index past a table.
    void tags_of(const Feature& feature, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const;
};

// The layer called `layer_name` of the tile's bytes (already inflated), or nothing when the tile
// has no such layer. A layer whose extent is 0 is refused.
std::optional<Layer> decode_layer(std::string_view tile, std::string_view layer_name);
// The same into `out`, whose tables keep their room from one tile to the next; false (and `out`
// emptied) when the tile has no such layer.
bool decode_layer_into(std::string_view tile, std::string_view layer_name, Layer& out);

// The names of the tile's layers, in order (views into the tile's bytes).
std::vector<std::string_view> layer_names(std::string_view tile);

// A vertex in tile units: x grows eastwards, y southwards (as the tile writes it, never flipped).
struct TilePoint {
    std::int64_t x = 0, y = 0;
    bool operator==(const TilePoint&) const = default;
};

// A point or line feature's vertices. Parts share one array; `starts` holds where each begins
// (the points of a point feature are one part).
struct Geometry {
    enum class Kind : std::uint8_t { none, point, multi_point, line_string, multi_line_string };
    Kind kind = Kind::none;
    std::vector<TilePoint> points;
    std::vector<std::uint32_t> starts;

    std::size_t part_count() const { return starts.size(); }
    std::span<const TilePoint> part(std::size_t i) const {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : points.size();
        return std::span<const TilePoint>(points).subspan(starts[i], end - starts[i]);
    }
};

// "Point", "MultiPoint", "LineString", "MultiLineString"; "" for none.
const char* type_name(Geometry::Kind kind);

// Decodes the commands of a point or line feature into `out` (its buffers reused): the cursor
// starts at (0, 0) and carries across commands and parts; each MoveTo of a line begins a part.
// One point gives "Point", more "MultiPoint"; one line "LineString", more "MultiLineString".
// Polygons and features of unknown type are passed over (kind none, nothing decoded). A command
// running past the data, an unknown command, or a LineTo with no part begun is a DecodeError.
void decode_geometry(const Feature& feature, Geometry& out);

}  // namespace canvass::roads
