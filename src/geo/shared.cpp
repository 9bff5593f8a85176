// Readers and writers shared by the geo handlers.
#include <cmath>
#include <limits>

#include "core/numbers.h"
#include "geo/handlers.h"

namespace canvass::geo {

// Gives one door for each row, in row order and even without coordinates, so a position in a Route
// also indexes the rows. An id that is neither integer nor text stays empty.
std::vector<RouteDoor> route_doors(const std::vector<sql::Row>& rows) {
    std::vector<RouteDoor> doors;
    doors.reserve(rows.size());
    for (const auto& row : rows) {
        RouteDoor d;
        const auto& id = row["id"];
        if (id.is_int()) d.id = id.as_int();
        else if (id.is_text()) d.id = id.as_text();
        d.lat = read_coord(row["lat"]);
        d.lng = read_coord(row["lng"]);
        doors.push_back(std::move(d));
    }
    return doors;
}

// A door counts only if a result was recorded under this same walklist; results from another
// walklist for its voters are ignored. Hence wid is bound twice.
std::set<std::int64_t> canvassed_set(sql::Db& db, std::int64_t wid) {
    std::set<std::int64_t> ids;
    for (const auto& row : db.query("SELECT DISTINCT a.id FROM addresses a JOIN voters v ON v.address_id = a.id "
                                    "JOIN canvass_results cr ON cr.voter_id = v.id AND cr.walklist_id = ? "
                                    "WHERE a.walklist_id = ?",
                                    {wid, wid})) {
        ids.insert(row[0].as_int());
    }
    return ids;
}

std::optional<std::int64_t> whole_number(const nlohmann::json& v) {
    if (v.is_number_integer()) {
        // A larger unsigned value would not fit the signed result.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Accepts 3.0 and refuses 3.5. The bound lies just under 2^63 (about 9.223e18), because
        // casting a double outside the int64 range is undefined.
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) return core::parse_int_trimmed(v.get_ref<const std::string&>());
    return std::nullopt;
}

// Keeps one row for each walklist. A new row starts with an empty hull list, while an update
// leaves the stored hull as it was.
void store_route_length(sql::Db& db, std::int64_t wid, const std::string& signature, double km) {
    db.execute(
        "INSERT INTO route_cache(walklist_id, ordered_ids, planned_km, hull, computed_at) "
        "VALUES (?, ?, ?, '[]', datetime('now')) ON CONFLICT(walklist_id) DO UPDATE SET "
        "ordered_ids = excluded.ordered_ids, planned_km = excluded.planned_km, computed_at = excluded.computed_at",
        {wid, signature, km});
}

}  // namespace canvass::geo
