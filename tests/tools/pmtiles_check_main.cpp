// Map files for the check against the published PMTiles and vector-tile readers, and the
// comparison of what they read with what the program's own reader reads.
//
//   pmtiles-check-fixtures write DIR            writes the archives and DIR/cases.json
//   pmtiles-check-fixtures compare DIR OUT.json  compares OUT.json (tests/node/pmtiles-check.mjs)
//                                               with this program's reading; status 0 when equal
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "roads/mvt.h"
#include "roads/pmtiles.h"
#include "support/pmtiles_writer.h"

using namespace canvass;
using namespace canvass::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Zoom 15 has 32,768 tiles a side, so the offsets added below (at most 100 in x and 59 in y) stay
// inside the grid.
constexpr int kZ = 15;
constexpr std::uint64_t kX = 19735, kY = 16501;

// One archive to write and the tile addresses (zoom, x, y) to read back from it. The checked list
// may name addresses without a tile, so that both readers must also agree on what is absent.
struct Case {
    std::string name;
    std::vector<PmtilesTile> tiles;
    PmtilesOptions options;
    std::vector<std::array<std::uint64_t, 3>> checked;
};

// Covers the value types of a vector tile: text, float, double, signed, unsigned, zigzag signed
// and boolean. 7.5 and 1234.125 are exact in binary, so no rounding can make two readers differ,
// and 4000000000 is past the signed 32-bit range.
MvtProperties all_kinds() {
    return {{"kind", std::string("minor_road")}, {"name", std::string("Moi Avenue")}, {"width", 7.5f},
            {"length", 1234.125},                {"lanes", std::int64_t{-2}},         {"osm", std::uint64_t{4000000000u}},
            {"layer", Sint{-1}},                 {"oneway", true},                    {"bridge", false}};
}

std::vector<Case> cases() {
    std::vector<Case> out;
    // The first line leaves the tile on purpose: -20 is negative, and 5000 and 4100 are beyond
    // 4096, the format's default extent. A reader that clips or wraps coordinates would show a
    // difference.
    const std::string full = mvt_tile({
        {.name = "roads",
         .features = {mvt_line({{10, 10}, {300, -20}, {5000, 4100}}, all_kinds()),
                      mvt_lines({{{0, 0}, {1, 1}}, {{-5, 7}, {8, 9}, {10, 12}}}, {{"kind", std::string("path")}}),
                      mvt_point({2048, 2048}, {{"name", std::string("Mtaa")}})}},
        {.name = "buildings",
         .features = {mvt_polygon({{{0, 0}, {50, 0}, {50, 50}, {0, 50}}}, {{"height", 12.0}})}},
        {.name = "places", .extent = 512, .features = {mvt_points({{1, 2}, {30, 40}}, {{"population", std::int64_t{5000}}})}},
    });
    // The layer states no extent, so a reader has to supply the format's default.
    const std::string bare = mvt_tile({{.name = "roads", .extent = std::nullopt, .features = {mvt_line({{1, 1}, {2, 2}})}}});
    {
        Case c{"root-gzip", {{kZ, kX, kY, full}, {kZ, kX + 1, kY, bare}}, {}, {}};
        // The third address lies just past the two tiles and has none.
        c.checked = {{kZ, kX, kY}, {kZ, kX + 1, kY}, {kZ, kX + 2, kY}};
        out.push_back(std::move(c));
    }
    {
        // Compression 1 means none in PMTiles, for both the directories and the tiles. Leaves of 3
        // entries in two levels make a lookup pass through more than one directory.
        Case c{"leaves-raw", {}, {.tile_compression = 1, .internal_compression = 1, .leaf_size = 3, .leaf_levels = 2}, {}};
        // Fills a block 5 wide and 4 high: i = 19 lands on kX + 4, kY + 3, which is checked below.
        // The line ends at x = i, so a lookup that returns a neighbouring tile is noticed.
        for (std::uint64_t i = 0; i < 20; ++i) {
            c.tiles.push_back({kZ, kX + i % 5, kY + i / 5, mvt_tile({{.name = "roads", .features = {mvt_line({{0, 0}, {std::int64_t(i), 7}})}}})});
        }
        // A tile without bytes; it is checked beside kX + 8, which has no tile at all.
        c.tiles.push_back({kZ, kX + 9, kY, ""});
        // The order (0,0), (0,1), (1,1), (1,0) is that of the PMTiles tile ids 1 to 4. These
        // neighbours have equal bytes, and they come after the zoom 15 tiles although their ids
        // are lower.
        for (auto [x, y] : {std::pair{0, 0}, {0, 1}, {1, 1}, {1, 0}}) c.tiles.push_back({1, std::uint64_t(x), std::uint64_t(y), bare});
        c.checked = {{kZ, kX, kY}, {kZ, kX + 4, kY + 3}, {kZ, kX + 9, kY}, {kZ, kX + 8, kY}, {1, 1, 1}, {1, 1, 0}, {2, 0, 0}};
        out.push_back(std::move(c));
    }
    {
        Case c{"runs-gzip", {}, {.leaf_size = 4, .leaf_levels = 1}, {}};
        // Along the Hilbert curve the half with x below 2 comes first. Zoom 2 has the ids 5 to 20,
        // so 5 to 12 hold the bare tile and 13 to 20 the full one: two runs of eight equal tiles.
        // The checked addresses fall in both runs.
        for (std::uint64_t x = 0; x < 4; ++x) {
            for (std::uint64_t y = 0; y < 4; ++y) c.tiles.push_back({2, x, y, x < 2 ? bare : full});
        }
        c.checked = {{2, 0, 0}, {2, 1, 1}, {2, 3, 3}, {2, 2, 1}};
        out.push_back(std::move(c));
    }
    {
        // Enough distinct tiles that header and root would pass 16,384 bytes: leaves by necessity.
        Case c{"auto-leaves", {}, {.tile_compression = 1, .internal_compression = 1}, {}};
        // A block 100 wide and 60 high, where i = 5999 gives kX + 99, kY + 59. The line's end
        // depends on i, so no two tiles are equal and none can share an entry or its data. The
        // last checked address is one column outside the block.
        for (std::uint64_t i = 0; i < 6000; ++i) {
            c.tiles.push_back({kZ, kX + i % 100, kY + i / 100,
                               mvt_tile({{.name = "roads", .features = {mvt_line({{0, 0}, {std::int64_t(i), 1}})}}})});
        }
        c.checked = {{kZ, kX, kY}, {kZ, kX + 99, kY + 59}, {kZ, kX + 50, kY + 30}, {kZ, kX + 100, kY}};
        out.push_back(std::move(c));
    }
    return out;
}

// Keeps the kind of number where JSON can: integers stay integers, and float and double both
// become a JSON real. Null is left for a type outside the cases.
Json value_json(const roads::Value& v) {
    using T = roads::Value::Type;
    switch (v.type) {
        case T::string: return std::string(v.text);
        case T::float_value:
        case T::double_value: return v.real;
        case T::int_value:
        case T::sint_value: return v.integer;
        case T::uint_value: return v.unsigned_integer;
        case T::bool_value: return v.boolean;
    }
    return nullptr;
}

// Turns a decoded tile into JSON for comparison. Layers are keyed by name, so their order in the
// tile does not count, while features are a list and must come in the same order from both
// readers.
Json tile_json(std::string_view bytes) {
    Json layers = Json::object();
    for (auto name : roads::layer_names(bytes)) {
        const auto layer = roads::decode_layer(bytes, name);
        Json features = Json::array();
        std::vector<std::pair<std::uint32_t, std::uint32_t>> tags;
        roads::Geometry g;
        for (const auto& f : layer->features) {
            Json props = Json::object();
            layer->tags_of(f, tags);
            for (auto [k, v] : tags) props[std::string(layer->keys[k])] = value_json(layer->values[v]);
            Json geometry = nullptr;
            // Polygons keep a null geometry, so only their id, type and properties are compared.
            if (f.type != roads::GeomType::polygon) {
                roads::decode_geometry(f, g);
                geometry = Json::array();
                if (f.type == roads::GeomType::point) {
                    // Each point becomes a part of its own, so that points nest as deep as lines
                    // do: (1,2) and (30,40) give [[[1,2]],[[30,40]]].
                    for (const auto& p : g.points) geometry.push_back(Json::array({Json::array({p.x, p.y})}));
                } else {
                    for (std::size_t i = 0; i < g.part_count(); ++i) {
                        Json part = Json::array();
                        for (const auto& p : g.part(i)) part.push_back(Json::array({p.x, p.y}));
                        geometry.push_back(std::move(part));
                    }
                }
            }
            features.push_back({{"id", f.id ? Json(*f.id) : Json(nullptr)},
                                {"type", static_cast<int>(f.type)},
                                {"properties", std::move(props)},
                                {"geometry", std::move(geometry)}});
        }
        layers[std::string(name)] = {{"extent", layer->extent}, {"features", std::move(features)}};
    }
    return {{"layers", std::move(layers)}};
}

// Reads one archive with the program's own reader. The key names and the shape must match the
// other reading exactly, because compare() tests the header, and each tile, as a whole. The bounds
// are stored in ten-millionths of a degree: 368000000 becomes 36.8.
Json our_reading(const fs::path& file, const Json& checked) {
    auto archive = roads::Archive::open(file);
    const auto& h = archive.header();
    Json header = {{"version", h.version},
                   {"root_offset", h.root_offset},
                   {"root_length", h.root_length},
                   {"leaf_offset", h.leaf_offset},
                   {"leaf_length", h.leaf_length},
                   {"data_offset", h.data_offset},
                   {"data_length", h.data_length},
                   {"internal_compression", static_cast<int>(h.internal_compression)},
                   {"tile_compression", static_cast<int>(h.tile_compression)},
                   {"tile_type", h.tile_type},
                   {"min_zoom", h.min_zoom},
                   {"max_zoom", h.max_zoom},
                   {"west", h.min_lon_e7 / 10000000.0},
                   {"south", h.min_lat_e7 / 10000000.0},
                   {"east", h.max_lon_e7 / 10000000.0},
                   {"north", h.max_lat_e7 / 10000000.0}};
    Json tiles = Json::object();
    for (const auto& t : checked) {
        const int z = t[0].get<int>();
        const auto x = t[1].get<std::uint64_t>(), y = t[2].get<std::uint64_t>();
        // An address without a tile becomes null, which keeps it apart from a tile that was found
        // and holds no layers.
        const auto bytes = archive.tile(z, x, y);
        tiles[std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y)] = bytes ? tile_json(*bytes) : Json(nullptr);
    }
    return {{"file", file.string()}, {"header", std::move(header)}, {"tiles", std::move(tiles)}};
}

int write(const fs::path& dir) {
    fs::create_directories(dir);
    Json list = Json::array();
    // The tiles are moved into the writer, but the checked addresses stay in the case for the
    // list. The paths in cases.json start with dir as given, so with a relative DIR the later
    // steps need the same working directory.
    for (auto& c : cases()) {
        const auto file = dir / (c.name + ".pmtiles");
        write_pmtiles(file, std::move(c.tiles), c.options);
        Json checked = Json::array();
        for (const auto& t : c.checked) checked.push_back({t[0], t[1], t[2]});
        list.push_back({{"file", file.string()}, {"tiles", std::move(checked)}});
    }
    std::ofstream(dir / "cases.json") << list.dump(1) << "\n";
    return 0;
}

// Pairs the two readings by position, so the other program must answer in the order of cases.json.
// The sizes are compared first, because the loop uses one index for both lists.
int compare(const fs::path& dir, const fs::path& theirs_path) {
    const Json cases = Json::parse(std::ifstream(dir / "cases.json"));
    const Json theirs = Json::parse(std::ifstream(theirs_path));
    if (theirs.size() != cases.size()) {
        std::cerr << "the published readers read " << theirs.size() << " files of " << cases.size() << "\n";
        return 1;
    }
    int failures = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json ours = our_reading(cases[i]["file"].get<std::string>(), cases[i]["tiles"]);
        // The JSON library compares numbers by value across integer and real, so 12 written by the
        // other program equals 12.0 here.
        if (ours["header"] != theirs[i]["header"]) {
            ++failures;
            std::cerr << cases[i]["file"] << ": headers differ\n ours:   " << ours["header"].dump() << "\n theirs: "
                      << theirs[i]["header"].dump() << "\n";
        }
        for (const auto& [key, tile] : ours["tiles"].items()) {
            if (tile != theirs[i]["tiles"][key]) {
                ++failures;
                std::cerr << cases[i]["file"] << " tile " << key << " differs\n ours:   " << tile.dump() << "\n theirs: "
                          << theirs[i]["tiles"][key].dump() << "\n";
            }
        }
    }
    // Counts differences, not archives: a wrong header and one wrong tile in the same file make
    // two.
    std::cout << (failures ? "DIFFERENT" : "the same") << ": " << cases.size() << " archives\n";
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    try {
        // A known command with the wrong number of arguments falls through to the usage text and
        // status 2; status 1 is for a difference or an exception.
        if (cmd == "write" && argc == 3) return write(argv[2]);
        if (cmd == "compare" && argc == 4) return compare(argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::cerr << "pmtiles-check-fixtures: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: pmtiles-check-fixtures write DIR | compare DIR OUT.json\n";
    return 2;
}
