// Feeds arbitrary ward boundary files to both of their readers: the boundary import's reading
// of the file into pieces (everything it does before PostgreSQL is touched, and the name forms
// it matches pieces with), and the CSV import's ward check (one ward's polygons, then the
// point-in-polygon test on them). Input: the ward code asked for on the first line, then the file.
// A refusal of the file is an answer. What the import hands to PostGIS must be JSON text whose
// positions are all longitudes and latitudes in degrees; the pieces and the features without a
// geometry must account for every feature once; a boundary found must hold polygons, and the
// point test must answer for any point.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hq/planning/imports.h"
#include "regions/regions_geo.h"
#include "regions/ward_import.h"

using Json = nlohmann::json;
namespace geo = canvass::regions::geo;
namespace planning = canvass::store::planning;

namespace {

// Every number under a geometry's `coordinates` sits in a position of two or more numbers,
// longitude then latitude in degrees; nothing else but arrays is there.
void check_coordinates(const Json& coords) {
    std::vector<const Json*> todo{&coords};
    while (!todo.empty()) {
        const Json& a = *todo.back();
        todo.pop_back();
        if (!a.is_array()) std::abort();
        bool numbers = false, arrays = false;
        for (const auto& e : a) {
            if (e.is_number()) {
                numbers = true;
            } else if (e.is_array()) {
                arrays = true;
                todo.push_back(&e);
            } else {
                std::abort();
            }
        }
        if (numbers && (arrays || a.size() < 2)) std::abort();
        if (numbers) {
            const double lng = a[0].get<double>(), lat = a[1].get<double>();
            if (!(lng >= -180 && lng <= 180 && lat >= -90 && lat <= 90)) std::abort();
        }
    }
}

void check_geometry(const Json& g) {
    if (!g.is_object()) return;
    if (auto m = g.find("geometries"); m != g.end() && m->is_array()) {
        for (const auto& member : *m) check_geometry(member);
    }
    if (auto c = g.find("coordinates"); c != g.end()) check_coordinates(*c);
}

void read_for_import(std::string_view file) {
    geo::WardFile read;
    try {
        read = geo::read_ward_file(file, "kenya_wards.geojson");
    } catch (const std::runtime_error& e) {
        (void)Json{{"error", std::string(e.what())}}.dump();
        return;
    }
    const Json& features = read.file.at("features");
    std::vector<int> seen(features.size(), 0);
    for (auto i : read.no_geometry) {
        if (i >= features.size()) std::abort();
        ++seen[i];
    }
    std::size_t last = 0;
    for (std::size_t fid = 0; fid < read.pieces.size(); ++fid) {
        const auto& p = read.pieces[fid];
        if (p.feature >= features.size() || (fid > 0 && p.feature <= last)) std::abort();
        last = p.feature;
        ++seen[p.feature];
        const Json& geometry = features[p.feature].at("geometry");
        check_geometry(geometry);
        // The text PostGIS reads the piece from.
        const std::string text = geometry.dump();
        if (text.empty()) std::abort();
        if (p.code && p.code->size() < 4) std::abort();
        if (!p.props.is_object()) std::abort();
        // The name forms the pieces are matched with.
        (void)geo::raw(p.props.value("ward", Json()));
        (void)geo::_norm(p.props.value("ward", Json()));
        (void)geo::_norm(p.props.value("county", Json()));
    }
    for (int n : seen) {
        if (n != 1) std::abort();
    }
    for (const auto& [code, list] : read.features_by_code) {
        if (code.size() < 4 || list.empty()) std::abort();
        for (auto i : list) {
            if (i >= features.size()) std::abort();
        }
    }
}

void check_boundary(std::string_view file, const std::string& code) {
    std::istringstream in{std::string(file)};
    const auto boundary = planning::ward_polys_in(in, code);
    if (!boundary) return;
    if (code.empty() || boundary->empty()) std::abort();
    std::vector<std::array<double, 2>> points{{36.8219, -1.2921}, {0, 0}, {-180, 90}};
    // A few corners and edge middles: points on the boundary, the hard case of the even-odd test.
    for (const auto& poly : *boundary) {
        for (const auto& ring : poly) {
            if (ring.empty() || points.size() > 16) continue;
            points.push_back(ring.front());
            if (ring.size() > 1) points.push_back({(ring[0][0] + ring[1][0]) / 2, (ring[0][1] + ring[1][1]) / 2});
        }
    }
    for (const auto& p : points) (void)planning::_inside(*boundary, p[0], p[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    if (nl == std::string_view::npos || nl > 32) return 0;
    const std::string code(input.substr(0, nl));
    const std::string_view file = input.substr(nl + 1);
    read_for_import(file);
    check_boundary(file, code);
    return 0;
}
