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

#include <protozero/exception.hpp>
#include <protozero/varint.hpp>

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

namespace mvt_detail {
[[noreturn]] void geometry_fault(const char* message);
[[noreturn]] void geometry_overrun(const protozero::exception& e);
inline std::uint32_t next_u32(const char** p, const char* end) {
    // Numbers of one and two bytes, nearly all of them, read here; the rest as protozero reads them.
    if (end - *p >= 2) {
        const auto* b = reinterpret_cast<const unsigned char*>(*p);
        if (b[0] < 0x80) {
            *p += 1;
            return b[0];
        }
        if (b[1] < 0x80) {
            *p += 2;
            return (b[0] & 0x7fu) | (std::uint32_t{b[1]} << 7);
        }
    }
    const std::uint64_t v = protozero::decode_varint(p, end);
    if (v > 0xffffffffu) geometry_fault("a geometry number does not fit 32 bits");
    return static_cast<std::uint32_t>(v);
}
}  // namespace mvt_detail

// The vertices of a point or line geometry's commands, as decode_geometry reads them, handed one
// by one to `vertex(begins_part, x, y)` without being stored: `begins_part` is true for each
// MoveTo vertex of a line (points have no parts). The DecodeErrors of decode_geometry.
template <class Vertex>
void walk_geometry(std::string_view geometry, bool lines, Vertex&& vertex) {
    constexpr std::uint32_t kMoveTo = 1, kLineTo = 2, kClosePath = 7;
    const char* p = geometry.data();
    const char* end = p + geometry.size();
    std::int64_t x = 0, y = 0;
    bool begun = false;
    try {
        while (p != end) {
            const std::uint32_t command = mvt_detail::next_u32(&p, end);
            const std::uint32_t id = command & 0x7u;
            const std::uint32_t count = command >> 3;
            if (id == kClosePath) continue;  // closes rings; lines and points have none to close
            if (id != kMoveTo && id != kLineTo) mvt_detail::geometry_fault("a geometry holds an unknown command");
            if (id == kLineTo && (!lines || !begun)) mvt_detail::geometry_fault("a geometry draws a line before it moves");
            const bool begins = id == kMoveTo && lines;
            for (std::uint32_t i = 0; i < count; ++i) {
                x += protozero::decode_zigzag32(mvt_detail::next_u32(&p, end));
                y += protozero::decode_zigzag32(mvt_detail::next_u32(&p, end));
                begun |= begins;
                vertex(begins, x, y);
            }
        }
    } catch (const protozero::exception& e) {
        mvt_detail::geometry_overrun(e);
    }
}

}  // namespace canvass::roads
