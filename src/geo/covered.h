// How far canvassers really walked: the GPS trail (poor fixes, jitter and jumps left out), else
// the chain of doors in the order they were first worked, else nothing. Never estimated.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geo/distance.h"
#include "sql/db.h"

namespace canvass::geo {

struct Breadcrumb {
    double lat = 0.0;
    double lng = 0.0;
    std::optional<double> accuracy_m;  // null counts as 0
};

struct TrailLength {
    double km = 0.0;
    int fixes_used = 0;
    int legs = 0;
};

struct Covered {
    double km = 0.0;
    std::string source;  // "gps", "visits" or "none"
    nlohmann::json detail;
};

struct VisitChain {
    double km = 0.0;
    int doors = 0;
};

// Breadcrumbs in the order given; fixes above MAX_ACCURACY_M are dropped, legs outside
// [MIN_LEG_M, MAX_LEG_M] are not counted.
TrailLength track_distance_km(const std::vector<Breadcrumb>& rows);

// A filter that narrows only when it is neither null, the integer 0 nor empty text.
bool narrows(const sql::Value& id);

// The worked doors of the walklist and/or canvasser chained by first knock time.
VisitChain visit_chain_km(sql::Db& db, const sql::Value& walklist_id = {}, const sql::Value& canvasser_id = {});

// The first usable measure of the GPS trail, else of the visits, read on the caller's
// connection (nothing is committed or closed).
Covered covered_km(sql::Db& db, const sql::Value& walklist_id = {}, const sql::Value& canvasser_id = {});

}  // namespace canvass::geo
