// Ward boundary files for tests: a builder of small ward-level GeoJSON files (rectangles with a
// chosen code, ward and county name; Polygon or MultiPolygon; a third coordinate; no geometry),
// the real Kenya ward file kept in tests/data, and the region list derived from it.
#pragma once
#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace canvass::testing {

// A rectangle in degrees.
struct Rect {
    double west, south, east, north;
};

class WardFile {
public:
    // One feature; `code` is put as it is (a number, a text, or null for none).
    WardFile& ward(const nlohmann::json& code, const std::string& ward, const std::string& county, Rect r);
    // One feature whose geometry is a MultiPolygon of the rectangles.
    WardFile& multi(const nlohmann::json& code, const std::string& ward, const std::string& county,
                    const std::vector<Rect>& parts);
    // A rectangle whose positions carry a third coordinate.
    WardFile& ward_3d(const nlohmann::json& code, const std::string& ward, const std::string& county, Rect r);
    // A feature with a null geometry.
    WardFile& no_geometry(const nlohmann::json& code, const std::string& ward, const std::string& county);
    // Any feature as it is.
    WardFile& feature(nlohmann::json f);

    nlohmann::json collection() const { return {{"type", "FeatureCollection"}, {"features", features_}}; }
    void write(const std::filesystem::path& path) const;

private:
    nlohmann::json features_ = nlohmann::json::array();
};

// A closed rectangle ring, counter-clockwise.
nlohmann::json rect_ring(Rect r);

// tests/data/kenya-wards/kenya_wards.geojson (CC-BY 4.0, see the LICENSE.md beside it).
std::filesystem::path kenya_wards_path();

// The region list a real voting system would hold for the real file: the first feature of each
// 4-digit ward code among those with a county and a constituency code; county and constituency
// codes as 3 digits.
struct RegionListJson {
    nlohmann::json counties = nlohmann::json::array();
    nlohmann::json constituencies = nlohmann::json::array();
    nlohmann::json wards = nlohmann::json::array();
};
RegionListJson region_list_from_wards(const std::filesystem::path& geojson);

}  // namespace canvass::testing
