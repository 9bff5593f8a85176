// GET /api/stats: knocks per result and walked miles for every canvasser with knocks.
#include <map>
#include <set>
#include <string>

#include "core/numbers.h"
#include "field/field.h"
#include "field/rows.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::field {

// Two queries share the joins, the filter and its parameters: one counts knocks per canvasser and
// result, the other sums miles per canvasser. They are merged in memory under the display name.
web::Response get_stats(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    // The always-true condition lets the campaign filter be appended with AND. An absent or empty
    // campaign_id reports on all campaigns.
    std::string where = " WHERE 1=1";
    sql::Params params;
    if (auto cid = request.arg("campaign_id"); cid && !cid->empty()) {
        where += " AND w.campaign_id=?";
        params.push_back(*cid);
    }
    const std::string joins =
        " FROM canvass_results cr JOIN canvassers c ON c.id=cr.canvasser_id JOIN walklists w ON w.id=cr.walklist_id";
    auto db = runtime::get_db(ctx.state<FieldState>().db_path);
    // A canvasser without a full name is listed under the username.
    const auto counts = db.query(
        "SELECT c.id AS cid, COALESCE(NULLIF(c.full_name,''), c.username) AS user_name, c.canvasser_tid AS typed_id, "
        "cr.result AS result, COUNT(*) AS cnt" + joins + where +
            " GROUP BY c.id, cr.result ORDER BY user_name",
        params);
    // Every walklist a canvasser worked counts once with its positive planned length.
    std::map<std::int64_t, double> miles_of;
    // The joins give one row per knock, so DISTINCT must come before the sum: 40 knocks on a
    // 3-mile walklist add 3 miles, not 120. Having w.id among the distinct columns keeps two
    // walklists of equal length apart.
    for (const auto& row : db.query("SELECT cid, SUM(d) AS total FROM (SELECT DISTINCT cr.canvasser_id AS cid, w.id, "
                                    "CASE WHEN w.distance_miles>0 THEN w.distance_miles ELSE 0 END AS d" +
                                        joins + where + ") GROUP BY cid",
                                    params)) {
        miles_of[row["cid"].as_int()] = row["total"].is_null() ? 0.0 : row["total"].as_double();
    }
    db.close();

    Json users = Json::object();
    std::map<std::string, double> miles_by_name;
    // A canvasser has one counts row per result, so the ids already seen stop the same miles being
    // added again for each result.
    std::map<std::string, std::set<std::int64_t>> ids_by_name;
    for (const auto& row : counts) {
        const std::string name = row["user_name"].is_text() ? row["user_name"].as_text() : "";
        if (!users.contains(name)) {
            Json entry = Json::object();
            // Zeros are filled in first so that a result nobody recorded still shows, and so that
            // the totals loop below finds a number under every type.
            for (auto r : RESULT_TYPES) entry[std::string(r)] = 0;
            entry["TOTAL"] = 0;
            entry["typed_id"] = value_json(row["typed_id"]);
            users[name] = std::move(entry);
        }
        // A result that is not text becomes its JSON spelling, so NULL is counted under the key
        // "null".
        const std::string result = row["result"].is_text() ? row["result"].as_text() : value_json(row["result"]).dump();
        Json& entry = users[name];
        const std::int64_t n = row["cnt"].as_int();
        // The default of 0 covers a stored result outside RESULT_TYPES, which has no key yet.
        entry[result] = entry.value(result, std::int64_t{0}) + n;
        entry["TOTAL"] = entry["TOTAL"].get<std::int64_t>() + n;
        // Canvassers sharing a name share the entry; their miles add.
        if (ids_by_name[name].insert(row["cid"].as_int()).second) miles_by_name[name] += miles_of[row["cid"].as_int()];
    }

    Json totals = Json::object();
    for (auto r : RESULT_TYPES) totals[std::string(r)] = 0;
    std::int64_t total = 0;
    double total_miles = 0.0;
    for (auto& [name, entry] : users.items()) {
        entry["distance_miles"] = core::round_half_even(miles_by_name[name], 2);
        for (auto r : RESULT_TYPES) {
            totals[std::string(r)] = totals[std::string(r)].get<std::int64_t>() + entry[std::string(r)].get<std::int64_t>();
        }
        // Includes results outside RESULT_TYPES, so TOTAL can be larger than the sum of the listed
        // types.
        total += entry["TOTAL"].get<std::int64_t>();
        // Adds the miles already rounded per entry, so the total agrees with the figures shown. It
        // is rounded once more below because adding doubles can leave stray digits.
        total_miles += entry["distance_miles"].get<double>();
    }
    totals["TOTAL"] = total;
    totals["distance_miles"] = core::round_half_even(total_miles, 2);
    Json types = Json::array();
    for (auto r : RESULT_TYPES) types.push_back(std::string(r));
    return web::Response::json(Json{{"users", users}, {"totals", totals}, {"result_types", types}});
}

}  // namespace canvass::field
