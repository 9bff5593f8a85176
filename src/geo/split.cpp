/*
 * Plans the split of a walklist into compact parts and, on POST, carries it out. split_turf routes
 * the whole turf to learn its length, lets choose_k settle the number of parts, groups the doors
 * with _kmeans and routes each group through the shared route cache. Other methods return that
 * plan as a preview. A POST builds the same plan, then takes the write lock, checks that the
 * mapped doors are still the planned ones, and only then creates walklists and moves doors.
 */
#include "geo/split.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string>

#include "core/numbers.h"
#include "core/text.h"
#include "geo/constants.h"
#include "geo/geo.h"
#include "geo/handlers.h"
#include "geo/hull.h"
#include "identity/typed_id.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::geo {

std::vector<int> _kmeans(const std::vector<LatLng>& pts, long long k, int iters) {
    const std::size_t n = pts.size();
    std::vector<int> assign(n, 0);
    if (k <= 1 || static_cast<long long>(n) <= k) return assign;
    double lat_sum = 0.0;
    for (const auto& p : pts) lat_sum += p.lat;
    // Degrees are scaled to km so that both axes weigh the same. A degree of longitude shrinks
    // with the cosine of the latitude: at a mean of 60 degrees it is 111.32 * 0.5 = 55.66 km,
    // against 110.574 for latitude.
    const double kx = 111.32 * std::cos(lat_sum / static_cast<double>(n) * std::numbers::pi / 180.0);
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = pts[i].lng * kx;
        y[i] = pts[i].lat * 110.574;
    }
    const auto clusters = static_cast<std::size_t>(k);
    // Spreads the first centres over the input order without randomness, so equal input gives
    // equal clusters. Ten points and k = 3 give step 3 and centres at points 0, 3 and 6.
    const std::size_t step = std::max<std::size_t>(1, n / clusters);
    std::vector<double> cx(clusters), cy(clusters);
    for (std::size_t c = 0; c < clusters; ++c) {
        const std::size_t at = std::min(c * step, n - 1);
        cx[c] = x[at];
        cy[c] = y[at];
    }
    for (int pass = 0; pass < iters; ++pass) {
        bool moved = false;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t best = 0;
            double best_d = 0.0;
            for (std::size_t c = 0; c < clusters; ++c) {
                // The squared distance is enough to find the nearest centre and saves the root.
                const double d = (x[i] - cx[c]) * (x[i] - cx[c]) + (y[i] - cy[c]) * (y[i] - cy[c]);
                if (c == 0 || d < best_d) best = c, best_d = d;
            }
            if (static_cast<int>(best) != assign[i]) {
                moved = true;
                assign[i] = static_cast<int>(best);
            }
        }
        std::vector<double> sx(clusters, 0.0), sy(clusters, 0.0);
        std::vector<std::size_t> count(clusters, 0);
        for (std::size_t i = 0; i < n; ++i) {
            sx[assign[i]] += x[i];
            sy[assign[i]] += y[i];
            ++count[assign[i]];
        }
        for (std::size_t c = 0; c < clusters; ++c) {
            // A cluster that lost all its points keeps its old centre, which avoids dividing by
            // zero. It may stay empty, so the result can use fewer than k numbers.
            if (count[c]) {
                cx[c] = sx[c] / static_cast<double>(count[c]);
                cy[c] = sy[c] / static_cast<double>(count[c]);
            }
        }
        if (!moved) break;
    }
    return assign;
}

namespace {

using nlohmann::json;

const char* const kNoMapped = "Turf has no mapped addresses to split";
constexpr std::size_t kIdsPerStatement = 500;

// Voters living at the doors, counted at most 500 ids per statement.
std::int64_t voters_at(sql::Db& db, const std::vector<std::int64_t>& ids) {
    std::int64_t total = 0;
    for (std::size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
        const std::size_t to = std::min(ids.size(), from + kIdsPerStatement);
        std::string marks;
        sql::Params params;
        for (std::size_t i = from; i < to; ++i) {
            marks += i == from ? "?" : ",?";
            params.push_back(ids[i]);
        }
        total += db.scalar("SELECT COUNT(*) FROM voters WHERE address_id IN (" + marks + ")", params).as_int();
    }
    return total;
}

// The order by id matters beyond display: _kmeans takes its first centres by position, the route
// cache key follows the input order, and split_turf compares two of these lists element by
// element.
std::vector<sql::Row> mapped_doors(sql::Db& db, std::int64_t wid) {
    std::vector<sql::Row> mapped;
    for (auto& row : db.query("SELECT id, seq_num, street, city, zip, lat, lng FROM addresses WHERE walklist_id = ? "
                              "ORDER BY id",
                              {wid})) {
        if (has_fix(row)) mapped.push_back(std::move(row));
    }
    return mapped;
}

// One planned part. data is the JSON for the answer; the other fields hold what sorting and the
// database writes need, so these don't have to read it back from there.
struct SubTurf {
    json data;
    std::vector<std::int64_t> stop_ids;  // in route order
    std::int64_t doors;
    double miles;
};

// The number of parts, or an error message for the 400 answer.
std::variant<long long, std::string> choose_k(const web::Request& request, std::size_t n, double whole_km) {
    const char* bad = "max_km and max_doors must be numbers";
    const char* not_positive = "max_km and max_doors must be numbers above 0";
    double max_km = 8.0;
    std::int64_t max_doors = 60;
    if (auto text = request.arg("max_km")) {
        const auto v = core::parse_decimal_strict(core::trim(*text));
        if (!v) return std::string(bad);
        max_km = *v;
    }
    if (auto text = request.arg("max_doors")) {
        const auto v = core::parse_int_trimmed(*text);
        if (!v) return std::string(bad);
        max_doors = *v;
    }
    // Written as a negated comparison so that NaN, which compares false with everything, would be
    // refused too.
    if (!(max_km > 0) || max_doors <= 0) return std::string(not_positive);
    if (auto text = request.arg("k"); text && !text->empty()) {
        const auto v = core::parse_int_trimmed(*text);
        if (!v) return std::string("k must be a whole number");
        return std::max<long long>(1, *v);
    }
    const auto chosen = _split_k(n, whole_km, max_km, max_doors);
    if (!chosen) return std::string(not_positive);
    return *chosen;
}

}  // namespace

// Takes the larger of the two needs. 130 doors over 30 km with limits of 8 km and 60 doors need 3
// parts by doors and 4 by length (3.75 rounded up), so the answer is 4.
std::optional<long long> _split_k(std::size_t n, double whole_km, double max_km, long long max_doors) {
    const double by_km = std::ceil(whole_km / max_km);
    if (!std::isfinite(by_km) || max_doors <= 0) return std::nullopt;
    const auto count = static_cast<long long>(n);
    // Rounds up in whole numbers; adding max_doors - 1 before dividing could overflow with a huge
    // limit.
    const long long by_doors = count / max_doors + (count % max_doors ? 1 : 0);
    // Compared as a double before the cast, because a tiny max_km can give a quotient beyond the
    // range of long long.
    const long long by_length = by_km >= static_cast<double>(count) ? count : static_cast<long long>(by_km);
    // The outer max comes last, so zero doors still give 1 and the caller goes on to its own check
    // for too few mapped doors.
    return std::max<long long>(1, std::min(std::max(by_doors, by_length), count));
}

web::Response split_turf(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_is_admin(request)) return runtime::_deny("Only an admin can split a turf");
    const std::int64_t wid = request.int_arg("wid");
    // Every return from here on closes the connection first, so a new early return must do the
    // same.
    auto db = runtime::get_db(ctx.db_path());
    const auto walklist = db.one("SELECT * FROM walklists WHERE id = ?", {wid});
    if (!walklist) {
        db.close();
        return web::Response::error(404, "Walklist not found");
    }
    const std::string name = (*walklist)["name"].is_text() ? (*walklist)["name"].as_text() : "";
    const auto mapped = mapped_doors(db, wid);
    auto& cache = route_cache(ctx);
    // The k rule needs the whole turf's length; bad arguments are answered before the mapped-door
    // check, as the checks stand in that order.
    const double whole_km = mapped.size() >= 2 ? optimise_route(cache, route_doors(mapped), std::nullopt, 1.0).km : 0.0;
    const auto k = choose_k(request, mapped.size(), whole_km);
    if (const auto* error = std::get_if<std::string>(&k)) {
        db.close();
        return web::Response::error(400, *error);
    }
    if (mapped.size() < 2) {
        db.close();
        return web::Response::error(400, kNoMapped);
    }

    std::vector<LatLng> pts;
    std::vector<LngLat> all_positions;
    for (const auto& row : mapped) {
        // Relies on mapped_doors having kept only rows with a fix. pts and mapped share their
        // indexes from here on, and the hull positions put longitude first.
        pts.push_back(*fix_of(row));
        all_positions.push_back({pts.back().lng, pts.back().lat});
    }
    const auto assign = _kmeans(pts, std::get<long long>(k));
    // The map yields clusters in ascending number and skips empty ones, so part numbers can have
    // gaps: clusters 0 and 2 become _s1 and _s3.
    std::map<int, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < assign.size(); ++i) groups[assign[i]].push_back(i);

    std::vector<SubTurf> subs;
    for (const auto& [cluster, members] : groups) {
        std::vector<sql::Row> doors;
        std::vector<LngLat> positions;
        double lat_sum = 0.0, lng_sum = 0.0;
        for (auto i : members) {
            doors.push_back(mapped[i]);
            positions.push_back({pts[i].lng, pts[i].lat});
            lat_sum += pts[i].lat;
            lng_sum += pts[i].lng;
        }
        // Positions in this route index the local doors list, not mapped. A part with a single
        // door comes back as that door with a length of 0.
        const Route route = optimise_route(cache, route_doors(doors), std::nullopt, 0.6);
        SubTurf sub;
        json stops = json::array();
        for (auto p : route.order) {
            const auto& d = doors[p];
            stops.push_back({{"id", sql::value_json(d["id"])}, {"street", sql::value_json(d["street"])}, {"lat", sql::value_json(d["lat"])},
                             {"lng", sql::value_json(d["lng"])}});
            sub.stop_ids.push_back(d["id"].as_int());
        }
        std::vector<std::int64_t> ids;
        for (const auto& d : doors) ids.push_back(d["id"].as_int());
        const Ring hull = convex_hull(positions);
        const json route_units = both_units(route.km);
        const int index = cluster + 1;
        const auto n = static_cast<double>(members.size());
        sub.doors = static_cast<std::int64_t>(members.size());
        sub.miles = route_units["miles"].get<double>();
        sub.data = {{"index", index},
                    {"name", name + "_s" + std::to_string(index)},
                    {"doors", sub.doors},
                    {"voters", voters_at(db, ids)},
                    {"route", route_units},
                    {"area_km2", core::round_half_even(hull_area_km2(hull), 3)},
                    {"centroid", {lat_sum / n, lng_sum / n}},
                    {"hull", ring_json(hull)},
                    {"stops", std::move(stops)}};
        subs.push_back(std::move(sub));
    }
    // Largest part first; the stable sort leaves equal parts in cluster order. Names and index
    // values were set before this, so they need not ascend in the answer.
    std::stable_sort(subs.begin(), subs.end(), [](const SubTurf& a, const SubTurf& b) { return a.doors > b.doors; });

    const bool apply = request.method == "POST";
    json created = json::array();
    if (apply) {
        // The plan was built without the write lock; take it now and make sure the turf is still
        // the one that was planned, so no door moves twice and no empty walklist is left.
        db.begin_immediate();
        // mapped_doors is read again under the lock and in the same order, so a plain comparison
        // finds doors that were added, removed or moved, or that gained or lost their fix.
        std::vector<std::int64_t> planned_ids, current_ids;
        for (const auto& row : mapped) planned_ids.push_back(row["id"].as_int());
        for (const auto& row : mapped_doors(db, wid)) current_ids.push_back(row["id"].as_int());
        if (planned_ids != current_ids) {
            db.rollback();
            db.close();
            return web::Response::error(409,
                                        "The turf changed while it was being split. Load the preview again and retry.");
        }
        for (auto& sub : subs) {
            const std::string tid = identity::new_walklist_id();
            // The walklist row must exist before its doors move, as they need its new id. These
            // inserts, the moves and the final recount share one transaction and take effect
            // together at the commit.
            const auto new_id =
                db.execute("INSERT INTO walklists(name, campaign_id, assigned_to, total_doors, distance_miles, note, "
                           "created_at, walklist_tid, target_voters) VALUES (?, ?, NULL, ?, ?, ?, datetime('now'), ?, 0)",
                           {sub.data["name"].get<std::string>(), (*walklist)["campaign_id"], sub.doors, sub.miles,
                            "Split from " + name, tid})
                    .lastrowid;
            // stop_ids is in route order, so seq_num becomes the walking order, counted from 1.
            // All doors of the part have a fix, so the route left none out.
            for (std::size_t i = 0; i < sub.stop_ids.size(); ++i) {
                db.execute("UPDATE addresses SET walklist_id = ?, seq_num = ? WHERE id = ?",
                           {new_id, static_cast<std::int64_t>(i + 1), sub.stop_ids[i]});
            }
            sub.data["walklist_id"] = new_id;
            sub.data["walklist_tid"] = tid;
            created.push_back({{"id", new_id}, {"name", sub.data["name"]}, {"doors", sub.doors}});
        }
        // Addresses without a position stay on the source walklist and are what it still holds.
        db.execute("UPDATE walklists SET total_doors = (SELECT COUNT(*) FROM addresses WHERE walklist_id = ?), "
                   "distance_miles = 0 WHERE id = ?",
                   {wid, wid});
        db.commit();
    }
    db.close();

    json sub_turfs = json::array();
    double longest = 0.0;
    for (auto& sub : subs) {
        // Read the length before the next line moves the JSON away.
        longest = std::max(longest, sub.data["route"]["km"].get<double>());
        sub_turfs.push_back(std::move(sub.data));
    }
    // Taken before the response is built, since sub_turfs is moved from there ahead of the count
    // field.
    const auto count = sub_turfs.size();
    return web::Response::json(
        200, json{{"walklist_id", wid},
                  {"name", name},
                  {"before",
                   {{"doors", mapped.size()},
                    {"route", both_units(whole_km)},
                    {"area_km2", core::round_half_even(hull_area_km2(convex_hull(all_positions)), 2)}}},
                  {"sub_turfs", std::move(sub_turfs)},
                  {"count", count},
                  {"longest_route", both_units(longest)},
                  {"applied", apply},
                  {"created", std::move(created)}});
}

}  // namespace canvass::geo
