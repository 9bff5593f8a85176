#include "fieldsync/batch.h"

#include <optional>
#include <string>

#include "core/crypto.h"
#include "core/numbers.h"
#include "fieldsync/sync.h"

namespace canvass::fieldsync {
namespace {

using Json = nlohmann::ordered_json;

// A stored value as JSON, keeping its type.
Json as_json(const sql::Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    if (v.is_blob()) return v.as_blob().bytes;
    return v.as_text();
}

// The stored value, or `fallback` when it is NULL, empty text or numerically zero.
Json or_fallback(const sql::Value& v, Json fallback) { return record_blank(v) ? std::move(fallback) : as_json(v); }

std::string as_text(const sql::Value& v) { return record_text(v); }

std::string join_address(const sql::Value& street, const sql::Value& city) {
    std::string out;
    for (const auto* part : {&street, &city}) {
        if (part->is_null()) continue;
        const auto text = as_text(*part);
        if (text.empty()) continue;
        out += out.empty() ? text : ", " + text;
    }
    return out;
}

// The payload's source id as a query parameter, or none.
std::optional<sql::Value> source_id(const sql::Value& payload) {
    if (!payload.is_text()) return std::nullopt;
    const auto doc = Json::parse(payload.as_text(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto it = doc.find("id");
    if (it == doc.end()) return std::nullopt;
    if (it->is_number_integer()) return sql::Value(it->get<std::int64_t>());
    if (it->is_number_unsigned()) return sql::Value(static_cast<long long>(it->get<std::int64_t>()));
    if (it->is_number_float()) return sql::Value(it->get<double>());
    if (it->is_string()) return sql::Value(it->get<std::string>());
    return std::nullopt;
}

// `alias`.install_tid when the table has that column, else NULL.
std::string _col(sql::Db& db, const std::string& table, const std::string& alias) {
    for (const auto& name : db.columns(table)) {
        if (name == "install_tid") return alias + ".install_tid";
    }
    return "NULL";
}

}  // namespace

bool record_blank(const sql::Value& v) {
    if (v.is_null()) return true;
    if (v.is_text()) return v.as_text().empty();
    if (v.is_int()) return v.as_int() == 0;
    if (v.is_real()) return v.as_double() == 0.0;
    return v.as_blob().bytes.empty();
}

std::string record_text(const sql::Value& v) {
    if (v.is_text()) return v.as_text();
    if (v.is_null()) return "";
    return as_json(v).dump();
}

Json result_record(std::span<const sql::Value> k, const core::Clock& clock) {
    Json rec = Json::object();
    rec["result_tid"] = as_json(k[0]);
    rec["canvasser_tid"] = or_fallback(k[1], "");
    rec["walklist_tid"] = or_fallback(k[2], "");
    rec["voter_tid"] = or_fallback(k[3], "");
    rec["voter_name"] = or_fallback(k[4], "");
    rec["address"] = join_address(k[5], k[6]);
    rec["lat"] = or_fallback(k[7], 0.0);
    rec["lng"] = or_fallback(k[8], 0.0);
    rec["result"] = as_json(k[9]);
    rec["notes"] = or_fallback(k[10], "");
    rec["device_recorded_at"] = _iso(k[11], clock);
    rec["install_tid"] = or_fallback(k[12], "");
    return rec;
}

Json track_record(std::span<const sql::Value> t, const core::Clock& clock) {
    Json rec = Json::object();
    rec["canvasser_tid"] = as_json(t[0]);
    rec["walklist_tid"] = or_fallback(t[1], "");
    rec["lat"] = as_json(t[2]);
    rec["lng"] = as_json(t[3]);
    rec["accuracy_m"] = or_fallback(t[4], 0.0);
    rec["speed_ms"] = or_fallback(t[5], 0.0);
    rec["recorded_at"] = _iso(t[6], clock);
    rec["install_tid"] = or_fallback(t[7], "");
    return rec;
}

Json walklist_record(std::span<const sql::Value> w) {
    Json rec = Json::object();
    rec["walklist_tid"] = as_json(w[0]);
    rec["name"] = as_json(w[1]);
    rec["campaign"] = or_fallback(w[2], "");
    rec["assigned_tid"] = or_fallback(w[3], "");
    rec["total_doors"] = or_fallback(w[4], 0);
    rec["target_voters"] = or_fallback(w[5], 0);
    rec["planned_km"] = record_blank(w[6]) ? 0.0 : planned_km(w[6].as_double());
    return rec;
}

Json canvasser_record(std::span<const sql::Value> c) {
    Json rec = Json::object();
    rec["canvasser_tid"] = as_json(c[0]);
    rec["username"] = as_json(c[1]);
    rec["full_name"] = or_fallback(c[2], "");
    rec["campaign"] = or_fallback(c[3], "");
    rec["voting_username"] = as_json(c[1]);
    return rec;
}

Resolution _resolve(sql::Db& db, const std::vector<sql::Row>& rows, const core::Clock& clock) {
    Resolution out;
    out.batch = Json::object();
    for (const char* list : {"canvassers", "walklists", "results", "track_points", "installs"}) {
        out.batch[list] = Json::array();
    }
    const std::string cr_install = _col(db, "canvass_results", "cr");
    const std::string tp_install = _col(db, "track_points", "t");

    const std::string result_sql =
        "SELECT cr.result_tid, c.canvasser_tid, w.walklist_tid, v.voter_tid, v.full_name, a.street, a.city, a.lat, "
        "a.lng, cr.result, cr.notes, cr.canvassed_at, " + cr_install + " AS install_tid "
        "FROM canvass_results cr LEFT JOIN canvassers c ON c.id = cr.canvasser_id "
        "LEFT JOIN walklists w ON w.id = cr.walklist_id LEFT JOIN voters v ON v.id = cr.voter_id "
        "LEFT JOIN addresses a ON a.id = v.address_id WHERE cr.id = ?";
    const std::string track_sql =
        "SELECT c.canvasser_tid, w.walklist_tid, t.lat, t.lng, t.accuracy_m, t.speed_ms, t.recorded_at, " +
        tp_install + " AS install_tid FROM track_points t LEFT JOIN canvassers c ON c.id = t.canvasser_id "
        "LEFT JOIN walklists w ON w.id = t.walklist_id WHERE t.id = ?";

    for (const auto& row : rows) {
        const std::int64_t row_id = row["id"].as_int();
        const std::string type = as_text(row["entity_type"]);
        const auto sid = source_id(row["payload"]);
        std::optional<Json> record;
        const char* list = nullptr;
        std::optional<std::string> install;

        if (!sid) {
            // no source id: nothing to look up
        } else if (type == "result") {
            if (auto r = db.one(result_sql, {*sid})) {
                record = result_record(r->values(), clock);
                install = as_text((*r)[12]);
                list = "results";
            }
        } else if (type == "track_point") {
            auto r = db.one(track_sql, {*sid});
            if (r && !record_blank((*r)[0])) {
                record = track_record(r->values(), clock);
                install = as_text((*r)[7]);
                list = "track_points";
            }
        } else if (type == "canvasser") {
            if (auto r = db.one("SELECT c.canvasser_tid, c.username, c.full_name, cp.name FROM canvassers c "
                                "LEFT JOIN campaigns cp ON cp.id = c.campaign_id WHERE c.id = ?",
                                {*sid})) {
                record = canvasser_record(r->values());
                list = "canvassers";
            }
        } else if (type == "walklist") {
            if (auto r = db.one("SELECT w.walklist_tid, w.name, cp.name, c.canvasser_tid, w.total_doors, "
                                "w.target_voters, w.distance_miles FROM walklists w "
                                "LEFT JOIN campaigns cp ON cp.id = w.campaign_id "
                                "LEFT JOIN canvassers c ON c.id = w.assigned_to WHERE w.id = ?",
                                {*sid})) {
                record = walklist_record(r->values());
                list = "walklists";
            }
        } else if (type == "install") {
            if (auto r = db.one("SELECT install_tid, label, user_agent, app_version, first_seen_at FROM app_installs "
                                "WHERE install_tid = ?",
                                {*sid})) {
                const auto& i = *r;
                Json tids = Json::array();
                for (const auto& link : db.query("SELECT c.canvasser_tid FROM install_canvassers ic "
                                                 "JOIN canvassers c ON c.id = ic.canvasser_id "
                                                 "WHERE ic.install_tid = ? AND c.canvasser_tid IS NOT NULL",
                                                 {i[0]})) {
                    tids.push_back(as_json(link[0]));
                }
                Json rec = Json::object();
                rec["install_tid"] = as_json(i[0]);
                rec["label"] = or_fallback(i[1], "");
                rec["user_agent"] = or_fallback(i[2], "");
                rec["app_version"] = or_fallback(i[3], "");
                rec["first_seen_at"] = _iso(i[4], clock);
                rec["canvasser_tids"] = std::move(tids);
                install = as_text(i[0]);
                record = std::move(rec);
                list = "installs";
            }
        }

        if (record) {
            out.batch[list].push_back(std::move(*record));
            out.resolved_ids.push_back(row_id);
            if (install) out.row_installs[row_id] = *install;
        } else {
            out.orphan_ids.push_back(row_id);
        }
    }
    return out;
}

std::string new_batch_id() {
    std::string bytes = core::random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);  // RFC 4122 variant
    return "batch_" + core::hex_encode(bytes).substr(0, 24);
}

double planned_km(double miles) { return core::round_half_even(miles / 0.621371, 3); }

}  // namespace canvass::fieldsync
