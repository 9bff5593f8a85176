/*
 * Derives agreement on each call from the stored rows and writes nothing. station_state reduces a
 * station's submissions to one hash per agent, weighs them against its disputes and the election's
 * quorum, and names an official hash or leaves it null. rollup runs that for each station of an
 * election, fetches the core behind an official hash through counts_for, and adds up the counts.
 * The totals, together with the list of counted stations, are then hashed, so the order in which
 * stations are read is part of the result.
 */
#include "anchoring/agreement.h"

#include <map>

#include "anchoring/chain.h"
#include "anchoring/records.h"
#include "sql/row_json.h"

namespace canvass::anchoring {

Json station_state(sql::Db& c, const sql::Row& station, const sql::Row& election) {
    const std::int64_t sid = station["id"].as_int();
    // The sort order carries the meaning here: the loop below overwrites an agent's entry with
    // each later row, so the last row read for him is the one that stands.
    const auto rows = c.query(
        "SELECT canvasser_id, result_hash, core_json FROM anchor_submissions WHERE station_id=? "
        "ORDER BY received_at, rowid",
        {sid});
    // The pointers lead into `rows`, which must stay alive and unchanged while `latest` is in use.
    std::map<std::int64_t, const sql::Row*> latest;  // agent -> his latest submission
    for (const auto& row : rows) latest[row["canvasser_id"].as_int()] = &row;
    // If agent 7 sends A and then B, and agent 9 sends B, this holds {B: 2}: one distinct result
    // from two agents, out of three submissions.
    std::map<std::string, std::int64_t> agents_by_hash;
    for (const auto& [agent, row] : latest) ++agents_by_hash[(*row)["result_hash"].as_text()];

    const std::int64_t open_disputes =
        c.scalar("SELECT COUNT(*) FROM anchor_disputes WHERE station_id=? AND status='open'", {sid}).as_int();
    // A dispute resolved without an accepted hash is passed over, so such a station falls back to
    // what its agents' submissions say.
    const auto resolution = c.one(
        "SELECT accepted_hash FROM anchor_disputes WHERE station_id=? AND status='resolved' AND accepted_hash IS NOT NULL "
        "ORDER BY resolved_at DESC, id DESC LIMIT 1",
        {sid});

    std::string status = "pending";
    Json official = nullptr;
    // An open dispute is tested first and leaves `official` null, even where an earlier resolution
    // or a full quorum would have supplied a hash.
    if (open_disputes > 0) {
        status = "disputed";
    } else if (resolution) {
        // The accepted hash outranks the agents' count, so later submissions do not change the
        // official result.
        status = "resolved";
        official = (*resolution)["accepted_hash"].as_text();
    } else if (agents_by_hash.size() > 1) {
        // One dissenting agent is enough: five agents on A and one on B is a discrepancy, whatever
        // the quorum.
        status = "discrepancy";
    } else if (agents_by_hash.size() == 1) {
        const auto& [hash, agents] = *agents_by_hash.begin();
        if (agents >= election["quorum"].as_int()) {
            status = "corroborated";
            official = hash;
        } else {
            // Agreement below the quorum also lands here: two agents with the same hash under a
            // quorum of 3 are still "single".
            status = "single";
        }
    }

    Json flags = Json::array();
    const std::int64_t registered = station["registered"].as_int();
    // Zero, the column's default, turns the turnout check off; otherwise each result with a vote
    // cast would be flagged.
    if (registered != 0) {
        for (const auto& [agent, row] : latest) {
            // Only latest submissions are tested, and a turnout equal to `registered` passes. The
            // break keeps the flag from appearing twice.
            if (Json::parse((*row)["core_json"].as_text())["total_cast"].get<std::int64_t>() > registered) {
                flags.push_back("turnout_exceeds_registered");
                break;
            }
        }
    }
    return {{"station_id", sid},
            {"code", station["code"].as_text()},
            {"name", station["name"].as_text()},
            {"status", status},
            {"flags", flags},
            {"official_hash", official},
            {"agents_submitted", latest.size()},
            {"distinct_results", agents_by_hash.size()},
            {"open_disputes", open_disputes},
            {"submissions", rows.size()}};
}

std::optional<Json> counts_for(sql::Db& c, std::int64_t station_id, const std::string& result_hash) {
    // Several agents may have sent this hash and no order is given, so the answer relies on equal
    // hashes standing for equal cores.
    const auto row = c.one("SELECT core_json FROM anchor_submissions WHERE station_id=? AND result_hash=? LIMIT 1",
                           {station_id, result_hash});
    if (!row) return std::nullopt;
    return Json::parse((*row)["core_json"].as_text());
}

Json rollup(sql::Db& c, const sql::Row& election) {
    const Json candidates = Json::parse(election["candidates"].as_text());
    Json totals = Json::object();
    // Each candidate starts at 0, so one without votes still appears in the totals and in their
    // hash.
    for (const auto& name : candidates) totals[name.get<std::string>()] = 0;
    std::int64_t spoiled = 0, total_cast = 0;
    Json stations = Json::array(), counted = Json::array(), by_status = Json::object();

    for (const auto& station :
         c.query("SELECT * FROM anchor_stations WHERE election_id=? ORDER BY code", {election["id"].as_int()})) {
        Json state = station_state(c, station, election);
        state["registered"] = station["registered"].as_int();
        const std::string status = state["status"].get<std::string>();
        by_status[status] = by_status.value(status, 0) + 1;
        if (state["official_hash"].is_string()) {
            const std::string hash = state["official_hash"].get<std::string>();
            // An official hash that no submission of this station carries adds nothing and leaves
            // the station out of `counted`, although its state still shows the hash.
            if (const auto core = counts_for(c, station["id"].as_int(), hash)) {
                for (const auto& [name, n] : (*core)["counts"].items()) {
                    // The type of the default decides the type value() returns, so the 64-bit zero
                    // keeps large totals from being narrowed to int. A name outside the candidate
                    // list gets an entry of its own.
                    totals[name] = totals.value(name, std::int64_t{0}) + n.get<std::int64_t>();
                }
                spoiled += (*core)["spoiled"].get<std::int64_t>();
                total_cast += (*core)["total_cast"].get<std::int64_t>();
                counted.push_back({{"station_id", station["id"].as_int()}, {"result_hash", hash}});
            }
        }
        stations.push_back(std::move(state));
    }

    // `counted` is an array, so its order enters the hash; reading stations by code keeps the hash
    // the same for the same data. Spoiled and cast totals are not covered by it.
    const Json totals_record = {{"election_id", election["id"].as_int()}, {"totals", totals}, {"stations", counted}};
    return {{"election",
             {{"id", election["id"].as_int()},
              {"name", election["name"].as_text()},
              {"status", election["status"].as_text()},
              {"candidates", candidates},
              {"quorum", election["quorum"].as_int()},
              {"closed_at", sql::value_json(election["closed_at"])},
              {"finalizable_at", sql::value_json(election["finalizable_at"])},
              {"finalized_at", sql::value_json(election["finalized_at"])},
              {"final_tx", sql::value_json(election["final_tx"])}}},
            {"totals", totals},
            {"spoiled", spoiled},
            {"total_cast", total_cast},
            {"stations_total", stations.size()},
            {"stations_counted", counted.size()},
            {"by_status", by_status},
            {"stations", stations},
            {"final", election["status"].as_text() == "final"},
            {"totals_hash", sha(canon(totals_record))}};
}

}  // namespace canvass::anchoring
