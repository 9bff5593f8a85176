// The turf cut: two compact groups from a set of located records, the first holding as nearly as
// the records allow a wanted share of their weight. Tries a west-east and a south-north cut and
// keeps the one whose sides lie closer around their centres. Works over any record with numeric
// `lat` and `lng` members (plain numbers or optional ones), or over pointers to such records, so
// that a caller can cut an index view of its own records without copying them.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace canvass::store::planning {

namespace turf_detail {

template <class T>
const auto& record_of(const T& item) {
    if constexpr (std::is_pointer_v<T>) {
        return *item;
    } else {
        return item;
    }
}

inline double coord(double v) {
    if (!std::isfinite(v)) throw std::invalid_argument("The turf cut needs a finite lat and lng on every item.");
    return v;
}
inline double coord(const std::optional<double>& v) {
    if (!v) throw std::invalid_argument("The turf cut needs a lat and lng on every item.");
    return coord(*v);
}

template <class T>
double lat_of(const T& item) {
    return coord(record_of(item).lat);
}
template <class T>
double lng_of(const T& item) {
    return coord(record_of(item).lng);
}

struct UnitWeight {
    template <class T>
    double operator()(const T&) const {
        return 1.0;
    }
};

}  // namespace turf_detail

namespace turf_detail {

// The compactness score of m positions read through lat_at(k) and lng_at(k).
template <class LatAt, class LngAt>
double sse_over(std::size_t m, LatAt lat_at, LngAt lng_at, double sx) {
    if (m == 0) return 0.0;
    double mlat = 0.0, mlng = 0.0;
    for (std::size_t k = 0; k < m; ++k) mlat += lat_at(k);
    for (std::size_t k = 0; k < m; ++k) mlng += lng_at(k);
    mlat /= static_cast<double>(m);
    mlng /= static_cast<double>(m);
    double s = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double dy = lat_at(k) - mlat;
        const double dx = (lng_at(k) - mlng) * sx;
        s += dy * dy + dx * dx;
    }
    return s;
}

}  // namespace turf_detail

// The compactness score of one group: the sum of squared distances of its items from the
// group's mean position, longitude differences multiplied by `sx`. An empty group scores 0.
template <class T>
double _sse(const std::vector<T>& items, double sx) {
    return turf_detail::sse_over(
        items.size(), [&](std::size_t k) { return turf_detail::lat_of(items[k]); },
        [&](std::size_t k) { return turf_detail::lng_of(items[k]); }, sx);
}

// (left, right): new lists that together hold every item once, each in the winning order. With
// fewer than two items every item goes left, unread. With `frac` strictly between 0 and 1 each
// side keeps at least one item. Throws std::invalid_argument for an item without a finite
// position (callers pass located items only). Changes nothing.
template <class T, class Weight = turf_detail::UnitWeight>
std::pair<std::vector<T>, std::vector<T>> cut(const std::vector<T>& items, double frac, Weight weight = {}) {
    using turf_detail::lat_of;
    using turf_detail::lng_of;
    if (items.size() < 2) return {std::vector<T>(items), std::vector<T>()};
    const std::size_t n = items.size();
    // Positions and weights are read once, in input order (every position is checked before
    // anything is decided); the candidates are orders of positions into `items`.
    std::vector<double> lat(n), lng(n), w(n);
    double mean_lat = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        lat[i] = lat_of(items[i]);
        lng[i] = lng_of(items[i]);
        mean_lat += lat[i];
    }
    mean_lat /= static_cast<double>(n);
    const double sx = std::cos(mean_lat * std::numbers::pi / 180.0);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += static_cast<double>(weight(items[i]));
    const double target = total * frac;

    // The boundary of one candidate order: the shortest run whose weight comes closest to the target.
    auto boundary = [&](const std::vector<std::size_t>& s) {
        double running = 0.0;
        std::size_t best = 0;
        double best_d = std::abs(running - target);
        for (std::size_t k = 1; k <= n; ++k) {
            running += static_cast<double>(weight(items[s[k - 1]]));
            const double d = std::abs(running - target);
            if (d < best_d) {
                best_d = d;
                best = k;
            }
        }
        if (frac > 0.0 && frac < 1.0) best = std::clamp<std::size_t>(best, 1, n - 1);
        return best;
    };
    auto side_sse = [&](const std::vector<std::size_t>& s, std::size_t from, std::size_t to) {
        return turf_detail::sse_over(
            to - from, [&](std::size_t k) { return lat[s[from + k]]; }, [&](std::size_t k) { return lng[s[from + k]]; },
            sx);
    };

    std::vector<std::size_t> we(n);
    for (std::size_t i = 0; i < n; ++i) we[i] = i;
    std::vector<std::size_t> sn = we;
    std::stable_sort(we.begin(), we.end(), [&](std::size_t a, std::size_t b) {
        if (lng[a] != lng[b]) return lng[a] < lng[b];
        return lat[a] < lat[b];
    });
    std::stable_sort(sn.begin(), sn.end(), [&](std::size_t a, std::size_t b) {
        if (lat[a] != lat[b]) return lat[a] < lat[b];
        return lng[a] < lng[b];
    });
    const std::size_t bw = boundary(we), bs = boundary(sn);
    const double score_we = side_sse(we, 0, bw) + side_sse(we, bw, n);
    const double score_sn = side_sse(sn, 0, bs) + side_sse(sn, bs, n);
    const bool south_north = score_sn < score_we;
    const std::vector<std::size_t>& win = south_north ? sn : we;
    const std::size_t at = south_north ? bs : bw;
    std::pair<std::vector<T>, std::vector<T>> out;
    out.first.reserve(at);
    out.second.reserve(n - at);
    for (std::size_t k = 0; k < n; ++k) (k < at ? out.first : out.second).push_back(items[win[k]]);
    return out;
}

}  // namespace canvass::store::planning
