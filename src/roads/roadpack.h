// Road packs: the roads of a longitude/latitude box cut out of the offline map file, as a
// compact record a phone routes on with no signal. Rows are positional: [class, detail index,
// name, points], each point [latitude, longitude] to six decimals.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/large_blocks.h"

namespace canvass::roads {

// Largest width and height of a box GET /api/roads/pack accepts, and the side of the square a
// walklist's box is reduced to.
inline constexpr double MAX_SPAN_DEG = 0.2;
// Margin added on every side of a walklist's doors.
inline constexpr double PAD_DEG = 0.015;
// Most tiles one extraction may read.
inline constexpr std::int64_t MAX_TILES = 400;
// Highest zoom roads are read at when the caller names none (the archive's own highest when lower).
inline constexpr int MAX_ZOOM = 15;
// Class of a kind KIND_CLASS does not list.
inline constexpr int kOtherClass = 4;
// Longest road name, in code points.
inline constexpr std::size_t kNameLength = 40;

// Classes: 0 highway, 1 major road, 2 minor road, 3 path or footway, 4 other.
inline constexpr std::array<std::pair<std::string_view, int>, 6> KIND_CLASS = {{
    {"highway", 0}, {"major_road", 1}, {"medium_road", 1}, {"minor_road", 2}, {"path", 3}, {"other", 4},
}};
// Kinds left out of a road pack; details "rail" and "ferry" are left out too.
inline constexpr std::array<std::string_view, 7> SKIP_KINDS = {"transit", "ferry", "aerialway", "piste",
                                                               "rail",    "aeroway", "pier_area"};
inline constexpr std::array<std::string_view, 18> DETAILS = {
    "motorway", "trunk", "primary", "secondary", "tertiary", "residential", "service",   "unclassified", "road",
    "track",    "path",  "footway", "pedestrian", "cycleway", "steps",      "bridleway", "pier",         "other"};
inline constexpr int kOtherDetail = 17;

// Each name of DETAILS to its position; built once from DETAILS and read-only afterwards.
class DetailIndex {
public:
    DetailIndex();
    // The detail's index, or that of "other" for a detail not in the list (the empty one too).
    int operator[](std::string_view detail) const;

private:
    std::unordered_map<std::string_view, int> ix_;
};
extern const DetailIndex _DETAIL_IX;

// The class of a kind (kOtherClass when KIND_CLASS does not list it).
int kind_class(std::string_view kind);
// True for a kind in SKIP_KINDS.
bool is_skipped_kind(std::string_view kind);
// True for a feature left out of road packs: a kind in SKIP_KINDS, or the detail "rail" or "ferry".
bool skipped_road(std::string_view kind, std::string_view detail);

// West, south, east, north in degrees.
struct Box {
    double west = 0, south = 0, east = 0, north = 0;
};

using LatLng = std::array<double, 2>;  // [latitude, longitude] in degrees
// A point of a road pack as whole millionths of a degree, [latitude, longitude] × 10^6: divided by
// 10^6 it gives exactly the six-decimal double of the pack (the nearest double to that decimal).
using Micro = std::array<std::int32_t, 2>;
inline LatLng to_degrees(const Micro& m) { return {m[0] / 1e6, m[1] / 1e6}; }

struct Road {
    int road_class = kOtherClass;
    int detail = kOtherDetail;
    std::string name;
    std::uint32_t first = 0, count = 0;  // its points in RoadPack::points
};

// A pack's arrays run to megabytes for a large box; they are filled once, in large blocks.
template <class T>
using PackVector = std::vector<T, core::LargeBlockAllocator<T>>;

// The available road pack.
struct RoadPack {
    Box bbox;                  // the box asked for, unrounded
    int zoom = 0;              // the zoom whose tiles were read
    PackVector<Road> roads;
    PackVector<Micro> points;  // every road's points, one road after another

    // A road's points, in the order its line runs.
    std::span<const Micro> points_of(const Road& road) const {
        return std::span<const Micro>(points).subspan(road.first, road.count);
    }
    // The same in degrees.
    std::vector<LatLng> latlngs_of(const Road& road) const;

    // {"available": true, "bbox": [...], "zoom": z, "details": DETAILS, "roads": [[class, detail, name, points], ...]}
    nlohmann::json to_json() const;
};

// A failure whose message is a short sentence fit to show people as a road pack's reason. It is
// a kind of its own: no map-reading error is one.
class PlainReason : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The line key of a line's points: each point's six-decimal double rounded again to five
// decimals (on its exact value, a tie to even), as whole numbers (value × 10^5), latitude and
// longitude in turn, running from the lesser end (first pair compared with last, latitude
// first), so that the same line drawn either way has one key. `out` is replaced.
void line_key(std::span<const Micro> points, std::vector<std::int64_t>& out);

// What an extraction did, for those who count (tests, benchmarks).
struct ExtractStats {
    std::uint64_t tiles_asked = 0;  // tiles asked of the archive
    // Test seam: runs after each tile is asked of the archive, with the count asked so far in
    // this extraction (a test changes the map file there while the extraction runs).
    std::function<void(std::uint64_t tiles_asked)> after_tile;
};

// The roads of `bbox` (west < east, south < north) read from the map file at `path`, at zoom `z`
// (as given; when absent the smaller of MAX_ZOOM and the archive's highest zoom). Tiles column
// by column west to east, each column north to south, features and their lines in order; a line
// stays whole when any of it touches the box, and a line met again (same points to five
// decimals, either way round) is dropped. Throws PlainReason for missing map readers or a box
// of more than MAX_TILES tiles (before any tile is read), and a MapReadError (roads/pmtiles.h)
// for a file that cannot be read; the file is closed on every way out.
RoadPack extract(const std::filesystem::path& path, const Box& bbox, std::optional<int> z = std::nullopt,
                 ExtractStats* stats = nullptr);

}  // namespace canvass::roads
