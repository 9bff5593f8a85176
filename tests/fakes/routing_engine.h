// A walking-route engine on loopback speaking the route and nearest services of the OSRM HTTP
// API (version 1): routes made from the points asked for (great-circle legs times a factor,
// walking-pace durations, a line through the points with a corner halfway along each leg), snap distances per point, turn steps a
// test sets, and faults per call or per point. Every request is in the FakePeer's log.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_peer.h"

namespace canvass::testing {

class FakeRoutingEngine {
public:
    struct Point {
        double lat;
        double lng;
    };
    // One route request as the engine read it.
    struct RouteAsk {
        std::string profile;
        std::vector<Point> points;
        std::string query;
    };

    FakeRoutingEngine();
    std::string url() const { return peer_.url(); }
    FakePeer& peer() { return peer_; }

    double factor = 1.25;            // road length = great-circle length × factor
    double metres_per_second = 1.4;  // walking pace of the durations

    // How far the engine moved the point at (lat, lng) (matched to 6 decimals); 0 otherwise.
    void snap(double lat, double lng, nlohmann::json distance_m);
    // Every route through a point at (lat, lng) answers `fault` instead of a route.
    void fail_at(double lat, double lng, PeerAnswer fault);
    // The next route requests answer these, in order, before routes are made again.
    void fail_next(PeerAnswer fault);
    // The standing answer of the availability probe (default 200 {"code": "Ok", ...}).
    void nearest(PeerAnswer answer);
    // The steps of every leg when steps are asked for (default: depart and arrive).
    void steps(nlohmann::json leg_steps);
    // Replaces the made route answer wholesale (for answers a route could not make).
    void answer_with(std::function<nlohmann::json(const RouteAsk&)> make);

    std::vector<RouteAsk> route_asks() const;  // every route request, in order
    std::size_t probe_count() const;
    // Parses "lng,lat;lng,lat;..." as the engine does.
    static std::vector<Point> parse_points(const std::string& text);
    static std::string key(double lat, double lng);

private:
    PeerAnswer serve(const PeerRequest& req);
    nlohmann::json make_route(const RouteAsk& ask, bool with_steps) const;

    FakePeer peer_;
    mutable std::mutex mu_;
    std::map<std::string, nlohmann::json> snaps_;
    std::map<std::string, PeerAnswer> point_faults_;
    std::vector<PeerAnswer> next_faults_;
    std::optional<PeerAnswer> nearest_;
    nlohmann::json steps_;
    std::function<nlohmann::json(const RouteAsk&)> make_;
};

}  // namespace canvass::testing
