/*
 * Fills in voter objects walklist by walklist: it gathers the ids, reads three tables in chunks
 * into lookups keyed by voter id, then makes one pass over the voters. The number of statements
 * therefore grows with the chunks and not with each voter. Surveys and knocks are read for the one
 * walklist, while the do-not-contact flag belongs to the voter on whichever walklist he stands.
 */
#include "campaign/attach.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "sql/row_json.h"

#include <sqlite3.h>

namespace canvass::campaign {
namespace {

using Json = nlohmann::json;

// Three gives "?,?,?". Zero would give an empty list, which the caller avoids by skipping empty
// voter arrays.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

}  // namespace

// A new limit of -1 makes SQLite report the current limit without changing it.
int _param_limit(sql::Db& db) { return sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

void attach_surveys(sql::Db& db, const VotersByWalklist& voters_by_wl, bool include_phone) {
    // Each statement carries the walklist id besides the voter ids.
    const std::size_t chunk = static_cast<std::size_t>(std::max(1, _param_limit(db) - 1));
    for (const auto& [wl_id, voters] : voters_by_wl) {
        if (!voters || !voters->is_array() || voters->empty()) continue;
        std::vector<sql::Value> ids;
        for (const auto& v : *voters) ids.push_back(v.at("id").get<std::int64_t>());

        std::map<std::int64_t, Json> surveys;
        std::set<std::int64_t> opted_out;
        std::map<std::int64_t, std::int64_t> attempts;
        // With a limit of 999 a chunk holds 998 ids, so 2000 voters are read as 998, 998 and 4.
        for (std::size_t start = 0; start < ids.size(); start += chunk) {
            const auto end = std::min(ids.size(), start + chunk);
            const std::string marks = placeholders(end - start);
            // The walklist id goes in first because its parameter stands before the IN list in
            // both statements that use it.
            sql::Params with_wl{wl_id};
            with_wl.insert(with_wl.end(), ids.begin() + start, ids.begin() + end);
            const sql::Params just_ids(ids.begin() + start, ids.begin() + end);

            for (const auto& row :
                 db.query("SELECT * FROM door_surveys WHERE walklist_id=? AND voter_id IN (" + marks + ")", with_wl)) {
                surveys[row["voter_id"].as_int()] = sql::row_json(row);
            }
            for (const auto& row : db.query(
                     "SELECT voter_id FROM voter_flags WHERE do_not_contact=1 AND voter_id IN (" + marks + ")", just_ids)) {
                opted_out.insert(row[0].as_int());
            }
            for (const auto& row :
                 db.query("SELECT voter_id, COUNT(*) AS n FROM knock_log WHERE walklist_id=? AND voter_id IN (" + marks +
                              ") GROUP BY voter_id",
                          with_wl)) {
                // A voter without knocks forms no group and gets no entry here; the pass below
                // writes 0 for him.
                attempts[row[0].as_int()] = row[1].as_int();
            }
        }

        for (auto& voter : *voters) {
            const auto id = voter.at("id").get<std::int64_t>();
            Json survey = nullptr;
            if (auto it = surveys.find(id); it != surveys.end()) {
                survey = it->second;
                const auto& issues = survey["issues"];
                // Issues are stored as JSON text; null or an empty text becomes an empty list.
                // Text that does not parse throws, and voters earlier in the list have then
                // already been changed.
                survey["issues"] = (issues.is_string() && !issues.get_ref<const std::string&>().empty())
                                       ? Json::parse(issues.get<std::string>())
                                       : Json::array();
                if (!include_phone) survey.erase("phone");
                survey.erase("id");
                survey.erase("result_tid");
                survey.erase("canvasser_id");
            }
            // The key is written even without a survey, as null, so every voter object ends up
            // with the same three members.
            voter["survey"] = std::move(survey);
            voter["do_not_contact"] = opted_out.count(id) > 0;
            auto n = attempts.find(id);
            voter["attempts"] = n == attempts.end() ? 0 : n->second;
        }
    }
}

}  // namespace canvass::campaign
