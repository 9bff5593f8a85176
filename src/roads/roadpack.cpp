#include "roads/roadpack.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"
#include "roads/mvt.h"
#include "roads/pmtiles.h"
#include "roads/properties.h"
#include "roads/rounding.h"
#include "roads/tiles.h"

namespace canvass::roads {
namespace {

constexpr int kPointDecimals = 6;
constexpr int kKeyDecimals = 5;

// The line keys met in one extraction: each key is the line's points to five decimals as whole
// numbers (latitude, longitude pairs), all kept end to end in one arena.
class LineKeys {
public:
    LineKeys() : set_(1024, Hash{this}, Same{this}) {}
    // Records the key being built (see begin/push); false when it was met before.
    bool insert() {
        const Ref ref{start_, static_cast<std::uint32_t>(arena_.size() - start_), hash(start_, arena_.size())};
        if (set_.insert(ref).second) return true;
        arena_.resize(start_);
        return false;
    }
    void begin() { start_ = static_cast<std::uint32_t>(arena_.size()); }
    void push(std::int64_t lat, std::int64_t lng) {
        arena_.push_back(lat);
        arena_.push_back(lng);
    }

private:
    struct Ref {
        std::uint32_t at, size;
        std::size_t hash;
    };
    struct Hash {
        const LineKeys* keys;
        std::size_t operator()(const Ref& r) const { return r.hash; }
    };
    struct Same {
        const LineKeys* keys;
        bool operator()(const Ref& a, const Ref& b) const {
            return a.size == b.size && std::equal(keys->arena_.begin() + a.at, keys->arena_.begin() + a.at + a.size,
                                                  keys->arena_.begin() + b.at);
        }
    };
    std::size_t hash(std::size_t from, std::size_t to) const {
        std::uint64_t h = 0x9e3779b97f4a7c15ull ^ (to - from);
        for (std::size_t i = from; i < to; ++i) {
            h ^= static_cast<std::uint64_t>(arena_[i]) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        }
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
    std::vector<std::int64_t> arena_;
    std::uint32_t start_ = 0;
    std::unordered_set<Ref, Hash, Same> set_;
};

std::string road_name(std::string name) {
    if (!core::valid_utf8(name)) name = core::to_valid_utf8(name);
    if (name.size() > kNameLength) name = core::cut_code_points(name, kNameLength);
    return name;
}

}  // namespace

DetailIndex::DetailIndex() {
    for (std::size_t i = 0; i < DETAILS.size(); ++i) ix_.emplace(DETAILS[i], static_cast<int>(i));
}

int DetailIndex::operator[](std::string_view detail) const {
    auto it = ix_.find(detail);
    return it == ix_.end() ? kOtherDetail : it->second;
}

const DetailIndex _DETAIL_IX;

int kind_class(std::string_view kind) {
    for (const auto& [k, c] : KIND_CLASS) {
        if (k == kind) return c;
    }
    return kOtherClass;
}

bool skipped_road(std::string_view kind, std::string_view detail) {
    return std::find(SKIP_KINDS.begin(), SKIP_KINDS.end(), kind) != SKIP_KINDS.end() || detail == "rail" ||
           detail == "ferry";
}

void line_key(const std::vector<std::array<double, 2>>& points, std::vector<std::int64_t>& out) {
    out.clear();
    if (points.empty()) return;
    auto scaled = [](const std::array<double, 2>& p) {
        return std::make_pair(round_decimals(p[0], kKeyDecimals).scaled, round_decimals(p[1], kKeyDecimals).scaled);
    };
    const bool reversed = scaled(points.front()) > scaled(points.back());
    const std::size_t n = points.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto [lat, lng] = scaled(points[reversed ? n - 1 - i : i]);
        out.push_back(lat);
        out.push_back(lng);
    }
}

nlohmann::json RoadPack::to_json() const {
    nlohmann::json rows = nlohmann::json::array();
    rows.get_ref<nlohmann::json::array_t&>().reserve(roads.size());
    for (const auto& r : roads) {
        nlohmann::json points = nlohmann::json::array();
        auto& pts = points.get_ref<nlohmann::json::array_t&>();
        pts.reserve(r.points.size());
        for (const auto& p : r.points) pts.push_back(nlohmann::json::array({p[0], p[1]}));
        rows.push_back(nlohmann::json::array({r.road_class, r.detail, r.name, std::move(points)}));
    }
    nlohmann::json details = nlohmann::json::array();
    for (auto d : DETAILS) details.push_back(std::string(d));
    return nlohmann::json{{"available", true},
                          {"bbox", {bbox.west, bbox.south, bbox.east, bbox.north}},
                          {"zoom", zoom},
                          {"details", std::move(details)},
                          {"roads", std::move(rows)}};
}

RoadPack extract(const std::filesystem::path& path, const Box& bbox, std::optional<int> z, ExtractStats* stats) {
    const auto libs = _libs();
    if (!libs) throw PlainReason(kInstallReason);
    RoadPack pack;
    pack.bbox = bbox;
    const auto [west, south, east, north] = bbox;

    Archive archive = libs->open_archive(path.c_str());
    struct Count {  // tells the caller how many tiles were asked for, however the call ends
        ExtractStats* stats;
        const Archive& archive;
        ~Count() {
            if (stats) stats->tiles_asked += archive.tiles_asked();
        }
    } count{stats, archive};

    const int zoom = z ? *z : std::min<int>(MAX_ZOOM, archive.header().max_zoom);
    if (zoom < 0 || zoom > kMaxReadableZoom) throw ArchiveError("zoom " + std::to_string(zoom) + " is outside 0 to 30");
    pack.zoom = zoom;
    const auto [x0, y1] = lnglat_to_tile(west, south, zoom);
    const auto [x1, y0] = lnglat_to_tile(east, north, zoom);
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > MAX_TILES) throw PlainReason("area too large");

    LineKeys keys;
    Geometry geometry;
    std::vector<std::array<double, 2>> points;
    std::vector<std::int64_t> key;
    for (std::int64_t tx = x0; tx <= x1; ++tx) {
        for (std::int64_t ty = y0; ty <= y1; ++ty) {
            const auto bytes = archive.tile(zoom, static_cast<std::uint64_t>(tx), static_cast<std::uint64_t>(ty));
            if (!bytes || bytes->empty()) continue;
            const auto layer = libs->decode_layer(*bytes, "roads");
            if (!layer || layer->features.empty()) continue;
            const double extent = layer->extent;
            RoadReader reader(*layer);
            for (const auto& feature : layer->features) {
                auto props = reader.read(feature);
                if (skipped_road(props.kind, props.detail)) continue;
                decode_geometry(feature, geometry);
                if (geometry.kind != Geometry::Kind::line_string && geometry.kind != Geometry::Kind::multi_line_string) {
                    continue;
                }
                const int road_class = kind_class(props.kind);
                const int detail = _DETAIL_IX[props.detail];
                std::optional<std::string> name;
                for (std::size_t part = 0; part < geometry.part_count(); ++part) {
                    const auto line = geometry.part(part);
                    if (line.size() < 2) continue;
                    points.clear();
                    double la_lo = 0, la_hi = 0, ln_lo = 0, ln_hi = 0;
                    for (const auto& v : line) {
                        const auto [lng, lat] = tile_point_to_lnglat(tx, ty, zoom, static_cast<double>(v.x),
                                                                     static_cast<double>(v.y), extent);
                        const double la = round_decimals(lat, kPointDecimals).value;
                        const double ln = round_decimals(lng, kPointDecimals).value;
                        if (points.empty()) {
                            la_lo = la_hi = la;
                            ln_lo = ln_hi = ln;
                        } else {
                            la_lo = std::min(la_lo, la);
                            la_hi = std::max(la_hi, la);
                            ln_lo = std::min(ln_lo, ln);
                            ln_hi = std::max(ln_hi, ln);
                        }
                        points.push_back({la, ln});
                    }
                    // Strict: a line that only touches an edge of the box stays.
                    if (la_hi < south || la_lo > north || ln_hi < west || ln_lo > east) continue;
                    line_key(points, key);
                    keys.begin();
                    for (std::size_t i = 0; i < key.size(); i += 2) keys.push(key[i], key[i + 1]);
                    if (!keys.insert()) continue;
                    if (!name) name = road_name(std::move(props.name));
                    pack.roads.push_back(Road{road_class, detail, *name, points});
                }
            }
        }
    }
    return pack;
}

}  // namespace canvass::roads
