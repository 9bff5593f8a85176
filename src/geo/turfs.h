// Walklists seen as turfs: their rows, their figures (voters, contacts, target and arrears,
// planned and covered distance, outline, area and density) and the stored planned length.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geo/covered.h"
#include "geo/hull.h"
#include "geo/optimiser.h"
#include "sql/db.h"

namespace canvass::geo {

// One walklist as a turf: id, name, walklist_tid, assigned_to, target_voters (as stored),
// target_date, note, canvasser_name.
using TurfRow = nlohmann::json;

struct TurfStats {
    std::int64_t voters_on_roll = 0;
    std::int64_t priority_voters = 0;
    std::int64_t target_voters = 0;  // in effect: the stored target above 0, else the roll
    bool target_is_explicit = false;
    std::int64_t contacted = 0;
    std::int64_t attempted = 0;
    std::int64_t arrears = 0;
    double pct_to_target = 0.0;
    std::int64_t doors = 0;
    std::int64_t doors_mapped = 0;
    double planned_km = 0.0;
    Covered covered;
    double area_km2 = 0.0;  // unrounded
    Ring hull;

    // The figures as answered, `hull` left out; `planned` and `covered` as km/miles pairs.
    nlohmann::json json() const;
};

// The turfs in name order (a turf without a name sorts as empty text), only those of
// `campaign_id` when it is given and not empty or "0".
std::vector<TurfRow> _turf_rows(sql::Db& db, const std::optional<std::string>& campaign_id);

// The figures of walklist `wid` whose stored target is `target_voters`. May store its planned
// length (and commit `db`).
TurfStats _turf_stats(sql::Db& db, RouteCache& cache, std::int64_t wid, std::int64_t target_voters);

// The walklist's planned route length over its mapped doors: the stored length while the door-set
// signature matches, else solved (effort 1.0), stored and committed on `db`.
double cached_route_km(sql::Db& db, RouteCache& cache, std::int64_t wid, const std::vector<sql::Row>& fixed_addrs);

// A turf row merged with its figures: the row's fields then the figures', `target_voters`
// taking the figures' value.
nlohmann::json turf_entry(const TurfRow& row, const TurfStats& stats);

}  // namespace canvass::geo
