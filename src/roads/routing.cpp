/*
 * Asks a routing engine over HTTP for routes along roads and turns its JSON into three answers:
 * the engine's status, the road route of a walklist, and directions between two points. Each
 * handler checks the session, then engine_available, whose probe result is kept for STATUS_TTL_S.
 * Routes are fetched by _route_call, which reports engine trouble as RouteFailure: directions
 * answers it with a 502, while road_route puts straight lines in place of the failed chunk and
 * marks the result partial. Road routes are kept in a least-recently-used cache keyed by their
 * rounded points. load_routing must run first, since it creates the state all of this shares.
 */
#include "roads/routing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/numbers.h"
#include "core/text.h"
#include "core/url.h"
#include "geo/geo.h"
#include "geo/optimiser.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"
#include "sql/row_json.h"

namespace canvass::roads::routing {
namespace {

constexpr const char* kUnreachable = "engine unreachable";
constexpr const char* kUnreadable = "unreadable answer";
constexpr const char* kProbePoint = "/36.8219,-1.2921";

// Being noreturn, it lets the readers below test a shape and go on using the iterator without a
// return of their own.
[[noreturn]] void unreadable_answer() { throw RouteFailure(kUnreadable); }

// " engine// " becomes "engine", so that appending "/route/v1/" gives a single slash. Text of
// blanks or slashes alone becomes empty, which the callers of _base take as no engine configured.
std::string trim_engine_address(std::string text) {
    const auto* ws = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string::npos) return "";
    text = text.substr(first, text.find_last_not_of(ws) - first + 1);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The engine address as the log shows it: scheme, host, port and path; no user information,
// query or fragment.
std::string engine_for_log(const std::string& base) {
    const auto parts = core::split_url(base);
    if (!parts || !parts->has_authority) return "(unparsable address)";
    // A colon inside the host means an IPv6 address; it gets its brackets back so that the port's
    // colon can be told apart from the address's own.
    std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    std::string out = parts->scheme + "://" + host;
    if (!parts->port.empty()) out += ":" + parts->port;
    out += parts->rest.substr(0, parts->rest.find_first_of("?#"));
    return out;
}

core::HttpRequest engine_get(const std::string& url, double timeout) {
    core::HttpRequest req;
    req.url = url;
    req.timeout = timeout;
    // Connecting may take at most 5 of the whole allowance: a timeout of 30 gives 5, a timeout of
    // 2 gives 2.
    req.connect_timeout = std::min(5.0, timeout);
    return req;
}

// A member read as text; anything else (missing, null, another kind) is the empty text.
std::string text_member(const Json& obj, const char* name) {
    if (!obj.is_object()) return "";
    const auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number rounded to the nearest whole number, a tie to the even one, as a JSON integer.
Json whole_number(double x) {
    const double r = core::round_half_even(x, 0);
    // Up to 9.0e15 a double still holds every whole number exactly and the cast cannot overflow.
    // Infinity and not-a-number are refused here too, so no such value reaches the JSON.
    if (!std::isfinite(r) || std::fabs(r) > 9.0e15) unreadable_answer();
    return Json(static_cast<std::int64_t>(r));
}

// Goes through the text once and does not search what it has inserted. `from` must not be empty:
// an empty match would leave `at` where it is and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(text, at, hit - at);
        out += to;
    }
    out.append(text, at, std::string::npos);
    return out;
}

std::string compass_name(const Json& maneuver) {
    double b = 0.0;
    if (const auto it = maneuver.find("bearing_after"); it != maneuver.end() && it->is_number()) b = it->get<double>();
    if (!std::isfinite(b)) b = 0.0;
    // fmod keeps the sign, so -90 stays -90 and becomes 270 by the next line. A tiny negative
    // bearing plus 360 can round to 360 itself, which the line after that folds to 0.
    double r = std::fmod(b, 360.0);
    if (r < 0) r += 360.0;
    if (r >= 360.0) r = 0.0;
    // Each name covers 45 degrees centred on its own direction. Bearing 100 gives 122.5 / 45 =
    // 2.7, index 2; bearing 350 gives 372.5 / 45 = 8.3, floor 8, which the remainder wraps to
    // index 0.
    const auto index = static_cast<std::size_t>(std::floor((r + 22.5) / 45.0)) % 8;
    return _COMPASS[index];
}

std::string exit_text(const Json& exit) {
    if (exit.is_number_integer()) return exit.dump();
    // Taken as it is, because dump would put quotation marks around a string.
    if (exit.is_string()) return exit.get<std::string>();
    return exit.dump();
}

// Null, zero, false and the empty string count as no exit, so _instruction falls back to the
// sentence without an exit number.
bool usable_exit(const Json& maneuver) {
    const auto it = maneuver.find("exit");
    if (it == maneuver.end() || it->is_null()) return false;
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return !it->get<std::string>().empty();
    return true;
}

// The result refers into `answer`, which must outlive it.
const Json& first_route(const Json& answer) {
    const auto it = answer.find("routes");
    if (it == answer.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) unreadable_answer();
    return (*it)[0];
}

}  // namespace

// ---- Module state and settings ---------------------------------------------------------------

void load_routing(runtime::Context& ctx) {
    auto& st = ctx.emplace_state<RoutingState>();
    // The profile is read from the environment once, here, while _base reads the engine address
    // anew on each call. Changing the profile therefore needs this to run again.
    if (const char* profile = std::getenv("ROUTING_PROFILE")) st.PROFILE = profile;
}

RoutingState& state(runtime::Context& ctx) { return ctx.state<RoutingState>(); }

std::string _base() {
    const char* url = std::getenv("ROUTING_URL");
    return url ? trim_engine_address(url) : std::string();
}

bool engine_available(runtime::Context& ctx) {
    const std::string base = _base();
    if (base.empty()) return false;
    auto& st = state(ctx);
    {
        // The lock covers only reading and writing the kept result, not the probe, so a slow
        // engine does not hold up other requests on it. Several requests may probe at once when
        // the result has expired; the last to finish is kept. A failed probe is kept just as long
        // as a good one, so an engine that comes back can go unnoticed for up to STATUS_TTL_S.
        std::lock_guard<std::mutex> lock(st._status_lock);
        if (ctx.clock().now() - st.status_at < STATUS_TTL_S) return st.status_ok;
    }
    bool ok = false;
    try {
        const auto resp = st._http.call(engine_get(base + "/nearest/v1/" + st.PROFILE + kProbePoint, st.probe_timeout));
        if (resp.status == 200) {
            const auto body = Json::parse(resp.body, nullptr, false);
            // The order of these tests matters: operator[] on a constant object needs the key to
            // exist, and text_member giving "Ok" has already shown that. A body that is not JSON
            // parses to a discarded value, which is no object.
            ok = body.is_object() && text_member(body, "code") == "Ok" && body["code"].is_string();
        }
    } catch (const std::exception&) {
        ok = false;
    }
    std::lock_guard<std::mutex> lock(st._status_lock);
    st.status_at = ctx.clock().now();
    st.status_ok = ok;
    return ok;
}

// ---- The route request -----------------------------------------------------------------------

std::string points_text(const std::vector<geo::LatLng>& coords) {
    std::string out;
    for (std::size_t i = 0; i < coords.size(); ++i) {
        // This is invalid_argument and not RouteFailure, so the handling of engine trouble in
        // road_route and directions does not catch it.
        if (!std::isfinite(coords[i].lat) || !std::isfinite(coords[i].lng)) {
            throw std::invalid_argument("a route point is not a pair of finite numbers");
        }
        if (i) out += ';';
        // The engine takes longitude first, the reverse of geo::LatLng and of the text _latlng
        // reads: latitude -1.2921, longitude 36.8219 is written "36.821900,-1.292100".
        core::append_fixed(out, coords[i].lng, 6);
        out += ',';
        core::append_fixed(out, coords[i].lat, 6);
    }
    return out;
}

Json read_route_answer(long status, const std::string& body) {
    const auto answer = Json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) unreadable_answer();
    const std::string code = text_member(answer, "code");
    const auto routes = answer.find("routes");
    const bool has_routes = routes != answer.end() && routes->is_array() && !routes->empty();
    // The body is read before the status is judged, so that the engine's own code can serve as the
    // reason: status 400 with code "NoRoute" throws "NoRoute", and without a code it throws "HTTP
    // 400".
    if (status != 200 || code != "Ok" || !has_routes) {
        throw RouteFailure(!code.empty() ? code : "HTTP " + std::to_string(status));
    }
    return answer;
}

Json _route_call(runtime::Context& ctx, const std::vector<geo::LatLng>& coords, bool steps) {
    const std::string points = points_text(coords);
    const std::string base = _base();
    if (base.empty()) throw RouteFailure(kUnreachable);
    auto& st = state(ctx);
    // read_chunk expects the geometry as an object with a coordinates array, which is what geojson
    // asks for. directions passes steps as true because directions_answer builds its sentences
    // from them.
    const std::string url = base + "/route/v1/" + st.PROFILE + "/" + points +
                            "?overview=full&geometries=geojson&steps=" + (steps ? "true" : "false") +
                            "&continue_straight=false";
    core::HttpResponse resp;
    try {
        resp = st._http.call(engine_get(url, st.route_timeout));
    } catch (const core::HttpClientError& e) {
        // The client's words name addresses and ports: they go to the log, never to a user. The
        // points (a canvasser's own position among them) are left out of the log as well.
        ctx.log_every().warning("routing-engine", "routing engine at " + engine_for_log(base) + " failed: " +
                                                      replace_all(e.what(), points, "(points)"));
        throw RouteFailure(kUnreachable);
    }
    return read_route_answer(resp.status, resp.body);
}

ChunkRoute read_chunk(const Json& answer) {
    if (!answer.is_object()) unreadable_answer();
    const Json& route = first_route(answer);
    ChunkRoute out;
    const auto geometry = route.find("geometry");
    if (geometry == route.end() || !geometry->is_object()) unreadable_answer();
    const auto coords = geometry->find("coordinates");
    if (coords == geometry->end() || !coords->is_array()) unreadable_answer();
    // Positions stay in the engine's order, longitude then latitude; the straight-line fallback in
    // road_route fills the line the same way. One malformed position refuses the whole answer.
    for (const auto& pos : *coords) {
        if (!pos.is_array() || pos.size() < 2 || !pos[0].is_number() || !pos[1].is_number()) unreadable_answer();
        out.line.push_back({pos[0].get<double>(), pos[1].get<double>()});
    }
    const auto legs = route.find("legs");
    if (legs == route.end() || !legs->is_array()) unreadable_answer();
    for (const auto& leg : *legs) {
        if (!leg.is_object()) unreadable_answer();
        const auto d = leg.find("distance");
        // A length below zero is no length a walk can have.
        if (d == leg.end() || !d->is_number() || d->get<double>() < 0) unreadable_answer();
        // The engine gives metres; kilometres match geo::haversine_km, so engine legs and fallback
        // legs can be added together.
        out.legs_km.push_back(d->get<double>() / 1000.0);
    }
    // Waypoints may be missing, unlike geometry and legs, and one without a distance is passed
    // over. The distance is how far the engine moved a point to reach a road; only those beyond
    // SNAP_WARN_M are counted.
    if (const auto wps = answer.find("waypoints"); wps != answer.end()) {
        if (!wps->is_array()) unreadable_answer();
        for (const auto& wp : *wps) {
            if (!wp.is_object()) unreadable_answer();
            const auto d = wp.find("distance");
            if (d == wp.end() || d->is_null()) continue;
            if (!d->is_number()) unreadable_answer();
            if (d->get<double>() > SNAP_WARN_M) ++out.off_road;
        }
    }
    return out;
}

// ---- Road routes and their cache -------------------------------------------------------------

std::shared_ptr<const RoadRoute> RoadRouteCache::lookup(const std::string& key, double now) {
    std::lock_guard<std::mutex> lock(_CACHE_LOCK);
    const auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    // An expired partial route is reported as missing but stays in the map, and the store that
    // follows replaces it in place. Routes that are not partial do not age; they leave only when
    // the cache is full.
    if (it->second.route->partial && now - it->second.stored_at >= PARTIAL_TTL_S) return nullptr;
    // splice moves the key's node to the recent end without invalidating the iterator kept in the
    // slot.
    lru_.splice(lru_.end(), lru_, it->second.at);
    return it->second.route;
}

void RoadRouteCache::store(const std::string& key, std::shared_ptr<const RoadRoute> route, double now) {
    std::lock_guard<std::mutex> lock(_CACHE_LOCK);
    if (const auto it = map_.find(key); it != map_.end()) {
        // The key keeps its place in lru_, so only the route and its time change. Callers still
        // holding the old route keep it alive through their own pointer.
        it->second.route = std::move(route);
        it->second.stored_at = now;
        return;
    }
    lru_.push_back(key);
    // The slot remembers the list node of its key, so the key has to be in lru_ first. Both
    // containers hold the same keys whenever the lock is free.
    map_.emplace(key, Slot{std::move(route), now, std::prev(lru_.end())});
    while (map_.size() > _CACHE_MAX) {
        // The map entry goes first, since the key is read from the front node that the next line
        // destroys.
        map_.erase(lru_.front());
        lru_.pop_front();
    }
}

std::size_t RoadRouteCache::size() const {
    std::lock_guard<std::mutex> lock(_CACHE_LOCK);
    return map_.size();
}

bool RoadRouteCache::contains(const std::string& key) const {
    std::lock_guard<std::mutex> lock(_CACHE_LOCK);
    return map_.count(key) != 0;
}

// Five decimals are about a metre, so points that differ by less usually share a route. Latitude
// -1.2921, longitude 36.8219 adds "-1.29210,36.82190;" to the key. The order of the points counts:
// the same stops walked in reverse have a key of their own.
std::string route_key(const std::vector<geo::LatLng>& points) {
    std::string key;
    for (const auto& p : points) {
        // Adding 0.0 turns a negative zero into zero, so that -0.000001 and 0.000001 share a key.
        core::append_fixed(key, core::round_half_even(p.lat, 5) + 0.0, 5);
        key += ',';
        core::append_fixed(key, core::round_half_even(p.lng, 5) + 0.0, 5);
        key += ';';
    }
    return key;
}

std::shared_ptr<const RoadRoute> road_route(runtime::Context& ctx, const std::vector<geo::LatLng>& points) {
    // Checked before the key is made, so a bad point can neither match nor create a cache entry.
    for (const auto& p : points) {
        if (!std::isfinite(p.lat) || !std::isfinite(p.lng)) {
            throw std::invalid_argument("a route point is not a pair of finite numbers");
        }
    }
    const std::string key = route_key(points);
    auto& cache = state(ctx)._CACHE;
    if (auto hit = cache.lookup(key, ctx.clock().now())) return hit;

    auto result = std::make_shared<RoadRoute>();
    std::vector<double> legs;
    const std::size_t n = points.size();
    // Neighbouring chunks share one point, so no leg is lost between them. If CHUNK were 4, six
    // points would go as 0 to 3 and 3 to 5, giving 3 + 2 = 5 legs. CHUNK must be at least 2 or `i`
    // would stand still, and n > 0 keeps n - 1 from wrapping round.
    for (std::size_t i = 0; n > 0 && i < n - 1;) {
        const std::size_t end = std::min(n, i + CHUNK);
        const std::vector<geo::LatLng> chunk(points.begin() + static_cast<std::ptrdiff_t>(i),
                                             points.begin() + static_cast<std::ptrdiff_t>(end));
        ChunkRoute part;
        try {
            part = read_chunk(_route_call(ctx, chunk));
            // An answer that says Ok but is not a route through this chunk's points (a leg per
            // pair of points, and a line) would show a wrong road length as a good one.
            if (part.legs_km.size() != chunk.size() - 1 || part.line.empty()) unreadable_answer();
        } catch (const RouteFailure&) {
            result->partial = true;
            // `part` may already hold the answer that was just refused, so it is emptied before
            // the straight lines go in. Only this chunk falls back; the others keep their road
            // legs.
            part = ChunkRoute{};
            for (std::size_t k = 0; k < chunk.size(); ++k) {
                part.line.push_back({chunk[k].lng, chunk[k].lat});
                if (k + 1 < chunk.size()) part.legs_km.push_back(geo::haversine_km(chunk[k], chunk[k + 1]));
            }
        }
        result->off_road += part.off_road;
        // The first position of a later chunk stands for the point that ended the chunk before it,
        // so it is left out to avoid doubling the join.
        const std::size_t skip = result->coordinates.empty() ? 0 : 1;
        if (part.line.size() > skip) {
            result->coordinates.insert(result->coordinates.end(), part.line.begin() + static_cast<std::ptrdiff_t>(skip),
                                       part.line.end());
        }
        legs.insert(legs.end(), part.legs_km.begin(), part.legs_km.end());
        i += chunk.size() - 1;
    }
    for (double leg : legs) {
        result->legs_km.push_back(core::round_half_even(leg, 4));
        // The total adds the unrounded legs, so rounding does not build up: three legs of 0.00004
        // km are each listed as 0 yet add 0.00012 to the total.
        result->road_km += leg;
    }
    std::shared_ptr<const RoadRoute> shared = std::move(result);
    // Partial routes are stored too, which spares a failing engine repeated calls until
    // PARTIAL_TTL_S has passed. The clock is read again so that the age counts from the end of the
    // work.
    cache.store(key, shared, ctx.clock().now());
    return shared;
}

// ---- Points, sentences and the directions answer -------------------------------------------

std::optional<geo::LatLng> _latlng(const std::string& text) {
    const auto comma = text.find(',');
    // Exactly one comma is accepted, with latitude before it and longitude after.
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return std::nullopt;
    const auto lat = core::parse_float(std::string_view(text).substr(0, comma));
    const auto lng = core::parse_float(std::string_view(text).substr(comma + 1));
    if (!lat || !lng || !core::in_range(*lat, -90, 90) || !core::in_range(*lng, -180, 180)) return std::nullopt;
    return geo::LatLng{*lat, *lng};
}

std::string _instruction(const Json& step) {
    // A step without a usable maneuver reads this empty object instead, so the lookups below need
    // no special case and the result is "Continue straight" or "Continue on" the road's name.
    static const Json kNoManeuver = Json::object();
    const Json* mp = &kNoManeuver;
    if (step.is_object()) {
        if (const auto it = step.find("maneuver"); it != step.end() && it->is_object()) mp = &*it;
    }
    const Json& m = *mp;
    const std::string t = text_member(m, "type");
    const std::string mod = replace_all(text_member(m, "modifier"), "-", " ");
    const std::string name = text_member(step, "name");
    const std::string onto = name.empty() ? "" : " onto " + name;
    const bool roundabout = t == "roundabout" || t == "rotary" || t == "roundabout turn";

    if (t == "depart") return "Head " + compass_name(m) + (name.empty() ? "" : " on " + name);
    // The side of the door is told only for a plain left or right; any other modifier leaves the
    // sentence at the arrival.
    if (t == "arrive") return std::string("You have arrived") + (mod == "left" || mod == "right" ? " \u2014 door is on your " + mod : "");
    if (t == "turn" || t == "end of road") {
        if (mod.empty() || mod == "straight") return "Continue straight" + onto;
        return "Turn " + mod + onto;
    }
    // The form with an exit number has to be tried first, because the next line accepts every
    // roundabout.
    if (roundabout && usable_exit(m)) return "At the roundabout take exit " + exit_text(m["exit"]) + onto;
    if (roundabout) return "Go around the roundabout" + onto;
    if (t == "exit roundabout") return "Exit the roundabout" + onto;
    // With no modifier the pieces join as "Merge  onto ..." with two spaces, which are reduced to
    // one here.
    if (t == "merge") return replace_all("Merge " + mod + onto, "  ", " ");
    if (t == "fork" && !mod.empty()) return "Keep " + mod + onto;
    if (t == "fork") return "Take the fork" + onto;
    if (t == "continue" && !mod.empty() && mod != "straight") return "Continue " + mod + onto;
    // Types not handled above end here, as does "continue" with no modifier or with "straight".
    return "Continue" + (name.empty() ? std::string(" straight") : " on " + name);
}

Json directions_answer(const Json& answer, geo::LatLng a, geo::LatLng b) {
    if (!answer.is_object()) unreadable_answer();
    const Json& route = first_route(answer);
    const auto distance = route.find("distance");
    const auto duration = route.find("duration");
    if (distance == route.end() || !distance->is_number() || duration == route.end() || !duration->is_number() ||
        distance->get<double>() < 0 || duration->get<double>() < 0) {
        unreadable_answer();
    }
    Json steps = Json::array();
    // Missing or null legs leave the list of steps empty, while legs of another kind refuse the
    // answer. The same rule holds for the steps of each leg.
    if (const auto legs = route.find("legs"); legs != route.end() && !legs->is_null()) {
        if (!legs->is_array()) unreadable_answer();
        for (const auto& leg : *legs) {
            if (!leg.is_object()) unreadable_answer();
            const auto leg_steps = leg.find("steps");
            if (leg_steps == leg.end() || leg_steps->is_null()) continue;
            if (!leg_steps->is_array()) unreadable_answer();
            for (const auto& step : *leg_steps) {
                if (!step.is_object()) unreadable_answer();
                double metres = 0.0;
                if (const auto d = step.find("distance"); d != step.end() && !d->is_null()) {
                    if (!d->is_number() || d->get<double>() < 0) unreadable_answer();
                    metres = d->get<double>();
                }
                Json lat = nullptr, lng = nullptr, type = nullptr;
                if (const auto m = step.find("maneuver"); m != step.end() && m->is_object()) {
                    // A location is longitude then latitude, so index 1 is the latitude. The
                    // values are passed on as the engine gave them, and stay null where absent.
                    if (const auto loc = m->find("location"); loc != m->end() && loc->is_array()) {
                        if (loc->size() > 0) lng = (*loc)[0];
                        if (loc->size() > 1) lat = (*loc)[1];
                    }
                    if (const auto t = m->find("type"); t != m->end()) type = *t;
                }
                steps.push_back({{"text", _instruction(step)},
                                 {"meters", whole_number(metres)},
                                 {"lat", lat},
                                 {"lng", lng},
                                 {"type", type}});
            }
        }
    }
    const auto geometry = route.find("geometry");
    // Distance comes in metres and duration in seconds. 754.6 m gives 755; 390 s is 6.5 minutes
    // and gives 6, while 450 s is 7.5 and gives 8, since ties go to the even number. The straight
    // distance is measured between the points asked for, not between the ends of the returned
    // line.
    return Json{{"available", true},
                {"geometry", geometry != route.end() ? *geometry : Json(nullptr)},
                {"meters", whole_number(distance->get<double>())},
                {"minutes", whole_number(duration->get<double>() / 60.0)},
                {"straight_meters", whole_number(geo::haversine_km(a, b) * 1000.0)},
                {"steps", std::move(steps)}};
}

// ---- Routes ----------------------------------------------------------------------------------

web::Response routing_status(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    const bool available = engine_available(ctx);
    return web::Response::json({{"available", available}, {"profile", state(ctx).PROFILE}});
}

web::Response walklist_road_route(runtime::Context& ctx, web::Request& request, std::int64_t wid) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    // Asked before the arguments are checked, so with no engine even a malformed origin gets the
    // plain unavailable answer.
    if (!engine_available(ctx)) return web::Response::json({{"available", false}});
    const std::string order = request.arg("order").value_or("optimised");
    const std::string mode = request.arg("mode").value_or("all");
    std::optional<geo::LatLng> origin;
    if (const auto text = request.arg("origin"); text && !text->empty()) {
        origin = _latlng(*text);
        if (!origin) return web::Response::json(400, {{"error", "origin must be \"lat,lng\""}});
    }

    struct Stop {
        sql::Value id;
        std::optional<double> seq;
        geo::LatLng pos;
    };
    std::vector<Stop> stops;
    Json name;
    {
        auto db = runtime::get_db(ctx.db_path());
        const auto walklist = db.one("SELECT id,name FROM walklists WHERE id=?", {wid});
        if (!walklist) {
            db.close();
            return web::Response::json(404, {{"error", "Walklist not found"}});
        }
        name = sql::value_json((*walklist)["name"]);
        const auto doors = db.query("SELECT id,seq_num,lat,lng FROM addresses WHERE walklist_id=?", {wid});
        std::vector<sql::Value> done;
        // A door counts as done once any voter at its address has a result in this walklist.
        // Results from other walklists do not count.
        for (const auto& row : db.query("SELECT DISTINCT a.id FROM addresses a "
                                        "JOIN voters v ON v.address_id = a.id "
                                        "JOIN canvass_results cr ON cr.voter_id = v.id AND cr.walklist_id = ? "
                                        "WHERE a.walklist_id = ?",
                                        {wid, wid})) {
            done.push_back(row["id"]);
        }
        db.close();
        const bool remaining = mode == "remaining";
        for (const auto& row : doors) {
            const auto fix = geo::fix_of(row);
            // Doors without a usable position are dropped here, so they are missing from
            // stop_count as well.
            if (!fix) continue;
            if (remaining && std::find(done.begin(), done.end(), row["id"]) != done.end()) continue;
            stops.push_back(Stop{row["id"], geo::read_coord(row["seq_num"]), *fix});
        }
    }

    if (order == "seq") {
        // Doors without a place in the walklist's order come last, in the order they were read.
        std::stable_sort(stops.begin(), stops.end(), [](const Stop& x, const Stop& y) {
            // Two doors without a number compare as equal, which keeps the comparison consistent
            // and lets the stable sort preserve their order: 3, none, 1 becomes 1, 3, none.
            if (!x.seq || !y.seq) return x.seq.has_value() && !y.seq.has_value();
            return *x.seq < *y.seq;
        });
    } else {
        // Any order other than "seq" comes here, though the answer repeats the text that was asked
        // for.
        std::vector<geo::RouteDoor> doors;
        doors.reserve(stops.size());
        for (const auto& s : stops) {
            geo::DoorId id;
            // A whole-number id is used directly and any other value by its JSON text; a null id
            // leaves the default DoorId.
            if (s.id.is_int()) id = s.id.as_int();
            else if (!s.id.is_null()) id = sql::value_json(s.id).dump();
            doors.push_back({id, s.pos.lat, s.pos.lng});
        }
        const auto route = geo::optimise_route(geo::route_cache(ctx), doors, origin);
        stops = geo::in_route_order(stops, route);
    }

    std::vector<geo::LatLng> points;
    // The origin leads the route in both orders but is not a stop, so stop_count leaves it out.
    if (origin) points.push_back(*origin);
    for (const auto& s : stops) points.push_back(s.pos);
    const auto stop_count = static_cast<std::int64_t>(stops.size());
    // One point or none has no leg to ask the engine for.
    if (points.size() < 2) {
        return web::Response::json(
            {{"available", true}, {"walklist_id", wid}, {"geometry", nullptr}, {"stop_count", stop_count}});
    }

    const auto result = road_route(ctx, points);
    // Measured through the same points in the same order as the road route, so the two compare:
    // 1.5 km by road against 1.2 km straight is a ratio of 1.25. When all points coincide this is
    // 0 and the ratio is null, which avoids dividing by zero.
    double straight_km = 0.0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) straight_km += geo::haversine_km(points[i], points[i + 1]);
    Json coordinates = Json::array();
    for (const auto& c : result->coordinates) coordinates.push_back({c[0], c[1]});
    return web::Response::json(
        {{"available", true},
         {"walklist_id", wid},
         {"name", name},
         {"order", order},
         {"mode", mode},
         {"stop_count", stop_count},
         {"geometry", {{"type", "LineString"}, {"coordinates", std::move(coordinates)}}},
         {"road", geo::both_units(result->road_km)},
         {"straight", geo::both_units(straight_km)},
         {"ratio", straight_km > 0 ? Json(core::round_half_even(result->road_km / straight_km, 2)) : Json(nullptr)},
         {"legs_km", result->legs_km},
         {"partial", result->partial},
         {"off_road_stops", result->off_road}});
}

web::Response directions(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    if (!engine_available(ctx)) return web::Response::json({{"available", false}});
    const auto from = request.arg("from");
    const auto to = request.arg("to");
    const auto a = from ? _latlng(*from) : std::nullopt;
    const auto b = to ? _latlng(*to) : std::nullopt;
    if (!a || !b) return web::Response::json(400, {{"error", "from and to must be \"lat,lng\""}});
    try {
        // Directions do not use the route cache. Reading the answer is inside the try as well, so
        // an unreadable one also ends as the 502 below, with only the short reason from
        // RouteFailure.
        return web::Response::json(directions_answer(_route_call(ctx, {*a, *b}, true), *a, *b));
    } catch (const RouteFailure& failure) {
        return web::Response::json(
            502, {{"available", true}, {"error", "No walking route found (" + std::string(failure.what()) + ")"}});
    }
}

web::RouteGroup routing_bp(runtime::Context& ctx) {
    web::RouteGroup bp("routing");
    // The handlers keep a reference to ctx, which must live as long as the group.
    bp.route("/api/routing/status", {"GET"}, [&ctx](web::Request& r) { return routing_status(ctx, r); },
             "routing_status");
    bp.route("/api/routing/walklists/<int:wid>/road-route", {"GET"},
             [&ctx](web::Request& r) { return walklist_road_route(ctx, r, r.int_arg("wid")); }, "walklist_road_route");
    bp.route("/api/routing/directions", {"GET"}, [&ctx](web::Request& r) { return directions(ctx, r); },
             "directions");
    return bp;
}

}  // namespace canvass::roads::routing
