// Shared pieces of the road tests: map files around one Nairobi tile at zoom 15.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "roads/roadpack.h"
#include "roads/tiles.h"
#include "support/pmtiles_writer.h"

namespace canvass::roads::testing_support {

using canvass::testing::MvtFeature;
using canvass::testing::MvtLayer;
using canvass::testing::MvtPoint;
using canvass::testing::MvtProperties;
using canvass::testing::PmtilesOptions;
using canvass::testing::PmtilesTile;

inline constexpr int kZ = 15;
inline constexpr std::int64_t kX = 19735, kY = 16501;  // holds (36.8219, -1.2921)

inline MvtFeature road(std::vector<MvtPoint> points, MvtProperties props = {{"kind", std::string("minor_road")}}) {
    return canvass::testing::mvt_line(std::move(points), std::move(props));
}

// A tile whose "roads" layer holds the features.
inline std::string roads_tile(std::vector<MvtFeature> features, std::optional<std::uint32_t> extent = 4096) {
    return canvass::testing::mvt_tile({MvtLayer{.name = "roads", .extent = extent, .features = std::move(features)}});
}

// (lng, lat) of a point of a tile, in the tile's units.
inline std::pair<double, double> at(std::int64_t tx, std::int64_t ty, double px, double py, int z = kZ) {
    return tile_point_to_lnglat(tx, ty, z, px, py, 4096);
}

// A box strictly inside tile (tx, ty): from a quarter to three quarters of its side.
inline Box inside_tile(std::int64_t tx, std::int64_t ty, int z = kZ) {
    const auto [w, n] = at(tx, ty, 1024, 1024, z);
    const auto [e, s] = at(tx, ty, 3072, 3072, z);
    return {w, s, e, n};
}

// A box covering tiles (x0, y0) to (x1, y1) all but a hair at the outer edges.
inline Box tiles_box(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, int z = kZ) {
    const auto [w, n] = at(x0, y0, 1, 1, z);
    const auto [e, s] = at(x1, y1, 4095, 4095, z);
    return {w, s, e, n};
}

}  // namespace canvass::roads::testing_support
