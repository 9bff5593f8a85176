/*
 * Turns a list of doors into a walking order and answers repeated questions from a cache.
 * optimise_route keeps the doors with a fix, builds a text key from them and looks it up; on a
 * miss _solve_route runs without the cache's lock and the result is stored. Two threads that miss
 * the same key therefore both solve it, and the entry stored first stays. Cached orders count
 * positions among the doors with a fix, so they are translated back to the caller's positions
 * before they are returned.
 */
#include "geo/optimiser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/numbers.h"
#include "geo/constants.h"

namespace canvass::geo {
namespace {

constexpr std::size_t kSeedLimit = 4;
constexpr double kTimeBoxFloor = 0.25;

// The rounded value's shortest text that reads back to it: one text for each value, as the key
// needs, without printf's cost for every door of an import.
void append_number(std::string& key, double v, int digits) {
    char buf[40];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, core::round_half_even(v, digits));
    key.append(buf, ec == std::errc() ? end : buf);
}

// The leading letter keeps integer 5 (i5) apart from text "5" (s1:5). The length before a text
// marks where it ends, so an id that contains a comma or semicolon cannot run into the fields
// after it: "a,b" becomes s3:a,b.
void append_id(std::string& key, const DoorId& id) {
    if (std::holds_alternative<std::monostate>(id)) {
        key += "n";
    } else if (const auto* i = std::get_if<std::int64_t>(&id)) {
        key += 'i';
        key += std::to_string(*i);
    } else {
        const auto& s = std::get<std::string>(id);
        key += 's';
        key += std::to_string(s.size());
        key += ':';
        key += s;
    }
}

// The three parts of the key in one text; nullopt when the effort cannot be read.
std::optional<std::string> cache_key(const std::vector<const RouteDoor*>& doors, const std::vector<LatLng>& pts,
                                     std::optional<LatLng> origin, double effort) {
    if (!std::isfinite(effort)) return std::nullopt;
    std::string key;
    key.reserve(doors.size() * 32);
    for (std::size_t i = 0; i < doors.size(); ++i) {
        append_id(key, doors[i]->id);
        key += ',';
        append_number(key, pts[i].lat, 6);
        key += ',';
        append_number(key, pts[i].lng, 6);
        key += ';';
    }
    // Both bars are written even without a start, so the parts cannot shift into each other. One
    // door with integer id 7 at 51.5, -0.25, no start and effort 2.0 gives i7,51.5,-0.25;||2.
    key += '|';
    if (origin) {
        append_number(key, origin->lat, 5);
        key += ',';
        append_number(key, origin->lng, 5);
    }
    key += '|';
    append_number(key, effort, 2);
    return key;
}

// Scores a finished tour. Only the leg from the start to the first stop is added, with no leg
// back. Since 2-opt leaves the first stop in place, the start influences the result through the
// choice of seed and this score alone.
double route_km(const std::vector<LatLng>& pts, const Tour& tour, std::optional<LatLng> origin) {
    std::vector<LatLng> ordered;
    ordered.reserve(tour.size());
    for (std::size_t p : tour) ordered.push_back(pts[p]);
    double cost = chain_km(ordered);
    if (origin && !ordered.empty()) cost += haversine_km(*origin, ordered.front());
    return cost;
}

}  // namespace

std::shared_ptr<const RouteCache::Entry> RouteCache::lookup(const std::string& key) {
    std::lock_guard guard(lock_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    // splice relinks the node without copying it, so the iterator kept in the slot stays valid.
    lru_.splice(lru_.end(), lru_, it->second.at);
    return it->second.entry;
}

void RouteCache::store(const std::string& key, std::shared_ptr<const Entry> entry) {
    std::lock_guard guard(lock_);
    auto it = map_.find(key);
    if (it != map_.end()) {
        it->second.entry = std::move(entry);  // solved meanwhile by another thread: keeps its place
        return;
    }
    // The list node comes first because the slot stores its iterator. Map and list must hold the
    // same keys, or eviction would look up the wrong one.
    lru_.push_back(key);
    map_.emplace(key, Slot{std::move(entry), std::prev(lru_.end())});
    while (map_.size() > _ROUTE_CACHE_MAX) {
        // The map goes first, as the key passed to erase lives in the list node that pop_front
        // destroys. A reader still holding the evicted entry keeps it alive through its
        // shared_ptr.
        map_.erase(lru_.front());
        lru_.pop_front();
    }
}

std::size_t RouteCache::size() const {
    std::lock_guard guard(lock_);
    return map_.size();
}

std::vector<std::size_t> _seeds(const std::vector<LatLng>& pts, std::optional<LatLng> origin) {
    std::vector<std::size_t> seeds;
    if (pts.empty()) return seeds;
    if (origin) {
        std::size_t best = 0;
        double best_d = haversine_km(*origin, pts[0]);
        for (std::size_t i = 1; i < pts.size(); ++i) {
            const double d = haversine_km(*origin, pts[i]);
            if (d < best_d) best = i, best_d = d;
        }
        seeds.push_back(best);
    }
    // Strict comparisons let the lowest index win a tie, so the same input gives the same seeds.
    std::size_t south = 0, north = 0, west = 0;
    for (std::size_t i = 1; i < pts.size(); ++i) {
        if (pts[i].lat < pts[south].lat) south = i;
        if (pts[i].lat > pts[north].lat) north = i;
        if (pts[i].lng < pts[west].lng) west = i;
    }
    for (std::size_t s : {south, north, west}) seeds.push_back(s);
    std::vector<std::size_t> unique;
    // Removes repeats but keeps the order: 3, 3, 0, 3 becomes 3, 0. A seed tried twice would only
    // shrink the time box of the others.
    for (std::size_t s : seeds) {
        if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
    }
    if (unique.size() > kSeedLimit) unique.resize(kSeedLimit);
    return unique;
}

double _seed_time_box(double effort, std::size_t seeds) {
    // Effort 2.0 over four seeds gives 0.5 each. Effort 0.6 over three gives 0.2, which is raised
    // to 0.25, so the boxes together may exceed the effort.
    const double share = effort / static_cast<double>(std::max<std::size_t>(seeds, 1));
    return share > kTimeBoxFloor ? share : kTimeBoxFloor;  // NaN takes the floor
}

Route _solve_route(const std::vector<LatLng>& pts, std::optional<LatLng> origin, double effort,
                   const core::Clock& clock) {
    const auto seeds = _seeds(pts, origin);
    const double per_seed = _seed_time_box(effort, seeds.size());
    std::optional<Matrix> D;
    // One table serves all seeds. It holds n * n distances, hence the size limit; larger inputs
    // measure each leg when it is needed.
    if (pts.size() <= _MATRIX_MAX) D = _planar_matrix(pts);
    Route best;
    best.km = std::numeric_limits<double>::infinity();
    for (std::size_t sd : seeds) {
        Tour tour;
        if (D) {
            tour = _nn_matrix(*D, sd);
            _two_opt_matrix(*D, tour, per_seed, clock);
        } else {
            tour = _nearest_neighbour(pts, sd);
            _two_opt(pts, tour, per_seed, clock);
        }
        const double cost = route_km(pts, tour, origin);
        // Infinity lets the first finite cost win, and on a tie the earlier seed stays.
        if (cost < best.km) {
            best.order = std::move(tour);
            best.km = cost;
        }
    }
    return best;
}

Route optimise_route(RouteCache& cache, const std::vector<RouteDoor>& addrs, std::optional<LatLng> origin,
                     double effort) {
    // fixed, doors and pts grow together, so one index means the same door in all three.
    std::vector<std::size_t> fixed;  // positions in addrs of the doors with a fix
    std::vector<const RouteDoor*> doors;
    std::vector<LatLng> pts;
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        if (auto p = fix_of(addrs[i].lat, addrs[i].lng)) {
            fixed.push_back(i);
            doors.push_back(&addrs[i]);
            pts.push_back(*p);
        }
    }
    // Done before the key is built, so a start without a fix shares its entry with no start at
    // all.
    if (origin) origin = fix_of(origin->lat, origin->lng);
    Route route;
    if (pts.size() < 2) {
        route.order = fixed;
        return route;
    }
    const auto key = cache_key(doors, pts, origin, effort);
    // Without a key (effort not finite) the route is still solved, but neither looked up nor
    // stored.
    std::shared_ptr<const RouteCache::Entry> entry = key ? cache.lookup(*key) : nullptr;
    if (!entry) {
        cache.count_solve();
        Route solved = _solve_route(pts, origin, effort, cache.clock());
        auto fresh = std::make_shared<RouteCache::Entry>(RouteCache::Entry{std::move(solved.order), solved.km});
        if (key) cache.store(*key, fresh);
        entry = std::move(fresh);
    }
    route.km = entry->km;
    route.order.reserve(entry->positions.size());
    // If door 1 of four has no fix, fixed is {0, 2, 3} and cached position 1 means door 2 of this
    // call. Doors without a fix are not in the key, so lists that differ only in those share an
    // entry.
    for (std::size_t p : entry->positions) route.order.push_back(fixed[p]);
    return route;
}

}  // namespace canvass::geo
