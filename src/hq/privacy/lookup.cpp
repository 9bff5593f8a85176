// Finding a person in a polling station's database and exporting what it holds about them.
#include <algorithm>

#include "core/text.h"
#include "core/timefmt.h"
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "hq/privacy/privacy.h"
#include "platform/security/audit.h"

namespace canvass::store::privacy {
namespace {

using field::Deny;

// A stored default (0, 0.0, an empty text) or a missing value reads as null.
Json or_null(const Json& v) { return core::truthy(v) ? v : Json(); }

}  // namespace

std::string _clean(const Json& value, std::size_t n) { return core::clean_value(value, n); }

// Both joins are LEFT JOINs, so a voter whose door or walklist row is gone is still found, with
// nulls in those columns. The door's id comes back as `aid` because `v.*` already brings the
// voter's own `id`; erase_voter and export_voter use that `id` to reach the voter's results.
Row _load(StationDB& db, const std::string& voter_tid) {
    auto row = db.one(
        "SELECT v.*, a.id AS aid, a.street, a.city, a.lat, a.lng, a.walklist_id, w.name AS walklist FROM voters v "
        "LEFT JOIN addresses a ON a.id = v.address_id LEFT JOIN walklists w ON w.id = a.walklist_id "
        "WHERE v.voter_tid = ?",
        {voter_tid});
    if (!row) throw Deny("No such voter in this station.", 404);
    return std::move(*row);
}

web::Response find_voters(runtime::Context& ctx, web::Request& request) {
    field::_need(request, {"admin"});
    auto [row, db] = field::_station(ctx, request);
    std::string text = _clean(request.arg("q").value_or(""), 60);
    // The two LIKE wildcards go before the length test, so they neither count as letters nor widen
    // the search. "Al%_" is left as "Al" and refused, while "%%%" would otherwise pass as three
    // characters and match every name.
    std::erase_if(text, [](char c) { return c == '%' || c == '_'; });
    if (core::code_points(text) < 3) throw Deny("Type at least 3 letters of the name.", 400);
    Json voters = Json::array();
    // The text may stand anywhere in the name. At most 25 rows come back, in name order, and the
    // answer does not say when more matched. An erased voter is still listed when the text fits
    // the replacement name.
    for (const auto& r : db->query("SELECT v.voter_tid, v.full_name, v.age, a.street, a.city, w.name AS walklist "
                                   "FROM voters v LEFT JOIN addresses a ON a.id = v.address_id "
                                   "LEFT JOIN walklists w ON w.id = a.walklist_id WHERE v.full_name LIKE ? "
                                   "ORDER BY v.full_name LIMIT 25",
                                   {"%" + text + "%"}))
        voters.push_back(r.to_json());
    return web::Response::json({{"station", row.code},
                                {"voters", std::move(voters)},
                                {"note", "Names are shown so you can pick the right person. Do not copy them elsewhere."}});
}

web::Response export_voter(runtime::Context& ctx, web::Request& request, const std::string& tid) {
    field::_need(request, {"admin"});
    auto [row, db] = field::_station(ctx, request);
    // An unknown voter leaves here with the 404 from _load, before anything is written to the
    // audit trail.
    const Json v = _load(*db, tid).to_json();
    Json results = Json::array();
    // The LEFT JOIN keeps a result whose canvasser has no row; its `canvasser` is then null.
    for (const auto& r : db->query("SELECT cr.result, cr.notes, cr.canvassed_at, c.full_name AS canvasser "
                                   "FROM canvass_results cr LEFT JOIN canvassers c ON c.canvasser_tid = cr.canvasser_tid "
                                   "WHERE cr.voter_id = ? ORDER BY cr.canvassed_at",
                                   {v["id"].get<std::int64_t>()}))
        results.push_back(r.to_json());
    // Age and coordinates stored as 0 are exported as null, which is also how an erased voter's
    // age reads. `erased` is worked out by comparing the name with ERASED, as no separate flag is
    // read, so changing that text would make voters erased earlier read as not erased.
    Json out = {
        {"generated_at", core::format_utc_z(ctx.clock().now())},
        {"station", row.code},
        {"voter_tid", tid},
        {"record",
         {{"full_name", v["full_name"]}, {"age", or_null(v["age"])}, {"priority_flag", core::truthy(v["is_priority"])}}},
        {"address",
         {{"street", v["street"]},
          {"city", v["city"]},
          {"lat", or_null(v["lat"])},
          {"lng", or_null(v["lng"])},
          {"walklist", v["walklist"]}}},
        {"results", std::move(results)},
        {"erased", v["full_name"] == ERASED},
        {"note", "This is everything the station database holds about this person. The admin copy in Postgres "
                 "holds the same results, name and street."},
    };
    // An export shows a person's data, so it leaves a row in the audit trail (never the data).
    security::RecordArgs args;
    args.actor = field::_session_text(request, "admin_tid");
    args.role = "admin";
    args.status = 200;
    args.target = tid;
    args.detail = core::OrderedJson{{"station", row.code}};
    // The audit row is recorded before the answer is built, so an exception from it stops the
    // export from going out.
    security::load_audit(ctx).store.record(request, "voter_export", args);
    return web::Response::json(out);
}

void add_privacy_routes(web::RouteGroup& field_bp, runtime::Context& ctx) {
    // The handlers copy this pointer and use it on later requests, so the context must outlive the
    // route group.
    runtime::Context* c = &ctx;
    field_bp.route("/privacy/voters", {"GET"}, [c](web::Request& r) { return find_voters(*c, r); }, "find_voters");
    // The voter comes from the path here, whereas the erase route reads it from the request body.
    field_bp.route("/privacy/voter/<tid>/export", {"GET"},
                   [c](web::Request& r) { return export_voter(*c, r, r.view_args.at("tid")); }, "export_voter");
    field_bp.route("/privacy/erase-voter", {"POST"}, [c](web::Request& r) { return erase_voter(*c, r); }, "erase_voter");
    field_bp.route("/privacy/purge-tracks", {"POST"}, [c](web::Request& r) { return purge_tracks_route(*c, r); },
                   "purge_tracks_route");
}

}  // namespace canvass::store::privacy
