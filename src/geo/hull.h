// Turf outlines: the convex hull of door positions as a closed GeoJSON ring, and its area.
#pragma once
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

namespace canvass::geo {

// A position as GeoJSON writes it: longitude first, then latitude.
using LngLat = std::array<double, 2>;
using Ring = std::vector<LngLat>;

// Monotone chain (a point on an edge is no vertex). Three or more distinct points give a
// counter-clockwise ring from the vertex of least longitude (least latitude among equals),
// closed; fewer give those distinct points sorted, not closed.
Ring convex_hull(std::vector<LngLat> points);

// Shoelace area in km^2 on a flat projection around the ring's mean latitude (closing position
// counted); a ring of fewer than 4 positions has area 0.0.
double hull_area_km2(const Ring& ring);

// The ring a map can draw as a Polygon: the hull itself when it has at least 4 positions and
// some area, else the bounding box of the positions widened by 0.0001 degree on every side, as
// a closed counter-clockwise ring of 5 positions. Empty for no positions.
Ring drawable_ring(const Ring& hull);

// The ring as GeoJSON coordinates: [[lng, lat], ...].
nlohmann::json ring_json(const Ring& ring);

}  // namespace canvass::geo
