// The ward boundary import: replaces every shape in region_geom with the wards of a ward-level
// GeoJSON matched to the region list, then builds constituency and county shapes as unions of
// their wards, all in one transaction. Run by the operator command, never by the web service.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "platform/database/platform_db.h"

namespace canvass::regions::geo {

// The region list is empty, so there is nothing to match the shapes to. Nothing was touched.
struct RegionListMissing : std::runtime_error {
    RegionListMissing() : std::runtime_error("Load the region list first (import_regions --seed-sql ...).") {}
};

using LogLine = std::function<void(const std::string&)>;

// A feature of the file that has a geometry: a piece, numbered by its place among the pieces.
struct Piece {
    std::size_t feature;  // position in the file's features
    nlohmann::json props;
    std::optional<std::string> code;
};

// A ward boundary file as read and checked before anything is stored.
struct WardFile {
    nlohmann::json file;  // the whole file; its features are file["features"]
    std::vector<Piece> pieces;
    std::vector<std::size_t> no_geometry;                           // features without a geometry
    std::map<std::string, std::vector<std::size_t>> features_by_code;  // every feature with a code
};

// The text of the ward boundary file at `path` (named in the refusals) read into pieces. Raises
// for a text that is not JSON, has no features list, holds a feature or a properties value that
// is not an object, or a position that is not a longitude and a latitude in degrees.
WardFile read_ward_file(std::string_view bytes, const std::filesystem::path& path);

// Replace the shapes with those in a ward-level GeoJSON. Needs the region list loaded first.
// Returns the number of shapes per level ("county", "constituency", "ward"; a level without
// shapes is absent). Any failure raises; the previous shapes stay unless the commit was reached.
std::map<std::string, std::int64_t> import_geojson(store::Platform& platform, const std::filesystem::path& path,
                                                   const std::filesystem::path& sqlite_path, const LogLine& log);

// The light name form: trimmed, lower-cased, white-space runs as one blank.
std::string raw(const nlohmann::json& s);
// A code padded on the left with "0" to `n` characters after trimming; none for a missing,
// null or empty value.
std::optional<std::string> _z(const nlohmann::json& v, std::size_t n);

}  // namespace canvass::regions::geo
