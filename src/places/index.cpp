/*
 * Turns the named points of a map file into a small search database, and tells whether that
 * database still matches the map. A build goes from tiles to a list in memory, then to a temporary
 * file that replaces the old index once complete. During the scan a hash map finds the entry that
 * a repeated place has to compete with. The map file's modification time, stored beside the rows,
 * is what the state check later compares.
 */
#include "places/index.h"

#include <sys/stat.h>

#include <cmath>
#include <unordered_map>

#include "core/text.h"
#include "place_names/helpers.h"
#include "roads/mvt.h"
#include "roads/properties.h"
#include "roads/roadpack.h"
#include "roads/rounding.h"
#include "runtime/map_file.h"
#include "sql/db.h"

namespace canvass::places {
namespace {

namespace fs = std::filesystem;

// Plain CREATE TABLE fails on a table that exists, so build_index deletes any leftover temporary
// file before running this.
constexpr const char* kIndexScript =
    "CREATE TABLE places(id INTEGER PRIMARY KEY, name TEXT, norm TEXT, kind TEXT, detail TEXT, lat REAL, lng REAL, "
    "weight REAL);CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT);";

// Places that share a search form and a two-decimal cell are one place.
struct CellKey {
    std::string form;
    // Latitude -1.2864 is held as -129. Whole numbers compare exactly, but near points can fall in
    // different cells: 1.0049 gives 100 and 1.0051 gives 101, so the same name there stays two
    // places.
    std::int64_t lat = 0, lng = 0;  // hundredths of a degree
    bool operator==(const CellKey&) const = default;
};
struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const {
        std::size_t h = std::hash<std::string>{}(k.form);
        // Each step mixes in the hash so far; a plain XOR of the two numbers would cancel out
        // whenever they are equal.
        h ^= std::hash<std::int64_t>{}(k.lat) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::int64_t>{}(k.lng) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// The population's share of a weight: a million people add 1, two million or more add 2. What
// does not read as a finite number of 0 or more adds nothing.
double population_bonus(double population) {
    // NaN has to be stopped here: std::min below would return it, and a held place with a NaN
    // weight could never be replaced by a heavier one.
    if (!std::isfinite(population) || population <= 0) return 0;
    return std::min(population / 1000000.0, 2.0);
}

// The detail decides before the kind, and 2 stands in when neither is in WEIGHT. A "town" of
// 250000 people gets 8 + 0.25 = 8.25.
double place_weight(const std::string& detail, const std::string& kind, double population) {
    const double base = weight_of(detail).value_or(weight_of(kind).value_or(2.0));
    return base + population_bonus(population);
}

// The number of tiles of the scanned range; none when the bounds are the wrong way round.
std::int64_t tiles_in(std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
    if (x1 < x0 || y1 < y0) return 0;
    return (x1 - x0 + 1) * (y1 - y0 + 1);
}

}  // namespace

std::optional<std::pair<fs::path, fs::path>> _tiles_file(const runtime::Context& ctx) {
    auto file = runtime::_vector_file(ctx.program_dir());
    if (!file) return std::nullopt;
    return std::pair{file->path, file->path.parent_path()};
}

fs::path index_path(const fs::path& tiles_dir) { return tiles_dir / "places.db"; }
// In the same folder as the index, so that the final rename stays within one file system.
fs::path building_path(const fs::path& db_path) { return fs::path(db_path.string() + ".building"); }
fs::path lock_path(const fs::path& db_path) { return fs::path(db_path.string() + ".lock"); }

PlaceScan scan_places(roads::Archive& archive, std::optional<int> zoom, const Progress& progress,
                      const std::atomic<bool>* stop) {
    const auto& h = archive.header();
    PlaceScan scan;
    const int wanted = zoom.value_or(std::min<int>(kIndexZoom, h.max_zoom));
    // Holds the zoom within what the archive has: 13 on a file that starts at 14 becomes 14, and a
    // requested 15 on one that ends at 14 becomes 14 as well.
    scan.zoom = std::min<int>(std::max<int>(wanted, h.min_zoom), h.max_zoom);
    const int z = scan.zoom;

    const double w = h.min_lon_e7 / 10000000.0, s = h.min_lat_e7 / 10000000.0;
    const double e = h.max_lon_e7 / 10000000.0, n = h.max_lat_e7 / 10000000.0;
    // Tile rows count from north to south, so the southern edge gives the last row, y1, and the
    // northern edge the first, y0.
    const auto [x0, y1] = roads::lnglat_to_tile(w, s, z);
    const auto [x1, y0] = roads::lnglat_to_tile(e, n, z);
    scan.total = tiles_in(x0, x1, y0, y1);

    std::unordered_map<CellKey, std::size_t, CellKeyHash> held;  // key -> position in scan.places
    roads::Layer layer;
    roads::Geometry geometry;
    std::int64_t done = 0;
    for (std::int64_t tx = x0; tx <= x1; ++tx) {
        for (std::int64_t ty = y0; ty <= y1; ++ty) {
            if (stop && stop->load(std::memory_order_relaxed)) throw BuildStopped();
            ++done;
            // Tiles that turn out absent or empty count too, so that `done` is measured against
            // the same range as `total`.
            if (progress && done % kProgressEvery == 0) progress(done, scan.total);
            const auto tile = archive.tile(z, static_cast<std::uint64_t>(tx), static_cast<std::uint64_t>(ty));
            if (!tile || tile->empty()) continue;
            if (!roads::decode_layer_into(*tile, "places", layer) || layer.features.empty()) continue;
            const double extent = layer.extent;
            roads::PlaceReader reader(layer);
            for (const auto& feature : layer.features) {
                auto p = reader.read(feature);
                if (p.name.empty()) continue;
                roads::decode_geometry(feature, geometry);
                if (geometry.kind != roads::Geometry::Kind::point || geometry.points.empty()) continue;
                if (is_skipped_place_kind(p.kind)) continue;
                std::string detail = p.detail.empty() ? p.kind : p.detail;
                const auto& pt = geometry.points.front();
                const auto [lng, lat] = roads::tile_point_to_lnglat(tx, ty, z, static_cast<double>(pt.x),
                                                                    static_cast<double>(pt.y), extent);
                // Edge tiles reach beyond the bounds, so their points are checked one by one. With
                // a western bound of 33.8, a place at 33.65 is kept and one at 33.5 is dropped.
                if (!(w - kBoundsMarginDeg <= lng && lng <= e + kBoundsMarginDeg && s - kBoundsMarginDeg <= lat &&
                      lat <= n + kBoundsMarginDeg)) {
                    continue;
                }
                const double weight = place_weight(detail, p.kind, p.population);
                CellKey key{norm(p.name), roads::round_decimals(lat, 2).scaled, roads::round_decimals(lng, 2).scaled};
                // A new key stores the position its place is about to take at the end of the list.
                // A fresh key must therefore always reach the push_back below; skipping it would
                // leave the key pointing at another place or past the end.
                auto [it, fresh] = held.try_emplace(std::move(key), scan.places.size());
                if (!fresh && !(weight > scan.places[it->second].weight)) continue;
                PlaceCandidate c{core::cut_code_points(p.name, kNameChars), core::cut_code_points(detail, kDetailChars),
                                 lat, lng, weight};
                if (fresh) scan.places.push_back(std::move(c));
                else scan.places[it->second] = std::move(c);  // keeps its key's first place in the order
            }
        }
    }
    return scan;
}

std::int64_t build_index(const fs::path& pmtiles_path, const fs::path& db_path, std::optional<int> zoom,
                         const Progress& progress, const std::atomic<bool>* stop) {
    const auto libs = roads::_libs();
    if (!libs) throw roads::PlainReason(roads::kInstallReason);

    const fs::path tmp = building_path(db_path);
    fs::remove(tmp);  // left by a build that failed
    // SQLite could take a leftover journal for that of the new file with the same name and roll it
    // back into it.
    fs::remove(fs::path(tmp.string() + "-journal"));
    auto db = sql::Db::open(tmp, {.busy_ms = 5000, .foreign_keys = false});
    db.execute_script(kIndexScript);

    PlaceScan scan;
    std::int64_t source_mtime = 0;
    {
        roads::Archive archive = libs->open_archive(pmtiles_path.c_str());
        // Taken from the open archive, not by path: if the map is replaced during the build, the
        // recorded time is still that of the file read, and index_state can tell the difference.
        source_mtime = archive.modified();
        scan = scan_places(archive, zoom, progress, stop);
    }  // the map file is closed here

    // One transaction for all rows spares a commit for each insert, and it opens only after the
    // long scan.
    db.begin();
    for (const auto& c : scan.places) {
        // The search form is made from the name as cut, so it covers just the characters the row
        // keeps.
        db.execute("INSERT INTO places(name,norm,kind,detail,lat,lng,weight) VALUES(?,?,?,?,?,?,?)",
                   {c.name, norm(c.name), c.detail, c.detail, c.lat, c.lng, c.weight});
    }
    // Made after the inserts, so the index is built in one go instead of being updated row by row.
    db.execute_script("CREATE INDEX ix_norm ON places(norm)");
    db.execute("INSERT INTO meta VALUES('source_mtime',?)", {std::to_string(source_mtime)});
    db.execute("INSERT INTO meta VALUES('zoom',?)", {std::to_string(scan.zoom)});
    db.commit();
    db.close();
    // Comes after commit and close, so that no connection still works on the file under its
    // temporary name.
    fs::rename(tmp, db_path);
    return static_cast<std::int64_t>(scan.places.size());
}

IndexState index_state(const fs::path& tiles_dir, const std::optional<fs::path>& pmtiles_path) {
    const fs::path p = index_path(tiles_dir);
    std::error_code ec;
    if (!fs::exists(p, ec)) return {"missing", 0};
    std::int64_t count = 0;
    std::optional<std::string> recorded;
    try {
        auto db = sql::Db::open(p, {.busy_ms = 5000, .foreign_keys = false, .create = false, .readonly = true});
        count = db.scalar("SELECT COUNT(*) FROM places").as_int();
        if (auto row = db.one("SELECT v FROM meta WHERE k='source_mtime'")) {
            // Only the decimal text the build writes can match; any other value counts as stale.
            const auto& v = (*row)[0];
            recorded = v.is_text() ? v.as_text() : std::string();
        }
    } catch (const sql::Error&) {
        // Also reached when the places were counted but the meta table could not be read; the
        // count is then given as 0.
        return {"missing", 0};
    }
    bool ready = false;
    if (recorded && pmtiles_path) {
        struct stat st {};
        // Tests for equality, not age, so a map file with an earlier time makes the index stale
        // too. Without a map path, or when stat fails, the answer stays "stale".
        if (::stat(pmtiles_path->c_str(), &st) == 0) ready = *recorded == std::to_string(static_cast<std::int64_t>(st.st_mtime));
    }
    return {ready ? "ready" : "stale", count};
}

}  // namespace canvass::places
