// Stops along the streets: points about SPACING_M apart along the walkable roads of an area, in
// an order a person walks them (street by street, each from its nearer end), and the name of the
// named road nearest to a point.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "place_names/helpers.h"
#include "roads/roadpack.h"

namespace canvass::places {

using LatLng = std::array<double, 2>;  // [lat, lng] in degrees

struct Stop {
    double lat = 0, lng = 0;  // six decimals
    std::string street;
};

struct StopsResult {
    std::vector<Stop> stops;  // in walking order
    double metres = 0;        // the walk from the centre through every stop, straight lines
};

// Points every `spacing` metres along the line, the first half a step from its start. A spacing
// that is not a positive finite number gives none.
std::vector<LatLng> _sample(const std::vector<LatLng>& pts, double spacing);

// The stops of the walkable roads of `pack` within `radius_m` of `center`: one per 0.000225°
// grid cell, the `cap` nearest the centre kept, walked street by street. Unnamed roads are
// "Road near <place_name>", or "Unnamed road" without a place name.
StopsResult generate_stops(const roads::RoadPack& pack, std::span<const std::string_view> details, LatLng center,
                           double radius_m, std::string_view place_name = "", double spacing_m = SPACING_M,
                           int cap = MAX_STOPS);

// The name of the named road nearest to (lat, lng) and closer than within_m + 1 metres, read at
// zoom 15 from a box 0.0006° around the point; nothing when there is none or the map cannot be read.
std::optional<std::string> nearest_street(const std::filesystem::path& pmtiles_path, double lat, double lng,
                                          double within_m = 40);

}  // namespace canvass::places
