/*
 * Builds vector tiles and tile archives as byte strings in memory, and writes an archive to disk
 * at the end. A tile goes through mvt_tile, which gathers each layer's distinct keys and values,
 * then writes features that refer to them by index. An archive goes through pmtiles_archive, which
 * compresses and sorts the tiles, stores repeated content once, and turns the resulting entries
 * into a root directory and, where needed, leaves. The header comes last, because its offsets
 * depend on the sizes of all the sections behind it.
 */
#include "support/pmtiles_writer.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>

#include <protozero/pbf_writer.hpp>

namespace canvass::testing {
namespace {

// Writes seven bits per byte, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02. Zero still takes one byte.
void append_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The index is compared first, so std::get cannot throw and an int 1 stays apart from a uint 1.
// Sint has no operator== of its own, hence its separate branch.
bool same_value(const MvtValue& a, const MvtValue& b) { return a.index() == b.index() && std::visit([&](const auto& x) {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, Sint>) return x.value == std::get<Sint>(b).value;
    else return x == std::get<T>(b);
}, a); }

// The alternative held decides the protobuf field number, so the kind of number survives in the
// tile. The submessage gets its length when v goes out of scope.
void write_value(protozero::pbf_writer& layer, const MvtValue& value) {
    protozero::pbf_writer v(layer, 4);
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) v.add_string(1, x);
            else if constexpr (std::is_same_v<T, float>) v.add_float(2, x);
            else if constexpr (std::is_same_v<T, double>) v.add_double(3, x);
            else if constexpr (std::is_same_v<T, std::int64_t>) v.add_int64(4, x);
            else if constexpr (std::is_same_v<T, std::uint64_t>) v.add_uint64(5, x);
            else if constexpr (std::is_same_v<T, Sint>) v.add_sint64(6, x.value);
            else v.add_bool(7, x);
        },
        value);
}

// Coordinates are written as steps from a cursor that starts at (0, 0) for each feature and
// carries over from part to part. A line from (0, 0) to (100, 100) gives 9, 0, 0, 10, 200, 200:
// MoveTo once, two zero steps, LineTo once, then 100 zigzagged twice.
std::vector<std::uint32_t> geometry_commands(const MvtFeature& f) {
    if (f.raw_geometry) return *f.raw_geometry;
    std::vector<std::uint32_t> out;
    std::int64_t cx = 0, cy = 0;
    auto step = [&](const MvtPoint& p) {
        out.push_back(mvt_zigzag(p.first - cx));
        out.push_back(mvt_zigzag(p.second - cy));
        cx = p.first;
        cy = p.second;
    };
    switch (f.type) {
        case MvtFeature::Type::point: {
            std::size_t count = 0;
            for (const auto& part : f.parts) count += part.size();
            // Without points there is no command at all, rather than a MoveTo with count zero;
            // mvt_tile then leaves the geometry field out.
            if (count == 0) break;
            out.push_back(mvt_command(1, static_cast<std::uint32_t>(count)));
            for (const auto& part : f.parts) for (const auto& p : part) step(p);
            break;
        }
        case MvtFeature::Type::line:
        case MvtFeature::Type::polygon: {
            const bool ring = f.type == MvtFeature::Type::polygon;
            for (const auto& part : f.parts) {
                if (part.empty()) continue;
                out.push_back(mvt_command(1, 1));
                step(part[0]);
                if (part.size() > 1) {
                    out.push_back(mvt_command(2, static_cast<std::uint32_t>(part.size() - 1)));
                    for (std::size_t i = 1; i < part.size(); ++i) step(part[i]);
                }
                // ClosePath takes no coordinates and leaves the cursor alone, so the next ring's
                // first step is measured from this ring's last written point, not from its first.
                if (ring) out.push_back(mvt_command(7, 1));
            }
            break;
        }
        default: break;
    }
    return out;
}

// ---- Archives ---------------------------------------------------------------------------------

struct Entry {
    // With a run_length of 1 or more, offset counts from the start of the tile data; with 0 the
    // entry points to a leaf directory and offset counts from the start of the leaves.
    std::uint64_t tile_id = 0, offset = 0;
    std::uint32_t length = 0, run_length = 0;
};

// Writes the entries column by column: count, id differences, run lengths, lengths, offsets. The
// ids must be ascending, since the differences are unsigned.
std::string serialize_directory(const std::vector<Entry>& entries) {
    std::string out;
    append_varint(out, entries.size());
    std::uint64_t last = 0;
    for (const auto& e : entries) {
        append_varint(out, e.tile_id - last);
        last = e.tile_id;
    }
    for (const auto& e : entries) append_varint(out, e.run_length);
    for (const auto& e : entries) append_varint(out, e.length);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Zero means "right after the previous entry's bytes", so real offsets are stored plus
        // one. Offsets 0 and 10 with a first length of 10 become 1, 0; a later entry that goes
        // back to offset 0 is written as 1.
        if (i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length) append_varint(out, 0);
        else append_varint(out, entries[i].offset + 1);
    }
    return out;
}

std::string internal(const std::string& bytes, const PmtilesOptions& o) {
    return o.internal_compression == 2 ? gzip_bytes(bytes) : bytes;
}

}  // namespace

// The id takes the low three bits and the count the rest: LineTo with count 3 is 2 | 24 = 26.
std::uint32_t mvt_command(std::uint32_t id, std::uint32_t count) { return (id & 0x7u) | (count << 3); }

// Folds the sign into the lowest bit so that small negative steps stay short as varints: 0, -1, 1,
// -3 become 0, 1, 2, 5. The value is narrowed to 32 bits first.
std::uint32_t mvt_zigzag(std::int64_t v) {
    const auto n = static_cast<std::int32_t>(v);
    return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}

MvtFeature mvt_point(MvtPoint p, MvtProperties props) { return mvt_points({p}, std::move(props)); }

MvtFeature mvt_points(std::vector<MvtPoint> points, MvtProperties props) {
    MvtFeature f;
    f.type = MvtFeature::Type::point;
    f.parts.push_back(std::move(points));
    f.properties = std::move(props);
    return f;
}

MvtFeature mvt_line(std::vector<MvtPoint> line, MvtProperties props) {
    return mvt_lines({std::move(line)}, std::move(props));
}

MvtFeature mvt_lines(std::vector<std::vector<MvtPoint>> lines, MvtProperties props) {
    MvtFeature f;
    f.type = MvtFeature::Type::line;
    f.parts = std::move(lines);
    f.properties = std::move(props);
    return f;
}

MvtFeature mvt_polygon(std::vector<std::vector<MvtPoint>> rings, MvtProperties props) {
    MvtFeature f;
    f.type = MvtFeature::Type::polygon;
    f.parts = std::move(rings);
    f.properties = std::move(props);
    return f;
}

std::string mvt_tile(const std::vector<MvtLayer>& layers) {
    std::string buf;
    protozero::pbf_writer tile(buf);
    for (const auto& layer : layers) {
        // The layer's key and value tables first, so that the features can point into them.
        std::vector<std::string> keys;
        std::vector<MvtValue> values;
        std::vector<std::vector<std::uint32_t>> tags;
        for (const auto& f : layer.features) {
            auto& t = tags.emplace_back();
            for (const auto& [k, v] : f.properties) {
                auto ki = std::find(keys.begin(), keys.end(), k) - keys.begin();
                if (ki == static_cast<long>(keys.size())) keys.push_back(k);
                auto vi = std::find_if(values.begin(), values.end(), [&](const MvtValue& x) { return same_value(x, v); }) -
                          values.begin();
                if (vi == static_cast<long>(values.size())) values.push_back(v);
                // Tags are pairs of key index and value index. Two features with kind=a and kind=b
                // get [0, 0] and [0, 1], sharing the key.
                t.push_back(static_cast<std::uint32_t>(ki));
                t.push_back(static_cast<std::uint32_t>(vi));
            }
        }
        protozero::pbf_writer lw(tile, 3);
        lw.add_uint32(15, layer.version);
        lw.add_string(1, layer.name);
        for (std::size_t i = 0; i < layer.features.size(); ++i) {
            const auto& f = layer.features[i];
            // While fw is alive, lw must not be written to; fw closes its submessage at the end of
            // each pass, before the tables below are added to lw.
            protozero::pbf_writer fw(lw, 2);
            if (f.id) fw.add_uint64(1, *f.id);
            if (!tags[i].empty()) fw.add_packed_uint32(2, tags[i].begin(), tags[i].end());
            fw.add_enum(3, static_cast<std::int32_t>(f.type));
            const auto commands = geometry_commands(f);
            if (!commands.empty()) fw.add_packed_uint32(4, commands.begin(), commands.end());
        }
        for (const auto& k : keys) lw.add_string(3, k);
        for (const auto& v : values) write_value(lw, v);
        if (layer.extent) lw.add_uint32(5, *layer.extent);
    }
    return buf;
}

// Walks from the largest quadrant down to single tiles, adding the tiles of the quadrants passed
// over. At zoom 1 the tiles (0,0), (0,1), (1,1), (1,0) get ids 1, 2, 3, 4. For (2, 3, 0) the steps
// add 12 and 3 to the 5 tiles below, giving 20, the last id of zoom 2. At zoom 0 the loop does not
// run and the id is 0.
std::uint64_t pmtiles_tile_id(int z, std::uint64_t x, std::uint64_t y) {
    std::uint64_t before = 0;
    for (int i = 0; i < z; ++i) before += std::uint64_t{1} << (2 * i);
    std::uint64_t d = 0;
    for (std::uint64_t s = (std::uint64_t{1} << z) >> 1; s > 0; s >>= 1) {
        const std::uint64_t rx = (x & s) > 0, ry = (y & s) > 0;
        // Each quadrant holds s * s tiles, and (3 * rx) ^ ry is its place along the curve, 0 to 3.
        d += s * s * ((3 * rx) ^ ry);
        if (ry == 0) {  // rotate within the current square of side s
            if (rx == 1) {
                x = s - 1 - (x & (s - 1));
                y = s - 1 - (y & (s - 1));
            }
            std::swap(x, y);
        }
        x &= s - 1;
        y &= s - 1;
    }
    return before + d;
}

std::string gzip_bytes(std::string_view bytes) {
    z_stream zs{};
    // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound gives room for the worst case, so the single Z_FINISH call below can complete;
    // the string is cut to the real size afterwards.
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Checked only after deflateEnd, so the stream's memory is released on failure too.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

// Overwrites bytes in place and never grows the string: at + width must not pass its end.
void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string pmtiles_archive(std::vector<PmtilesTile> tiles, const PmtilesOptions& o) {
    struct Placed {
        std::uint64_t id;
        std::string bytes;
    };
    std::vector<Placed> placed;
    for (auto& t : tiles) {
        // An empty tile stays zero bytes long instead of becoming a gzip member with nothing in
        // it.
        std::string bytes = t.raw || t.data.empty() || o.tile_compression != 2 ? std::move(t.data) : gzip_bytes(t.data);
        placed.push_back({pmtiles_tile_id(t.z, t.x, t.y), std::move(bytes)});
    }
    // Directories need ascending ids; the stable sort keeps tiles with the same id in the order
    // given.
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.id < b.id; });

    // Tile data, each distinct content once; a tile equal to the one before with the next id
    // lengthens that entry's run.
    std::string data;
    std::map<std::string, std::uint64_t> offsets;
    std::vector<Entry> entries;
    for (const auto& p : placed) {
        // data.size() is taken before the bytes are appended, so it is where new content will
        // start. For known content emplace changes nothing and gives back the first position.
        auto [it, fresh] = offsets.emplace(p.bytes, data.size());
        if (fresh) data += p.bytes;
        // The length is compared as well, because an empty tile can share its offset with the
        // content stored next. Equal tiles with ids 5, 6 and 8 give two entries: id 5 with run 2,
        // and id 8 with run 1.
        if (!entries.empty() && entries.back().offset == it->second && entries.back().length == p.bytes.size() &&
            entries.back().tile_id + entries.back().run_length == p.id) {
            ++entries.back().run_length;
            continue;
        }
        entries.push_back({p.id, it->second, static_cast<std::uint32_t>(p.bytes.size()), 1});
    }

    // Kept now, because the loop below replaces entries with pointers to leaves.
    const std::uint64_t tile_entries = entries.size();
    // With one entry per leaf a level would have as many pointers as entries, and the loop might
    // never get the root small enough.
    if (o.leaf_size < 2) throw std::invalid_argument("leaf_size must be at least 2");
    std::string leaves;
    std::string root = internal(serialize_directory(entries), o);
    // Each pass moves the current entries into leaves and makes a new root of pointers to them:
    // 10,000 entries at 4,096 per leaf leave three. Deeper leaves are appended first, so their
    // offsets are settled before the level above is written.
    for (int level = 0; level < o.leaf_levels || 127 + root.size() > 16384; ++level) {
        std::vector<Entry> pointers;
        for (std::size_t at = 0; at < entries.size(); at += o.leaf_size) {
            const std::vector<Entry> chunk(entries.begin() + at, entries.begin() + std::min(entries.size(), at + o.leaf_size));
            const std::string leaf = internal(serialize_directory(chunk), o);
            pointers.push_back({chunk.front().tile_id, leaves.size(), static_cast<std::uint32_t>(leaf.size()), 0});
            leaves += leaf;
        }
        entries = std::move(pointers);
        root = internal(serialize_directory(entries), o);
    }
    const std::string metadata = internal("{}", o);

    std::string out(127, '\0');
    out.replace(0, 7, "PMTiles");
    out[7] = static_cast<char>(o.version);
    // Each position builds on the one before, in the same order as the sections are joined at the
    // end.
    const std::uint64_t root_at = 127, meta_at = root_at + root.size(), leaves_at = meta_at + metadata.size(),
                        data_at = leaves_at + leaves.size();
    put_le(out, 8, root_at, 8);
    put_le(out, 16, root.size(), 8);
    put_le(out, 24, meta_at, 8);
    put_le(out, 32, metadata.size(), 8);
    put_le(out, 40, leaves_at, 8);
    put_le(out, 48, leaves.size(), 8);
    put_le(out, 56, data_at, 8);
    put_le(out, 64, data.size(), 8);
    // Tiles addressed, entries, and distinct contents: the equal tiles 5, 6 and 8 count as 3, 2
    // and 1.
    put_le(out, 72, placed.size(), 8);
    put_le(out, 80, tile_entries, 8);
    put_le(out, 88, offsets.size(), 8);
    out[96] = 1;  // clustered
    out[97] = static_cast<char>(o.internal_compression);
    out[98] = static_cast<char>(o.tile_compression);
    out[99] = static_cast<char>(o.tile_type);
    out[100] = static_cast<char>(o.min_zoom);
    out[101] = static_cast<char>(o.max_zoom);
    // Degrees times ten million in a signed 32-bit number: 180 becomes 1,800,000,000 and still
    // fits. Going through uint32 keeps the bit pattern of negative values.
    auto e7 = [](double deg) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(deg * 1e7))); };
    put_le(out, 102, e7(o.west), 4);
    put_le(out, 106, e7(o.south), 4);
    put_le(out, 110, e7(o.east), 4);
    put_le(out, 114, e7(o.north), 4);
    out[118] = static_cast<char>(o.max_zoom);
    put_le(out, 119, e7((o.west + o.east) / 2), 4);
    put_le(out, 123, e7((o.south + o.north) / 2), 4);
    return out + root + metadata + leaves + data;
}

void write_pmtiles(const std::filesystem::path& path, std::vector<PmtilesTile> tiles, const PmtilesOptions& options) {
    std::filesystem::create_directories(path.parent_path());
    // Built before the file is opened, so options that make it throw leave an existing file
    // untouched.
    const auto bytes = pmtiles_archive(std::move(tiles), options);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace canvass::testing
