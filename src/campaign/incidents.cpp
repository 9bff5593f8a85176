/*
 * Takes incident reports from canvassers, lists and resolves them for admins, and marks addresses
 * that have a recent open warning. The handlers share the incidents table, where a null
 * resolved_at means open. incident_add inserts without setting it, incident_resolve fills it, and
 * from then on attach_safety passes the row over while incident_list keeps showing it for seven
 * more days.
 */
#include <algorithm>
#include <map>
#include <string>

#include "campaign/access.h"
#include "campaign/attach.h"
#include "sql/row_json.h"
#include "campaign/safety.h"
#include "campaign/survey.h"
#include "campaign/tables.h"
#include "core/json_text.h"
#include "core/text.h"

namespace canvass::campaign {
namespace {

using Json = nlohmann::json;

// Both text limits count code points, not bytes, so a cut does not split a UTF-8 character.
constexpr std::size_t kNoteMax = 300;
// The id is cut before both the duplicate lookup and the insert, so a resend of an overlong id
// still matches its stored form. Ids that differ only after 60 code points count as the same
// report.
constexpr std::size_t kClientTidMax = 60;
constexpr int kListMax = 200;
constexpr const char* kCall = "999 or 112 if anyone is in danger";

// A null result means an unknown kind: incident_add refuses it, while incident_list falls back to
// the stored word.
const char* label_of(const std::string& kind) {
    for (const auto& k : INCIDENT_KINDS) {
        if (kind == k.key) return k.label;
    }
    return nullptr;
}

std::string kind_message() {
    std::string keys;
    for (const auto& k : INCIDENT_KINDS) keys += std::string(keys.empty() ? "" : ", ") + k.key;
    return "kind must be one of " + keys;
}

// An id from the body: a number (cut toward zero) or a text of a whole number.
std::optional<std::int64_t> id_of(const Json& body, const char* name) {
    auto it = body.find(name);
    // A missing key and an explicit null are treated alike, as no id.
    if (it == body.end() || it->is_null()) return std::nullopt;
    return _whole(*it);
}

// A resend is answered with 200, so the sender can treat the report as delivered; unlike the first
// answer it carries no id.
web::Response duplicate() { return web::Response::json(200, {{"ok", true}, {"duplicate", true}}); }

}  // namespace

// The body is checked before the database is opened. After that the order matters: the duplicate
// lookup comes before the daily limit, so resending a report that is already stored still gets an
// ok once the canvasser has reached the limit.
web::Response incident_add(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need_canvasser(request)) return *refusal;
    const Json body = _body(request);
    // contains() must come first, because operator[] on a const json object is undefined for a
    // missing key.
    const std::string kind = body.contains("kind") && body["kind"].is_string() ? body["kind"].get<std::string>() : "";
    if (!label_of(kind)) return web::Response::error(400, kind_message());
    // Trimming before cutting keeps leading blanks from using up the 300 code points.
    const std::string note =
        core::truthy(body.value("note", Json())) ? core::cut_code_points(core::trim(_text(body["note"])), kNoteMax) : "";
    std::optional<std::string> client_tid;
    if (core::truthy(body.value("client_tid", Json()))) {
        client_tid = core::cut_code_points(_text(body["client_tid"]), kClientTidMax);
    }
    const auto wl_id = id_of(body, "walklist_id");
    if (!wl_id) return web::Response::error(400, "walklist_id required");

    const std::int64_t me = *_user_id(request);
    auto db = _db(ctx);
    const auto wl = db.one("SELECT id, campaign_id, assigned_to FROM walklists WHERE id=?", {*wl_id});
    // A walklist that does not exist gets the same answer as one assigned to somebody else, and an
    // unassigned one fails too, since an empty value never equals an id.
    if (!wl || (*wl)["assigned_to"].opt_int() != me) return web::Response::error(403, "not your walklist");
    std::optional<std::int64_t> address_id = id_of(body, "address_id");
    // An address outside this walklist is dropped rather than refused, so the report is still
    // filed, just without a door.
    if (address_id && !db.one("SELECT 1 FROM addresses WHERE id=? AND walklist_id=?", {*address_id, *wl_id})) {
        address_id.reset();
    }
    if (client_tid && db.one("SELECT 1 FROM incidents WHERE client_tid=?", {*client_tid})) return duplicate();
    // The limit runs over the last 24 hours, not over a calendar day.
    const auto filed = db.scalar("SELECT COUNT(*) FROM incidents WHERE canvasser_id=? AND created_at>=?",
                                 {me, _before(ctx.clock(), 24 * 3600.0)});
    if (filed.as_int() >= MAX_INCIDENTS_PER_DAY) return web::Response::error(429, "too many reports today");
    sql::ExecResult done;
    try {
        done = db.execute(
            "INSERT INTO incidents (campaign_id, walklist_id, address_id, canvasser_id, kind, note, created_at,"
            " client_tid) VALUES (?,?,?,?,?,?,?,?)",
            {(*wl)["campaign_id"], *wl_id, address_id, me, kind, note, _now(ctx.clock()), client_tid});
    } catch (const sql::Error& e) {
        // The same report filed at the same moment by another request: one row only.
        if (e.kind != sql::ErrorKind::unique) throw;
        db.rollback();
        return duplicate();
    }
    db.commit();
    return web::Response::json(200, {{"ok", true}, {"id", done.lastrowid}, {"call", kCall}});
}

web::Response incident_list(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    const auto campaign = _cid(request);
    // The left joins keep a report whose address is null or whose canvasser or walklist row is
    // gone. The time window applies only to resolved reports; open ones are listed whatever their
    // age.
    std::string sql =
        "SELECT i.id, i.kind, i.note, i.created_at, i.resolved_at, c.full_name AS canvasser, w.name AS walklist,"
        " a.street FROM incidents i LEFT JOIN canvassers c ON c.id=i.canvasser_id"
        " LEFT JOIN walklists w ON w.id=i.walklist_id LEFT JOIN addresses a ON a.id=i.address_id"
        " WHERE (i.resolved_at IS NULL OR i.resolved_at>=?)";
    sql::Params params{_before(ctx.clock(), 7 * 24 * 3600.0)};
    // No campaign and campaign 0 both mean reports of all campaigns.
    if (campaign && *campaign != 0) {
        sql += " AND i.campaign_id=?";
        params.push_back(*campaign);
    }
    // The first sort term is 0 for open and 1 for resolved, so open reports lead, newest first,
    // and the limit cuts resolved ones before open ones.
    sql += " ORDER BY i.resolved_at IS NOT NULL, i.created_at DESC LIMIT ?";
    params.push_back(kListMax);
    auto db = _db(ctx);
    Json list = Json::array();
    // Counts open reports among the listed rows, so it cannot exceed kListMax.
    std::int64_t open = 0;
    for (const auto& r : db.query(sql, params)) {
        Json item = sql::row_json(r);
        const std::string kind = r["kind"].is_text() ? r["kind"].as_text() : "";
        const char* label = label_of(kind);
        item["kind_label"] = label ? label : kind;
        if (r["resolved_at"].is_null()) ++open;
        list.push_back(std::move(item));
    }
    _audit(db, ctx, request, "incidents_view", std::to_string(list.size()) + " listed");
    db.commit();
    return web::Response::json(200, {{"open", open}, {"incidents", list}});
}

web::Response incident_resolve(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    const std::int64_t iid = request.int_arg("iid");
    auto db = _db(ctx);
    // The null test keeps the first resolver and time. Resolving again, or an unknown id, changes
    // nothing and is answered with changed 0.
    const auto done = db.execute("UPDATE incidents SET resolved_at=?, resolved_by=? WHERE id=? AND resolved_at IS NULL",
                                 {_now(ctx.clock()), _user_id(request), iid});
    _audit(db, ctx, request, "incident_resolve", "incident " + std::to_string(iid));
    db.commit();
    return web::Response::json(200, {{"ok", true}, {"changed", done.rowcount}});
}

// Works in two passes over the caller's array: the first collects ids, the second writes a
// "safety" object into each address that has a warning and leaves the others as they were. Ids
// must be JSON numbers, since get<int64_t> throws on text.
void attach_safety(sql::Db& db, const core::Clock& clock, std::int64_t /*wl_id*/, Json& addresses) {
    if (!addresses.is_array()) return;
    std::vector<sql::Value> ids;
    for (const auto& a : addresses) {
        auto it = a.find("id");
        if (it != a.end() && !it->is_null()) ids.push_back(it->get<std::int64_t>());
    }
    if (ids.empty()) return;
    const std::string since = _before(clock, WARN_DAYS * 24 * 3600.0);
    const std::size_t fixed = 1 + std::size(WARN_KINDS);  // the window and the kinds, besides the ids
    // Splits the ids so that one query stays within the parameter limit. With a limit of 999 and
    // three warning kinds, fixed is 4 and chunk 995, so 2000 ids take three queries of 995, 995
    // and 10. The minimum of 1 keeps the loop moving when the limit is very small.
    const std::size_t chunk = static_cast<std::size_t>(std::max<int>(1, _param_limit(db) - static_cast<int>(fixed)));
    std::string kinds;
    for (std::size_t i = 0; i < std::size(WARN_KINDS); ++i) kinds += i ? ",?" : "?";
    std::map<std::int64_t, Json> warnings;
    for (std::size_t start = 0; start < ids.size(); start += chunk) {
        const auto end = std::min(ids.size(), start + chunk);
        std::string marks;
        for (std::size_t i = start; i < end; ++i) marks += i == start ? "?" : ",?";
        // Same order as the placeholders in the query: window start, kinds, ids.
        sql::Params params{since};
        for (const char* k : WARN_KINDS) params.push_back(k);
        params.insert(params.end(), ids.begin() + start, ids.begin() + end);
        // With a single MAX, SQLite takes the bare kind column from the row that holds the
        // maximum, so kind and time describe the same, newest incident. Adding a second aggregate
        // could break that pairing.
        for (const auto& r : db.query(
                 "SELECT address_id, kind, MAX(created_at) AS at FROM incidents WHERE resolved_at IS NULL"
                 " AND created_at>=? AND kind IN (" + kinds + ") AND address_id IN (" + marks + ") GROUP BY address_id",
                 params)) {
            warnings[r["address_id"].as_int()] = {{"kind", sql::value_json(r["kind"])}, {"at", sql::value_json(r["at"])}};
        }
    }
    for (auto& a : addresses) {
        auto it = a.find("id");
        if (it == a.end() || it->is_null()) continue;
        auto w = warnings.find(it->get<std::int64_t>());
        if (w != warnings.end()) a["safety"] = w->second;
    }
}

}  // namespace canvass::campaign
