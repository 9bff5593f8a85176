// A station's result and an election's totals, worked out afresh from the stored submissions and
// disputes on every call: whether the agents agree, what a dispute withholds or settles, and the
// totals over the stations with an official result, with the hash that finalising anchors.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "sql/db.h"

namespace canvass::anchoring {

using Json = nlohmann::json;

// {station_id, code, name, status, flags, official_hash, agents_submitted, distinct_results,
// open_disputes, submissions} of an anchor_stations row; of the election row only `quorum` is read.
// Status: "disputed", "resolved", "discrepancy", "corroborated", "single" or "pending", the
// first whose condition holds. An agent's latest submission is his greatest received_at, then the
// one inserted last.
Json station_state(sql::Db& c, const sql::Row& station, const sql::Row& election);

// The core record stored with one of the station's submissions carrying this result hash.
std::optional<Json> counts_for(sql::Db& c, std::int64_t station_id, const std::string& result_hash);

// {election, totals, spoiled, total_cast, stations_total, stations_counted, by_status, stations,
// final, totals_hash} of an anchor_elections row. Stations come in byte order of their codes, each
// a station_state with `registered` added; only "corroborated" and "resolved" stations count.
Json rollup(sql::Db& c, const sql::Row& election);

}  // namespace canvass::anchoring
