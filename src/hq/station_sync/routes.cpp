/*
 * Gives operators a status view, a manual send and a release of parked rows over HTTP. The
 * handlers check for an admin before they read anything, then reach the station through the
 * Registry. The manual send uses the same lock and drain as the worker, while the release only
 * changes when rows are due, so they leave with a later drain. The status joins the station's
 * tables with the worker record held in memory.
 */
#include "core/text.h"
#include "runtime/context.h"
#include "platform/database/platform_db.h"
#include "platform/security/admin_group.h"
#include "hq/station_sync/station_sync.h"

namespace canvass::store::station_sync {
namespace {

using web::Request;
using web::Response;

// Hands the value to web::Json as text. dump() throws on a string that is not valid UTF-8, so
// station_status cleans exception text before storing it.
Response answer(const Json& value) { return Response::json(200, web::Json::parse(value.dump())); }

std::int64_t count_of(StationDB& db, const std::string& sql, const sql::Params& args = {}) {
    const auto v = db.scalar(sql, args);
    return v && v->is_int() ? v->as_int() : 0;
}

Json value_of(const sql::Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    if (v.is_text()) return v.as_text();
    return v.as_blob().bytes;
}

Response status_all(runtime::Context& ctx, Request& r) {
    if (!security::_admin(r)) return security::_deny();
    Json out = Json::object();
    out["configured"] = !_sync(ctx).settings().SYNC_SECRET.empty();
    Json stations = Json::array();
    for (const auto& row : ctx.state<Registry>().list_stations()) stations.push_back(station_status(ctx, row));
    out["stations"] = std::move(stations);
    return answer(out);
}

Response send_now(runtime::Context& ctx, Request& r) {
    if (!security::_admin(r)) return security::_deny();
    const auto row = ctx.state<Registry>().get_by_tid(r.view_args.at("tid"));
    if (!row) return Response::error(404, "Not found");
    // One call sends at most 50 batches: with a BATCH_SIZE of 200, up to 10,000 records. If the
    // lock is held elsewhere, the answer is ok with `skipped`.
    return answer(_locked(ctx, *row, [&] { return drain_station_all(ctx, *row, 50, "manual"); }));
}

Response release(runtime::Context& ctx, Request& r) {
    if (!security::_admin(r)) return security::_deny();
    const auto row = ctx.state<Registry>().get_by_tid(r.view_args.at("tid"));
    if (!row) return Response::error(404, "Not found");
    // Timestamps of this fixed form sort as text, so >= picks the parked rows, and the 1970 time
    // makes them due at the next drain. attempts is kept: a row released at 4 whose next send
    // fails backs off as attempt 5.
    const auto result = ctx.state<Registry>().db_for(*row)->execute(
        "UPDATE sync_outbox SET next_attempt_at = ?, last_error = '' WHERE synced_at IS NULL AND next_attempt_at >= ?",
        {_NEVER_TRIED, _PARKED});
    return answer(Json{{"ok", true}, {"released", result.rowcount}});
}

}  // namespace

Json station_status(runtime::Context& ctx, const StationRow& row) {
    Json out = Json::object();
    out["station_tid"] = row.station_tid;
    out["code"] = row.code;
    out["name"] = row.name;
    out["status"] = row.status;
    auto& reg = ctx.state<Registry>();
    try {
        auto db = reg.db_for(row);
        // Rows that are backed off or held count as pending too; < and >= against the same time
        // keep the two counts from overlapping.
        out["pending"] =
            count_of(*db, "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND next_attempt_at < ?", {_PARKED});
        out["parked"] =
            count_of(*db, "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND next_attempt_at >= ?", {_PARKED});
        const auto last_error = db->scalar(
            "SELECT last_error FROM sync_outbox WHERE synced_at IS NULL AND last_error != '' ORDER BY id DESC LIMIT 1");
        out["last_error"] = last_error && last_error->is_text() ? last_error->as_text() : "";
        // A run row is written before its request goes out, so the newest one may still be waiting
        // for its answer.
        const auto run =
            db->one("SELECT started_at, finished_at, sent, accepted, ok, error FROM sync_runs ORDER BY id DESC LIMIT 1");
        if (run) {
            Json last_run = Json::object();
            for (const char* col : {"started_at", "finished_at", "sent", "accepted", "ok", "error"})
                last_run[col] = value_of((*run)[col]);
            out["last_run"] = std::move(last_run);
        } else {
            out["last_run"] = nullptr;
        }
        out["ok"] = true;
    } catch (const std::exception& e) {
        out["ok"] = false;
        out["error"] = core::cut_code_points(core::to_valid_utf8(e.what()), 200);
    }
    // Null means unknown here, unlike 0. If either count fails both become null, and `ok` keeps
    // what the first block found.
    try {
        out["roster_pending"] = count_of(
            *reg.db_for(row), "SELECT COUNT(*) FROM canvassers WHERE urnwell_synced_at IS NULL AND active = 1");
        out["admin_pending"] = count_of(*reg.db_for(row), "SELECT COUNT(*) FROM sync_outbox WHERE admin_synced_at IS NULL");
    } catch (const std::exception&) {
        out["roster_pending"] = nullptr;
        out["admin_pending"] = nullptr;
    }
    out["worker"] = sync_state(ctx).state_of(row.station_tid);
    return out;
}

web::RouteGroup make_sync_stations_bp(runtime::Context& ctx, std::shared_ptr<Platform> platform) {
    // State that sync_state created earlier is kept with its own platform, and the one passed here
    // is not used.
    if (!ctx.find_state<StationSync>()) ctx.emplace_state<StationSync>(std::move(platform));
    web::RouteGroup bp("station_sync", "/api/sync/stations");
    bp.errorhandler<std::exception>([](Request&, const std::exception& e) -> std::optional<Response> {
        if (auto sentence = platform_outage_answer(e, "station sync")) return Response::error(503, *sentence);
        return std::nullopt;
    });
    // The handlers hold this plain pointer, so the Context must outlive the route group.
    runtime::Context* c = &ctx;
    bp.route("", {"GET"}, [c](Request& r) { return status_all(*c, r); }, "status_all");
    bp.route("/<tid>/now", {"POST"}, [c](Request& r) { return send_now(*c, r); }, "now");
    bp.route("/<tid>/retry", {"POST"}, [c](Request& r) { return release(*c, r); }, "retry");
    return bp;
}

}  // namespace canvass::store::station_sync
