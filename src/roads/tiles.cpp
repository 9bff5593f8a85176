#include "roads/tiles.h"

#include <algorithm>
#include <cmath>

#include "roads/mvt.h"
#include "roads/pmtiles.h"

namespace canvass::roads {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kLatLimit = 85.0511;  // the map's edge, a little inside the exact square's

// Drops the fraction of a number already held within 0..hi; NaN gives 0.
std::int64_t clamp_to_index(double v, std::int64_t hi) {
    v = std::trunc(v);
    if (!(v >= 0.0)) return 0;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(v);
}

Archive open_archive(const char* path) { return Archive::open(path); }

}  // namespace

std::pair<std::int64_t, std::int64_t> lnglat_to_tile(double lng, double lat, int z) {
    const std::int64_t n = std::int64_t{1} << std::clamp(z, 0, kMaxReadableZoom);
    const double x = (lng + 180.0) / 360.0 * static_cast<double>(n);
    lat = std::min(kLatLimit, lat);
    lat = std::max(-kLatLimit, lat);
    const double y = (1.0 - std::asinh(std::tan(lat * kDegToRad)) / kPi) / 2.0 * static_cast<double>(n);
    return {clamp_to_index(x, n - 1), clamp_to_index(y, n - 1)};
}

std::optional<MapLibs> _libs() { return MapLibs{&open_archive, Compression::gzip, &decode_layer_into}; }

}  // namespace canvass::roads
