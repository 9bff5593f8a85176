/*
 * Builds nested walklist details from flat query results. walklist_details turns each walklist row
 * into an object, then files doors under walklists and voters under doors, using maps from
 * database ids to positions. attach_extras works afterwards on one finished detail and lets the
 * hooks in Neighbours add to its voters and doors, so it needs the `addresses` and `voters` lists
 * already in place.
 */
#include "field/walklist_detail.h"

#include <map>
#include <string>

#include "field/rows.h"

namespace canvass::field {

// LEFT JOINs keep a walklist that has no canvasser or campaign; its joined names are then NULL.
// The trailing space lets a WHERE clause follow directly.
const char* const kWalklistSelect =
    "SELECT w.*, c.full_name AS canvasser_name, cp.name AS campaign_name FROM walklists w "
    "LEFT JOIN canvassers c ON c.id=w.assigned_to LEFT JOIN campaigns cp ON cp.id=w.campaign_id ";

double real_or_zero(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

std::vector<Json> walklist_details(sql::Db& db, const std::vector<sql::Row>& walklist_rows) {
    std::vector<Json> details;
    details.reserve(walklist_rows.size());
    std::map<std::int64_t, std::size_t> by_id;
    std::string marks;
    sql::Params ids;
    for (const auto& row : walklist_rows) {
        Json w = row_object(row);
        w["distance_miles"] = real_or_zero(w["distance_miles"]);
        w["addresses"] = Json::array();
        by_id[row["id"].as_int()] = details.size();
        ids.push_back(row["id"]);
        // Grows in step with `ids`: three walklists give "?,?,?" and three bound values, used by
        // both queries below.
        marks += marks.empty() ? "?" : ",?";
        details.push_back(std::move(w));
    }
    if (details.empty()) return details;

    // Doors, then voters with their knock on the door's own walklist.
    std::map<std::int64_t, std::pair<std::size_t, std::size_t>> door_at;  // door id -> (walklist, index)
    for (const auto& row : db.query("SELECT * FROM addresses WHERE walklist_id IN (" + marks +
                                        ") ORDER BY walklist_id, seq_num",
                                    ids)) {
        Json door = row_object(row);
        door["voters"] = Json::array();
        auto& list = details[by_id.at(row["walklist_id"].as_int())]["addresses"];
        // The index is taken before the push, so the first door gets 0. Positions are stored
        // because a growing list may move its elements, which would break pointers.
        door_at[row["id"].as_int()] = {by_id.at(row["walklist_id"].as_int()), list.size()};
        list.push_back(std::move(door));
    }
    // The walklist condition stands in the LEFT JOIN and not in WHERE, so a voter without a knock
    // on this walklist is still returned, with NULL results.
    for (const auto& row : db.query(
             "SELECT v.*, cr.result AS canvass_result, cr.notes AS canvass_notes, cr.result_tid AS result_tid "
             "FROM voters v JOIN addresses a ON a.id=v.address_id "
             "LEFT JOIN canvass_results cr ON cr.voter_id=v.id AND cr.walklist_id=a.walklist_id "
             "WHERE a.walklist_id IN (" + marks + ") ORDER BY v.id",
             ids)) {
        auto at = door_at.find(row["address_id"].as_int());
        if (at == door_at.end()) continue;
        details[at->second.first]["addresses"][at->second.second]["voters"].push_back(row_object(row));
    }
    return details;
}

void attach_extras(const Neighbours& n, sql::Db& db, Json& detail) {
    const std::int64_t wid = detail["id"].get<std::int64_t>();
    if (n.attach_surveys) {
        // One flat list of the walklist's voters (door order, then voter order), written back.
        // Moved out and back: a shift holds thousands of voter objects.
        Json voters = Json::array();
        for (auto& door : detail["addresses"]) {
            for (auto& v : door["voters"]) voters.push_back(std::move(v));
        }
        // Walks doors and voters in the same order as the move out, so the k-th voter returns to
        // its own slot. This holds only while the hook keeps the list's length and order.
        auto put_back = [&] {
            std::size_t k = 0;
            for (auto& door : detail["addresses"]) {
                for (auto& v : door["voters"]) v = std::move(voters[k++]);
            }
        };
        try {
            n.attach_surveys(db, {{wid, &voters}});
        } catch (...) {
            put_back();  // the doors keep their voters, without the extras
            throw;
        }
        put_back();
    }
    // Runs after the voters are back, so this hook gets complete doors.
    if (n.attach_safety) n.attach_safety(db, wid, detail["addresses"]);
}

}  // namespace canvass::field
