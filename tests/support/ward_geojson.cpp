/*
 * Builds small GeoJSON ward files for tests and derives region lists from a real or made ward
 * file. The `WardFile` methods each append one feature and return the object, so calls can be
 * chained before `write` stores the collection. `region_list_from_wards` goes the other way: it
 * reads the features in order and gathers the distinct wards, constituencies and counties, linked
 * by zero-padded codes.
 */
#include "support/ward_geojson.h"

#include <fstream>
#include <set>
#include <stdexcept>

namespace canvass::testing {

using nlohmann::json;

namespace {

json props(const json& code, const std::string& ward, const std::string& county) {
    return {{"wardcode", code}, {"ward", ward}, {"county", county}};
}

// Makes codes comparable whether the file holds them as numbers or text: with n = 4 both 12 and "
// 12 " become "0012". A code already longer than n is kept whole.
std::string padded(const json& v, std::size_t n) {
    std::string t = v.is_string() ? v.get<std::string>() : v.dump();
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (t.size() < n) t.insert(0, n - t.size(), '0');
    return t;
}

// A missing key, a null and an empty string all count as absent; a string of blanks does not.
bool present(const json& p, const char* key) {
    auto it = p.find(key);
    return it != p.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
}

}  // namespace

// Points are longitude first, counter-clockwise from the south-west corner. The fifth repeats the
// first because a GeoJSON ring has to be closed.
json rect_ring(Rect r) {
    return json::array({json::array({r.west, r.south}), json::array({r.east, r.south}), json::array({r.east, r.north}),
                        json::array({r.west, r.north}), json::array({r.west, r.south})});
}

WardFile& WardFile::ward(const json& code, const std::string& ward, const std::string& county, Rect r) {
    return feature({{"type", "Feature"},
                    {"properties", props(code, ward, county)},
                    {"geometry", {{"type", "Polygon"}, {"coordinates", json::array({rect_ring(r)})}}}});
}

WardFile& WardFile::multi(const json& code, const std::string& ward, const std::string& county,
                          const std::vector<Rect>& parts) {
    json coords = json::array();
    // Each rectangle becomes a polygon of its own with a single outer ring, so the coordinates
    // nest one level deeper than in `ward`.
    for (const auto& r : parts) coords.push_back(json::array({rect_ring(r)}));
    return feature({{"type", "Feature"},
                    {"properties", props(code, ward, county)},
                    {"geometry", {{"type", "MultiPolygon"}, {"coordinates", coords}}}});
}

WardFile& WardFile::ward_3d(const json& code, const std::string& ward, const std::string& county, Rect r) {
    json ring = rect_ring(r);
    // Gives all five points a third coordinate, an altitude, so that readers meet positions longer
    // than two numbers.
    for (auto& p : ring) p.push_back(1500.0);
    return feature({{"type", "Feature"},
                    {"properties", props(code, ward, county)},
                    {"geometry", {{"type", "Polygon"}, {"coordinates", json::array({ring})}}}});
}

WardFile& WardFile::no_geometry(const json& code, const std::string& ward, const std::string& county) {
    return feature({{"type", "Feature"}, {"properties", props(code, ward, county)}, {"geometry", nullptr}});
}

WardFile& WardFile::feature(json f) {
    features_.push_back(std::move(f));
    return *this;
}

void WardFile::write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary);
    out << collection().dump();
    // Checked after the write, so a file that could not be opened is reported here too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path kenya_wards_path() { return CANVASS_KENYA_WARDS; }

RegionListJson region_list_from_wards(const std::filesystem::path& geojson) {
    std::ifstream in(geojson, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + geojson.string());
    const json file = json::parse(in);
    RegionListJson out;
    std::set<std::string> wards, constituencies, counties;
    for (const auto& f : file.at("features")) {
        const json& p = f.at("properties");
        // A feature lacking any of the three codes cannot be linked to its parents and is passed
        // over.
        if (!present(p, "countycode") || !present(p, "constcode") || !present(p, "wardcode")) continue;
        const std::string ward = padded(p["wardcode"], 4);
        // The first feature with a ward code wins. A later one with the same padded code, such as
        // 12 after "0012", adds nothing, not even its constituency or county.
        if (!wards.insert(ward).second) continue;
        const std::string con = padded(p["constcode"], 3), county = padded(p["countycode"], 3);
        out.wards.push_back({{"code", ward}, {"name", p.value("ward", "")}, {"constituency_code", con}});
        // `insert` reports true only for a new code, so each constituency is listed once, in order
        // of first appearance, with the name and county of that first ward.
        if (constituencies.insert(con).second) {
            out.constituencies.push_back({{"code", con}, {"name", p.value("const", "")}, {"county_code", county}});
        }
        if (counties.insert(county).second) out.counties.push_back({{"code", county}, {"name", p.value("county", "")}});
    }
    return out;
}

}  // namespace canvass::testing
