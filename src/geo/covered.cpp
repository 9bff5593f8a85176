/*
 * Works out how far canvassers walked from what the database holds. covered_km tries the
 * breadcrumb trail first and hands its rows to track_distance_km; when no leg survives there it
 * turns to visit_chain_km, and with fewer than two located doors it answers zero with source
 * "none". Both queries take their narrowing conditions from filters, which asks narrows whether a
 * given id counts as set.
 */
#include "geo/covered.h"

#include "geo/constants.h"

namespace canvass::geo {

TrailLength track_distance_km(const std::vector<Breadcrumb>& rows) {
    TrailLength out;
    const Breadcrumb* prev = nullptr;
    for (const auto& b : rows) {
        const double accuracy = b.accuracy_m.value_or(0.0);
        // Written as a negated <= so that a NaN accuracy is dropped too. A dropped fix never
        // becomes prev, so the next leg bridges over it.
        if (!(accuracy <= MAX_ACCURACY_M)) continue;
        ++out.fixes_used;
        if (prev) {
            const double metres = haversine_km(prev->lat, prev->lng, b.lat, b.lng) * 1000.0;
            if (metres >= MIN_LEG_M && metres <= MAX_LEG_M) {
                out.km += metres / 1000.0;
                ++out.legs;
            }
        }
        // Moves on even when the leg was not counted: after a 900 m jump, measuring resumes from
        // the new place. It also means short steps are not added up, so fixes each 4 m apart give
        // no legs at all.
        prev = &b;
    }
    return out;
}

bool narrows(const sql::Value& id) {
    if (id.is_null()) return false;
    if (id.is_int()) return id.as_int() != 0;
    if (id.is_real()) return id.as_double() != 0.0;
    if (id.is_text()) return !id.as_text().empty();
    return true;
}

namespace {

// " AND <table>.walklist_id = ? AND <table>.canvasser_id = ?" for the filters that narrow.
std::string filters(const char* table, const sql::Value& walklist_id, const sql::Value& canvasser_id,
                    sql::Params& params) {
    // Each condition and its parameter are added together, which keeps the placeholders and params
    // in the same order.
    std::string where;
    if (narrows(walklist_id)) {
        where += std::string(" AND ") + table + ".walklist_id = ?";
        params.push_back(walklist_id);
    }
    if (narrows(canvasser_id)) {
        where += std::string(" AND ") + table + ".canvasser_id = ?";
        params.push_back(canvasser_id);
    }
    return where;
}

}  // namespace

VisitChain visit_chain_km(sql::Db& db, const sql::Value& walklist_id, const sql::Value& canvasser_id) {
    sql::Params params;
    const std::string where = filters("cr", walklist_id, canvasser_id, params);
    // The filter applies before MIN, so a door's time is its first knock within the chosen
    // walklist or canvasser. The id settles ties, which keeps the chain the same from call to
    // call.
    const auto rows = db.query(
        "SELECT a.id AS id, a.lat AS lat, a.lng AS lng, MIN(cr.canvassed_at) AS t FROM canvass_results cr "
        "JOIN voters v ON v.id = cr.voter_id JOIN addresses a ON a.id = v.address_id WHERE 1=1" +
            where + " GROUP BY a.id ORDER BY t ASC, a.id ASC",
        params);
    std::vector<LatLng> chain;
    for (const auto& row : rows) {
        // Doors without a usable position are left out of both the chain and the door count.
        if (auto p = fix_of(row)) chain.push_back(*p);
    }
    VisitChain out;
    out.doors = static_cast<int>(chain.size());
    if (chain.size() > 1) out.km = chain_km(chain);
    return out;
}

Covered covered_km(sql::Db& db, const sql::Value& walklist_id, const sql::Value& canvasser_id) {
    sql::Params params;
    const std::string where = filters("track_points", walklist_id, canvasser_id, params);
    const auto rows = db.query(
        "SELECT lat, lng, accuracy_m, recorded_at FROM track_points WHERE 1=1" + where + " ORDER BY recorded_at ASC",
        params);
    if (rows.size() > 1) {
        std::vector<Breadcrumb> crumbs;
        crumbs.reserve(rows.size());
        for (const auto& row : rows) {
            // An accuracy that reads as no number counts as unknown, like null.
            crumbs.push_back({row["lat"].as_double(), row["lng"].as_double(), read_coord(row["accuracy_m"])});
        }
        const auto trail = track_distance_km(crumbs);
        // A trail can have many fixes and still no countable leg, for example when the phone lay
        // still; the visits then decide.
        if (trail.km > 0) {
            return {trail.km, "gps",
                    {{"fixes", rows.size()}, {"fixes_used", trail.fixes_used}, {"legs", trail.legs}}};
        }
    }
    const auto visits = visit_chain_km(db, walklist_id, canvasser_id);
    if (visits.doors > 1) return {visits.km, "visits", {{"doors_in_chain", visits.doors}}};
    return {0.0, "none", {{"doors_in_chain", visits.doors}}};
}

}  // namespace canvass::geo
