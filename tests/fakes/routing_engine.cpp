/*
 * Answers walking-route requests from the coordinates in the request path, so that a test can work
 * out the distances it should see. The constructor hands the peer's requests to serve, which
 * splits the path, gives any fault a test has set, and otherwise builds the answer with make_route
 * or the test's own function. The setters and serve take the same mutex, so an answer is not made
 * from half-changed settings. The counts and lists of past requests keep no tally of their own:
 * they are read again from the peer's log.
 */
#include "fakes/routing_engine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace canvass::testing {
namespace {

constexpr double kEarthKmOfEngine = 6371.0088;

// Haversine distance in metres on a sphere. One degree of latitude along a meridian gives about
// 111195 m (6371008.8 × π / 180).
double great_circle_m(const FakeRoutingEngine::Point& a, const FakeRoutingEngine::Point& b) {
    const double rad = 3.141592653589793 / 180.0;
    const double dlat = (b.lat - a.lat) * rad, dlng = (b.lng - a.lng) * rad;
    const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(a.lat * rad) * std::cos(b.lat * rad) * std::sin(dlng / 2) * std::sin(dlng / 2);
    return 2 * kEarthKmOfEngine * 1000.0 * std::atan2(std::sqrt(h), std::sqrt(1 - h));
}

}  // namespace

FakeRoutingEngine::FakeRoutingEngine() {
    steps_ = nlohmann::json::array({{{"maneuver", {{"type", "depart"}, {"bearing_after", 0}}}, {"name", ""}, {"distance", 10}},
                                    {{"maneuver", {{"type", "arrive"}}}, {"name", ""}, {"distance", 0}}});
    // The handler captures this, so the object must stay where it was built; the mutex member
    // already rules out copying and moving it.
    peer_.otherwise([this](const PeerRequest& req) { return serve(req); });
}

// Latitude comes first here, though paths carry longitude first: (-1.2921, 36.8219) gives
// "-1.292100,36.821900". Points that round to the same six decimals share one key, which lets a
// point read from a path match the one a test named.
std::string FakeRoutingEngine::key(double lat, double lng) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f,%.6f", lat, lng);
    return buf;
}

std::vector<FakeRoutingEngine::Point> FakeRoutingEngine::parse_points(const std::string& text) {
    std::vector<Point> out;
    std::size_t at = 0;
    // The bound is inclusive so that an empty piece is looked at too: empty text or a trailing ";"
    // has no comma there and empties the whole result. After the last piece, at becomes size + 1
    // and the loop ends.
    while (at <= text.size()) {
        const auto end = std::min(text.find(';', at), text.size());
        const std::string one = text.substr(at, end - at);
        const auto comma = one.find(',');
        if (comma == std::string::npos) return {};
        // strtod stops at the comma, so the longitude is read from the start of the piece without
        // being cut out; the latitude follows the comma and is stored first.
        out.push_back({std::strtod(one.c_str() + comma + 1, nullptr), std::strtod(one.c_str(), nullptr)});
        at = end + 1;
    }
    return out;
}

// The value is JSON and not a number, so a test can also put null or a wrong type in the
// waypoint's distance.
void FakeRoutingEngine::snap(double lat, double lng, nlohmann::json distance_m) {
    std::lock_guard<std::mutex> lock(mu_);
    snaps_[key(lat, lng)] = std::move(distance_m);
}
void FakeRoutingEngine::fail_at(double lat, double lng, PeerAnswer fault) {
    std::lock_guard<std::mutex> lock(mu_);
    point_faults_[key(lat, lng)] = std::move(fault);
}
void FakeRoutingEngine::fail_next(PeerAnswer fault) {
    std::lock_guard<std::mutex> lock(mu_);
    next_faults_.push_back(std::move(fault));
}
void FakeRoutingEngine::nearest(PeerAnswer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    nearest_ = std::move(answer);
}
void FakeRoutingEngine::steps(nlohmann::json leg_steps) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_ = std::move(leg_steps);
}
// An empty function brings the made routes back, because serve tests make_ before calling it.
void FakeRoutingEngine::answer_with(std::function<nlohmann::json(const RouteAsk&)> make) {
    std::lock_guard<std::mutex> lock(mu_);
    make_ = std::move(make);
}

std::vector<FakeRoutingEngine::RouteAsk> FakeRoutingEngine::route_asks() const {
    std::vector<RouteAsk> out;
    for (const auto& req : peer_.requests()) {
        const std::string head = "/route/v1/";
        if (req.path.rfind(head, 0) != 0) continue;
        const auto slash = req.path.rfind('/');
        // In "/route/v1/foot/36.8,-1.2;36.9,-1.3" the head is 10 characters and the last slash is
        // at 14, so the profile is the 4 characters "foot" and the rest is the points.
        out.push_back({req.path.substr(head.size(), slash - head.size()), parse_points(req.path.substr(slash + 1)),
                       req.query});
    }
    return out;
}

std::size_t FakeRoutingEngine::probe_count() const {
    std::size_t n = 0;
    for (const auto& req : peer_.requests()) n += req.path.rfind("/nearest/v1/", 0) == 0;
    return n;
}

// For n points the answer has n waypoints, n - 1 legs and 2n - 1 line coordinates. The caller must
// hold mu_, since snaps_ and steps_ are read here without locking.
nlohmann::json FakeRoutingEngine::make_route(const RouteAsk& ask, bool with_steps) const {
    nlohmann::json line = nlohmann::json::array(), legs = nlohmann::json::array(), waypoints = nlohmann::json::array();
    double total = 0;
    for (std::size_t i = 0; i < ask.points.size(); ++i) {
        const auto& p = ask.points[i];
        line.push_back({p.lng, p.lat});
        const auto snap = snaps_.find(key(p.lat, p.lng));
        waypoints.push_back({{"name", ""},
                             {"location", {p.lng, p.lat}},
                             {"distance", snap == snaps_.end() ? nlohmann::json(0.0) : snap->second}});
        if (i + 1 < ask.points.size()) {
            // The street bends: a corner halfway, so that a made line is told from straight lines.
            const auto& q = ask.points[i + 1];
            line.push_back({(p.lng + q.lng) / 2 + 1e-5, (p.lat + q.lat) / 2});
            // With the default settings, 1000 m of great circle becomes 1250 m of road and about
            // 893 s of walking.
            const double d = great_circle_m(p, ask.points[i + 1]) * factor;
            total += d;
            nlohmann::json leg = {{"distance", d}, {"duration", d / metres_per_second}, {"summary", ""}};
            if (with_steps) leg["steps"] = steps_;
            legs.push_back(std::move(leg));
        }
    }
    return {{"code", "Ok"},
            {"routes",
             {{{"geometry", {{"type", "LineString"}, {"coordinates", line}}},
               {"distance", total},
               {"duration", total / metres_per_second},
               {"weight", total},
               {"legs", legs}}}},
            {"waypoints", waypoints}};
}

PeerAnswer FakeRoutingEngine::serve(const PeerRequest& req) {
    std::lock_guard<std::mutex> lock(mu_);
    if (req.path.rfind("/nearest/v1/", 0) == 0) {
        if (nearest_) return *nearest_;
        return PeerAnswer::json(200, R"({"code":"Ok","waypoints":[{"name":"Moi Avenue","distance":3.2,)"
                                     R"("location":[36.8219,-1.2921]}]})");
    }
    const std::string head = "/route/v1/";
    if (req.path.rfind(head, 0) != 0) return PeerAnswer::json(400, R"({"code":"InvalidUrl","message":"unknown service"})");
    const auto slash = req.path.rfind('/');
    RouteAsk ask{req.path.substr(head.size(), slash - head.size()), parse_points(req.path.substr(slash + 1)), req.query};
    if (ask.points.size() < 2) return PeerAnswer::json(400, R"({"code":"InvalidQuery","message":"too few points"})");
    // Probes and requests with fewer than two points have returned by now, so they use up no
    // queued fault. A queued fault also goes before a point fault.
    if (!next_faults_.empty()) {
        auto fault = next_faults_.front();
        next_faults_.erase(next_faults_.begin());
        return fault;
    }
    // The first faulty point in path order decides the answer, and its fault stays set for later
    // requests.
    for (const auto& p : ask.points) {
        if (const auto f = point_faults_.find(key(p.lat, p.lng)); f != point_faults_.end()) return f->second;
    }
    const bool with_steps = req.param("steps") == "true";
    // make_ runs while mu_ is held, so it must not call this object's setters: they lock the same
    // non-recursive mutex.
    const auto body = make_ ? make_(ask) : make_route(ask, with_steps);
    return PeerAnswer::json(200, body.dump());
}

}  // namespace canvass::testing
