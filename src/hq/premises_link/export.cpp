#include "hq/premises_link/export.h"

#include <algorithm>

#include "core/text.h"
#include "platform/database/platform_db.h"
#include "hq/premises_link/sync_in.h"

namespace canvass::store::premises_link {

const std::vector<ExportTable> _EXPORT = {
    {"canvassers",
     {"canvasser_tid", "username", "full_name", "campaign_tid", "county_code", "constituency_code", "ward_code",
      "active", "created_at"},
     {"canvasser_tid"}},
    {"walklists",
     {"walklist_tid", "name", "campaign_tid", "assigned_to_tid", "total_doors", "completed_doors", "scope_level",
      "county_code", "constituency_code", "ward_code", "note", "last_knock_at"},
     {"walklist_tid"}},
    {"results",
     {"result_tid", "walklist_tid", "voter_tid", "canvasser_tid", "result", "notes", "voter_name", "street", "lat",
      "lng", "canvassed_at"},
     {"result_tid"}},
    {"track_points",
     {"canvasser_tid", "recorded_at", "walklist_tid", "lat", "lng", "accuracy_m", "speed_ms"},
     {"canvasser_tid", "recorded_at"}},
};

namespace {

constexpr std::int64_t kMaxPage = 5000;

std::vector<std::string> split_cursor(const std::string& after) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto bar = after.find('|', start);
        parts.push_back(after.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return parts;
        start = bar + 1;
    }
}

std::string joined(const std::vector<std::string>& names, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? sep : "") + names[i];
    return out;
}

// A key value as the cursor carries it.
std::string key_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

std::int64_t _export_limit(const std::optional<std::string>& arg) {
    if (!arg || arg->empty()) return kMaxPage;
    auto n = _whole(Json(*arg));
    if (!n) return kMaxPage;
    return std::clamp<std::int64_t>(*n, 1, kMaxPage);
}

web::Response export_station(PremisesState& state, web::Request& request) {
    const sql::PgRow computer = _computer(state, request);
    const std::string name = request.arg("table").value_or("");
    auto table = std::find_if(_EXPORT.begin(), _EXPORT.end(), [&](const ExportTable& t) { return t.name == name; });
    if (table == _EXPORT.end()) throw Deny("Unknown table", 400);
    const std::int64_t limit = _export_limit(request.arg("limit"));
    const std::string after = request.arg("after").value_or("");

    // Names come from the table list only; every value is bound. `from` holds the key values
    // the rows must follow (none: from the first row).
    auto read_after = [&](const std::vector<std::string>& from, std::int64_t count) {
        sql::PgParams args{_text(computer, "station_tid")};
        std::string sql = "SELECT " + joined(table->cols, ", ") + " FROM field_" + table->name + " WHERE station_tid = $1";
        if (!from.empty()) {
            std::vector<std::string> marks;
            for (const auto& p : from) {
                args.emplace_back(p);
                marks.push_back("$" + std::to_string(args.size()));
            }
            sql += " AND (" + joined(table->keys, ", ") + ") > (" + joined(marks, ", ") + ")";
        }
        sql += " ORDER BY " + joined(table->keys, ", ") + " LIMIT " + std::to_string(count);
        return state.platform().q(sql, args);
    };
    auto key_values = [&](const sql::PgRow& row) {
        std::vector<std::string> values;
        for (const auto& k : table->keys) values.push_back(key_text(row[k]));
        return values;
    };
    // A row whose key holds a "|" (a track point's time is kept as the phone sent it) cannot be
    // named by a cursor: the cursor would have too many parts and the next page be refused.
    auto can_end_page = [&](const sql::PgRow& row) {
        for (const auto& v : key_values(row))
            if (v.find('|') != std::string::npos) return false;
        return true;
    };

    std::vector<std::string> parts;
    if (!after.empty()) {
        parts = split_cursor(after);
        if (parts.size() != table->keys.size()) throw Deny("Bad cursor", 400);
    }
    auto rows = read_after(parts, limit + 1);

    Json next = nullptr;
    if (static_cast<std::int64_t>(rows.size()) > limit) {
        // The page ends on its last row that a cursor can name; the rows after it start the next.
        std::size_t end = static_cast<std::size_t>(limit);
        while (end > 0 && !can_end_page(rows[end - 1])) --end;
        if (end == 0) {
            // None of them can: the page reads on to the first row that can end it, or to the last row.
            for (std::size_t i = static_cast<std::size_t>(limit);; ++i) {
                if (i == rows.size()) {
                    auto more = read_after(key_values(rows.back()), limit + 1);
                    if (more.empty()) break;
                    for (auto& r : more) rows.push_back(std::move(r));
                }
                if (can_end_page(rows[i])) {
                    end = i + 1;
                    break;
                }
            }
            if (end == 0) end = rows.size();
        }
        const bool more_follow = end < rows.size() || !read_after(key_values(rows[end - 1]), 1).empty();
        rows.resize(end);
        if (more_follow) next = joined(key_values(rows.back()), "|");
    }
    Json out_rows = Json::array();
    for (const auto& r : rows) out_rows.push_back(_row(r, {}));
    return web::Response::json(200, Json{{"table", table->name}, {"rows", std::move(out_rows)}, {"next", next}});
}

}  // namespace canvass::store::premises_link
