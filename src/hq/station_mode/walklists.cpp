// The walklist list, one walklist with its doors and voters, and the offline bundle of a shift.
#include "hq/station_mode/compat.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/timefmt.h"
#include "field/route_distance.h"
#include "runtime/context.h"
#include "runtime/local_db.h"
#include "hq/field/frame.h"
#include "hq/field/knocks.h"

namespace canvass::store::station_mode {

const std::string _LIST_SQL =
    "SELECT w.*, c.id AS assigned_to, c.full_name AS canvasser_name, c.canvasser_tid AS canvasser_typed_id, "
    "(SELECT COUNT(DISTINCT r.voter_id) FROM canvass_results r WHERE r.walklist_id = w.id) AS completed_doors "
    "FROM walklists w LEFT JOIN canvassers c ON c.canvasser_tid = w.assigned_to_tid";

namespace {

std::optional<std::string> code_text(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::int64_t count_of(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<std::int64_t>(v.get<double>());
    return 0;
}

Json row_json(const Row& r) { return r.to_json(); }

}  // namespace

double stored_miles(const Json& value) {
    if (value.is_number()) {
        const double d = value.get<double>();
        return std::isfinite(d) ? d : 0.0;
    }
    return 0.0;
}

Json& _annotate(runtime::Context& ctx, Json& rows, const std::optional<regions::Codes>& cv_codes) {
    sql::Db names_db = runtime::get_db(ctx.db_path());  // one connection for the whole list, closed on every path
    if (!rows.is_array()) return rows;
    for (Json& w : rows) {
        if (!w.is_object()) continue;
        const auto stored = code_text(w, "scope_level");
        const std::string scope = stored && !stored->empty() ? *stored : std::string("national");
        const regions::Codes codes{code_text(w, "county_code"), code_text(w, "constituency_code"),
                                   code_text(w, "ward_code")};
        w["scope_label"] = regions::label_scope(names_db, scope, codes);
        if (cv_codes) w["eligibility"] = regions::eligibility(scope, codes, *cv_codes);
    }
    return rows;
}

web::Response walklists(runtime::Context& ctx, web::Request& request, PathId) {
    Caller caller = _me(ctx, request);
    const std::string me = field::text_of(caller.me, "canvasser_tid").value_or("");
    const std::string tab = request.arg("tab").value_or("assigned");
    std::string sql = _LIST_SQL;
    sql::Params args;
    if (tab == "assigned") {
        sql += " WHERE w.assigned_to_tid = ?";
        args.push_back(me);
    } else if (tab == "unassigned") {
        sql += " WHERE w.assigned_to_tid IS NULL";
    } else if (tab == "offline") {
        sql += " WHERE w.assigned_to_tid IS NOT NULL AND w.assigned_to_tid <> ?";
        args.push_back(me);
    }
    sql += " ORDER BY w.name";
    Json rows = Json::array();
    for (const auto& r : caller.db->query(sql, args)) {
        Json w = row_json(r);
        const std::int64_t total = count_of(w.value("total_doors", Json(nullptr)));
        const std::int64_t done = count_of(w.value("completed_doors", Json(nullptr)));
        w["remaining"] = std::max<std::int64_t>(0, total - done);
        w["distance_miles"] = stored_miles(w.value("distance_miles", Json(nullptr)));
        w["campaign_id"] = nullptr;
        rows.push_back(std::move(w));
    }
    _annotate(ctx, rows, field::_cv_codes(caller.me));
    if (request.arg("eligible") == "1") {
        Json kept = Json::array();
        for (auto& w : rows)
            if (w.value("eligibility", "") == "eligible") kept.push_back(std::move(w));
        rows = std::move(kept);
    }
    return web::Response::json(rows);
}

Json _detail(runtime::Context& ctx, StationDB& db, const Row& w) {
    const sql::Value wid = w["id"];
    Json addresses = Json::array();
    for (const auto& a : db.query("SELECT * FROM addresses WHERE walklist_id = ? ORDER BY seq_num, id", {wid}))
        addresses.push_back(row_json(a));
    std::map<std::int64_t, Json> voters_by_address;
    for (const auto& v : db.query("SELECT v.*, r.result AS canvass_result, r.notes AS canvass_notes, r.result_tid "
                                  "FROM voters v JOIN addresses a ON a.id = v.address_id "
                                  "LEFT JOIN canvass_results r ON r.voter_id = v.id AND r.walklist_id = ? "
                                  "WHERE a.walklist_id = ? ORDER BY v.id",
                                  {wid, wid})) {
        // Every voter read here has an address of this walklist, whose id is an integer.
        const sql::Value& address = v["address_id"];
        auto& group = voters_by_address[address.is_int() ? address.as_int() : 0];
        if (group.is_null()) group = Json::array();
        group.push_back(row_json(v));
    }

    Json out = row_json(w);
    Json name = nullptr, assigned = nullptr;
    if (const auto tid = w["assigned_to_tid"].opt_text(); tid && !tid->empty()) {
        if (const auto c = field::get(db, *tid)) {
            if (auto it = c->find("full_name"); it != c->end() && it->second.is_text()) name = it->second.as_text();
            if (auto it = c->find("id"); it != c->end() && it->second.is_int()) assigned = it->second.as_int();
        }
    }
    out["canvasser_name"] = name;
    out["assigned_to"] = assigned;
    out["campaign_name"] = _campaign_name(ctx, w["campaign_tid"].opt_text());
    const double miles = stored_miles(out.value("distance_miles", Json(nullptr)));
    out["distance_miles"] = miles;
    double computed = miles;
    try {
        computed = ::canvass::field::compute_route_distance(addresses);  // the doors without their voters
    } catch (const std::exception&) {
        // A door without a usable position: the stored distance stands in.
    }
    for (Json& a : addresses) {
        const auto id = a.find("id");
        auto it = id != a.end() && id->is_number_integer() ? voters_by_address.find(id->get<std::int64_t>())
                                                           : voters_by_address.end();
        a["voters"] = it == voters_by_address.end() ? Json::array() : std::move(it->second);
    }
    out["addresses"] = std::move(addresses);
    out["computed_distance_miles"] = computed;
    return out;
}

web::Response walklist(runtime::Context& ctx, web::Request& request, PathId wid) {
    Caller caller = _me(ctx, request);
    // An id beyond 64 bits names no walklist.
    const auto w = wid ? caller.db->one("SELECT * FROM walklists WHERE id = ?", {*wid}) : std::nullopt;
    if (!w) return _no("Not found", 404);
    return web::Response::json(_detail(ctx, *caller.db, *w));
}

Json _bundle(runtime::Context& ctx, StationDB& db, const field::Account& me) {
    const std::string tid = field::text_of(me, "canvasser_tid").value_or("");
    Json lists = Json::array();
    for (const auto& w : db.query("SELECT * FROM walklists WHERE assigned_to_tid = ? ORDER BY id", {tid}))
        lists.push_back(_detail(ctx, db, w));
    const auto id = me.find("id");
    // The time is taken after the details are built.
    return Json{{"canvasser_id", id != me.end() && id->second.is_int() ? Json(id->second.as_int()) : Json(nullptr)},
                {"generated_at", core::format_utc_z(static_cast<double>(ctx.clock().now_seconds()))},
                {"walklists", std::move(lists)}};
}

web::Response offline_bundle(runtime::Context& ctx, web::Request& request, PathId) {
    Caller caller = _me(ctx, request);
    return web::Response::json(_bundle(ctx, *caller.db, caller.me));
}

}  // namespace canvass::store::station_mode
