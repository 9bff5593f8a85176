// Walking routes along real streets from an optional outside routing engine (the OSRM HTTP API,
// version 1): whether the engine answers, a route through given points, a walklist's doors joined
// along streets in chunks with a straight-line fallback per chunk, and turn-by-turn directions.
// Without an engine (ROUTING_URL empty) or with one that does not answer, every route answers
// `available` false and phones keep straight lines.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "geo/distance.h"
#include "runtime/context.h"
#include "web/app.h"
#include "web/http.h"

namespace canvass::roads::routing {

using web::Json;

inline constexpr std::size_t CHUNK = 90;       // most points in one route request
inline constexpr double SNAP_WARN_M = 120.0;   // a point placed farther than this is off-road
inline constexpr std::size_t _CACHE_MAX = 64;  // most road routes kept
inline constexpr double STATUS_TTL_S = 20.0;   // how long a probe's result is served
inline constexpr double PARTIAL_TTL_S = 20.0;  // how long a route that fell back is served
inline constexpr std::array<const char*, 8> _COMPASS = {"north", "north-east", "east", "south-east",
                                                        "south", "south-west", "west", "north-west"};

// A route request that gave no usable route. `reason` is what users may see: the engine's own
// `code`, "HTTP <status>", "engine unreachable" or "unreadable answer"; never an address.
struct RouteFailure : std::runtime_error {
    explicit RouteFailure(const std::string& reason) : std::runtime_error(reason) {}
};

// A walking route along streets through ordered points. Built once, then shared read-only.
struct RoadRoute {
    std::vector<std::array<double, 2>> coordinates;  // [longitude, latitude]
    std::vector<double> legs_km;                      // each rounded to 4 decimals
    double road_km = 0.0;                             // sum of the unrounded legs
    bool partial = false;                             // some chunk fell back to straight lines
    std::int64_t off_road = 0;                        // waypoints placed more than SNAP_WARN_M away
};

// The road routes of the last calls, least recently used first. A route that fell back is served
// only for PARTIAL_TTL_S after it was stored, so that a short outage does not keep it straight.
class RoadRouteCache {
public:
    std::shared_ptr<const RoadRoute> lookup(const std::string& key, double now);
    void store(const std::string& key, std::shared_ptr<const RoadRoute> route, double now);
    std::size_t size() const;
    bool contains(const std::string& key) const;

private:
    struct Slot {
        std::shared_ptr<const RoadRoute> route;
        double stored_at;
        std::list<std::string>::iterator at;
    };
    mutable std::mutex _CACHE_LOCK;
    std::list<std::string> lru_;  // oldest first
    std::unordered_map<std::string, Slot> map_;
};

// Module state, made by load_routing.
struct RoutingState {
    std::string PROFILE = "foot";
    double probe_timeout = 2.0;   // seconds; tests shorten them
    double route_timeout = 15.0;
    core::HttpSession _http;      // every engine request goes through it
    std::mutex _status_lock;
    double status_at = 0.0;       // _status: when the last probe's result was stored
    bool status_ok = false;
    RoadRouteCache _CACHE;
};

// Reads ROUTING_PROFILE (absent: "foot"; an empty value is kept) and makes the module state.
void load_routing(runtime::Context& ctx);
RoutingState& state(runtime::Context& ctx);

// ROUTING_URL without white space around it and without trailing "/"; read at every call.
std::string _base();

// True when an engine is set and passed its probe, one stored less than 20 s ago or one now.
bool engine_available(runtime::Context& ctx);

// The points text of a route request: "lng,lat" with six decimals each, joined by ";".
std::string points_text(const std::vector<geo::LatLng>& coords);

// Reads an engine's route answer: the decoded object when its status is 200, `code` "Ok" and
// `routes` not empty; otherwise throws RouteFailure with the reason.
Json read_route_answer(long status, const std::string& body);

// Asks the engine for a route through `coords` (latitude, longitude), with turn-by-turn steps
// when `steps` is set. Throws RouteFailure; the transport's own message only goes to the log.
Json _route_call(runtime::Context& ctx, const std::vector<geo::LatLng>& coords, bool steps = false);

// What one chunk's route answer gives: its line, its legs in km and its off-road count. Throws
// RouteFailure when a member it needs is missing or of the wrong kind.
struct ChunkRoute {
    std::vector<std::array<double, 2>> line;
    std::vector<double> legs_km;
    std::int64_t off_road = 0;
};
ChunkRoute read_chunk(const Json& answer);

// The cache key of a series of points: each rounded to 5 decimals.
std::string route_key(const std::vector<geo::LatLng>& points);

// The route along streets through `points` in their order, in chunks of CHUNK points overlapping
// by one; a chunk the engine cannot route is joined by straight lines. Never fails because of the
// engine; a point that is not finite throws std::invalid_argument before anything else.
std::shared_ptr<const RoadRoute> road_route(runtime::Context& ctx, const std::vector<geo::LatLng>& points);

// "lat,lng" → a point in range, else nothing.
std::optional<geo::LatLng> _latlng(const std::string& text);

// The English sentence of one step of the engine's answer.
std::string _instruction(const Json& step);

// The directions answer built from the engine's route answer between a and b; throws
// RouteFailure("unreadable answer") when the route lacks what the answer needs.
Json directions_answer(const Json& answer, geo::LatLng a, geo::LatLng b);

web::Response routing_status(runtime::Context& ctx, web::Request& request);
web::Response walklist_road_route(runtime::Context& ctx, web::Request& request, std::int64_t wid);
web::Response directions(runtime::Context& ctx, web::Request& request);

// Route group "routing": /api/routing/status, /api/routing/walklists/<wid>/road-route and
// /api/routing/directions.
web::RouteGroup routing_bp(runtime::Context& ctx);

}  // namespace canvass::roads::routing
