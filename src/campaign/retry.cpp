/*
 * Builds the list of doors to knock again, and counts it for a campaign. The SQL text grows piece
 * by piece while its parameters are appended in the same order: cutoff, scope, canvasser if given,
 * attempt limit, row limit. Both sequences must be changed together.
 */
#include "campaign/retry.h"

#include <string>

#include "sql/row_json.h"
#include "campaign/tables.h"

namespace canvass::campaign {
using Json = nlohmann::json;

std::vector<Json> _retry_rows(sql::Db& db, const core::Clock& clock, const WalklistScope& scope,
                              std::optional<std::int64_t> canvasser_id, int limit) {
    // The bound is inclusive: a last visit exactly RETRY_AFTER_HOURS old is already due.
    const std::string cutoff = _before(clock, RETRY_AFTER_HOURS * 3600.0);
    std::string sql =
        "SELECT cr.voter_id, v.full_name, a.street, a.city, a.lat, a.lng, cr.walklist_id, w.name AS walklist,"
        " cr.canvassed_at AS last_at,"
        " (SELECT COUNT(*) FROM knock_log k WHERE k.voter_id=cr.voter_id AND k.walklist_id=cr.walklist_id)"
        " AS attempts"
        " FROM canvass_results cr JOIN voters v ON v.id=cr.voter_id JOIN addresses a ON a.id=v.address_id"
        " JOIN walklists w ON w.id=cr.walklist_id"
        " WHERE cr.result='Not Home' AND cr.canvassed_at<=?" +
        scope.cond;
    sql::Params params{cutoff};
    params.insert(params.end(), scope.params.begin(), scope.params.end());
    if (canvasser_id) {
        sql += " AND w.assigned_to=?";
        params.push_back(*canvasser_id);
    }
    // Attempts are counted per voter and walklist, so visits made under another walklist do not
    // use up the limit here. A flag row set back to 0 does not exclude the voter.
    sql +=
        " AND NOT EXISTS (SELECT 1 FROM voter_flags f WHERE f.voter_id=cr.voter_id AND f.do_not_contact=1)"
        " AND (SELECT COUNT(*) FROM knock_log k WHERE k.voter_id=cr.voter_id AND k.walklist_id=cr.walklist_id)<?"
        " ORDER BY cr.walklist_id, a.seq_num LIMIT ?";
    params.push_back(RETRY_MAX_ATTEMPTS);
    params.push_back(limit);

    std::vector<Json> out;
    for (const auto& row : db.query(sql, params)) {
        out.push_back(sql::row_json(row));
    }
    return out;
}

std::int64_t _retry_count(sql::Db& db, const core::Clock& clock, std::optional<std::int64_t> campaign_id) {
    // Leaves out the limit, so the default of _retry_rows caps the count, and passes no canvasser
    // so that all assignees are included.
    return static_cast<std::int64_t>(_retry_rows(db, clock, _wl_filter(campaign_id), std::nullopt).size());
}

}  // namespace canvass::campaign
