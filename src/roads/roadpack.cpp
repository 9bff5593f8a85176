#include "roads/roadpack.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/text.h"
#include "roads/mvt.h"
#include "roads/pmtiles.h"
#include "roads/properties.h"
#include "roads/rounding.h"
#include "roads/tiles.h"

namespace canvass::roads {
namespace {

constexpr int kPointDecimals = 6;

// The lines met in one extraction, by their line keys. A key is not kept: each line kept in the
// pack is remembered by where its points lie there and by its key's hash, and its key is worked
// out again from those points only when a new key's hash matches.
class LineKeys {
public:
    explicit LineKeys(const std::vector<Micro>& points) : points_(points) {}

    // Makes room for `more` keys, so that the table does not move under prefetched slots.
    void reserve(std::size_t more) {
        while ((refs_.size() + more) * 2 > slots_.size()) grow();
    }
    // Asks the processor for the slot a key of this hash looks at first.
    void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }

    // Records the key (see line_key, and its hash) of the line whose points will lie at
    // points_[first, first + count); false when a line with that key was met before.
    bool insert(std::span<const std::int64_t> key, std::uint64_t h, std::size_t first, std::size_t count) {
        reserve(1);
        const std::uint64_t tag = h >> 32;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            if (slots_[i] == kEmpty) {
                slots_[i] = (tag << 32) | refs_.size();
                refs_.push_back({first, count, h});
                return true;
            }
            // The upper half of a slot holds the upper half of its key's hash, so that most other
            // keys are told apart without a look at their lines.
            if ((slots_[i] >> 32) == tag) {
                const Ref& r = refs_[slots_[i] & 0xffffffffu];
                if (r.hash == h && r.count == count) {
                    line_key(std::span<const Micro>(points_).subspan(r.first, r.count), other_);
                    if (std::equal(other_.begin(), other_.end(), key.begin(), key.end())) return false;
                }
            }
        }
    }

    static std::uint64_t hash(std::span<const std::int64_t> key) {
        std::uint64_t h = 0x9e3779b97f4a7c15ull ^ key.size();
        for (auto v : key) {
            h = (h ^ static_cast<std::uint64_t>(v)) * 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        return h;
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    struct Ref {
        std::size_t first, count;
        std::uint64_t hash;
    };
    void grow() {
        std::vector<std::uint64_t> slots(std::max<std::size_t>(1024, slots_.size() * 2), kEmpty);
        const std::size_t mask = slots.size() - 1;
        for (std::uint64_t r = 0; r < refs_.size(); ++r) {
            std::size_t i = refs_[r].hash & mask;
            while (slots[i] != kEmpty) i = (i + 1) & mask;
            slots[i] = ((refs_[r].hash >> 32) << 32) | r;
        }
        slots_ = std::move(slots);
    }
    const std::vector<Micro>& points_;
    std::vector<Ref> refs_;
    std::vector<std::uint64_t> slots_;
    std::vector<std::int64_t> other_;
};

// A six-decimal value as whole millionths. A vertex thousands of degrees away from its tile
// (possible only in a damaged tile) does not fit and is refused.
std::int32_t micro_degrees(const Rounded& r) {
    if (!(std::fabs(r.value) < 2000.0)) throw DecodeError("a vertex lies thousands of degrees outside its tile");
    return static_cast<std::int32_t>(r.scaled);
}

// The rounded degrees of the rows (or columns) of the tile window, each worked out once: a
// latitude costs a sinh and an atan, and the vertices of neighbouring tiles share rows. A row is
// the tile's row times the extent plus the vertex's offset; with an extent that is a power of two,
// tile + offset / extent is exact, so one row reached from two tiles gives the very same double
// and one value serves both. Rows beyond the window and a margin of a tile, and layers whose
// extent is not a power of two, are worked out every time.
class WindowRows {
public:
    WindowRows(std::int64_t first_tile, std::int64_t last_tile) : first_(first_tile), last_(last_tile) {}
    template <class Compute>
    std::int32_t get(std::int64_t tile, std::int64_t offset, std::uint32_t extent, bool exact, Compute compute) {
        if (!exact) return compute();
        if (extent != extent_) start(extent);
        const std::int64_t at = tile * extent + offset - base_;
        if (at < 0 || at >= static_cast<std::int64_t>(values_.size())) return compute();
        std::int32_t& v = values_[static_cast<std::size_t>(at)];
        if (v == kUnset) v = compute();
        return v;
    }

private:
    static constexpr std::int32_t kUnset = INT32_MIN;  // no degree value is this many millionths
    void start(std::uint32_t extent) {
        extent_ = extent;
        base_ = (first_ - 1) * static_cast<std::int64_t>(extent);
        const std::int64_t tiles = last_ - first_ + 3;
        values_.assign(tiles * extent <= (std::int64_t{1} << 22) ? static_cast<std::size_t>(tiles * extent) : 0, kUnset);
    }
    std::int64_t first_, last_;
    std::uint32_t extent_ = 0;
    std::int64_t base_ = 0;
    std::vector<std::int32_t> values_;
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

bool is_skipped_kind(std::string_view kind) {
    return std::find(SKIP_KINDS.begin(), SKIP_KINDS.end(), kind) != SKIP_KINDS.end();
}

bool skipped_road(std::string_view kind, std::string_view detail) {
    return is_skipped_kind(kind) || detail == "rail" || detail == "ferry";
}

namespace {

// A six-decimal value (whole millionths) rounded to five decimals, as whole hundred-thousandths:
// what rounding its double (millionths / 10^6) on the exact binary value gives. Only a last digit
// of 5 is near a tie; there the double's own error says on which side it lies.
inline std::int64_t to_five(std::int32_t micro) {
    const std::int64_t m = micro, q = m / 10, rem = m % 10;
    if (rem != 5 && rem != -5) return (m + (m >= 0 ? 5 : -5)) / 10;  // no tie: the nearest
    const double error = std::fma(micro / 1e6, 1e6, -static_cast<double>(micro));  // exact sign
    const bool even = q % 2 == 0;
    if (rem == 5) return error > 0 ? q + 1 : error < 0 ? q : even ? q : q + 1;
    return error < 0 ? q - 1 : error > 0 ? q : even ? q : q - 1;
}

}  // namespace

void line_key(std::span<const Micro> points, std::vector<std::int64_t>& out) {
    out.clear();
    if (points.empty()) return;
    const std::size_t n = points.size();
    out.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = to_five(points[i][0]);
        out[2 * i + 1] = to_five(points[i][1]);
    }
    // From the lesser end: the first pair greater than the last turns the sequence round.
    if (std::make_pair(out[0], out[1]) > std::make_pair(out[2 * n - 2], out[2 * n - 1])) {
        for (std::size_t i = 0, j = n - 1; i < j; ++i, --j) {
            std::swap(out[2 * i], out[2 * j]);
            std::swap(out[2 * i + 1], out[2 * j + 1]);
        }
    }
}

std::vector<LatLng> RoadPack::latlngs_of(const Road& road) const {
    std::vector<LatLng> out;
    out.reserve(road.count);
    for (const auto& m : points_of(road)) out.push_back(to_degrees(m));
    return out;
}

nlohmann::json RoadPack::to_json() const {
    nlohmann::json rows = nlohmann::json::array();
    rows.get_ref<nlohmann::json::array_t&>().reserve(roads.size());
    for (const auto& r : roads) {
        nlohmann::json points = nlohmann::json::array();
        auto& pts = points.get_ref<nlohmann::json::array_t&>();
        pts.reserve(r.count);
        for (const auto& m : points_of(r)) {
            const auto p = to_degrees(m);
            pts.push_back(nlohmann::json::array({p[0], p[1]}));
        }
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

    LineKeys keys(pack.points);
    Geometry geometry;
    WindowRows latitudes(y0, y1), longitudes(x0, x1);
    std::vector<std::int64_t> key;
    constexpr int kUnknown = -1, kSkipped = -2;
    std::vector<int> kind_of, detail_of;
    std::vector<std::optional<std::string>> name_of;
    Layer layer_storage;
    // The lines of one tile that passed the box test, waiting for their keys to be looked up.
    struct Candidate {
        std::size_t first, count, key_at;
        std::uint64_t hash;
        int road_class, detail;
        std::optional<std::uint32_t> name;
    };
    std::vector<Candidate> batch;
    std::vector<std::int64_t> batch_keys;
    std::int64_t tiles_read = 0;
    const std::int64_t tiles_total = (x1 - x0 + 1) * (y1 - y0 + 1);
    for (std::int64_t tx = x0; tx <= x1; ++tx) {
        for (std::int64_t ty = y0; ty <= y1; ++ty) {
            const auto bytes = archive.tile(zoom, static_cast<std::uint64_t>(tx), static_cast<std::uint64_t>(ty));
            if (!bytes || bytes->empty()) continue;
            if (!libs->decode_layer(*bytes, "roads", layer_storage) || layer_storage.features.empty()) continue;
            const Layer* layer = &layer_storage;
            ++tiles_read;
            // Room for the rest of the window at the rate so far, so that the points are seldom
            // copied to a larger block (room never written costs no memory).
            if (pack.points.capacity() < pack.points.size() + 4096 && !pack.points.empty()) {
                const auto room = [&](std::size_t now, std::size_t extra) {
                    return std::max(now / tiles_read * tiles_total * 5 / 4, now * 3 / 2) + extra;
                };
                pack.points.reserve(room(pack.points.size(), 4096));
                pack.roads.reserve(room(pack.roads.size(), 512));
            }
            const TileConverter to_degrees(tx, ty, zoom, layer->extent);
            const bool exact = to_degrees.exact_offsets();
            RoadReader reader(*layer);
            // Kinds, details and names are worked out once per distinct value of the layer; the
            // last place stands for the default.
            const std::size_t defaults = layer->values.size();
            kind_of.assign(defaults + 1, kUnknown);
            detail_of.assign(defaults + 1, kUnknown);
            name_of.assign(defaults + 1, std::nullopt);
            for (const auto& feature : layer->features) {
                const auto chosen = reader.choose(feature);
                const std::size_t k = chosen.kind.value_or(defaults), d = chosen.detail.value_or(defaults);
                if (kind_of[k] == kUnknown) {
                    const auto kind = reader.kind_text(chosen.kind);
                    kind_of[k] = is_skipped_kind(kind) ? kSkipped : kind_class(kind);
                }
                if (detail_of[d] == kUnknown) {
                    const auto detail = reader.detail_text(chosen.detail);
                    detail_of[d] = detail == "rail" || detail == "ferry" ? kSkipped : _DETAIL_IX[detail];
                }
                if (kind_of[k] == kSkipped || detail_of[d] == kSkipped) continue;
                decode_geometry(feature, geometry);
                if (geometry.kind != Geometry::Kind::line_string && geometry.kind != Geometry::Kind::multi_line_string) {
                    continue;
                }
                const int road_class = kind_of[k];
                const int detail = detail_of[d];
                for (std::size_t part = 0; part < geometry.part_count(); ++part) {
                    const auto line = geometry.part(part);
                    if (line.size() < 2) continue;
                    // The points go straight to the pack's end and are taken back if the line goes.
                    const std::size_t first = pack.points.size();
                    std::int32_t la_lo = 0, la_hi = 0, ln_lo = 0, ln_hi = 0;
                    for (const auto& v : line) {
                        const std::int32_t la = latitudes.get(ty, v.y, layer->extent, exact, [&] {
                            return micro_degrees(round_decimals(to_degrees.lat(static_cast<double>(v.y)), kPointDecimals));
                        });
                        const std::int32_t ln = longitudes.get(tx, v.x, layer->extent, exact, [&] {
                            return micro_degrees(round_decimals(to_degrees.lng(static_cast<double>(v.x)), kPointDecimals));
                        });
                        if (pack.points.size() == first) {
                            la_lo = la_hi = la;
                            ln_lo = ln_hi = ln;
                        } else {
                            la_lo = std::min(la_lo, la);
                            la_hi = std::max(la_hi, la);
                            ln_lo = std::min(ln_lo, ln);
                            ln_hi = std::max(ln_hi, ln);
                        }
                        pack.points.push_back({la, ln});
                    }
                    // Strict: a line that only touches an edge of the box stays. The comparisons
                    // are on the six-decimal doubles.
                    if (la_hi / 1e6 < south || la_lo / 1e6 > north || ln_hi / 1e6 < west || ln_lo / 1e6 > east) {
                        pack.points.resize(first);
                        continue;
                    }
                    const std::size_t count = pack.points.size() - first;
                    line_key(std::span<const Micro>(pack.points).subspan(first, count), key);
                    const std::size_t key_at = batch_keys.size();
                    batch_keys.insert(batch_keys.end(), key.begin(), key.end());
                    batch.push_back({first, count, key_at, LineKeys::hash(key), road_class, detail, chosen.name});
                }
            }
            // The tile's lines in order, each kept unless its key was met before; the kept ones'
            // points move down over those dropped. The table's slots are asked for first, so that
            // their memory is on its way while the keys before them are looked up.
            keys.reserve(batch.size());
            for (const auto& c : batch) keys.prefetch(c.hash);
            std::size_t write = batch.empty() ? pack.points.size() : batch.front().first;
            for (const auto& c : batch) {
                const std::span<const std::int64_t> k(batch_keys.data() + c.key_at, 2 * c.count);
                if (!keys.insert(k, c.hash, write, c.count)) continue;
                if (write != c.first) std::copy(pack.points.begin() + c.first, pack.points.begin() + c.first + c.count, pack.points.begin() + write);
                const std::size_t n = c.name.value_or(defaults);
                if (!name_of[n]) name_of[n] = road_name(std::string(reader.name_text(c.name)));
                pack.roads.push_back(Road{c.road_class, c.detail, *name_of[n], static_cast<std::uint32_t>(write),
                                          static_cast<std::uint32_t>(c.count)});
                write += c.count;
            }
            pack.points.resize(write);
            batch.clear();
            batch_keys.clear();
        }
    }
    return pack;
}

}  // namespace canvass::roads
