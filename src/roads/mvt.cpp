/*
 * Decodes one named layer of a vector tile in steps. decode_layer_into finds the layer by name,
 * and parse_layer fills its key and value tables and its features, whose tags and geometry stay
 * encoded. Layer::tags_of and decode_geometry unpack those per feature on request, so features a
 * caller passes over cost little. Malformed protocol buffer data met while reading the tile or its
 * tags is rethrown as DecodeError.
 */
#include "roads/mvt.h"

#include <protozero/pbf_reader.hpp>
#include <protozero/varint.hpp>

#include "roads/pmtiles.h"

namespace canvass::roads {
namespace {

using protozero::pbf_wire_type;

// Field numbers of the format's messages.
namespace tile_field { constexpr protozero::pbf_tag_type layers = 3; }
namespace layer_field {
constexpr protozero::pbf_tag_type version = 15, name = 1, features = 2, keys = 3, values = 4, extent = 5;
}
namespace feature_field { constexpr protozero::pbf_tag_type id = 1, tags = 2, type = 3, geometry = 4; }
namespace value_field {
constexpr protozero::pbf_tag_type string = 1, float_value = 2, double_value = 3, int_value = 4, uint_value = 5,
                                  sint_value = 6, bool_value = 7;
}

// Nothing is copied: the view is good only as long as the tile's bytes are.
std::string_view view_of(const protozero::data_view& v) { return std::string_view(v.data(), v.size()); }

// The wire type is tested with the number because each getter reads one encoding only. A known
// field in an unexpected encoding thus falls through to skip(), like an unknown one.
bool is(const protozero::pbf_reader& r, protozero::pbf_tag_type tag, pbf_wire_type type) {
    return r.tag() == tag && r.wire_type() == type;
}

// Stops at the first name and jumps over other fields by their length, so rejecting a layer does
// not parse its features. A layer without a name gives an empty view.
std::string_view layer_name(std::string_view layer) {
    protozero::pbf_reader r(layer.data(), layer.size());
    while (r.next()) {
        if (is(r, layer_field::name, pbf_wire_type::length_delimited)) return view_of(r.get_view());
        r.skip();
    }
    return {};
}

Value parse_value(protozero::data_view bytes) {
    protozero::pbf_reader r(bytes);
    std::optional<Value> v;
    while (r.next()) {
        // A fresh value for each field, so nothing of an earlier kind is left in the one that
        // wins.
        Value one;
        if (is(r, value_field::string, pbf_wire_type::length_delimited)) {
            one.type = Value::Type::string;
            one.text = view_of(r.get_view());
        } else if (is(r, value_field::float_value, pbf_wire_type::fixed32)) {
            one.type = Value::Type::float_value;
            one.real = static_cast<double>(r.get_float());
        } else if (is(r, value_field::double_value, pbf_wire_type::fixed64)) {
            one.type = Value::Type::double_value;
            one.real = r.get_double();
        } else if (is(r, value_field::int_value, pbf_wire_type::varint)) {
            one.type = Value::Type::int_value;
            one.integer = r.get_int64();
        } else if (is(r, value_field::uint_value, pbf_wire_type::varint)) {
            one.type = Value::Type::uint_value;
            one.unsigned_integer = r.get_uint64();
        } else if (is(r, value_field::sint_value, pbf_wire_type::varint)) {
            // sint is zigzag encoded, so a raw 1 means -1 and a raw 2 means 1; read as int_value
            // they would be 1 and 2.
            one.type = Value::Type::sint_value;
            one.integer = r.get_sint64();
        } else if (is(r, value_field::bool_value, pbf_wire_type::varint)) {
            one.type = Value::Type::bool_value;
            one.boolean = r.get_uint64() != 0;
        } else {
            r.skip();
            continue;
        }
        v = one;  // the last one written wins, as protocol buffers read a repeated field
    }
    // Tags refer to values by position, so an unreadable entry cannot just be dropped: each later
    // value would move down by one.
    if (!v) throw DecodeError("a property value holds none of the seven kinds");
    return *v;
}

Feature parse_feature(protozero::data_view bytes) {
    protozero::pbf_reader r(bytes);
    Feature f;
    while (r.next()) {
        if (is(r, feature_field::id, pbf_wire_type::varint)) {
            f.id = r.get_uint64();
        } else if (is(r, feature_field::tags, pbf_wire_type::length_delimited)) {
            f.tags = view_of(r.get_view());
        } else if (is(r, feature_field::type, pbf_wire_type::varint)) {
            // Read at full width before the range test: cut to 32 bits, 4294967297 would become 1
            // and pass for a point. Numbers above 3 become unknown, for which decode_geometry
            // gives no shape.
            const auto t = r.get_uint64();
            f.type = t <= 3 ? static_cast<GeomType>(t) : GeomType::unknown;
        } else if (is(r, feature_field::geometry, pbf_wire_type::length_delimited)) {
            f.geometry = view_of(r.get_view());
        } else {
            r.skip();
        }
    }
    return f;
}

void parse_layer(std::string_view bytes, Layer& layer) {
    protozero::pbf_reader r(bytes.data(), bytes.size());
    // The caller may reuse one Layer for many tiles, so every field is reset first. Version 1 and
    // extent 4096 are the format's defaults; extent_given tells a written 4096 from the default.
    // clear() keeps the vectors' memory for the next tile.
    layer.name = {};
    layer.version = 1;
    layer.extent = 4096;
    layer.extent_given = false;
    layer.keys.clear();
    layer.values.clear();
    layer.features.clear();
    while (r.next()) {
        if (is(r, layer_field::name, pbf_wire_type::length_delimited)) {
            layer.name = view_of(r.get_view());
        } else if (is(r, layer_field::version, pbf_wire_type::varint)) {
            layer.version = r.get_uint32();
        } else if (is(r, layer_field::extent, pbf_wire_type::varint)) {
            layer.extent = r.get_uint32();
            layer.extent_given = true;
        } else if (is(r, layer_field::keys, pbf_wire_type::length_delimited)) {
            // Keys and values are appended in tile order because that position is the index tags
            // use.
            layer.keys.push_back(view_of(r.get_view()));
        } else if (is(r, layer_field::values, pbf_wire_type::length_delimited)) {
            layer.values.push_back(parse_value(r.get_view()));
        } else if (is(r, layer_field::features, pbf_wire_type::length_delimited)) {
            // Fields may come in any order, so the tables can still be incomplete here; tag
            // indexes are therefore checked later, in tags_of.
            layer.features.push_back(parse_feature(r.get_view()));
        } else {
            r.skip();
        }
    }
    // Only an extent written as 0 gets here, since an absent one stays 4096. Coordinates are
    // scaled by dividing by the extent.
    if (layer.extent == 0) throw DecodeError("a layer's extent is 0");
}

using mvt_detail::next_u32;

}  // namespace

std::optional<std::uint32_t> Layer::key_index(std::string_view key) const {
    // If a key is listed twice, the first index is returned, and tags using the second will not
    // equal it.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

void Layer::tags_of(const Feature& feature, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const {
    out.clear();
    const char* p = feature.tags.data();
    const char* end = p + feature.tags.size();
    try {
        // Tags are a flat run of key and value indexes: 0, 2, 1, 0 gives the pairs (0, 2) and (1,
        // 0). If a later pair throws, out keeps those read before it.
        while (p != end) {
            const auto k = next_u32(&p, end);
            if (p == end) throw DecodeError("a feature's tags end with a key and no value");
            const auto v = next_u32(&p, end);
            // Checked here so that callers can index keys and values with the pairs directly.
            if (k >= keys.size() || v >= values.size()) throw DecodeError("a feature's tag points past the layer's tables");
            out.emplace_back(k, v);
        }
    } catch (const protozero::exception& e) {
        throw DecodeError(std::string("a feature's tags are malformed: ") + e.what());
    }
}

bool decode_layer_into(std::string_view tile, std::string_view wanted, Layer& out) {
    try {
        protozero::pbf_reader r(tile.data(), tile.size());
        while (r.next()) {
            if (is(r, tile_field::layers, pbf_wire_type::length_delimited)) {
                const auto bytes = view_of(r.get_view());
                // The first layer of that name wins, and the rest of the tile is not read.
                if (layer_name(bytes) == wanted) {
                    parse_layer(bytes, out);
                    return true;
                }
            } else {
                r.skip();
            }
        }
    } catch (const protozero::exception& e) {
        throw DecodeError(std::string("the tile is not a well-formed vector tile: ") + e.what());
    }
    // Empties a reused Layer so that the previous tile's features are not taken for this one's.
    // Its name, version and extent keep their old values, so callers must go by the returned
    // false.
    out.keys.clear();
    out.values.clear();
    out.features.clear();
    return false;
}

std::optional<Layer> decode_layer(std::string_view tile, std::string_view wanted) {
    Layer layer;
    // An absent layer is nullopt; a malformed tile throws.
    if (!decode_layer_into(tile, wanted, layer)) return std::nullopt;
    return layer;
}

// The names are views into the tile, which must outlive them. They keep the tile's order, with
// repeats, and an empty view stands for a layer without a name.
std::vector<std::string_view> layer_names(std::string_view tile) {
    std::vector<std::string_view> names;
    try {
        protozero::pbf_reader r(tile.data(), tile.size());
        while (r.next()) {
            if (is(r, tile_field::layers, pbf_wire_type::length_delimited)) names.push_back(layer_name(view_of(r.get_view())));
            else r.skip();
        }
    } catch (const protozero::exception& e) {
        throw DecodeError(std::string("the tile is not a well-formed vector tile: ") + e.what());
    }
    return names;
}

const char* type_name(Geometry::Kind kind) {
    switch (kind) {
        case Geometry::Kind::point: return "Point";
        case Geometry::Kind::multi_point: return "MultiPoint";
        case Geometry::Kind::line_string: return "LineString";
        case Geometry::Kind::multi_line_string: return "MultiLineString";
        default: return "";
    }
}

void decode_geometry(const Feature& feature, Geometry& out) {
    out.kind = Geometry::Kind::none;
    out.points.clear();
    out.starts.clear();
    // A vertex is two varints of at least one byte each, so half the byte count is an upper bound
    // and the vector need not grow during the walk.
    out.points.reserve(feature.geometry.size() / 2);  // every vertex takes at least two bytes
    const bool lines = feature.type == GeomType::linestring;
    // Polygons and unknown types leave with kind none and no points.
    if (!lines && feature.type != GeomType::point) return;
    walk_geometry(feature.geometry, lines, [&](bool begins_part, std::int64_t x, std::int64_t y) {
        // Taken before the vertex is added, so it is the index of the part's first point: lines of
        // 3 and 2 vertices give starts 0 and 3. A part ends where the next begins, or at the end
        // of points.
        if (begins_part) out.starts.push_back(static_cast<std::uint32_t>(out.points.size()));
        out.points.push_back({x, y});
    });
    if (lines) {
        out.kind = out.starts.size() > 1 ? Geometry::Kind::multi_line_string : Geometry::Kind::line_string;
    } else {
        // Points have no parts of their own, so whatever the walk recorded is replaced by a single
        // start at 0, or by none when there are no points.
        out.starts.assign(out.points.empty() ? 0 : 1, 0);
        out.kind = out.points.size() > 1 ? Geometry::Kind::multi_point : Geometry::Kind::point;
    }
}

namespace mvt_detail {

void geometry_fault(const char* message) { throw DecodeError(message); }

// Turns the reader's exception into DecodeError, so geometry trouble reaches callers as the same
// type as other tile faults.
void geometry_overrun(const protozero::exception& e) {
    throw DecodeError(std::string("a geometry runs past its data: ") + e.what());
}

}  // namespace mvt_detail

}  // namespace canvass::roads
