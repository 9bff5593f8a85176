// The route optimiser: puts doors into a short walking order (nearest neighbour from up to four
// seed doors, improved by 2-opt inside a time box) and keeps solved orders in an in-memory
// least-recently-used cache that every request thread shares.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "geo/distance.h"
#include "geo/tour.h"

namespace canvass::geo {

// A door's id as the cache key holds it: an integer, a text, or none.
using DoorId = std::variant<std::monostate, std::int64_t, std::string>;

// What the optimiser reads of one door: its id and its two coordinates as read (nullopt when
// missing or unreadable). The door records themselves stay with the caller.
struct RouteDoor {
    DoorId id;
    std::optional<double> lat;
    std::optional<double> lng;
};

// A solved order: positions into the caller's list of doors (doors without a fix are left
// out), and the length of the walk in km, the leg from a start point with a fix included.
struct Route {
    std::vector<std::size_t> order;
    double km = 0.0;
};

// The process-wide cache of solved orders (_ROUTE_CACHE under _ROUTE_LOCK). Entries are
// immutable and shared, so a hit reads its value after the lock is released.
class RouteCache {
public:
    struct Entry {
        std::vector<std::size_t> positions;  // into the solving call's doors with a fix
        double km;
    };
    explicit RouteCache(const core::Clock& clock = core::system_clock()) : clock_(&clock) {}
    RouteCache(const RouteCache&) = delete;
    RouteCache& operator=(const RouteCache&) = delete;

    std::shared_ptr<const Entry> lookup(const std::string& key);  // a hit becomes the newest
    void store(const std::string& key, std::shared_ptr<const Entry> entry);
    std::size_t size() const;
    std::uint64_t solves() const { return solves_.load(); }  // solves run through this cache
    const core::Clock& clock() const { return *clock_; }
    void count_solve() { ++solves_; }

private:
    const core::Clock* clock_;
    mutable std::mutex lock_;  // _ROUTE_LOCK
    std::list<std::string> lru_;  // oldest first
    struct Slot {
        std::shared_ptr<const Entry> entry;
        std::list<std::string>::iterator at;
    };
    std::unordered_map<std::string, Slot> map_;
    std::atomic<std::uint64_t> solves_{0};
};

// Orders the doors of `addrs` that have a fix; with fewer than two the answer is those doors in
// input order and 0.0. `origin` without a fix counts as none. Same doors (ids, coordinates to 6
// decimals, input order), start (5 decimals) and effort (2 decimals) are answered from the cache.
Route optimise_route(RouteCache& cache, const std::vector<RouteDoor>& addrs,
                     std::optional<LatLng> origin = std::nullopt, double effort = 2.0);

// The caller's records in the route's order.
template <class Record>
std::vector<Record> in_route_order(const std::vector<Record>& records, const Route& route) {
    std::vector<Record> out;
    out.reserve(route.order.size());
    for (std::size_t p : route.order) out.push_back(records[p]);
    return out;
}

// ---- The solve itself (exposed for the optimiser's tests) ---------------------------------

// Seed positions: nearest to a start point with a fix, then southernmost, northernmost,
// westernmost; repeats removed, at most four.
std::vector<std::size_t> _seeds(const std::vector<LatLng>& pts, std::optional<LatLng> origin);
// The 2-opt time box of one seed: max(0.25, effort / seeds).
double _seed_time_box(double effort, std::size_t seeds);
// Tries every seed and keeps the strictly shortest; tours are positions into `pts`.
Route _solve_route(const std::vector<LatLng>& pts, std::optional<LatLng> origin, double effort,
                   const core::Clock& clock = core::system_clock());

}  // namespace canvass::geo
