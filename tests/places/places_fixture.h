// Map files for the place tests: a small range of zoom-13 tiles around Nairobi whose "places"
// layers hold the features a test gives, written by the shared PMTiles writer.
#pragma once
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "roads/tiles.h"
#include "sql/db.h"
#include "support/pmtiles_writer.h"

namespace canvass::places::testing_support {

using canvass::testing::MvtFeature;
using canvass::testing::MvtLayer;
using canvass::testing::MvtPoint;
using canvass::testing::MvtProperties;
using canvass::testing::PmtilesOptions;
using canvass::testing::PmtilesTile;

inline constexpr int kZ = 13;
inline const std::pair<std::int64_t, std::int64_t> kNairobi = roads::lnglat_to_tile(36.8219, -1.2921, kZ);

inline std::string text(const char* s) { return std::string(s); }

// A tile whose "places" layer holds the features.
inline std::string places_tile(std::vector<MvtFeature> features) {
    return canvass::testing::mvt_tile({MvtLayer{.name = "places", .features = std::move(features)}});
}

inline MvtFeature place(MvtPoint p, MvtProperties props) { return canvass::testing::mvt_point(p, std::move(props)); }

// A map with no place: one tile of the whole world with no layer (an archive needs a tile).
inline std::vector<PmtilesTile> no_places() { return {{0, 0, 0, canvass::testing::mvt_tile({})}}; }

// Options whose bounds cover tiles (x0, y0) to (x1, y1) at zoom z all but a hair at the edges.
inline PmtilesOptions bounds_of(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, int z = kZ) {
    const auto [w, n] = roads::tile_point_to_lnglat(x0, y0, z, 8, 8, 4096);
    const auto [e, s] = roads::tile_point_to_lnglat(x1, y1, z, 4088, 4088, 4096);
    PmtilesOptions o;
    o.min_zoom = 0;
    o.max_zoom = z;
    o.west = w;
    o.south = s;
    o.east = e;
    o.north = n;
    return o;
}

// Writes the map and gives it the modification time `mtime`.
inline void write_map(const std::filesystem::path& path, std::vector<PmtilesTile> tiles, const PmtilesOptions& o,
                      time_t mtime = 1700000000) {
    std::filesystem::create_directories(path.parent_path());
    canvass::testing::write_pmtiles(path, std::move(tiles), o);
    utimbuf times{mtime, mtime};
    ::utime(path.c_str(), &times);
}

// The places of an index, by id: name -> (norm, kind, detail, lat, lng, weight), in order.
struct IndexedPlace {
    std::string name, norm, kind, detail;
    double lat, lng, weight;
};
inline std::vector<IndexedPlace> read_index(const std::filesystem::path& db_path) {
    auto db = sql::Db::open(db_path, {.create = false});
    std::vector<IndexedPlace> out;
    for (const auto& r : db.query("SELECT name, norm, kind, detail, lat, lng, weight FROM places ORDER BY id")) {
        out.push_back({r["name"].as_text(), r["norm"].as_text(), r["kind"].as_text(), r["detail"].as_text(),
                       r["lat"].as_double(), r["lng"].as_double(), r["weight"].as_double()});
    }
    return out;
}
inline std::map<std::string, std::string> read_meta(const std::filesystem::path& db_path) {
    auto db = sql::Db::open(db_path, {.create = false});
    std::map<std::string, std::string> out;
    for (const auto& r : db.query("SELECT k, v FROM meta")) out[r["k"].as_text()] = r["v"].as_text();
    return out;
}

}  // namespace canvass::places::testing_support
