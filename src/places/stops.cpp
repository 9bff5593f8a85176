/*
 * Turns the roads of a map extract into an ordered list of doors to walk to, and finds the street
 * name for a single point. generate_stops samples the walkable roads, thins the samples by grid
 * cell, keeps those nearest the centre, and then chains the streets greedily from the centre
 * outwards. Samples are referred to by run and index until the cap has been applied, so that each
 * street can be put back in its own order. Distances are in metres, while the grid and the map
 * boxes are in degrees.
 */
#include "places/stops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <tuple>

#include "core/numbers.h"

namespace canvass::places {
namespace {

// About 25 m from north to south (0.000225 of roughly 111 km).
constexpr double kCellDeg = 0.000225;
// About 66 m to the north and south, which covers the default reach of 40 m; a caller with a much
// larger within_m would need a wider box.
constexpr double kStreetBoxDeg = 0.0006;
constexpr int kStreetZoom = 15;

struct StreetRun {
    std::string name;
    std::vector<LatLng> samples;
};

std::string_view detail_name(int index, std::span<const std::string_view> details) {
    // An index outside the list, negative ones included, reads as "other" instead of running past
    // the span.
    if (index >= 0 && static_cast<std::size_t>(index) < details.size()) return details[static_cast<std::size_t>(index)];
    return "other";
}

}  // namespace

std::vector<LatLng> _sample(const std::vector<LatLng>& pts, double spacing) {
    std::vector<LatLng> out;
    // Written as a negation so that NaN is refused too. A spacing of zero would keep the loop
    // below from ever ending.
    if (!(spacing > 0) || !std::isfinite(spacing)) return out;
    double next = spacing / 2.0, travelled = 0.0;
    for (std::size_t i = 1; i < pts.size(); ++i) {
        const auto [la1, ln1] = pts[i - 1];
        const auto [la2, ln2] = pts[i];
        const double seg = hav_m(la1, ln1, la2, ln2);
        if (seg == 0) continue;
        // next and travelled are measured from the start of the line, so the step carries on round
        // bends. With spacing 30 and segments of 40 m and 30 m, the points fall at 15 m and 45 m,
        // the second one 5 m into the second segment. A line shorter than half the spacing gets
        // none.
        while (next <= travelled + seg) {
            const double f = (next - travelled) / seg;
            out.push_back({la1 + (la2 - la1) * f, ln1 + (ln2 - ln1) * f});
            next += spacing;
        }
        travelled += seg;
    }
    return out;
}

StopsResult generate_stops(const roads::RoadPack& pack, std::span<const std::string_view> details, LatLng center,
                           double radius_m, std::string_view place_name, double spacing_m, int cap) {
    const auto [clat, clng] = center;
    // The roads that get stops, each with its samples inside the circle.
    std::vector<StreetRun> runs;
    for (const auto& road : pack.roads) {
        if (!is_walk_detail(detail_name(road.detail, details))) continue;
        std::string name = !road.name.empty()     ? road.name
                           : !place_name.empty() ? "Road near " + std::string(place_name)
                                                 : std::string("Unnamed road");
        StreetRun run{std::move(name), {}};
        for (const auto& s : _sample(pack.latlngs_of(road), spacing_m)) {
            if (hav_m(clat, clng, s[0], s[1]) <= radius_m) run.samples.push_back(s);
        }
        if (!run.samples.empty()) runs.push_back(std::move(run));
    }

    // One sample per grid cell, the first met.
    struct Candidate {
        double distance;
        std::size_t run, sample;
    };
    std::vector<Candidate> candidates;
    // Shared by all the runs, so where roads meet or run side by side a cell gives one stop, and
    // the road that comes first in the pack keeps it.
    std::set<std::pair<std::int64_t, std::int64_t>> taken;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (std::size_t i = 0; i < runs[r].samples.size(); ++i) {
            const auto& s = runs[r].samples[i];
            const std::pair cell{static_cast<std::int64_t>(std::nearbyint(s[0] / kCellDeg)),
                                 static_cast<std::int64_t>(std::nearbyint(s[1] / kCellDeg))};
            if (!taken.insert(cell).second) continue;
            candidates.push_back({hav_m(clat, clng, s[0], s[1]), r, i});
        }
    }
    // Run and sample break ties in distance, so the cap cuts the same stops each time for the same
    // pack.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.distance, a.run, a.sample) < std::tie(b.distance, b.run, b.sample);
    });
    // A negative cap would become a huge number in the cast below and keep everything.
    if (cap < 0) cap = 0;
    if (candidates.size() > static_cast<std::size_t>(cap)) candidates.resize(static_cast<std::size_t>(cap));

    // Each run rebuilt from its kept samples, in their order along the road.
    std::vector<std::vector<std::size_t>> kept(runs.size());
    for (const auto& c : candidates) kept[c.run].push_back(c.sample);
    std::vector<StreetRun> remaining;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        // Runs that lost all their samples must not go on: the walk below calls front() and back()
        // on each one.
        if (kept[r].empty()) continue;
        // The candidates arrived by distance from the centre; sorting the indices restores the
        // order along the road.
        std::sort(kept[r].begin(), kept[r].end());
        StreetRun run{runs[r].name, {}};
        for (const auto i : kept[r]) run.samples.push_back(runs[r].samples[i]);
        remaining.push_back(std::move(run));
    }

    StopsResult out;
    LatLng pos = center;
    while (!remaining.empty()) {
        double best = 1e18;
        std::size_t best_run = 0;
        bool reverse = false;
        for (std::size_t r = 0; r < remaining.size(); ++r) {
            const auto& first = remaining[r].samples.front();
            const auto& last = remaining[r].samples.back();
            const double to_first = hav_m(pos[0], pos[1], first[0], first[1]);
            // Both ends of each remaining street are tried from the current position. If the last
            // sample is 50 m away and the first 200 m, the street is walked backwards. The strict
            // comparison keeps the earlier street and its own direction on a tie, as with a single
            // sample.
            if (to_first < best) best = to_first, best_run = r, reverse = false;
            const double to_last = hav_m(pos[0], pos[1], last[0], last[1]);
            if (to_last < best) best = to_last, best_run = r, reverse = true;
        }
        StreetRun run = std::move(remaining[best_run]);
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best_run));
        if (reverse) std::reverse(run.samples.begin(), run.samples.end());
        for (const auto& s : run.samples) {
            // The distance is summed from the unrounded points and includes the leg from the
            // centre and those between streets.
            out.metres += hav_m(pos[0], pos[1], s[0], s[1]);
            pos = s;
            out.stops.push_back({core::round_half_even(s[0], 6), core::round_half_even(s[1], 6), run.name});
        }
    }
    return out;
}

std::optional<std::string> nearest_street(const std::filesystem::path& pmtiles_path, double lat, double lng,
                                          double within_m) {
    roads::RoadPack pack;
    try {
        pack = roads::extract(pmtiles_path,
                              {lng - kStreetBoxDeg, lat - kStreetBoxDeg, lng + kStreetBoxDeg, lat + kStreetBoxDeg},
                              kStreetZoom);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The comparison below is strict, so with within_m 40 a road at 40.9 m still counts and one at
    // 41 m does not.
    double best = within_m + 1;
    std::optional<std::string> name;
    for (const auto& road : pack.roads) {
        // Unnamed roads are passed over, so a named road can win although an unnamed one is
        // closer.
        if (road.name.empty()) continue;
        const double d = nearest_on_line(lat, lng, pack.latlngs_of(road)).metres;
        if (d < best) best = d, name = road.name;
    }
    return name;
}

}  // namespace canvass::places
