/*
 * Turns outbox rows into a batch of records, and separately lists the canvassers still to be
 * announced. For the batch, the local ids named by the payloads are gathered by kind, read from
 * the station database in bulk, then made into records in the order of the outbox rows. Each row
 * ends in exactly one of three groups: written, orphaned or unwritable. Campaign names come from
 * the platform database, so building a batch, or a roster that has entries, throws
 * PlatformUnavailable without it.
 */
#include <optional>
#include <set>

#include "fieldsync/batch.h"
#include "runtime/context.h"
#include "platform/database/platform_db.h"
#include "hq/station_sync/station_sync.h"

namespace canvass::store::station_sync {
namespace {

// Each reader's first column is the record's local id, the rest the values its record maker
// takes, in that maker's order.
constexpr const char* kResultRead =
    "SELECT cr.id, cr.result_tid, cr.canvasser_tid, w.walklist_tid, v.voter_tid, v.full_name, a.street, a.city, "
    "a.lat, a.lng, cr.result, cr.notes, cr.canvassed_at, cr.install_tid FROM canvass_results cr "
    "LEFT JOIN walklists w ON w.id = cr.walklist_id LEFT JOIN voters v ON v.id = cr.voter_id "
    "LEFT JOIN addresses a ON a.id = v.address_id WHERE cr.id IN (";
// Column order is a contract with _resolve, which picks values by position: past the id,
// canvasser_tid is value 0 and install_tid is value 7. The text stops inside the open IN list,
// which read_by_id fills and closes.
constexpr const char* kTrackRead =
    "SELECT t.id, t.canvasser_tid, w.walklist_tid, t.lat, t.lng, t.accuracy_m, t.speed_ms, t.recorded_at, "
    "t.install_tid FROM track_points t LEFT JOIN walklists w ON w.id = t.walklist_id WHERE t.id IN (";
constexpr const char* kWalklistRead =
    "SELECT w.id, w.walklist_tid, w.name, w.campaign_tid, w.assigned_to_tid, w.total_doors, w.target_voters, "
    "w.distance_miles FROM walklists w WHERE w.id IN (";

// The local id an outbox payload names: the integer `id` of a JSON object.
std::optional<std::int64_t> payload_id(const sql::Value& payload) {
    // Parsing is asked not to throw, so a broken payload gives no id and its row ends as an
    // orphan. {"id": 7} gives 7, while {"id": "7"} gives none.
    if (!payload.is_text()) return std::nullopt;
    const auto doc = nlohmann::json::parse(payload.as_text(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto it = doc.find("id");
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// The rows of `ids` (distinct) read by `head`, keyed by their first column, IN_LIST_MAX at a time.
std::map<std::int64_t, Row> read_by_id(StationDB& db, const char* head, const std::set<std::int64_t>& ids) {
    std::map<std::int64_t, Row> out;
    auto it = ids.begin();
    // The iterator carries over from one slice to the next, and each slice takes at least one id,
    // so the loop ends. An empty set runs no query, which avoids an empty IN list. An id with no
    // row is simply absent from the map.
    while (it != ids.end()) {
        sql::Params args;
        std::string marks;
        for (; it != ids.end() && args.size() < IN_LIST_MAX; ++it) {
            marks += marks.empty() ? "?" : ", ?";
            args.emplace_back(*it);
        }
        for (auto& r : db.query(std::string(head) + marks + ")", args))
            if (r[0].is_int()) out.emplace(r[0].as_int(), std::move(r));
    }
    return out;
}

// campaign_tid -> name, every campaign of the platform database.
std::map<std::string, std::string> campaign_names(runtime::Context& ctx) {
    Platform* platform = sync_state(ctx).platform.get();
    if (!platform) throw PlatformUnavailable();
    std::map<std::string, std::string> out;
    for (const auto& r : platform->q("SELECT campaign_tid, name FROM campaigns")) {
        const auto& tid = r["campaign_tid"];
        const auto& name = r["name"];
        if (tid.is_string()) out[tid.get<std::string>()] = name.is_string() ? name.get<std::string>() : "";
    }
    return out;
}

// Null means there is no campaign id or the platform does not know it. A known campaign without a
// text name gives an empty text instead.
sql::Value campaign_of(const std::map<std::string, std::string>& names, const sql::Value& tid) {
    if (!tid.is_text()) return {};
    const auto it = names.find(tid.as_text());
    return it == names.end() ? sql::Value() : sql::Value(it->second);
}

}  // namespace

Resolved _resolve(runtime::Context& ctx, StationDB& db, const std::vector<Row>& rows) {
    Resolved out;
    out.batch = Json::object();
    // All five lists exist even when empty. Canvassers and installs are not filled here.
    for (const char* list : {"canvassers", "walklists", "results", "track_points", "installs"})
        out.batch[list] = Json::array();
    // Read before any row is looked at, so a missing platform stops the whole call and no row is
    // wrongly sorted as an orphan.
    const auto campaigns = campaign_names(ctx);

    struct Wanted {
        std::int64_t row_id;
        std::string kind;
        std::optional<std::int64_t> local;
    };
    std::vector<Wanted> wanted;
    // As sets, these read a record once even if two outbox rows name it. Both rows still get their
    // own entry in the batch and in ok_ids.
    std::set<std::int64_t> results, tracks, walklists;
    for (const auto& r : rows) {
        Wanted w{r["id"].as_int(), fieldsync::record_text(r["entity_type"]), payload_id(r["payload"])};
        if (w.local) {
            if (w.kind == "result") results.insert(*w.local);
            if (w.kind == "track_point") tracks.insert(*w.local);
            if (w.kind == "walklist") walklists.insert(*w.local);
        }
        // Rows without an id or of another kind are kept too, so that the second loop can report
        // them as orphans.
        wanted.push_back(std::move(w));
    }
    const auto result_rows = read_by_id(db, kResultRead, results);
    const auto track_rows = read_by_id(db, kTrackRead, tracks);
    const auto walklist_rows = read_by_id(db, kWalklistRead, walklists);

    const auto& clock = ctx.clock();
    for (const auto& w : wanted) {
        // The record (its list and object) and the phone it came from, if the row yields one.
        std::optional<std::pair<fieldsync::BatchList, Json>> made;
        std::optional<std::string> install;
        try {
            if (w.local && w.kind == "result") {
                if (auto it = result_rows.find(*w.local); it != result_rows.end()) {
                    // Drops the leading local id, which shifts the positions by one: v[12] is the
                    // thirteenth value after it, install_tid.
                    const auto v = std::span(it->second.values()).subspan(1);
                    made.emplace(fieldsync::kResults, fieldsync::result_record(v, clock));
                    install = fieldsync::record_text(v[12]);
                }
            } else if (w.local && w.kind == "track_point") {
                if (auto it = track_rows.find(*w.local); it != track_rows.end()) {
                    const auto v = std::span(it->second.values()).subspan(1);
                    // A fix with no canvasser makes no record, so its outbox row falls through to
                    // the orphans.
                    if (!fieldsync::record_blank(v[0])) {
                        made.emplace(fieldsync::kTrackPoints, fieldsync::track_record(v, clock));
                        install = fieldsync::record_text(v[7]);
                    }
                }
            } else if (w.local && w.kind == "walklist") {
                if (auto it = walklist_rows.find(*w.local); it != walklist_rows.end()) {
                    const auto& v = it->second.values();
                    // Here the id is still in place, so the values start at 1. The campaign id in
                    // v[3] is swapped for the campaign's name, as the record maker takes the name
                    // in that position.
                    const std::vector<sql::Value> values{v[1], v[2], campaign_of(campaigns, v[3]), v[4], v[5], v[6], v[7]};
                    made.emplace(fieldsync::kWalklists, fieldsync::walklist_record(values));
                }
            }
            // Stays inside the try, so that a record which fails only when written as text is also
            // caught. It must also come before the record is moved into the batch below.
            if (made) out.text.add(made->first, [&](std::string& text) { text += fieldsync::record_json(made->second); });
        } catch (const fieldsync::Unwritable& e) {
            // Sent as it is, it would fail every batch it is in.
            out.unwritable.emplace_back(w.row_id, e.what());
            continue;
        }
        // Reached when the payload gave no id, the kind is not handled, the local row is gone or a
        // fix has no canvasser.
        if (!made) {
            out.orphan_ids.push_back(w.row_id);
            continue;
        }
        out.batch[fieldsync::kBatchListNames[made->first]].push_back(std::move(made->second));
        out.ok_ids.push_back(w.row_id);
        if (install) out.row_install[w.row_id] = *install;
    }
    return out;
}

std::vector<Json> _roster(runtime::Context& ctx, StationDB& db, std::int64_t limit,
                          const std::set<std::string>& leave_out) {
    std::string sql =
        "SELECT canvasser_tid, username, full_name, campaign_tid FROM canvassers "
        "WHERE urnwell_synced_at IS NULL AND active = 1";
    sql::Params params;
    if (!leave_out.empty()) {
        // The null test is needed because NULL NOT IN (...) is not true in SQL and would silently
        // drop a canvasser without an id. The ids travel as one JSON array, so the set takes a
        // single parameter whatever its size.
        sql += " AND (canvasser_tid IS NULL OR canvasser_tid NOT IN (SELECT value FROM json_each(?)))";
        params.emplace_back(Json(leave_out).dump());
    }
    // Oldest accounts come first, with the id settling equal times, so a limited call takes a
    // predictable slice.
    sql += " ORDER BY created_at, id LIMIT ?";
    params.emplace_back(limit);
    const auto rows = db.query(sql, params);
    std::vector<Json> out;
    // Returning here spares the platform read, so an empty roster succeeds even when the platform
    // is unavailable.
    if (rows.empty()) return out;
    const auto campaigns = campaign_names(ctx);
    for (const auto& r : rows) {
        const sql::Value campaign = campaign_of(campaigns, r["campaign_tid"]);
        Json entry = Json::object();
        for (const char* col : {"canvasser_tid", "username", "full_name", "campaign_tid"}) {
            const auto& v = r[col];
            entry[col] = v.is_null() ? Json(nullptr) : Json(fieldsync::record_text(v));
        }
        // An unknown or absent campaign is written as an empty text, while the columns above keep
        // null as null.
        entry["campaign"] = campaign.is_null() ? "" : campaign.as_text();
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace canvass::store::station_sync
