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
#include <nlohmann/json.hpp>

#include "platform/database/platform_db.h"

namespace canvass::regions::geo {

// The region list is empty, so there is nothing to match the shapes to. Nothing was touched.
struct RegionListMissing : std::runtime_error {
    RegionListMissing() : std::runtime_error("Load the region list first (import_regions --seed-sql ...).") {}
};

using LogLine = std::function<void(const std::string&)>;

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
