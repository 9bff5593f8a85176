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

// The hash of the line key of `points` (see line_key), worked out without building the key: from
// its length, its two ends and its middle point, which tell nearly every two lines apart (lines
// whose hashes match are told apart by their whole keys).
std::uint64_t line_key_hash(std::span<const Micro> points) {
    const std::size_t n = points.size();
    const std::int64_t a0 = to_five(points[0][0]), a1 = to_five(points[0][1]);
    const std::int64_t b0 = to_five(points[n - 1][0]), b1 = to_five(points[n - 1][1]);
    const bool back = std::make_pair(a0, a1) > std::make_pair(b0, b1);
    const Micro& mid = points[back ? n - 1 - n / 2 : n / 2];
    // A five-decimal latitude or longitude fits 32 bits (a vertex lies within 2000 degrees).
    const auto pair = [](std::int64_t lat, std::int64_t lng) {
        return (static_cast<std::uint64_t>(lat) << 32) ^ static_cast<std::uint32_t>(lng);
    };
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    for (const std::uint64_t v : {back ? pair(b0, b1) : pair(a0, a1), back ? pair(a0, a1) : pair(b0, b1),
                                  pair(to_five(mid[0]), to_five(mid[1]))}) {
        h = (h ^ v) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    return h;
}

// The lines kept in one extraction, by their line keys. A key is not kept: each slot of the table
// holds the upper half of a kept line's key hash beside the line's row in the pack, and the keys
// are worked out from the points and compared only when a new key's hash half matches. A slot's
// place comes from the hash's upper bits, so the table grows from the slots alone.
class LineKeys {
public:
    explicit LineKeys(const RoadPack& pack) : pack_(pack) { reserve(512); }

    // Makes room for `lines` keys in all, so that the table does not move under prefetched slots.
    void reserve(std::size_t lines) {
        if (lines * 2 <= slots_.size()) return;
        int bits = 10;
        while ((std::size_t{1} << bits) < lines * 2) ++bits;
        PackVector<std::uint64_t> slots(std::size_t{1} << bits, kEmpty);
        const std::size_t mask = slots.size() - 1;
        for (const std::uint64_t s : slots_) {
            if (s == kEmpty) continue;
            std::size_t i = static_cast<std::size_t>((s >> 32) >> (32 - bits));
            while (slots[i] != kEmpty) i = (i + 1) & mask;
            slots[i] = s;
        }
        slots_ = std::move(slots);
        shift_ = 64 - bits;
    }
    // Asks the processor for the slot a key of this hash looks at first.
    void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h >> shift_]); }

    // Records the key of the line of `points` (its hash `h`), which becomes row `row` of the pack;
    // false when a line with that key was kept before.
    bool insert(std::span<const Micro> points, std::uint64_t h, std::uint32_t row) {
        reserve(count_ + 1);
        const std::uint64_t tag = h >> 32;
        const std::size_t mask = slots_.size() - 1;
        bool keyed = false;
        for (std::size_t i = h >> shift_;; i = (i + 1) & mask) {
            const std::uint64_t s = slots_[i];
            if (s == kEmpty) {
                slots_[i] = (tag << 32) | row;
                ++count_;
                return true;
            }
            if ((s >> 32) != tag) continue;
            const Road& r = pack_.roads[s & 0xffffffffu];
            if (r.count != points.size()) continue;
            if (!keyed) line_key(points, key_), keyed = true;
            line_key(pack_.points_of(r), other_);
            if (key_ == other_) return false;
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    const RoadPack& pack_;
    PackVector<std::uint64_t> slots_;
    int shift_ = 64;
    std::size_t count_ = 0;
    std::vector<std::int64_t> key_, other_;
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

    // The rows of one tile: get(offset, compute) gives the value of the row `offset` units into
    // the tile, worked out by `compute` the first time.
    class Tile {
    public:
        template <class Compute>
        std::int32_t get(std::int64_t offset, Compute compute) const {
            const auto at = static_cast<std::uint64_t>(shift_ + offset);
            if (at >= size_) return compute();
            std::int32_t& v = values_[at];
            if (v == kUnset) v = compute();
            return v;
        }

    private:
        friend class WindowRows;
        std::int32_t* values_ = nullptr;
        std::int64_t shift_ = 0;
        std::uint64_t size_ = 0;  // 0: nothing kept
    };
    Tile tile(std::int64_t tile, std::uint32_t extent, bool exact) {
        Tile t;
        if (!exact) return t;
        if (extent != extent_) start(extent);
        t.values_ = values_.data();
        t.shift_ = tile * extent - base_;
        t.size_ = values_.size();
        return t;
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

    LineKeys keys(pack);
    Geometry geometry;
    WindowRows latitudes(y0, y1), longitudes(x0, x1);
    constexpr int kUnknown = -1, kSkipped = -2;
    std::vector<int> kind_of, detail_of;
    std::vector<std::optional<std::string>> name_of;
    Layer layer_storage;
    // The lines of one tile that passed the box test, waiting for their keys to be looked up.
    struct Candidate {
        std::size_t first, count;
        std::uint64_t hash;
        int road_class, detail;
        std::optional<std::uint32_t> name;
    };
    std::vector<Candidate> batch;
    std::int64_t tiles_read = 0;
    const std::int64_t tiles_total = (x1 - x0 + 1) * (y1 - y0 + 1);
    for (std::int64_t tx = x0; tx <= x1; ++tx) {
        for (std::int64_t ty = y0; ty <= y1; ++ty) {
            const auto bytes = archive.tile(zoom, static_cast<std::uint64_t>(tx), static_cast<std::uint64_t>(ty));
            if (stats && stats->after_tile) stats->after_tile(archive.tiles_asked());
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
                keys.reserve(pack.roads.capacity());
            }
            const TileConverter to_degrees(tx, ty, zoom, layer->extent);
            const bool exact = to_degrees.exact_offsets();
            const auto tile_lat = latitudes.tile(ty, layer->extent, exact);
            const auto tile_lng = longitudes.tile(tx, layer->extent, exact);
            // A vertex as the pack keeps it, [latitude, longitude] to six decimals in millionths.
            const auto convert = [&](std::int64_t x, std::int64_t y) {
                const std::int32_t la = tile_lat.get(y, [&] {
                    return micro_degrees(round_decimals(to_degrees.lat(static_cast<double>(y)), kPointDecimals));
                });
                const std::int32_t ln = tile_lng.get(x, [&] {
                    return micro_degrees(round_decimals(to_degrees.lng(static_cast<double>(x)), kPointDecimals));
                });
                return Micro{la, ln};
            };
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
                if (feature.type != GeomType::linestring) {
                    // Points add no road, but their geometry must still be sound.
                    if (feature.type == GeomType::point) decode_geometry(feature, geometry);
                    continue;
                }
                // Each line's points go straight to the pack's end as they are decoded and are
                // taken back if the line goes. A line's first point is converted only once a
                // second follows: a line of one point is dropped unread.
                std::size_t first = 0, vertices = 0;
                std::int64_t first_x = 0, first_y = 0;
                std::int32_t la_lo = 0, la_hi = 0, ln_lo = 0, ln_hi = 0;
                const auto add = [&](std::int64_t x, std::int64_t y) {
                    const Micro m = convert(x, y);
                    if (pack.points.size() == first) {
                        la_lo = la_hi = m[0];
                        ln_lo = ln_hi = m[1];
                    } else {
                        la_lo = std::min(la_lo, m[0]);
                        la_hi = std::max(la_hi, m[0]);
                        ln_lo = std::min(ln_lo, m[1]);
                        ln_hi = std::max(ln_hi, m[1]);
                    }
                    pack.points.push_back(m);
                };
                const auto end_line = [&] {
                    if (vertices < 2) return;
                    // Strict: a line that only touches an edge of the box stays. The comparisons
                    // are on the six-decimal doubles.
                    if (la_hi / 1e6 < south || la_lo / 1e6 > north || ln_hi / 1e6 < west || ln_lo / 1e6 > east) {
                        pack.points.resize(first);
                        return;
                    }
                    const std::size_t count = pack.points.size() - first;
                    const auto points = std::span<const Micro>(pack.points).subspan(first, count);
                    batch.push_back({first, count, line_key_hash(points), kind_of[k], detail_of[d], chosen.name});
                };
                walk_geometry(feature.geometry, true, [&](bool begins_line, std::int64_t x, std::int64_t y) {
                    if (begins_line) {
                        end_line();
                        first = pack.points.size();
                        vertices = 1;
                        first_x = x;
                        first_y = y;
                        return;
                    }
                    if (vertices++ == 1) add(first_x, first_y);
                    add(x, y);
                });
                end_line();
            }
            // The tile's lines in order, each kept unless its key was met before; the kept ones'
            // points move down over those dropped. The table's slots are asked for first, so that
            // their memory is on its way while the keys before them are looked up.
            keys.reserve(pack.roads.size() + batch.size());
            for (const auto& c : batch) keys.prefetch(c.hash);
            std::size_t write = batch.empty() ? pack.points.size() : batch.front().first;
            for (const auto& c : batch) {
                const auto points = std::span<const Micro>(pack.points).subspan(c.first, c.count);
                if (!keys.insert(points, c.hash, static_cast<std::uint32_t>(pack.roads.size()))) continue;
                if (write != c.first) std::copy(points.begin(), points.end(), pack.points.begin() + write);
                const std::size_t n = c.name.value_or(defaults);
                if (!name_of[n]) name_of[n] = road_name(std::string(reader.name_text(c.name)));
                Road& road = pack.roads.emplace_back();
                road.road_class = c.road_class;
                road.detail = c.detail;
                road.name = *name_of[n];
                road.first = static_cast<std::uint32_t>(write);
                road.count = static_cast<std::uint32_t>(c.count);
                write += c.count;
            }
            pack.points.resize(write);
            batch.clear();
        }
    }
    return pack;
}

}  // namespace canvass::roads
