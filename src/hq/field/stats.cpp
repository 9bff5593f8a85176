/*
 * Builds a station's statistics from two queries that share one FROM and WHERE: knock counts per
 * canvasser and result, and the distinct walklists each canvasser has results on. The counts
 * create one entry per canvasser, the walklist distances are then credited to those entries, and
 * the totals are summed from them last. Miles are kept unrounded in a separate map until both the
 * entries and the totals are written.
 */
#include "hq/field/stats.h"

#include "core/numbers.h"

namespace canvass::store::field {

// Admins and canvassers get the same station-wide figures; the role does not narrow the queries.
web::Response stats(runtime::Context& ctx, web::Request& request) {
    _need(request, {"admin", "canvasser"});
    auto [station, db] = _station(ctx, request);
    if (_role(request) == "canvasser") _account(request, *db);
    const auto& result_types = _types().first;

    std::string where;
    sql::Params args;
    // An empty campaign_tid counts as no filter. The value is bound through `args`, which both
    // queries must receive because both contain `where`.
    if (const auto campaign = request.arg("campaign_tid"); campaign && !campaign->empty()) {
        where = " WHERE w.campaign_tid = ?";
        args.emplace_back(*campaign);
    }
    const std::string from = " FROM canvass_results cr JOIN walklists w ON w.id = cr.walklist_id" + where;
    const auto counts =
        db->query("SELECT cr.canvasser_tid, cr.result, COUNT(*) AS cnt" + from + " GROUP BY cr.canvasser_tid, cr.result", args);
    // DISTINCT credits a walklist once per canvasser however many doors were knocked: 30 results
    // on a 1.5 mile walklist give 1.5, not 45. Selecting w.id keeps two walklists of equal length
    // apart.
    const auto credits = db->query("SELECT DISTINCT cr.canvasser_tid, w.id, w.distance_miles" + from, args);

    std::vector<std::string> tids;
    tids.reserve(counts.size());
    for (const auto& r : counts) tids.push_back(r["canvasser_tid"].opt_text().value_or(""));
    const auto names = _names(*db, tids);

    Json users = Json::object();
    std::map<std::string, double> miles;  // unrounded credits
    for (const auto& r : counts) {
        const std::string tid = r["canvasser_tid"].opt_text().value_or("");
        if (!users.contains(tid)) {
            Json entry = Json::object();
            auto name = names.find(tid);
            entry["name"] = name == names.end() ? tid : name->second;
            // Every known result starts at 0, and the totals loop below relies on that when it
            // reads each one without a check.
            for (auto t : result_types) entry[std::string(t)] = 0;
            entry["TOTAL"] = 0;
            users[tid] = std::move(entry);
            miles[tid] = 0.0;
        }
        Json& entry = users[tid];
        const std::string result = r["result"].opt_text().value_or("");
        const std::int64_t n = r["cnt"].as_int();
        // A stored result outside the known types gets a member of its own here and counts in
        // TOTAL, but has no line of its own in the totals.
        entry[result] = (entry.contains(result) ? entry[result].get<std::int64_t>() : 0) + n;
        entry["TOTAL"] = entry["TOTAL"].get<std::int64_t>() + n;
    }
    for (const auto& r : credits) {
        const std::string tid = r["canvasser_tid"].opt_text().value_or("");
        auto m = miles.find(tid);
        const sql::Value& d = r["distance_miles"];
        const double credit = d.is_int() || d.is_real() ? d.as_double() : 0.0;
        // Skips a canvasser who has no entry, which can happen when a first knock lands between
        // the two queries.
        if (m != miles.end() && credit > 0) m->second += credit;
    }

    Json totals = Json::object();
    for (auto t : result_types) totals[std::string(t)] = 0;
    totals["TOTAL"] = 0;
    double all_miles = 0.0;
    for (auto& [tid, entry] : users.items()) {
        for (auto t : result_types) totals[std::string(t)] = totals[std::string(t)].get<std::int64_t>() + entry[std::string(t)].get<std::int64_t>();
        totals["TOTAL"] = totals["TOTAL"].get<std::int64_t>() + entry["TOTAL"].get<std::int64_t>();
        all_miles += miles[tid];
    }
    // Rounded from the unrounded sum: two canvassers with 1.004 miles each show 1.0, while the
    // total of 2.008 shows 2.01.
    totals["distance_miles"] = core::round_half_even(all_miles, 2);
    for (auto& [tid, entry] : users.items()) entry["distance_miles"] = core::round_half_even(miles[tid], 2);

    Json list = Json::array();
    for (auto t : result_types) list.push_back(std::string(t));
    return web::Response::json(Json{{"users", std::move(users)}, {"totals", std::move(totals)}, {"result_types", std::move(list)}});
}

}  // namespace canvass::store::field
