/*
 * Adds up walklists, voters, visits and survey answers per region code and serves the result to
 * admins. regions_data runs one grouped query per source table and merges the groups by code into
 * one list of rows; names, rates and the order are worked out only after all the counts are in.
 * The handler checks the level, passes the campaign scope on and turns each row into JSON. Nothing
 * is written, so there is no commit.
 */
#include "campaign/region_dashboard.h"

#include <algorithm>
#include <map>

#include "campaign/access.h"
#include "campaign/overview.h"
#include "campaign/tables.h"

namespace canvass::campaign {

std::vector<RegionRow> regions_data(sql::Db& db, std::optional<std::int64_t> campaign_id, const std::string& level) {
    // The column name is one of two constants, never request text.
    const std::string col = level == "constituency" ? "w.constituency_code" : "w.county_code";
    // The condition goes into each of the four counting queries and its parameters are bound with
    // it, so all figures of a row cover the same walklists. The condition refers to the alias w,
    // which each query must therefore give to walklists.
    const WalklistScope scope = _wl_filter(campaign_id);
    std::vector<RegionRow> rows;
    // Holds positions in rows and not pointers, because the vector may move its elements as it
    // grows.
    std::map<std::string, std::size_t> at;
    // Finds the row for a code or appends an empty one, so a region met first in a later query
    // still gets its row. The returned reference holds only until the next call, which may grow
    // the vector.
    auto row_for = [&](const sql::Value& code) -> RegionRow& {
        // NULL and empty text both give the key "", and the number 47 gives the same key as the
        // text "47". SQL groups such values separately, so two groups can land in one row; that is
        // why the counts are added with += and not assigned.
        const std::string key = code.is_null() ? "" : (code.is_text() ? code.as_text() : std::to_string(code.as_int()));
        auto [it, fresh] = at.emplace(key, rows.size());
        if (fresh) {
            rows.emplace_back();
            rows.back().code = key;
        }
        return rows[it->second];
    };

    for (const auto& r : db.query("SELECT " + col + " AS code, COUNT(*) AS n FROM walklists w WHERE 1=1" + scope.cond +
                                      " GROUP BY " + col,
                                  scope.params)) {
        row_for(r["code"]).walklists += count_of(r["n"]);
    }
    // Voters reach a region through their address and its walklist, visited or not, which makes
    // this the base for pct_knocked.
    for (const auto& r : db.query("SELECT " + col +
                                      " AS code, COUNT(*) AS n FROM voters v JOIN addresses a ON a.id=v.address_id"
                                      " JOIN walklists w ON w.id=a.walklist_id WHERE 1=1" +
                                      scope.cond + " GROUP BY " + col,
                                  scope.params)) {
        row_for(r["code"]).voters += count_of(r["n"]);
    }
    // The result placeholder stands in the select list, ahead of the scope's placeholders in the
    // WHERE clause, so its value must come first.
    sql::Params knock_params{CONVERSATION};
    knock_params.insert(knock_params.end(), scope.params.begin(), scope.params.end());
    for (const auto& r : db.query("SELECT " + col +
                                      " AS code, COUNT(*) AS knocked, SUM(cr.result=?) AS convos FROM canvass_results cr"
                                      " JOIN walklists w ON w.id=cr.walklist_id WHERE 1=1" +
                                      scope.cond + " GROUP BY " + col,
                                  knock_params)) {
        auto& row = row_for(r["code"]);
        row.knocked += count_of(r["knocked"]);
        row.conversations += count_of(r["convos"]);
    }
    // Answers of 1, 2, 3, 5 and one NULL give 4 identified, 2 supporters, 1 undecided and 1
    // opposed; the NULL enters none of the four. Volunteers are summed whatever the support answer
    // is.
    for (const auto& r : db.query(
             "SELECT " + col +
                 " AS code, SUM(ds.support IS NOT NULL) AS identified, SUM(ds.support IN (1,2)) AS supporters,"
                 " SUM(ds.support=3) AS undecided, SUM(ds.support IN (4,5)) AS opposed, SUM(ds.volunteer) AS volunteers"
                 " FROM door_surveys ds JOIN walklists w ON w.id=ds.walklist_id WHERE 1=1" +
                 scope.cond + " GROUP BY " + col,
             scope.params)) {
        auto& row = row_for(r["code"]);
        row.identified += count_of(r["identified"]);
        row.supporters += count_of(r["supporters"]);
        row.undecided += count_of(r["undecided"]);
        row.opposed += count_of(r["opposed"]);
        row.volunteers += count_of(r["volunteers"]);
    }

    std::map<std::string, std::string> names;
    // Supplies labels only: a region listed here without any walklist in scope gets no row.
    for (const auto& r : db.query("SELECT code, name FROM regions WHERE level=?", {level})) {
        if (r["code"].is_text() && r["name"].is_text()) names[r["code"].as_text()] = r["name"].as_text();
    }
    for (auto& row : rows) {
        auto it = names.find(row.code);
        // Falls back from the region's name to the bare code, and for walklists without a code to
        // a fixed label.
        row.name = (it != names.end() && !it->second.empty()) ? it->second
                   : !row.code.empty()                        ? row.code
                                                              : "Unscoped (national)";
        // Each rate has its own base: conversations out of visits, visits out of voters,
        // supporters out of those with a support answer. They need the finished sums, so they
        // cannot be set inside the query loops.
        row.contact_rate = _pct(row.conversations, row.knocked);
        row.pct_knocked = _pct(row.knocked, row.voters);
        row.support_rate = _pct(row.supporters, row.identified);
    }
    // Needs the names filled in above, since they break ties between equal visit counts.
    std::stable_sort(rows.begin(), rows.end(), [](const RegionRow& a, const RegionRow& b) {
        if (a.knocked != b.knocked) return a.knocked > b.knocked;
        return a.name < b.name;
    });
    return rows;
}

nlohmann::json to_json(const RegionRow& r) {
    // An unscoped row keeps code "" here and is recognised by that; its name is only a label.
    return {{"code", r.code},
            {"walklists", r.walklists},
            {"voters", r.voters},
            {"knocked", r.knocked},
            {"conversations", r.conversations},
            {"identified", r.identified},
            {"supporters", r.supporters},
            {"undecided", r.undecided},
            {"opposed", r.opposed},
            {"volunteers", r.volunteers},
            {"name", r.name},
            {"contact_rate", r.contact_rate},
            {"pct_knocked", r.pct_knocked},
            {"support_rate", r.support_rate}};
}

web::Response regions(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    const std::string level = request.arg("level").value_or("county");
    // regions_data would take an unknown level as county for the grouping but look up names under
    // the unknown word, so only the two known levels pass.
    if (level != "county" && level != "constituency") {
        return web::Response::error(400, "level must be county or constituency");
    }
    auto db = _db(ctx);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& row : regions_data(db, _cid(request), level)) list.push_back(to_json(row));
    return web::Response::json(200, {{"level", level}, {"regions", list}});
}

}  // namespace canvass::campaign
